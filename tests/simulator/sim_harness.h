#pragma once
// Runs the built tarnwick-sim as a child process on a free 127.0.0.1 port, and talks to it over
// HTTP and its live socket with libsoup's client. Every wait is bounded.
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Json = nlohmann::ordered_json;

class SimProcess {
 public:
  // Starts the simulator with `args` (a free --port is added) and `env` entries (NAME=VALUE) on
  // top of this process's environment; waits up to 10 s for its start line.
  static std::unique_ptr<SimProcess> start(std::vector<std::string> args, std::vector<std::string> env = {});
  ~SimProcess();

  unsigned port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string log() const;  // stderr so far
  // Waits until the log holds `text` (up to 5 s).
  bool wait_for_log(const std::string& text) const;
  // Sends `signal` and waits up to 10 s; the exit code, or -1 when it had to be killed.
  int stop(int signal);

  // Runs the simulator to its end with `args` (no port added); its exit code and stderr.
  static std::pair<int, std::string> run_to_end(std::vector<std::string> args, std::vector<std::string> env = {});

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string log_path_;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string set_cookie;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// One HTTP client with its own cookie jar, and at most one live socket.
class Client {
 public:
  Client();
  ~Client();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply get(const std::string& url, const Headers& headers = {});
  Reply post(const std::string& url, const std::string& body = "");

  // Opens the live socket; empty on success, else the failure.
  std::string open_socket(const std::string& url);
  void send(const std::string& text);
  // Waits up to `timeout` for a received text that `match` accepts (earlier texts count too).
  std::optional<std::string> wait_message(const std::function<bool(const std::string&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::vector<std::string>& messages() const { return messages_; }
  // Runs the client's main context for `time`.
  void pump(std::chrono::milliseconds time);

 private:
  Reply exchange(const char* method, const std::string& url, const std::string& body, const Headers& headers);
  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  std::vector<std::string> messages_;
};

// The rows of a device list: an array, or the array under content, items or data.
Json rows(const Json& answer);

}  // namespace simtest

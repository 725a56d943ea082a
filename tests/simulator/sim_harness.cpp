/*
 * Starts the simulator binary as a child process and drives it with a libsoup client. A start
 * picks a port, spawns the child with its stderr in a temporary log file, and polls that file
 * until the start line appears, so the log is both the readiness signal and what tests read
 * afterwards. The client owns a GLib main context; socket messages reach its list only while that
 * context is iterated, which happens inside its own waiting and request calls. Failures to start,
 * or to get an HTTP answer, are thrown as runtime_error.
 */
#include "sim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace simtest {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The port is
// released before the child binds it, so another process can take it in between; SimProcess::start
// retries for that reason.
unsigned free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Opens the file anew on each call, so a log still being written shows its latest text. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child's environment: ours without a login variable, plus `extra`.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // 19 is the length of "TARNWICK_SIM_LOGIN=" with its equals sign. A login set in the
    // developer's shell would otherwise make every simulator demand it.
    if (std::strncmp(*e, "TARNWICK_SIM_LOGIN=", 19) != 0) env.emplace_back(*e);
  }
  // Added after the filter, so a test can still pass a TARNWICK_SIM_LOGIN entry of its own.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointer arrays are built before fork, leaving the child nothing but plain system calls. They
// point into argv_s and env_s, which must not change once the pointers are taken. A failed execve
// shows up as exit code 127.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log_path) {
  std::vector<std::string> argv_s{TARNWICK_SIM_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_env(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Opened in the parent so that a failure can be thrown here instead of being lost in the child.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot create the simulator log");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) throw std::runtime_error("cannot start the simulator");
  return pid;
}

std::string temp_log_path() {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/tarnwick-sim-test-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("no temporary file for the simulator log");
  ::close(fd);
  return path;
}

// Waits up to `limit` for the child to end; its exit code, 128 + signal, or nullopt.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  // Polls with WNOHANG, since waitpid has no time limit of its own. A returned code means the
  // child has been reaped and its pid must not be used again. Ending by SIGKILL, for example,
  // gives 128 + 9 = 137; a waitpid error gives -1.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<SimProcess> SimProcess::start(std::vector<std::string> args, std::vector<std::string> env) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Owned from the start, so any throw below runs the destructor, which kills a child still
    // running and removes the log.
    auto p = std::unique_ptr<SimProcess>(new SimProcess);
    p->port_ = free_port();
    p->log_path_ = temp_log_path();
    auto full = args;
    full.push_back("--port");
    full.push_back(std::to_string(p->port_));
    p->pid_ = spawn(full, env, p->log_path_);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (p->log().find("simulating the") != std::string::npos) return p;
      // The 20 ms limit also paces this loop between two looks at the log.
      if (auto code = wait_exit(p->pid_, 20ms)) {
        // The child is already reaped; a stale pid would let the destructor signal an unrelated
        // process.
        p->pid_ = -1;
        if (p->log().find("cannot listen") != std::string::npos) break;  // the port was taken meanwhile
        throw std::runtime_error("tarnwick-sim ended with code " + std::to_string(*code) + ":\n" + p->log());
      }
    }
    // A pid still set means the 10 s ran out. After a lost port it is -1, and the next attempt
    // picks a new port.
    if (p->pid_ > 0) throw std::runtime_error("tarnwick-sim did not start:\n" + p->log());
  }
  throw std::runtime_error("tarnwick-sim found no free port");
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left behind.
    wait_exit(pid_, 5s);
  }
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

std::string SimProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string SimProcess::log() const { return read_file(log_path_); }

bool SimProcess::wait_for_log(const std::string& text) const {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Answers -1 at once when the child has already been stopped. The log file stays until the
// destructor, so log() still works after this call.
int SimProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  auto code = wait_exit(pid_, 10s);
  if (!code) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, 5s);
  }
  pid_ = -1;
  return code.value_or(-1);
}

std::pair<int, std::string> SimProcess::run_to_end(std::vector<std::string> args, std::vector<std::string> env) {
  const std::string log_path = temp_log_path();
  const pid_t pid = spawn(args, env, log_path);
  auto code = wait_exit(pid, 10s);
  if (!code) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, 5s);
  }
  // Read before the file is unlinked, and after the child has ended, so the text is complete.
  std::string log = read_file(log_path);
  ::unlink(log_path.c_str());
  return {code.value_or(-1), log};
}

Client::Client() {
  context_ = g_main_context_new();
  // Makes this context the thread's default, so the session created next delivers its callbacks
  // here. Clients on one thread must be destroyed in reverse order of creation, because the
  // destructor pops the context again.
  g_main_context_push_thread_default(context_);
  session_ = soup_session_new_with_options("timeout", 20u, nullptr);
  SoupCookieJar* jar = soup_cookie_jar_new();
  soup_session_add_feature(session_, SOUP_SESSION_FEATURE(jar));
  g_object_unref(jar);
}

Client::~Client() {
  if (socket_) {
    if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
    // The message handler holds a bare pointer to this client, so it must be gone before the
    // client is.
    g_signal_handlers_disconnect_by_data(socket_, this);
    g_object_unref(socket_);
  }
  g_object_unref(session_);
  // Runs what the session left queued before the context goes away.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

// Any HTTP status, 401 and 404 included, comes back as a Reply; an exception means that no answer
// arrived.
Reply Client::exchange(const char* method, const std::string& url, const std::string& body, const Headers& headers) {
  SoupMessage* msg = soup_message_new(method, url.c_str());
  if (!msg) throw std::runtime_error("bad URL " + url);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_message_get_request_headers(msg), name.c_str(), value.c_str());
  }
  if (!body.empty()) {
    GBytes* b = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "application/json", b);
    g_bytes_unref(b);
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(session_, msg, nullptr, &error);
  Reply r;
  if (!answer) {
    std::string why = error ? error->message : "?";
    g_clear_error(&error);
    g_object_unref(msg);
    throw std::runtime_error(std::string(method) + " " + url + " failed: " + why);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
  // GLib may return null for empty bytes, and assign needs a valid pointer even for length 0.
  r.body.assign(data ? data : "", size);
  r.status = soup_message_get_status(msg);
  if (const char* c = soup_message_headers_get_list(soup_message_get_response_headers(msg), "Set-Cookie")) r.set_cookie = c;
  g_bytes_unref(answer);
  g_object_unref(msg);
  return r;
}

Reply Client::get(const std::string& url, const Headers& headers) { return exchange("GET", url, "", headers); }
Reply Client::post(const std::string& url, const std::string& body) { return exchange("POST", url, body, {}); }

// The handshake is asynchronous, so this call iterates the context itself until the callback sets
// done. A refused handshake returns the error text and leaves socket_ null.
std::string Client::open_socket(const std::string& url) {
  struct Pending {
    bool done = false;
    SoupWebsocketConnection* conn = nullptr;
    std::string error;
  } pending;
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  soup_session_websocket_connect_async(
      session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        p->conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
        if (!p->conn) p->error = error ? error->message : "the socket did not open";
        g_clear_error(&error);
        p->done = true;
      },
      &pending);
  g_object_unref(msg);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pending.done && std::chrono::steady_clock::now() < end) g_main_context_iteration(context_, FALSE), std::this_thread::sleep_for(1ms);
  if (!pending.done) return "the socket handshake timed out";
  if (!pending.conn) return pending.error;
  // Takes over the reference from the finish call; the destructor releases it.
  socket_ = pending.conn;
  g_signal_connect(socket_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer self) {
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    static_cast<Client*>(self)->messages_.emplace_back(data, size);
  }), this);
  return "";
}

void Client::send(const std::string& text) {
  if (socket_) soup_websocket_connection_send_text(socket_, text.c_str());
}

void Client::pump(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    // Drains everything that is ready before sleeping, so a burst of messages is taken in one
    // round.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<std::string> Client::wait_message(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // An index rather than an iterator, because pump can grow the list. It is kept across rounds, so
  // match sees each text once per call. The scan comes before the deadline check, so texts from
  // the last pump still count.
  std::size_t seen = 0;
  while (true) {
    for (; seen < messages_.size(); ++seen) {
      if (match(messages_[seen])) return messages_[seen];
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pump(5ms);
  }
}

// Any other shape gives an empty array, so callers that need rows must check for emptiness
// themselves.
Json rows(const Json& answer) {
  if (answer.is_array()) return answer;
  if (answer.is_object()) {
    for (const char* key : {"content", "items", "data"}) {
      if (answer.contains(key) && answer[key].is_array()) return answer[key];
    }
  }
  return Json::array();
}

}  // namespace simtest

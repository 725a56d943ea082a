#pragma once
// One command call from a page, as the host hands it to the program's command handler.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::host {

class App;
class Window;

// The one answer channel of a call. Answers exactly once; may be answered from any thread (the
// answer is delivered on the main thread). A reply dropped unanswered rejects the call, so a page
// promise never waits forever.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;  // text: JSON value or sentence
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string value_json);
  void reject(std::string sentence);
  bool pending() const { return sink_ != nullptr; }

 private:
  void send(bool ok, std::string text);
  std::unique_ptr<Sink> sink_;
};

struct CommandCall {
  std::string name;
  std::string args_json;  // empty when the page gave no argument object
  Window* window = nullptr;  // the calling webview's window; main thread only
  App* app = nullptr;
  Reply reply;
};

// Answers whether it took the call. A handler that returns false leaves `reply` untouched and the
// host answers with its not-found error.
using InvokeHandler = std::function<bool(CommandCall& call)>;

std::string command_not_found(std::string_view name);

}  // namespace tarnwick::host

/*
 * Carries one answer from a Reply to its sink: resolve, reject and the drop paths all go through
 * send, which empties sink_ before the sink runs, so a second answer finds nothing and is ignored.
 */
#include "host/command.h"

#include "host/main_thread.h"

namespace tarnwick::host {

Reply::Reply(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) send(false, "The host dropped the call without an answer.");
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) send(false, "The host dropped the call without an answer.");
}

void Reply::resolve(std::string value_json) { send(true, std::move(value_json)); }
void Reply::reject(std::string sentence) { send(false, std::move(sentence)); }

void Reply::send(bool ok, std::string text) {
  if (!sink_) return;
  // Shared because std::function needs a copyable callable, and a lambda holding a unique_ptr is
  // not one.
  std::shared_ptr<Sink> sink(std::move(sink_));
  if (on_main_thread()) {
    (*sink)(ok, std::move(text));
  } else {
    post_to_main([sink, ok, text = std::move(text)]() mutable { (*sink)(ok, std::move(text)); });
  }
}

std::string command_not_found(std::string_view name) {
  return "The command " + std::string(name) + " was not found.";
}

}  // namespace tarnwick::host

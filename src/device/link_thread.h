#pragma once
// The threads the device link runs on, each with a GLib main context of its own, so that nothing a
// device sends can hold up the window's main loop, and a device that floods one part of the link
// cannot hold up the other:
// - request_thread(): the HTTP client and every request exchange;
// - socket_thread(): the live socket's connect, handshake and reader.
// Each thread starts when work is first handed to it and runs for the rest of the process.
#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tarnwick::device {

class LinkThread {
 public:
  explicit LinkThread(std::string name);
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  // The thread's context, to attach sources to from any thread.
  GMainContext* context() const { return context_; }

  // Runs `fn` once on the thread, after the work handed over before it.
  void post(std::function<void()> fn);

  // On the thread: runs the work handed over and not yet run. For a library that holds the thread in
  // a loop of its own while a device floods it: called from that loop's callbacks, new work still
  // starts (and can be ended by its limits) instead of waiting for the flood to stop.
  void run_queued();

  // Runs `fn` at once when called on this thread, else hands it over.
  void run(std::function<void()> fn);

  // Runs `fn` with the thread's context as the thread default and waits for it to finish: on the
  // thread, or, before the thread has started, at once on the calling thread.
  void run_and_wait(const std::function<void()>& fn);

  bool is_current() const;

 private:
  void start_once();

  std::string name_;
  GMainContext* context_;
  std::mutex start_lock_;
  bool started_ = false;  // under start_lock_
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
};

LinkThread& request_thread();
LinkThread& socket_thread();

}  // namespace tarnwick::device

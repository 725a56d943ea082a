/*
 * Queues closures from other threads and runs them in order on a detached thread that loops over
 * its own GLib context. Posting starts that thread if needed and attaches one idle source, which
 * drains the whole queue. Two locks split the state: start_lock_ covers starting, lock_ covers the
 * queue and its drain flag.
 */
#include "device/link_thread.h"

#include <pthread.h>

#include <future>
#include <thread>
#include <utility>

namespace tarnwick::device {

LinkThread::LinkThread(std::string name) : name_(std::move(name)), context_(g_main_context_new()) {}

void LinkThread::start_once() {
  std::lock_guard hold(start_lock_);
  if (started_) return;
  started_ = true;
  std::thread thread([this] {
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);  // never quits: the thread ends with the process
  });
  // Linux thread names hold at most 15 characters plus the terminator; "tarnwick-socket" just
  // fits.
  pthread_setname_np(thread.native_handle(), name_.substr(0, 15).c_str());
  thread.detach();
}

void LinkThread::post(std::function<void()> fn) {
  start_once();
  {
    std::lock_guard hold(lock_);
    queue_.push_back(std::move(fn));
    // The pending drain will take this item too, since the flag drops only when the queue is found
    // empty under lock_.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer self) {
        static_cast<LinkThread*>(self)->run_queued();
        return gboolean(G_SOURCE_REMOVE);
      },
      this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void LinkThread::run_queued() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard hold(lock_);
      if (queue_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called unlocked and already popped, so fn may post or re-enter run_queued() without deadlock
    // or a second run.
    fn();
  }
}

void LinkThread::run(std::function<void()> fn) {
  if (is_current()) fn();
  else post(std::move(fn));
}

void LinkThread::run_and_wait(const std::function<void()>& fn) {
  if (is_current()) return fn();
  {
    // Before the thread runs, its context is free: it is borrowed here, and no thread is started
    // for work that needs none of the loop.
    std::lock_guard hold(start_lock_);
    // Holding start_lock_ keeps the thread from starting on the borrowed context, so fn must not
    // call post() here.
    if (!started_) {
      g_main_context_push_thread_default(context_);
      fn();
      g_main_context_pop_thread_default(context_);
      return;
    }
  }
  std::promise<void> finished;
  post([&] {
    fn();
    finished.set_value();
  });
  finished.get_future().wait();
}

bool LinkThread::is_current() const { return g_main_context_is_owner(context_); }

LinkThread& request_thread() {
  // Never deleted, because the detached thread uses it until the process ends.
  static auto* const thread = new LinkThread("tarnwick-http");
  return *thread;
}

LinkThread& socket_thread() {
  static auto* const thread = new LinkThread("tarnwick-socket");
  return *thread;
}

}  // namespace tarnwick::device

#pragma once
// The device link answers on its own threads; a test looks at answers and events on its own main
// loop. on_test_loop() brings a callback there, in the order the callbacks were made.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tarnwick::testing {

// The thread the tests run on (the program's main thread, where statics are made).
inline const std::thread::id test_thread_id = std::this_thread::get_id();

// Runs `fn` at once on the test thread, else on the test thread's default main context.
inline void on_test_loop(std::function<void()> fn) {
  if (std::this_thread::get_id() == test_thread_id) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return gboolean(G_SOURCE_REMOVE);
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(idle, nullptr);
  g_source_unref(idle);
}

// A size the kernel reports of this process in /proc/self/status ("VmRSS", "VmHWM"), in KiB; -1
// when it is not there.
inline long process_status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// A 10 ms timer on the thread's default main loop, remembering how late it ran at worst: whether
// anything held the loop.
struct LoopWatch {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(10);
  double worst_ms = 0;
  guint source = g_timeout_add(10, &LoopWatch::tick, this);
  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopWatch*>(data);
    const auto now = Clock::now();
    self->worst_ms = std::max(self->worst_ms, std::chrono::duration<double, std::milli>(now - self->due).count());
    self->due = now + std::chrono::milliseconds(10);
    return G_SOURCE_CONTINUE;
  }
  LoopWatch() = default;
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;
  ~LoopWatch() { g_source_remove(source); }
};

}  // namespace tarnwick::testing

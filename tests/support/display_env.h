/*
 * Brings up GTK for a whole test run and lets a test wait while the GLib main loop keeps
 * dispatching. DISPLAY has to be settled before gtk_init_check opens it, so a private server is
 * started first and its window manager after it. The process ids recorded then are what TearDown
 * stops; when a display was already given they stay -1 and nothing is stopped.
 */
#pragma once
// A GoogleTest environment that gives GTK a display: the one in $DISPLAY, or else a private Xvfb
// with openbox as its window manager, started here and stopped when the tests end.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tarnwick::testing {

// Runs the GLib main loop until `done` holds or `timeout_ms` passes; answers `done()`.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Drains what is pending without blocking; the sleep after it keeps the wait from spinning on
    // the CPU.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* existing = std::getenv("DISPLAY");
    if (!existing || !*existing) start_private_display();
    if (!gtk_init_check(nullptr, nullptr)) {
      GTEST_SKIP() << "no X display could be opened";
    }
  }

  void TearDown() override {
    stop(wm_);
    stop(xvfb_);
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp fails; _exit ends the child without running the exit handlers
      // inherited from the test process.
      _exit(127);
    }
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  void start_private_display() {
    // The first number tried is 90 to 189 by process id, so parallel runs tend to differ: pid 1234
    // begins at 124.
    for (int n = 90 + static_cast<int>(getpid() % 100); n < 400; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      const std::string display = ":" + std::to_string(n);
      xvfb_ = spawn({"Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      // Waits up to 5 s (100 times 50 ms) for the server's socket to appear.
      for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      setenv("DISPLAY", display.c_str(), 1);
      wm_ = spawn({"openbox", "--sm-disable"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return;
    }
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

}  // namespace tarnwick::testing

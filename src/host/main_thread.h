#pragma once
// Work handed to the main thread's event loop from any thread.
#include <functional>

namespace tarnwick::host {

// Queues `fn` on the default main context; it runs once on the main thread. The callable lives on
// the heap and is freed by the source's destroy-notify, so nothing leaks when the loop ends before
// it runs.
void post_to_main(std::function<void()> fn);

// The host calls this once from the thread that runs its event loop.
void mark_main_thread();
// True on the thread marked by mark_main_thread().
bool on_main_thread();

}  // namespace tarnwick::host

/*
 * Wraps a callable in a one-shot GLib source on the default context and compares thread ids;
 * before mark_main_thread runs, on_main_thread is false everywhere.
 */
#include "host/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tarnwick::host {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // An idle source's own default priority is lower, so busy default-priority sources could hold
  // this work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, heap, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace {
std::atomic<std::thread::id> main_id{};
}

void mark_main_thread() { main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

}  // namespace tarnwick::host

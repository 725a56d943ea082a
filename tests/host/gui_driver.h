#pragma once
// Drives a running host from inside its ready callback: loads pages, evaluates script and waits,
// all by turning the main loop by hand with bounded waits.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json_writer.h"
#include "host/app.h"
#include "support/display_env.h"

namespace tarnwick::testing {

// Runs `body` inside a host built from `builder` and `context`, then ends the host. Answers the
// host's exit code.
inline int run_host(host::AppBuilder& builder, host::AppContext context,
                    const std::function<void(host::App&, host::Window&)>& body) {
  builder.on_ready([&](host::App& app) {
    host::Window* window = app.window("main");
    if (window) body(app, *window);
    else ADD_FAILURE() << "no window main";
    app.request_exit(0);
  });
  auto code = builder.run(std::move(context));
  EXPECT_TRUE(code) << (code ? "" : code.error());
  return code ? *code : -1;
}

// The JSON text of the value of `expr`, or "error: ..." when evaluation failed.
inline std::string eval(host::Window& window, const std::string& expr, int timeout_ms = 10000) {
  std::optional<std::string> out;
  window.eval_with_result(expr, [&](Result<std::string> r) { out = r ? r.value() : "error: " + r.error(); });
  pump_until([&] { return out.has_value(); }, timeout_ms);
  return out.value_or("error: timed out");
}

// The text of a string-valued expression, e.g. JSON.stringify(...) made by the page itself (whose
// key order is the page's own).
inline std::string text(host::Window& window, const std::string& expr, int timeout_ms = 10000) {
  const std::string quoted = eval(window, "String(" + expr + ")", timeout_ms);
  simdjson::dom::parser parser;
  std::string_view s;
  if (parser.parse(quoted).get_string().get(s)) return quoted;
  return std::string(s);
}

// Waits until `expr` is truthy in the page; answers whether it became so.
inline bool wait_for(host::Window& window, const std::string& expr, int timeout_ms = 10000) {
  const auto deadline = g_get_monotonic_time() + timeout_ms * 1000LL;
  while (g_get_monotonic_time() < deadline) {
    if (eval(window, "!!(" + expr + ")", timeout_ms) == "true") return true;
    pump_for(20);
  }
  return false;
}

// Settles the promise `expr` in the page: {"value": ...} or {"error": "<rejection>"}.
inline std::string settle(host::Window& window, const std::string& expr, int timeout_ms = 10000) {
  eval(window, "window.__settled = undefined; Promise.resolve().then(() => (" + expr +
                   ")).then((v) => { window.__settled = { value: v === undefined ? null : v }; },"
                   " (e) => { window.__settled = { error: e }; }); null");
  if (!wait_for(window, "window.__settled !== undefined", timeout_ms)) return "timed out";
  return text(window, "JSON.stringify(window.__settled)");
}

inline bool load(host::Window& window, const std::string& url) {
  webkit_web_view_load_uri(window.webview(), url.c_str());
  pump_until([&] { return !webkit_web_view_is_loading(window.webview()); }, 10000);
  return wait_for(window, "document.readyState === 'complete' && location.href === " + json::quote(url));
}

// Keeps the web data (local storage, caches) of one test run in a folder of its own, removed at
// the end, so runs neither see each other's data nor the application's.
class PrivateDataDirs {
 public:
  PrivateDataDirs() {
    char* dir = g_dir_make_tmp("tarnwick-test-XXXXXX", nullptr);
    if (!dir) return;
    root_ = dir;
    g_free(dir);
    for (const char* sub : {"data", "cache"}) g_mkdir_with_parents((root_ + "/" + sub).c_str(), 0700);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    // Web processes may outlive the run by a moment; keep them from writing a shader cache then.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  ~PrivateDataDirs() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

 private:
  std::string root_;
};

}  // namespace tarnwick::testing

#pragma once
// One native window of the host with its webview.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "host/bridge.h"
#include "common/glib_ptr.h"

namespace tarnwick::host {

// The last mouse button press inside a window's webview: window-system drags start from it.
struct PointerPress {
  guint button = 0;
  int root_x = 0;
  int root_y = 0;
  guint32 time = 0;
};
std::optional<PointerPress> last_pointer_press(GtkWindow* window);

class Window {
 public:
  Window(std::string label, GtkWindow* window, WebKitWebView* webview);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  bool alive() const { return window_ != nullptr; }

  Result<bool> is_resizable() const;
  Result<bool> is_decorated() const;
  Result<bool> is_maximized() const;
  // Logical pixels of the content area.
  Result<std::pair<int, int>> inner_size() const;
  Result<double> scale_factor() const;

  // Evaluates `script` in the current document without waiting for it; `done`, when given, runs on
  // the main thread once the page has run it (or failed to), or is dropped when it never will.
  Result<void> eval(const std::string& script, std::function<void()> done = {});
  // Evaluates `script` and hands back the JSON text of its value (or why it failed) on the main thread.
  void eval_with_result(const std::string& script, std::function<void(Result<std::string>)> done);

  Result<void> set_zoom(double scale);
  Result<void> start_resize_drag(ResizeDirection direction);

  // The GTK side is gone (the window was destroyed); later calls answer errors.
  void forget();

 private:
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* webview_;
};

}  // namespace tarnwick::host

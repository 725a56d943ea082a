/*
 * Wraps a GTK window and its WebKit webview behind calls that answer an error once forget() has
 * cleared the two pointers. State queries go straight to GTK, while script evaluation is
 * asynchronous and keeps its callback on the heap until WebKit completes. A press handler
 * connected in the constructor leaves the latest button press on the toplevel widget, and
 * start_resize_drag later reads it from there.
 */
#include "host/window.h"

namespace tarnwick::host {

namespace {

constexpr const char* kPressKey = "tarnwick-last-press";

Error window_gone() { return fail("the native window no longer exists"); }

GdkWindowEdge edge_of(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeDirection::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeDirection::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
  }
  // Reached only when the value matches none of the cases above.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// GDK reports double and triple clicks as extra event types, which are passed over here. Storing
// under the same key runs the destroy function of the previous press, so one record exists per
// toplevel and the last is freed with it.
gboolean record_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    auto* press = new PointerPress{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
    g_object_set_data_full(G_OBJECT(top), kPressKey, press, [](gpointer p) { delete static_cast<PointerPress*>(p); });
  }
  return FALSE;  // the page still gets the press
}

}  // namespace

std::optional<PointerPress> last_pointer_press(GtkWindow* window) {
  if (!window) return std::nullopt;
  auto* press = static_cast<PointerPress*>(g_object_get_data(G_OBJECT(window), kPressKey));
  if (!press) return std::nullopt;
  return *press;
}

// Both pointers are borrowed: no reference is taken, so forget() has to be called when the widgets
// go. The signal handler gets no pointer to this object and therefore does not depend on its
// lifetime.
Window::Window(std::string label, GtkWindow* window, WebKitWebView* webview)
    : label_(std::move(label)), window_(window), webview_(webview) {
  g_signal_connect(webview_, "button-press-event", G_CALLBACK(record_press), nullptr);
}

void Window::forget() {
  window_ = nullptr;
  webview_ = nullptr;
}

Result<bool> Window::is_resizable() const {
  if (!window_) return window_gone();
  return gtk_window_get_resizable(window_) != FALSE;
}

Result<bool> Window::is_decorated() const {
  if (!window_) return window_gone();
  return gtk_window_get_decorated(window_) != FALSE;
}

Result<bool> Window::is_maximized() const {
  if (!window_) return window_gone();
  return gtk_window_is_maximized(window_) != FALSE;
}

Result<std::pair<int, int>> Window::inner_size() const {
  if (!window_) return window_gone();
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return std::pair{w, h};
}

// GTK gives the factor as an integer, so the result is a whole number such as 1.0 or 2.0, never
// 1.5.
Result<double> Window::scale_factor() const {
  if (!window_) return window_gone();
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

// Success means only that the script was handed to WebKit. An exception thrown by the script is
// not reported through the result or through `done`.
Result<void> Window::eval(const std::string& script, std::function<void()> done) {
  if (!webview_) return fail("the webview no longer exists");
  if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) {
    return fail("the script is not valid UTF-8");
  }
  if (!done) {
    webkit_web_view_evaluate_javascript(webview_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  // WebKit carries the callback as a raw pointer; the completion function takes ownership back and
  // frees it after the call.
  auto* heap = new std::function<void()>(std::move(done));
  webkit_web_view_evaluate_javascript(
      webview_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(data));
        GErrorPtr error;
        // The value is fetched only to finish the operation and release it; the callback runs
        // whether or not the script succeeded.
        GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        (*cb)();
      },
      heap);
  return {};
}

// With the webview gone, `done` runs before this function returns; otherwise it runs later from
// the main loop. Callers must cope with both orders.
void Window::eval_with_result(const std::string& script, std::function<void(Result<std::string>)> done) {
  if (!webview_) {
    done(fail("the webview no longer exists"));
    return;
  }
  auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      webview_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GErrorPtr error;
        GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        // No value means that the evaluation failed, for example because the script threw.
        if (!value) {
          (*cb)(fail(error.message()));
          return;
        }
        // Undefined has no JSON form, so a script that yields nothing answers "null", as does a
        // value that cannot be turned into JSON below.
        if (jsc_value_is_undefined(value.get())) {
          (*cb)(std::string("null"));
          return;
        }
        GCharPtr json(jsc_value_to_json(value.get(), 0));
        (*cb)(std::string(json ? json.get() : "null"));
      },
      heap);
}

Result<void> Window::set_zoom(double scale) {
  if (!webview_) return fail("the webview no longer exists");
  webkit_web_view_set_zoom_level(webview_, scale);
  return {};
}

// The window system takes over the drag and needs the button, root position and timestamp of a
// real press. Before the first press in the webview there is none to give, and the call fails.
Result<void> Window::start_resize_drag(ResizeDirection direction) {
  if (!window_) return window_gone();
  auto press = last_pointer_press(window_);
  if (!press) return fail("no pointer press to start the resize from");
  gtk_window_begin_resize_drag(window_, edge_of(direction), static_cast<gint>(press->button), press->root_x,
                               press->root_y, press->time);
  return {};
}

}  // namespace tarnwick::host

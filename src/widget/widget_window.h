#pragma once
// Native control of the compact always-on-top widget window and the saved normal layout.
#include <gtk/gtk.h>

#include <memory>

#include "common/result.h"

namespace tarnwick::widget {

struct WidgetWindowState;
std::shared_ptr<WidgetWindowState> make_widget_window_state();

Result<void> set_widget_mode(bool enabled, double x, double y, double width, double height,
                             GtkWindow* window, WidgetWindowState& state);
Result<void> resize_widget(double width, double height, GtkWindow* window, WidgetWindowState& state);
Result<void> start_widget_drag(GtkWindow* window, WidgetWindowState& state);

}  // namespace tarnwick::widget

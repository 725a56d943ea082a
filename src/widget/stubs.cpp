// Placeholder bodies; replaced by the real widget window unit.
#include "widget/widget_window.h"

namespace tarnwick::widget {

struct WidgetWindowState {};
std::shared_ptr<WidgetWindowState> make_widget_window_state() { return std::make_shared<WidgetWindowState>(); }
Result<void> set_widget_mode(bool, double, double, double, double, GtkWindow*, WidgetWindowState&) { return {}; }
Result<void> resize_widget(double, double, GtkWindow*, WidgetWindowState&) { return {}; }
Result<void> start_widget_drag(GtkWindow*, WidgetWindowState&) { return {}; }

}  // namespace tarnwick::widget

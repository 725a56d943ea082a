#pragma once
// Native control of the compact always-on-top widget window and the saved normal layout.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"

namespace tarnwick::widget {

inline constexpr double WIDGET_MIN_WIDTH = 180;
inline constexpr double WIDGET_MAX_WIDTH = 800;
inline constexpr double WIDGET_MIN_HEIGHT = 120;
inline constexpr double WIDGET_MAX_HEIGHT = 600;
inline constexpr double WIDGET_MIN_WIDTH_FACTOR = 0.55;

// The normal window's minimum content size in logical pixels, as the configuration gives it; widget
// mode puts it back when it ends.
struct MinSize {
  int width = 0;
  int height = 0;
};

// The normal window's outer frame in physical pixels.
struct SavedWindowLayout {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
};

struct WidgetWindowState;
std::shared_ptr<WidgetWindowState> make_widget_window_state();
// The held layout, for tests and diagnostics; nullopt when none is held or the lock is poisoned.
std::optional<SavedWindowLayout> saved_layout(WidgetWindowState& state);

Result<void> set_widget_mode(bool enabled, double x, double y, double width, double height, MinSize normal_min,
                             GtkWindow* window, WidgetWindowState& state);
Result<void> resize_widget(double width, double height, GtkWindow* window, WidgetWindowState& state);
Result<void> start_widget_drag(GtkWindow* window, WidgetWindowState& state);

// The new outer top-left (physical) that keeps the bottom-right corner of an outer frame at
// (px, py, ow, oh) when the window becomes width x height logical pixels at the given scale.
struct Point {
  std::int32_t x;
  std::int32_t y;
};
Point corner_anchored_position(std::int32_t px, std::int32_t py, std::uint32_t ow, std::uint32_t oh,
                               double scale, double width, double height);

}  // namespace tarnwick::widget

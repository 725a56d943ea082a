#include "widget/widget_window.h"

#include "common/locked.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tarnwick::widget {

namespace {

constexpr char kSizeOrPositionRejected[] = "Tarnwick rejected an invalid widget window size or position.";
constexpr char kSizeRejected[] = "Tarnwick rejected an invalid widget window size.";
constexpr char kSaveFailed[] = "Tarnwick could not save the current window layout.";
constexpr char kRestoreFailed[] = "Tarnwick could not restore the previous window layout.";
constexpr char kReadFailed[] = "Tarnwick could not read the widget window state.";
constexpr char kResizeOutsideWidget[] = "Tarnwick only resizes the compact window in widget mode.";
constexpr char kDragOutsideWidget[] = "Tarnwick only enables free dragging in widget mode.";
constexpr char kUpdateFailed[] = "Tarnwick could not update the widget window: ";
constexpr char kResizeFailed[] = "Tarnwick could not resize the widget window: ";
constexpr char kDragFailed[] = "Tarnwick could not start dragging the widget: ";

// Window-manager decoration around the content while the normal window was decorated, so that
// leaving widget mode can give back the exact outer frame.
constexpr char kInsetsKey[] = "tarnwick-decoration-insets";
// The minimum and maximum content sizes in force, since GTK takes both in one geometry call.
constexpr char kHintsKey[] = "tarnwick-size-hints";

struct DecorationInsets {
  int width = 0;
  int height = 0;
};

struct SizeHints {
  int min_width = 0;
  int min_height = 0;
  bool has_max = false;
  int max_width = 0;
  int max_height = 0;
};

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int32_t round_to_i32(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r >= static_cast<double>(std::numeric_limits<std::int32_t>::min()))) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

bool size_in_bounds(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= WIDGET_MIN_WIDTH && width <= WIDGET_MAX_WIDTH &&
         height >= WIDGET_MIN_HEIGHT && height <= WIDGET_MAX_HEIGHT;
}

struct OuterFrame {
  std::int32_t x, y;
  std::uint32_t width, height;
  double scale;
};

Result<GdkWindow*> gdk_window_of(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk) return fail("the window is not realized");
  return gdk;
}

// The outer frame (decorations included) in logical pixels. An undecorated window has no frame,
// so its own rectangle is the outer one: a window manager may leave the frame extents it set while
// the window was decorated behind when the decoration goes (mutter does), and GDK would still add
// them.
GdkRectangle outer_rect(GtkWindow* window, GdkWindow* gdk) {
  GdkRectangle rect{};
  if (gtk_window_get_decorated(window)) {
    gdk_window_get_frame_extents(gdk, &rect);
    return rect;
  }
  gdk_window_get_origin(gdk, &rect.x, &rect.y);
  rect.width = gdk_window_get_width(gdk);
  rect.height = gdk_window_get_height(gdk);
  return rect;
}

// The outer frame (decorations included) in physical pixels.
Result<OuterFrame> read_outer_frame(GtkWindow* window) {
  auto gdk = gdk_window_of(window);
  if (!gdk) return fail(gdk.error());
  const GdkRectangle rect = outer_rect(window, *gdk);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return OuterFrame{round_to_i32(rect.x * scale), round_to_i32(rect.y * scale),
                    static_cast<std::uint32_t>(std::max(0, round_to_i32(rect.width * scale))),
                    static_cast<std::uint32_t>(std::max(0, round_to_i32(rect.height * scale))), scale};
}

SizeHints& hints_of(GtkWindow* window) {
  auto* hints = static_cast<SizeHints*>(g_object_get_data(G_OBJECT(window), kHintsKey));
  if (!hints) {
    hints = new SizeHints{};
    g_object_set_data_full(G_OBJECT(window), kHintsKey, hints, [](gpointer p) { delete static_cast<SizeHints*>(p); });
  }
  return *hints;
}

void apply_hints(GtkWindow* window, const SizeHints& hints) {
  GdkGeometry geometry{};
  geometry.min_width = hints.min_width;
  geometry.min_height = hints.min_height;
  auto mask = GDK_HINT_MIN_SIZE;
  if (hints.has_max) {
    geometry.max_width = hints.max_width;
    geometry.max_height = hints.max_height;
    mask = static_cast<GdkWindowHints>(mask | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, mask);
}

void set_min_size(GtkWindow* window, double width, double height) {
  auto& hints = hints_of(window);
  hints.min_width = static_cast<int>(std::lround(width));
  hints.min_height = static_cast<int>(std::lround(height));
  apply_hints(window, hints);
}

void set_max_size(GtkWindow* window, std::optional<std::pair<int, int>> max) {
  auto& hints = hints_of(window);
  hints.has_max = max.has_value();
  if (max) {
    hints.max_width = max->first;
    hints.max_height = max->second;
  }
  apply_hints(window, hints);
}

// The decoration around the content as the window reports it now.
DecorationInsets measured_insets(GtkWindow* window) {
  auto gdk = gdk_window_of(window);
  if (!gdk) return {};
  const GdkRectangle frame = outer_rect(window, *gdk);
  int content_width = 0, content_height = 0;
  gtk_window_get_size(window, &content_width, &content_height);
  return {std::max(0, frame.width - content_width), std::max(0, frame.height - content_height)};
}

void remember_insets(GtkWindow* window, DecorationInsets insets) {
  g_object_set_data_full(G_OBJECT(window), kInsetsKey, new DecorationInsets{insets},
                         [](gpointer p) { delete static_cast<DecorationInsets*>(p); });
}

void request_geometry(GtkWindow* window, double width, double height, double x, double y, int inset_width,
                      int inset_height);

// Gives the decorated window the outer frame it had: GTK sizes the content, so the decoration
// measured when the frame was saved is taken off first.
void restore_outer_frame(GtkWindow* window, const SavedWindowLayout& layout) {
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const auto* insets = static_cast<const DecorationInsets*>(g_object_get_data(G_OBJECT(window), kInsetsKey));
  const double inset_w = insets ? insets->width : 0;
  const double inset_h = insets ? insets->height : 0;
  request_geometry(window, std::max(1.0, layout.width / scale - inset_w), std::max(1.0, layout.height / scale - inset_h),
                   layout.x / scale, layout.y / scale, static_cast<int>(inset_w), static_cast<int>(inset_h));
}

// The window manager answers size and position requests asynchronously and may apply a changed
// size limit after a resize that was sent with it (openbox then clamps the window to the old
// limit). So every geometry this unit asks for is also kept as a target and asked for again on
// a short timer until the window has reported it on three ticks in a row (the manager's late
// answer can follow a first match), for at most about a second.
constexpr char kSettleKey[] = "tarnwick-geometry-target";
constexpr guint kSettleIntervalMs = 50;
constexpr int kSettleTicks = 24;
constexpr int kSettledTicks = 3;

struct GeometryTarget {
  GtkWindow* window = nullptr;
  int width = 0, height = 0;  // content size, logical
  int x = 0, y = 0;           // outer top-left, logical
  int inset_width = 0, inset_height = 0;  // decoration expected around the content
  int ticks_left = 0;
  int matched = 0;
  guint source = 0;
  // Maximize once the window has taken this geometry: a window manager remembers the frame a
  // window had when it was maximized as the one to give back when it is un-maximized.
  bool then_maximize = false;
};

GeometryTarget* target_of(GtkWindow* window) {
  return static_cast<GeometryTarget*>(g_object_get_data(G_OBJECT(window), kSettleKey));
}

bool at_target(const GeometryTarget& t) {
  int w = 0, h = 0;
  gtk_window_get_size(t.window, &w, &h);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
  if (!gdk) return false;
  const GdkRectangle frame = outer_rect(t.window, gdk);
  return w == t.width && h == t.height && frame.x == t.x && frame.y == t.y;
}

gboolean settled(GeometryTarget* t) {
  t->source = 0;
  if (t->then_maximize) {
    t->then_maximize = false;
    gtk_window_maximize(t->window);
  }
  return G_SOURCE_REMOVE;
}

gboolean settle_tick(gpointer data) {
  auto* t = static_cast<GeometryTarget*>(data);
  if (--t->ticks_left <= 0) return settled(t);
  if (at_target(*t)) {
    if (++t->matched >= kSettledTicks) return settled(t);
    return G_SOURCE_CONTINUE;
  }
  t->matched = 0;
  gtk_window_resize(t->window, t->width, t->height);
  gtk_window_move(t->window, t->x, t->y);
  // GTK sends a size it already asked for only once: when the window manager has answered that
  // request with another size (openbox does while it re-frames a window whose decoration or size
  // limits just changed), asking GTK again sends nothing. The request goes to the window system
  // itself, so the window manager sees it once more.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t->window)))
    gdk_window_move_resize(gdk, t->x, t->y, t->width, t->height);
  return G_SOURCE_CONTINUE;
}

// Asks for a content size and an outer position and keeps asking until the window has them.
void request_geometry(GtkWindow* window, double width, double height, double x, double y, int inset_width,
                      int inset_height) {
  auto* t = target_of(window);
  if (!t) {
    t = new GeometryTarget{};
    t->window = window;
    g_object_set_data_full(G_OBJECT(window), kSettleKey, t, [](gpointer p) {
      auto* target = static_cast<GeometryTarget*>(p);
      if (target->source) g_source_remove(target->source);
      delete target;
    });
  }
  t->width = std::max(1, static_cast<int>(std::lround(width)));
  t->height = std::max(1, static_cast<int>(std::lround(height)));
  t->x = static_cast<int>(std::lround(x));
  t->y = static_cast<int>(std::lround(y));
  t->inset_width = inset_width;
  t->inset_height = inset_height;
  t->ticks_left = kSettleTicks;
  t->matched = 0;
  t->then_maximize = false;
  gtk_window_resize(window, t->width, t->height);
  gtk_window_move(window, t->x, t->y);
  if (!t->source) t->source = g_timeout_add(kSettleIntervalMs, settle_tick, t);
}

void stop_settling(GtkWindow* window) {
  if (auto* t = target_of(window); t && t->source) {
    g_source_remove(t->source);
    t->source = 0;
    t->then_maximize = false;
  }
}

// Gives the window back its saved frame and maximizes it once the frame is in place.
void restore_then_maximize(GtkWindow* window, const SavedWindowLayout& layout) {
  restore_outer_frame(window, layout);
  if (auto* t = target_of(window); t && t->source) {
    t->then_maximize = true;
  } else {
    gtk_window_maximize(window);
  }
}

// A leave that is still waiting to maximize the window counts as a maximized window.
bool maximized_or_about_to_be(GtkWindow* window) {
  const auto* t = target_of(window);
  return gtk_window_is_maximized(window) || (t && t->source && t->then_maximize);
}

// The outer frame in physical pixels: the one still being settled when a request is pending (the
// window's own report lags behind it), else the one the window reports.
Result<OuterFrame> current_outer_frame(GtkWindow* window) {
  const auto* t = target_of(window);
  if (t && t->source) {
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return OuterFrame{round_to_i32(t->x * scale), round_to_i32(t->y * scale),
                      static_cast<std::uint32_t>(round_to_i32((t->width + t->inset_width) * scale)),
                      static_cast<std::uint32_t>(round_to_i32((t->height + t->inset_height) * scale)), scale};
  }
  return read_outer_frame(window);
}

// The decoration around the content, taken with the same rule as current_outer_frame: while a
// request is pending the frame and the content size the window reports may come from different
// moments (the frame's new extents can arrive before the content's), so the target's own hold.
DecorationInsets current_insets(GtkWindow* window) {
  const auto* t = target_of(window);
  if (t && t->source) return {t->inset_width, t->inset_height};
  return measured_insets(window);
}

}  // namespace

struct WidgetWindowState {
  Locked<std::optional<SavedWindowLayout>> saved_layout;
};

namespace {
// Whether a layout is held, i.e. widget mode is on; nullopt when the lock is poisoned.
std::optional<bool> widget_mode_on(WidgetWindowState& state) {
  auto slot = state.saved_layout.lock();
  if (slot.poisoned()) return std::nullopt;
  return slot->has_value();
}
}  // namespace

std::shared_ptr<WidgetWindowState> make_widget_window_state() { return std::make_shared<WidgetWindowState>(); }

std::optional<SavedWindowLayout> saved_layout(WidgetWindowState& state) {
  auto slot = state.saved_layout.lock();
  if (slot.poisoned()) return std::nullopt;
  return *slot;
}

Point corner_anchored_position(std::int32_t px, std::int32_t py, std::uint32_t ow, std::uint32_t oh, double scale,
                               double width, double height) {
  const std::int32_t rw = round_to_i32(width * scale);
  const std::int32_t rh = round_to_i32(height * scale);
  const std::int32_t right = saturate(std::int64_t{px} + saturate(ow));
  const std::int32_t bottom = saturate(std::int64_t{py} + saturate(oh));
  return Point{saturate(std::int64_t{right} - rw), saturate(std::int64_t{bottom} - rh)};
}

Result<void> set_widget_mode(bool enabled, double x, double y, double width, double height, MinSize normal_min,
                             GtkWindow* window, WidgetWindowState& state) {
  if (!std::isfinite(x) || !std::isfinite(y) || !size_in_bounds(width, height)) return fail(kSizeOrPositionRejected);

  if (enabled) {
    auto frame = current_outer_frame(window);
    if (!frame) return fail(kUpdateFailed + frame.error());
    const bool maximized = maximized_or_about_to_be(window);
    bool saved_now = false;
    {
      auto slot = state.saved_layout.lock();
      if (slot.poisoned()) return fail(kSaveFailed);
      if (!*slot) {
        *slot = SavedWindowLayout{frame->x, frame->y, frame->width, frame->height, maximized};
        saved_now = true;
      }
    }
    if (saved_now) remember_insets(window, current_insets(window));
    if (maximized) gtk_window_unmaximize(window);
    set_min_size(window, std::max(width * WIDGET_MIN_WIDTH_FACTOR, WIDGET_MIN_WIDTH), WIDGET_MIN_HEIGHT);
    set_max_size(window, std::pair{static_cast<int>(WIDGET_MAX_WIDTH), static_cast<int>(WIDGET_MAX_HEIGHT)});
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, FALSE);
    // GTK 3 has no separate shadow switch: an undecorated window has no frame and so no shadow.
    gtk_window_set_keep_above(window, TRUE);
    request_geometry(window, width, height, x, y, 0, 0);
    return {};
  }

  std::optional<SavedWindowLayout> layout;
  {
    auto slot = state.saved_layout.lock();
    if (slot.poisoned()) return fail(kRestoreFailed);
    layout = std::exchange(*slot, std::nullopt);
  }
  gtk_window_set_keep_above(window, FALSE);
  set_max_size(window, std::nullopt);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  set_min_size(window, normal_min.width, normal_min.height);
  if (!layout) {
    stop_settling(window);
    return {};
  }
  if (layout->maximized) {
    restore_then_maximize(window, *layout);
  } else {
    restore_outer_frame(window, *layout);
  }
  return {};
}

Result<void> resize_widget(double width, double height, GtkWindow* window, WidgetWindowState& state) {
  if (!size_in_bounds(width, height)) return fail(kSizeRejected);
  const auto held = widget_mode_on(state);
  if (!held) return fail(kReadFailed);
  if (!*held) return fail(kResizeOutsideWidget);
  auto frame = current_outer_frame(window);
  if (!frame) return fail(kResizeFailed + frame.error());
  const Point p = corner_anchored_position(frame->x, frame->y, frame->width, frame->height, frame->scale, width, height);
  // The minimum follows the new size as it followed the size on entry: one kept from a wider entry
  // (four VPUs, then one) would hold the window wider than asked while it is placed for the asked
  // width, so that it hangs off the screen's edge.
  set_min_size(window, std::max(width * WIDGET_MIN_WIDTH_FACTOR, WIDGET_MIN_WIDTH), WIDGET_MIN_HEIGHT);
  request_geometry(window, width, height, p.x / frame->scale, p.y / frame->scale, 0, 0);
  return {};
}

Result<void> start_widget_drag(GtkWindow* window, WidgetWindowState& state) {
  const auto held = widget_mode_on(state);
  if (!held) return fail(kReadFailed);
  if (!*held) return fail(kDragOutsideWidget);
  auto gdk = gdk_window_of(window);
  if (!gdk) return fail(kDragFailed + gdk.error());
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail(std::string(kDragFailed) + "no pointer device");
  int root_x = 0, root_y = 0;
  gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
  stop_settling(window);  // the user's drag decides the position from here on
  // Returns at once; the window manager moves the window while the primary button stays held.
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, root_x, root_y, gtk_get_current_event_time());
  return {};
}

}  // namespace tarnwick::widget

// The widget window commands against a real GTK window under an X server with a window manager.
#include "widget/widget_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "../support/display_env.h"

using namespace tarnwick::widget;
using tarnwick::testing::pump_for;
using tarnwick::testing::pump_until;

namespace {

constexpr char kSizeOrPosition[] = "Tarnwick rejected an invalid widget window size or position.";
constexpr char kSize[] = "Tarnwick rejected an invalid widget window size.";

struct Frame {
  int x, y, width, height;
};

// The window's outer frame on the screen. An undecorated window is its own frame (the frame
// extents a window manager set while it was decorated may outlive the decoration).
Frame frame_of(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  GdkRectangle r{};
  if (gtk_window_get_decorated(w)) {
    gdk_window_get_frame_extents(gdk, &r);
  } else {
    gdk_window_get_origin(gdk, &r.x, &r.y);
    r.width = gdk_window_get_width(gdk);
    r.height = gdk_window_get_height(gdk);
  }
  return {r.x, r.y, r.width, r.height};
}

// Whether the window manager keeps the window above the others: _NET_WM_STATE_ABOVE in the state
// it sets on the window (GDK's own window state does not carry it).
bool kept_above(GtkWindow* w) {
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(w)), gdk_atom_intern_static_string("_NET_WM_STATE"),
                        gdk_atom_intern_static_string("ATOM"), 0, 64, FALSE, &type, &format, &length, &data)) {
    return false;
  }
  bool above = false;
  const GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
  if (format == 32) {
    // GDK hands the atoms of a 32-bit property over as GdkAtoms.
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    for (std::size_t i = 0; i < length / sizeof(GdkAtom); ++i) above = above || atoms[i] == wanted;
  }
  g_free(data);
  return above;
}

std::pair<int, int> content_size(GtkWindow* w) {
  return {gtk_widget_get_allocated_width(GTK_WIDGET(w)), gtk_widget_get_allocated_height(GTK_WIDGET(w))};
}

// The normal window's minimum, as the configuration would give it; not the application's own, so
// that leaving widget mode shows it puts back the minimum it is given.
constexpr MinSize kNormalMin{470, 410};

class WidgetWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 1000, 700);
    GdkGeometry g{};
    g.min_width = kNormalMin.width;
    g.min_height = kNormalMin.height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    gtk_window_move(window_, 100, 80);
    gtk_widget_show_all(GTK_WIDGET(window_));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)) && content_size(window_).first == 1000; }, 5000));
    pump_for(200);
    state_ = make_widget_window_state();
  }

  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(window_)); }

  // Waits until the content reaches the given size (the window manager answers asynchronously).
  bool settles_at(int width, int height) {
    return pump_until([&] { return content_size(window_) == std::pair{width, height}; }, 3000);
  }

  GtkWindow* window_ = nullptr;
  std::shared_ptr<WidgetWindowState> state_;
};

TEST_F(WidgetWindow, BoundsAreCheckedBeforeAnythingElse) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, w, h;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, 180, 120, true},     {0, 0, 800, 600, true},    {0, 0, 179.9, 300, false}, {0, 0, 800.1, 300, false},
      {0, 0, 300, 119.9, false},  {0, 0, 300, 600.1, false}, {nan, 0, 300, 300, false}, {0, inf, 300, 300, false},
      {0, 0, -inf, 300, false},   {0, 0, 300, nan, false},
  };
  for (const auto& c : cases) {
    for (bool enabled : {false, true}) {
      auto r = set_widget_mode(enabled, c.x, c.y, c.w, c.h, kNormalMin, window_, *state_);
      EXPECT_EQ(r.ok(), c.accepted) << c.w << "x" << c.h << " at " << c.x << "," << c.y << " enabled " << enabled;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), kSizeOrPosition);
      }
    }
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;  // a resize takes no position
    // Widget mode is on from the first accepted case, so only the bounds can refuse the resize.
    auto r = resize_widget(c.w, c.h, window_, *state_);
    EXPECT_EQ(r.ok(), c.accepted) << "resize " << c.w << "x" << c.h;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), kSize);
    }
  }
  set_widget_mode(false, 0, 0, 300, 300, kNormalMin, window_, *state_);
}

TEST_F(WidgetWindow, OutsideWidgetModeResizeAndDragTouchNothing) {
  const Frame before = frame_of(window_);
  auto r = resize_widget(300, 200, window_, *state_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Tarnwick only resizes the compact window in widget mode.");
  auto d = start_widget_drag(window_, *state_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "Tarnwick only enables free dragging in widget mode.");
  pump_for(200);
  const Frame after = frame_of(window_);
  EXPECT_EQ(before.width, after.width);
  EXPECT_EQ(before.height, after.height);
  EXPECT_EQ(before.x, after.x);
  EXPECT_EQ(before.y, after.y);
}

TEST_F(WidgetWindow, EnteringMakesACompactUndecoratedWindowOnTop) {
  ASSERT_TRUE(set_widget_mode(true, 500, 400, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_FALSE(kept_above(window_));
  EXPECT_TRUE(settles_at(353, 190));
  EXPECT_FALSE(gtk_window_get_decorated(window_));
  EXPECT_TRUE(gtk_window_get_resizable(window_));
  EXPECT_TRUE(pump_until([&] { return kept_above(window_); }, 3000)) << "not kept on top";
  // The minimum for a 200 px widget is 180 x 120, for 400 px 220 x 120; the maximum 800 x 600.
  struct Case {
    double width;
    int min_width;
  };
  for (const Case c : {Case{200, 180}, Case{400, 220}}) {
    ASSERT_TRUE(set_widget_mode(true, 500, 400, c.width, 190, kNormalMin, window_, *state_).ok());
    ASSERT_TRUE(settles_at(static_cast<int>(c.width), 190));
    pump_for(1300);  // until the command's own geometry requests have run out
    gtk_window_resize(window_, 50, 50);
    EXPECT_TRUE(settles_at(c.min_width, 120)) << c.width;
  }
  gtk_window_resize(window_, 2000, 2000);
  EXPECT_TRUE(settles_at(800, 600));
  ASSERT_TRUE(start_widget_drag(window_, *state_).ok());
}

TEST_F(WidgetWindow, EnterTwiceLeaveOnceGivesBackTheFirstFrame) {
  const Frame normal = frame_of(window_);
  ASSERT_TRUE(saved_layout(*state_) == std::nullopt);
  ASSERT_TRUE(set_widget_mode(true, 600, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(353, 190));
  ASSERT_TRUE(set_widget_mode(true, 300, 300, 506, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(506, 190));
  const auto held = saved_layout(*state_);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->width, static_cast<unsigned>(normal.width));
  EXPECT_EQ(held->height, static_cast<unsigned>(normal.height));

  ASSERT_TRUE(pump_until([&] { return kept_above(window_); }, 3000));
  ASSERT_TRUE(set_widget_mode(false, 300, 300, 506, 190, kNormalMin, window_, *state_).ok());
  EXPECT_FALSE(saved_layout(*state_).has_value());
  EXPECT_TRUE(gtk_window_get_decorated(window_));
  EXPECT_TRUE(pump_until([&] { return !kept_above(window_); }, 3000)) << "still kept on top";
  ASSERT_TRUE(pump_until([&] {
    const Frame f = frame_of(window_);
    return f.width == normal.width && f.height == normal.height && f.x == normal.x && f.y == normal.y;
  }, 3000)) << "frame " << frame_of(window_).x << "," << frame_of(window_).y << " " << frame_of(window_).width << "x"
            << frame_of(window_).height << " wanted " << normal.x << "," << normal.y << " " << normal.width << "x"
            << normal.height;

  // A second leave only applies the normal limits and keeps the window where it is.
  ASSERT_TRUE(set_widget_mode(false, 300, 300, 506, 190, kNormalMin, window_, *state_).ok());
  gtk_window_resize(window_, 100, 100);
  EXPECT_TRUE(settles_at(kNormalMin.width, kNormalMin.height));
}

// Leaving changes the decoration, the size limits and the size at once, and the window manager
// may answer the resize with another size (openbox: the widget's size clamped to the new minimum).
// GTK does not send the same request twice, so the commands must still bring the window back to
// its former frame, also when the next entry follows at once.
TEST_F(WidgetWindow, EveryLeaveGivesBackTheNormalFrame) {
  const Frame normal = frame_of(window_);
  auto back_to_normal = [&](int round) {
    return ::testing::AssertionResult(pump_until([&] {
             const Frame f = frame_of(window_);
             return f.width == normal.width && f.height == normal.height && f.x == normal.x && f.y == normal.y;
           }, 3000))
           << "round " << round << ": frame " << frame_of(window_).width << "x" << frame_of(window_).height
           << ", wanted " << normal.width << "x" << normal.height;
  };
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(set_widget_mode(true, 1245, 874, 659, 190, kNormalMin, window_, *state_).ok());
    ASSERT_TRUE(settles_at(659, 190)) << "round " << round;
    ASSERT_TRUE(set_widget_mode(false, 1245, 874, 659, 190, kNormalMin, window_, *state_).ok());
    if (round % 2 == 0) {
      // Once GTK has had its answer, the window manager changes its mind: the window ends at
      // another size than GTK asked for.
      ASSERT_TRUE(settles_at(1000, 700)) << "round " << round;
      gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(window_)), 659, 420);
    }
    ASSERT_TRUE(back_to_normal(round));
  }
}

// The window is maximized again only once its saved frame is in place, so that un-maximizing it
// later gives that frame back, not the widget's size. (The frame was saved while maximized, when
// the window manager draws no border; the un-maximized window has its border around it again.)
TEST_F(WidgetWindow, AMaximizedWindowIsMaximizedAgainAfterLeaving) {
  gtk_window_maximize(window_);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(window_); }, 3000));
  pump_for(300);
  ASSERT_TRUE(set_widget_mode(true, 600, 500, 659, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(pump_until([&] { return !gtk_window_is_maximized(window_); }, 3000));
  ASSERT_TRUE(settles_at(659, 190));
  const auto held = saved_layout(*state_);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->maximized);
  ASSERT_TRUE(set_widget_mode(false, 600, 500, 659, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(window_); }, 3000));
  pump_for(300);
  gtk_window_unmaximize(window_);
  ASSERT_TRUE(pump_until([&] { return !gtk_window_is_maximized(window_); }, 3000));
  constexpr int kBorder = 8;
  EXPECT_TRUE(pump_until([&] {
    const Frame f = frame_of(window_);
    return std::abs(f.width - static_cast<int>(held->width)) <= kBorder &&
           std::abs(f.height - static_cast<int>(held->height)) <= kBorder && std::abs(f.x - held->x) <= kBorder &&
           std::abs(f.y - held->y) <= kBorder;
  }, 3000)) << "un-maximized to " << frame_of(window_).x << "," << frame_of(window_).y << " "
            << frame_of(window_).width << "x" << frame_of(window_).height << ", saved " << held->x << "," << held->y
            << " " << held->width << "x" << held->height;
}

// Entering again while the leave still waits to maximize the window saves it as maximized, so the
// next leave maximizes it again.
TEST_F(WidgetWindow, ReenteringBeforeTheWindowIsMaximizedAgainKeepsItMaximized) {
  gtk_window_maximize(window_);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(window_); }, 3000));
  ASSERT_TRUE(set_widget_mode(true, 600, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(353, 190));
  ASSERT_TRUE(set_widget_mode(false, 600, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(set_widget_mode(true, 600, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(saved_layout(*state_).has_value());
  EXPECT_TRUE(saved_layout(*state_)->maximized);
  ASSERT_TRUE(settles_at(353, 190));
  pump_for(1500);  // until the entry's own geometry requests have run out
  EXPECT_FALSE(gtk_window_is_maximized(window_)) << "the first leave's maximize came after the second entry";
  ASSERT_TRUE(set_widget_mode(false, 600, 500, 353, 190, kNormalMin, window_, *state_).ok());
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(window_); }, 3000));
}

TEST_F(WidgetWindow, ResizeKeepsTheBottomRightCorner) {
  ASSERT_TRUE(set_widget_mode(true, 700, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(353, 190));
  ASSERT_TRUE(pump_until([&] { return frame_of(window_).x == 700 && frame_of(window_).y == 500; }, 3000))
      << "placed at " << frame_of(window_).x << "," << frame_of(window_).y;
  ASSERT_TRUE(resize_widget(506, 240, window_, *state_).ok());
  ASSERT_TRUE(settles_at(506, 240));
  EXPECT_TRUE(pump_until([&] {
    const Frame f = frame_of(window_);
    return f.x + f.width == 700 + 353 && f.y + f.height == 500 + 190;
  }, 3000));
}

// A widget entered wide (four VPUs, 659 px, so at least 362 px) that a change of the device makes
// narrow (one VPU, 200 px) takes the narrow size, its corner where it was.
TEST_F(WidgetWindow, ResizeBelowTheEntrysMinimumTakesTheNewSize) {
  ASSERT_TRUE(set_widget_mode(true, 600, 500, 659, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(659, 190));
  ASSERT_TRUE(pump_until([&] { return frame_of(window_).x == 600 && frame_of(window_).y == 500; }, 3000));
  ASSERT_TRUE(resize_widget(200, 190, window_, *state_).ok());
  EXPECT_TRUE(settles_at(200, 190)) << content_size(window_).first << " wide";
  EXPECT_TRUE(pump_until([&] {
    const Frame f = frame_of(window_);
    return f.x + f.width == 600 + 659 && f.y + f.height == 500 + 190;
  }, 3000)) << frame_of(window_).x << "," << frame_of(window_).y;
}

// Once the widget is where the command put it, the command stops asking for that place: a move by
// the user (here straight to the window system, as a window manager's drag ends) stays. Under
// mutter the undecorated widget keeps the frame extents of its decorated days, which must not
// make its place look unreached.
TEST_F(WidgetWindow, OnceInPlaceTheWidgetStaysWhereTheUserMovesIt) {
  ASSERT_TRUE(set_widget_mode(true, 700, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(353, 190));
  ASSERT_TRUE(pump_until([&] { return frame_of(window_).x == 700 && frame_of(window_).y == 500; }, 3000));
  pump_for(400);
  gdk_window_move(gtk_widget_get_window(GTK_WIDGET(window_)), 200, 150);
  ASSERT_TRUE(pump_until([&] { return frame_of(window_).x == 200 && frame_of(window_).y == 150; }, 3000));
  pump_for(1500);
  EXPECT_EQ(frame_of(window_).x, 200);
  EXPECT_EQ(frame_of(window_).y, 150);
}

TEST_F(WidgetWindow, ResizeRightAfterEnteringAnchorsOnTheRequestedFrame) {
  // The window manager has not answered the entry yet: the corner is the one just asked for.
  ASSERT_TRUE(set_widget_mode(true, 700, 500, 353, 190, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(resize_widget(506, 240, window_, *state_).ok());
  ASSERT_TRUE(settles_at(506, 240));
  EXPECT_TRUE(pump_until([&] {
    const Frame f = frame_of(window_);
    return f.x + f.width == 700 + 353 && f.y + f.height == 500 + 190;
  }, 3000)) << frame_of(window_).x << "," << frame_of(window_).y;
}

// Also run with GDK_SCALE=2 (the suite widget_window_scale2), where one logical pixel is two
// physical ones: the bottom-right corner stays where it was, on the screen's own pixels.
TEST_F(WidgetWindow, ResizeKeepsTheCornerAtTheWindowsScale) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (const char* wanted = std::getenv("GDK_SCALE")) {
    ASSERT_EQ(scale, std::atoi(wanted)) << "the window does not run at GDK_SCALE";
  }
  ASSERT_TRUE(set_widget_mode(true, 300, 200, 250, 150, kNormalMin, window_, *state_).ok());
  ASSERT_TRUE(settles_at(250, 150));
  ASSERT_TRUE(pump_until([&] { return frame_of(window_).x == 300 && frame_of(window_).y == 200; }, 3000))
      << "placed at " << frame_of(window_).x << "," << frame_of(window_).y;
  // Physical pixels: the corner at (300 + 250, 200 + 150) logical.
  const int right = (300 + 250) * scale, bottom = (200 + 150) * scale;
  for (const auto& [w, h] : {std::pair{200, 190}, std::pair{420, 120}, std::pair{180, 300}}) {
    ASSERT_TRUE(resize_widget(w, h, window_, *state_).ok());
    ASSERT_TRUE(settles_at(w, h)) << w << "x" << h;
    EXPECT_TRUE(pump_until([&] {
      const Frame f = frame_of(window_);
      return (f.x + f.width) * scale == right && (f.y + f.height) * scale == bottom;
    }, 3000)) << w << "x" << h << ": corner at " << (frame_of(window_).x + frame_of(window_).width) * scale << ","
              << (frame_of(window_).y + frame_of(window_).height) * scale << " physical, wanted " << right << ","
              << bottom;
  }
}

TEST(CornerArithmetic, KeepsTheCornerInPhysicalPixels) {
  struct Case {
    std::int32_t px, py;
    std::uint32_t ow, oh;
    double scale, width, height;
    std::int32_t x, y;
  };
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {1000, 700, 400, 380, 2, 250, 190, 900, 700},
      {0, 0, 400, 400, 2, 176.25, 190, 400 - 353, 400 - 380},  // 352.5 rounds away from zero
      {0, 0, 400, 400, 1, 200.5, 190.4, 400 - 201, 400 - 190},
      {max - 10, 0, 400, 400, 1, 200, 200, max - 200, 200},    // px + ow saturates at the top
      {min, min, 0, 0, 1, 200, 200, min, min},                 // differences saturate at the bottom
      {0, 0, 0xFFFFFFFFu, 10, 1, 200, 10, max - 200, 0},       // an outer size beyond i32 saturates
  };
  for (const auto& c : cases) {
    const Point p = corner_anchored_position(c.px, c.py, c.ow, c.oh, c.scale, c.width, c.height);
    EXPECT_EQ(p.x, c.x) << c.px << "+" << c.ow << "-" << c.width << "*" << c.scale;
    EXPECT_EQ(p.y, c.y) << c.py << "+" << c.oh << "-" << c.height << "*" << c.scale;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}

// What the application's window really paints: the real page in the application's own host (its
// painting settings, commands and widget window), read back from the X server's screen.
//   - the transparent widget window shows no pixel of an earlier picture,
//   - a hovered screen's glow is painted,
//   - every link bubble's label lies inside its bubble, in the page's own font, for every simulated device,
//     and the capacity head keeps its buttons on one row,
//   - a widget narrowed below its base width shows its whole card, centred.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "device/session.h"
#include "device/socket.h"
#include "host/gui_driver.h"
#include "main/dispatcher.h"
#include "selftest/smoke_mode.h"
#include "widget/widget_window.h"

tarnwick::host::AppContext tarnwick_assets_context();

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::eval;
using testing::pump_for;
using testing::settle;
using testing::text;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The application's host as the program builds it (Part of run_app without the self-test), on the
// real page, with the page-side helpers of paint-page.js loaded.
void run_app_host(const std::function<void(host::App&, host::Window&)>& body) {
  auto session = device::make_live_premier_session();
  ASSERT_TRUE(session) << session.error();
  host::AppBuilder builder;
  builder.manage<device::LivePremierSession>(*session);
  builder.manage<device::LivePremierSocketState>(device::make_live_premier_socket_state());
  builder.manage<selftest::SmokeMode>(std::make_shared<selftest::SmokeMode>(selftest::SmokeMode{false}));
  builder.manage<widget::WidgetWindowState>(widget::make_widget_window_state());
  builder.invoke_handler(app::handle_invoke);
  testing::run_host(builder, tarnwick_assets_context(), [&](host::App& app, host::Window& w) {
    ASSERT_TRUE(testing::wait_for(w, "document.readyState === 'complete' && typeof render === 'function'", 20000));
    ASSERT_EQ(eval(w, read_file(fs::path(TARNWICK_SOURCE_DIR) / "tests/e2e/paint/paint-page.js")), "\"ok\"");
    body(app, w);
  });
}

std::string ok(const std::string& settled) { return settled.rfind("{\"value\"", 0) == 0 ? "" : settled; }

// ---- The screen ----

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel, row after row
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

std::pair<int, int> content_origin(host::Window& w) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &x, &y);
  return {x, y};
}

// The window's content area as the X server shows it.
Image grab(host::Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
  auto [x, y] = content_origin(w);
  Image img;
  img.width = gdk_window_get_width(gdk);
  img.height = gdk_window_get_height(gdk);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, img.width, img.height);
  if (!pb) return {};
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (int r = 0; r < img.height; ++r) {
    for (int c = 0; c < img.width; ++c) {
      for (int k = 0; k < 3; ++k) img.rgb[(static_cast<size_t>(r) * img.width + c) * 3 + k] = px[r * stride + c * channels + k];
    }
  }
  g_object_unref(pb);
  return img;
}

// The picture once painting has settled: two grabs 150 ms apart that agree.
Image settled_grab(host::Window& w) {
  pump_for(250);
  Image last = grab(w);
  for (int i = 0; i < 30; ++i) {
    pump_for(150);
    Image next = grab(w);
    if (next.rgb == last.rgb) return next;
    last = std::move(next);
  }
  return last;
}

int differing(const Image& a, const Image& b, int threshold = 24) {
  if (a.width != b.width || a.height != b.height) return a.width * a.height + 1;
  int n = 0;
  for (size_t i = 0; i < a.rgb.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      if (std::abs(a.rgb[i + k] - b.rgb[i + k]) > threshold) { ++n; break; }
    }
  }
  return n;
}

void save(const Image& img, const std::string& name) {
  const char* dir = std::getenv("TARNWICK_PAINT_SHOTS");
  if (!dir || img.rgb.empty()) return;
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, img.width, img.height,
                                           img.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pb, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

void pointer_to(int root_x, int root_y) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), root_x, root_y);
  pump_for(50);
}

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

Box box(host::Window& w, const std::string& selector) {
  simdjson::dom::parser parser;
  const std::string json = text(w, "JSON.stringify(paint.rect(" + json::quote(selector) + "))");
  auto doc = parser.parse(json);
  Box b;
  if (doc.error() || !doc.value().is_object()) return b;
  b.x = doc["x"].get_double().value_unsafe();
  b.y = doc["y"].get_double().value_unsafe();
  b.w = doc["w"].get_double().value_unsafe();
  b.h = doc["h"].get_double().value_unsafe();
  return b;
}

// ---- The transparent widget window ----

struct StaleCase {
  const char* name;
  int vpus;
  bool online;
  const char* view;
  const char* change;  // a promise in the page, run after the widget is shown
  bool hover_next;     // the pointer passes over the next-view button first
};

// Each case reaches a picture by a change in the shown widget, then draws the same picture afresh
// (leaving and entering widget mode gives the view a new surface at the same size): the two must agree.
TEST(PaintedWidget, ShowsNoPixelOfAnEarlierPicture) {
  const StaleCase cases[] = {
      {"grid view to capacity view, 4 VPUs", 4, true, "grid", "paint.widget('capacity')", false},
      {"a live change shrinks the meters", 4, true, "capacity",
       "(state.screens = state.screens.slice(0, 2), render(), paint.settled())", false},
      {"4 VPUs offline to 1 VPU online", 4, false, "grid",
       "(paint.use(1, true), paint.settled())", false},
      {"the pointer passes over the view button", 4, true, "grid", "paint.settled()", true},
  };
  run_app_host([&](host::App&, host::Window& w) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      pointer_to(0, 0);
      eval(w, "paint.use(" + std::to_string(c.vpus) + ", " + (c.online ? "true" : "false") + ")");
      ASSERT_EQ(ok(settle(w, std::string("paint.widget('") + c.view + "')", 15000)), "");
      settled_grab(w);
      if (c.hover_next) {
        const Box b = box(w, "[data-act=\"widget-view-next\"]");
        auto [ox, oy] = content_origin(w);
        pointer_to(ox + static_cast<int>(b.x + b.w / 2), oy + static_cast<int>(b.y + b.h / 2));
        pump_for(500);
        pointer_to(0, 0);
      }
      ASSERT_EQ(ok(settle(w, c.change, 15000)), "");
      const std::string viewport = text(w, "JSON.stringify([innerWidth, innerHeight])");
      const Image changed = settled_grab(w);
      save(changed, std::string("widget-") + c.name);

      ASSERT_EQ(ok(settle(w, "paint.leave()", 15000)), "");
      ASSERT_EQ(ok(settle(w, std::string("paint.widget(widgetView)"), 15000)), "");
      if (text(w, "JSON.stringify([innerWidth, innerHeight])") != viewport) {
        ASSERT_EQ(ok(settle(w, "paint.size(..." + viewport + ")", 15000)), "");
      }
      const Image fresh = settled_grab(w);
      const int n = differing(changed, fresh);
      if (n > changed.width * changed.height / 1000) {
        save(changed, std::string("stale-") + c.name);
        save(fresh, std::string("fresh-") + c.name);
      }
      EXPECT_LE(n, changed.width * changed.height / 1000) << n << " pixels differ from the same picture drawn afresh";
      ASSERT_EQ(ok(settle(w, "paint.leave()", 15000)), "");
    }
  });
}

// Narrowed to 400 x 190 (0.6 of the 4-VPU base), the card shows whole, rail included, in the middle.
TEST(PaintedWidget, NarrowedCardIsCentredAndWhole) {
  run_app_host([&](host::App&, host::Window& w) {
    pointer_to(0, 0);
    eval(w, "paint.use(4, true)");
    ASSERT_EQ(ok(settle(w, "paint.widget('grid')", 15000)), "");
    ASSERT_EQ(ok(settle(w, "paint.size(400, 190)", 15000)), "");
    const Box card = box(w, ".widget-card"), rail = box(w, ".widget-rail");
    EXPECT_NEAR(card.x, 400 - (card.x + card.w), 1.0) << "card from " << card.x << " to " << card.x + card.w;
    EXPECT_GE(card.x, 0);
    EXPECT_GE(rail.x, 0);
    EXPECT_LE(rail.x + rail.w, 400) << "the rail ends at " << rail.x + rail.w;
    // On the screen: whatever is painted lies inside the window with even margins left and right.
    const Image img = settled_grab(w);
    ASSERT_EQ(img.width, 400);
    int left = img.width, right = -1;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        const unsigned char* p = img.at(x, y);
        if (std::max({p[0], p[1], p[2]}) > 40) { left = std::min(left, x); right = std::max(right, x); }
      }
    }
    save(img, "narrowed");
    EXPECT_GE(left, 2);
    EXPECT_LE(right, img.width - 3);
    EXPECT_NEAR(left, img.width - 1 - right, 3) << "painted from " << left << " to " << right;
  });
}

// Offline, the 1-VPU grid widget (the narrowest card) shows "Connection offline" on one line, inside the
// orange overlay with room on both sides: in the engine's boxes and in the painted pixels (the text's
// white glyphs stand in one band no taller than a line, between the pill's ends).
TEST(PaintedWidget, OfflinePillIsOneLineInsideTheNarrowestCard) {
  run_app_host([&](host::App&, host::Window& w) {
    pointer_to(0, 0);
    eval(w, "paint.use(1, false)");
    ASSERT_EQ(ok(settle(w, "paint.widget('grid')", 15000)), "");
    ASSERT_EQ(text(w, "JSON.stringify([innerWidth, innerHeight])"), "[200,190]");
    simdjson::dom::parser parser;
    const std::string json = text(w, "JSON.stringify(paint.offlinePill())");
    simdjson::dom::element doc;
    ASSERT_FALSE(parser.parse(json).get(doc)) << json;
    auto get = [&](const char* part, const char* key) { return doc[part][key].get_double().value_unsafe(); };
    EXPECT_EQ(doc["lines"].get_int64().value_unsafe(), 1) << json;
    const double left = get("pill", "x") - get("overlay", "x");
    const double right = get("overlay", "x") + get("overlay", "w") - (get("pill", "x") + get("pill", "w"));
    EXPECT_GE(left, 2) << json;
    EXPECT_GE(right, 2) << json;
    EXPECT_NEAR(left, right, 1.5) << json;
    EXPECT_LE(get("overlay", "x") + get("overlay", "w"), get("card", "x") + get("card", "w")) << json;
    const Image img = settled_grab(w);
    save(img, "offline-pill");
    const int x0 = static_cast<int>(get("overlay", "x")), x1 = static_cast<int>(get("overlay", "x") + get("overlay", "w"));
    const int y0 = static_cast<int>(get("overlay", "y")), y1 = static_cast<int>(get("overlay", "y") + get("overlay", "h"));
    int top = img.height, bottom = -1, first = img.width, last = -1;
    for (int y = std::max(0, y0); y < std::min(img.height, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(img.width, x1); ++x) {
        const unsigned char* p = img.at(x, y);
        if (std::min({p[0], p[1], p[2]}) <= 170) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
    ASSERT_GE(bottom, top) << "no white text painted on the overlay";
    EXPECT_LE(bottom - top + 1, 16) << "the text's glyphs span rows " << top << " to " << bottom;
    EXPECT_GT(first, static_cast<int>(get("pill", "x"))) << "glyphs from x " << first;
    EXPECT_LT(last, static_cast<int>(get("pill", "x") + get("pill", "w"))) << "glyphs to x " << last;
    EXPECT_GT(last - first, 60) << "the painted text is " << last - first + 1 << " px wide";
    ASSERT_EQ(ok(settle(w, "paint.widget('capacity')", 15000)), "");
    save(settled_grab(w), "offline-capacity-view");
    ASSERT_EQ(ok(settle(w, "paint.leave()", 15000)), "");
  });
}

// ---- The capacity matrix ----

// The pointer on a screen: its outline's gold glow changes the pixels just outside the outline's top
// and left edges (the tooltip opens to the right of the pointer, which rests near the right end).
TEST(PaintedMatrix, HoveredScreenGlows) {
  run_app_host([&](host::App&, host::Window& w) {
    pointer_to(0, 0);
    eval(w, "paint.use(1, true)");
    ASSERT_EQ(ok(settle(w, "paint.settled()")), "");
    const Box outline = box(w, "g.screen-g .scr-outline"), target = box(w, "[data-hover-screen]");
    ASSERT_GT(outline.w, 40);
    auto [ox, oy] = content_origin(w);
    const Image before = settled_grab(w);
    pointer_to(ox + static_cast<int>(target.x + target.w - 12), oy + static_cast<int>(target.y + target.h - 12));
    ASSERT_EQ(eval(w, "document.querySelectorAll('g.screen-g.glow').length > 0"), "true");
    const Image after = settled_grab(w);
    save(before, "glow-before");
    save(after, "glow-after");
    int changed = 0;
    double gold = 0;
    const int x0 = static_cast<int>(outline.x) - 8, y0 = static_cast<int>(outline.y) - 8;
    // Short of the right end: the tooltip's own shadow may reach there.
    const int x1 = static_cast<int>(outline.x + outline.w) - 40, y1 = static_cast<int>(outline.y + outline.h);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const bool band = y < static_cast<int>(outline.y) - 1 || x < static_cast<int>(outline.x) - 1;
        if (!band || x < 0 || y < 0) continue;
        const unsigned char *a = before.at(x, y), *b = after.at(x, y);
        if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 12) {
          ++changed;
          gold += (b[0] - b[2]) - (a[0] - a[2]);
        }
      }
    }
    EXPECT_GT(changed, 100) << "pixels changed around the hovered outline";
    EXPECT_GT(changed ? gold / changed : 0, 5) << "the glow is gold (red above blue)";
    pointer_to(0, 0);
  });
}

// ---- Labels, for every simulated device ----

struct Simulator {
  pid_t pid = -1;
  int port = 0;
  fs::path log;
  explicit Simulator(const fs::path& device) {
    log = fs::temp_directory_path() / ("tarnwick-paint-sim-" + std::to_string(getpid()) + ".log");
    const std::string sim = std::string(TARNWICK_BINARY_DIR) + "/tools/simulator/tarnwick-sim";
    pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(fd, 2);
      execl(sim.c_str(), sim.c_str(), "--host", "127.0.0.1", "--port", "0", "--device", device.c_str(), nullptr);
      _exit(127);
    }
    const std::regex start("on http://127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::smatch m;
      const std::string text = read_file(log);
      if (std::regex_search(text, m, start)) port = std::stoi(m[1]);
      else usleep(50000);
    }
  }
  ~Simulator() {
    if (pid > 0) { kill(pid, SIGTERM); waitpid(pid, nullptr, 0); }
    fs::remove(log);
  }
};

TEST(PaintedLabels, EveryBubbleLabelFitsItsBubbleOnEveryDevice) {
  std::vector<fs::path> devices;
  for (const auto& e : fs::directory_iterator(fs::path(TARNWICK_SOURCE_DIR) / "tools/simulator/devices")) {
    if (e.path().extension() == ".json") devices.push_back(e.path());
  }
  std::sort(devices.begin(), devices.end());
  ASSERT_FALSE(devices.empty());
  run_app_host([&](host::App&, host::Window& w) {
    for (const auto& device : devices) {
      SCOPED_TRACE(device.filename().string());
      Simulator sim(device);
      ASSERT_GT(sim.port, 0) << "the simulator did not start";
      eval(w, "disconnectLivePremier(), document.getElementById('lp-address').value = '127.0.0.1:" +
                  std::to_string(sim.port) + "', connectLivePremier(), null");
      ASSERT_TRUE(testing::wait_for(w, "!liveLink.busy && liveLink.built && liveLink.snapshot", 20000));
      // A device whose import has problems is never applied: draw its state anyway, to see its labels.
      const bool applied = eval(w, "liveLink.built.problems.length === 0") == "true";
      if (!applied) eval(w, "state = liveLink.built.state, render(), null");
      ASSERT_EQ(ok(settle(w, "paint.settled()")), "");
      save(settled_grab(w), "window-" + device.stem().string());
      simdjson::dom::parser parser;
      const std::string json = text(w, "JSON.stringify(paint.labelFaults())");
      simdjson::dom::element doc;
      bool baloo = false;
      int64_t labels = 0;
      simdjson::dom::array faults;
      ASSERT_FALSE(parser.parse(json).get(doc) || doc["baloo"].get(baloo) || doc["labels"].get(labels) ||
                   doc["faults"].get(faults)) << json;
      EXPECT_TRUE(baloo) << "the drawing font Baloo 2 is not loaded";
      if (applied) {
        EXPECT_GT(labels, 0);
      }
      for (auto fault : faults) ADD_FAILURE() << std::string_view(fault.get_string().value_unsafe());
      // The capacity head at the window's 1380 px: its connection line breaks inside the first row, so
      // both buttons stay on that row (neither is pushed alone below the other).
      if (applied) {
        EXPECT_EQ(eval(w, "paint.rect('#widget-enter').y === paint.rect('.capacity-head [data-act=\"lp-change\"]').y"), "true")
            << text(w, "JSON.stringify([paint.rect('#widget-enter'), paint.rect('.capacity-head [data-act=\"lp-change\"]'), innerWidth])");
      }
      eval(w, "disconnectLivePremier(), null");
    }
  });
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  tarnwick::testing::PrivateDataDirs data_dirs;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}

// Self-test mode and the window commands through the real bridge and dispatcher.
#include <gtest/gtest.h>

#include "device/session.h"
#include "device/socket.h"
#include "host/gui_driver.h"
#include "main/dispatcher.h"
#include "selftest/smoke_hook.h"
#include "selftest/smoke_mode.h"
#include "widget/widget_window.h"

tarnwick::host::AppContext tarnwick_assets_context();
tarnwick::host::AppContext tarnwick_test_pages_context();

namespace tarnwick::selftest {
namespace {

using testing::eval;
using testing::settle;
using testing::wait_for;

const std::string kPage = "tarnwick://localhost/index.html";

// A host set up as process start sets it up, in the given mode.
struct Host {
  explicit Host(bool smoke) {
    auto session = device::make_live_premier_session();
    EXPECT_TRUE(session);
    builder.manage<device::LivePremierSession>(*session);
    builder.manage<device::LivePremierSocketState>(device::make_live_premier_socket_state());
    builder.manage<SmokeMode>(std::make_shared<SmokeMode>(SmokeMode{smoke}));
    builder.manage<widget::WidgetWindowState>(widget::make_widget_window_state());
    builder.invoke_handler(app::handle_invoke);
  }
  host::AppBuilder builder;
};

// Runs the host until the self-test ends it, and answers the exit code and what it printed.
// Bounded: a run that never reports ends with code 99 after 30 s.
std::pair<int, std::string> run_until_reported(Host& h, host::AppContext context) {
  guint guard = 0;
  h.builder.on_ready([&guard](host::App& app) {
    guard = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 30, [](gpointer a) {
      static_cast<host::App*>(a)->request_exit(99);
      return G_SOURCE_REMOVE;
    }, new host::App(app), [](gpointer a) { delete static_cast<host::App*>(a); });
  });
  ::testing::internal::CaptureStdout();
  const int code = h.builder.run(std::move(context)).value();
  std::string printed = ::testing::internal::GetCapturedStdout();
  if (code != 99) g_source_remove(guard);
  return {code, printed};
}

TEST(SmokeReport, PrintsOneLineAndEndsWithTheVerdictsCode) {
  struct Case {
    const char* args;
    std::string printed;
    int code;
  } cases[] = {
      {R"({ok: true, report: 'abc'})", "SMOKE_OK abc\n", 0},
      {R"({ok: false, report: ''})", "SMOKE_FAIL \n", 1},
      {R"({ok: false, report: 'first\nsecond'})", "SMOKE_FAIL first\nsecond\n", 1},
      {R"({ok: true, report: 'a\u0000b'})", std::string("SMOKE_OK a\0b\n", 13), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    Host h(true);
    std::string printed;
    int code = -1;
    code = testing::run_host(h.builder, tarnwick_test_pages_context(), [&](host::App&, host::Window& w) {
      ASSERT_TRUE(testing::load(w, kPage));
      ::testing::internal::CaptureStdout();
      eval(w, std::string("__TARNWICK_HOST__.core.invoke('smoke_report', ") + k.args + "); null");
      // The exit request ends the loop that run_host is about to enter; wait for the line here.
      testing::pump_for(500);
      printed = ::testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(printed, k.printed);
    EXPECT_EQ(code, k.code);
  }
}

TEST(SmokeReport, NormalRunRefusesWithoutPrintingOrEnding) {
  Host h(false);
  testing::run_host(h.builder, tarnwick_test_pages_context(), [&](host::App&, host::Window& w) {
    ASSERT_TRUE(testing::load(w, kPage));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.core.invoke('smoke_report', {ok: true, report: 'abc'})"),
              R"({"error":"Smoke reporting is disabled in a normal application session."})");
    // Still running: the page still answers.
    EXPECT_EQ(eval(w, "1 + 1"), "2");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  });
}

TEST(WindowModeState, AnswersTheNormalWindowsFlags) {
  Host h(false);
  testing::run_host(h.builder, tarnwick_assets_context(), [&](host::App&, host::Window& w) {
    ASSERT_TRUE(wait_for(w, "document.readyState === 'complete' && window.__TARNWICK_HOST__"));
    // The real page's script ran under the hash the build computed for it.
    EXPECT_EQ(eval(w, "typeof renderLivePremier"), "\"function\"");
    const std::string flags = R"({"value":{"resizable":true,"decorated":true,"maximized":false}})";
    for (const char* call : {"__TARNWICK_HOST__.core.invoke('window_mode_state')",
                             "__TARNWICK_HOST__.core.invoke('window_mode_state', {})",
                             "__TARNWICK_HOST__.core.invoke('window_mode_state', {extra: [1, 2]})"}) {
      EXPECT_EQ(settle(w, call), flags) << call;
    }
    gtk_window_maximize(w.gtk_window());
    EXPECT_TRUE(testing::pump_until([&] { return gtk_window_is_maximized(w.gtk_window()); }, 5000));
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.core.invoke('window_mode_state')"),
              R"({"value":{"resizable":true,"decorated":true,"maximized":true}})");
  });
}

// Leaving widget mode gives the normal window back the minimum of its configuration.
TEST(WidgetModeCommand, LeavingPutsBackTheConfiguredMinimum) {
  Host h(false);
  host::AppContext context = tarnwick_test_pages_context();
  context.window.min_width = 530;
  context.window.min_height = 440;
  testing::run_host(h.builder, context, [&](host::App&, host::Window& w) {
    ASSERT_TRUE(testing::load(w, kPage));
    for (const char* enabled : {"true", "false"}) {
      EXPECT_EQ(settle(w, std::string("__TARNWICK_HOST__.core.invoke('set_widget_mode', {enabled: ") + enabled +
                              ", x: 200, y: 200, width: 300, height: 200})"),
                R"({"value":null})");
      testing::pump_for(300);
    }
    gtk_window_resize(w.gtk_window(), 200, 150);
    EXPECT_TRUE(testing::pump_until([&] {
      auto size = w.inner_size();
      return size && size->first == 530 && size->second == 440;
    }, 5000)) << w.inner_size()->first << "x" << w.inner_size()->second;
  });
}

TEST(PageLoadHook, EvaluatesTheScriptAtCommitAndFinishAndTheTestStartsOnce) {
  Host h(true);
  int events = 0;
  h.builder.on_page_load([&](host::Window& window, const host::PageLoadEvent& event) {
    ++events;
    inject_smoke_script(true, window, event);
  });
  const auto [code, printed] = run_until_reported(h, tarnwick_test_pages_context());
  EXPECT_EQ(events, 2);
  // Two evaluations, one test: exactly one verdict line. Whether the self-test passes on this
  // bare page is the script's business; the exit code must match the verdict printed.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  const bool passed = printed.rfind("SMOKE_OK ", 0) == 0;
  EXPECT_TRUE(passed || printed.rfind("SMOKE_FAIL ", 0) == 0) << printed;
  EXPECT_EQ(code, passed ? 0 : 1) << printed;
}

// The real page with the self-test evaluated by the real hook, after the page has lost the address
// field the self-test fills in: the exception it meets ends the run with its own SMOKE_FAIL line,
// before any device is asked.
TEST(SmokeScript, AnExceptionEndsTheRunWithItsMessage) {
  Host h(true);
  h.builder.on_page_load([](host::Window& window, const host::PageLoadEvent& event) {
    if (event.kind != host::PageLoadKind::Finished) return;
    EXPECT_TRUE(window.eval("document.getElementById('lp-address').remove()"));
    inject_smoke_script(true, window, event);
  });
  const auto [code, printed] = run_until_reported(h, tarnwick_assets_context());
  EXPECT_EQ(code, 1) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(printed.rfind("SMOKE_FAIL ", 0), 0u) << printed;
  // The engine's own message names the expression that failed.
  EXPECT_NE(printed.find("lp-address"), std::string::npos) << printed;
}

TEST(PageLoadHook, DoesNothingInANormalRun) {
  Host h(false);
  h.builder.on_page_load([&](host::Window& window, const host::PageLoadEvent& event) {
    inject_smoke_script(false, window, event);
  });
  testing::run_host(h.builder, tarnwick_test_pages_context(), [&](host::App&, host::Window& w) {
    ASSERT_TRUE(testing::load(w, kPage));
    testing::pump_for(300);
    EXPECT_EQ(eval(w, "typeof window.__TARNWICK_SMOKE_STARTED__"), "\"undefined\"");
  });
}

}  // namespace
}  // namespace tarnwick::selftest

int main(int argc, char** argv) {
  tarnwick::testing::PrivateDataDirs data_dirs;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}

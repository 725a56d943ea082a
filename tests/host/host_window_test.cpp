// The host's window on real pages: the security policy as the engine enforces it, the command
// bridge, the built-in operations behind the permission grant, and events to the page.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <thread>

#include "host/gui_driver.h"

tarnwick::host::AppContext tarnwick_test_pages_context();

namespace tarnwick::host {
namespace {

using testing::eval;
using testing::load;
using testing::run_host;
using testing::settle;
using testing::wait_for;

const std::string kPages = "tarnwick://localhost/";

TEST(PagePolicy, OnlyTheHashedInlineScriptRuns) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    EXPECT_EQ(eval(w, "document.body.dataset.ran || 'no'"), "\"yes\"");
    // The style element carries the nonce of this serve, which the policy admits.
    EXPECT_EQ(eval(w, "getComputedStyle(document.getElementById('static')).color"), "\"rgb(1, 2, 3)\"");
    EXPECT_EQ(eval(w, "document.querySelector('style').nonce.length"), "24");

    ASSERT_TRUE(load(w, kPages + "tampered.html"));
    EXPECT_EQ(eval(w, "document.body.dataset.ran || 'no'"), "\"no\"") << "one changed character blocks the script";
    EXPECT_EQ(eval(w, "document.getElementById('static').textContent"), "\"static markup\"");
  });
}

TEST(PagePolicy, ThePageReachesNoOtherOrigin) {
  std::atomic<int> hits{0};
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        ++*static_cast<std::atomic<int>*>(data);
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "open", 4);
      },
      &hits, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
  GSList* uris = soup_server_get_uris(server);
  ASSERT_NE(uris, nullptr);
  const std::string target = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) + "/x";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [&](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html#" + target));
    ASSERT_TRUE(wait_for(w, "window.probe.fetch && window.probe.socket"));
    EXPECT_EQ(eval(w, "window.probe.fetch.startsWith('refused')"), "true") << eval(w, "window.probe.fetch");
    EXPECT_EQ(eval(w, "window.probe.socket.startsWith('refused')"), "true") << eval(w, "window.probe.socket");
    testing::pump_for(300);
    // Refused by the policy (not by the network or CORS): the server was never reached.
    EXPECT_EQ(eval(w, "window.probe.violations.filter((d) => d === 'connect-src').length >= 2"), "true")
        << eval(w, "window.probe.violations");
    // The page keeps its settings in local storage, which the secure asset scheme allows.
    EXPECT_EQ(eval(w, "localStorage.setItem('k', 'v'), localStorage.getItem('k')"), "\"v\"");
  });
  EXPECT_EQ(hits.load(), 0);
  soup_server_disconnect(server);
  g_object_unref(server);
}

TEST(CommandBridge, AnswersEveryCall) {
  AppBuilder builder;
  builder.invoke_handler([](CommandCall& call) {
    if (call.name == "echo") {
      call.reply.resolve(call.args_json.empty() ? "\"none\"" : call.args_json);
      return true;
    }
    if (call.name == "refuse") {
      call.reply.reject("That did not work.");
      return true;
    }
    if (call.name == "later") {
      auto reply = std::make_shared<Reply>(std::move(call.reply));
      std::thread([reply] { reply->resolve("{\"from\":\"worker\"}"); }).detach();
      return true;
    }
    return false;
  });
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    struct Case {
      const char* call;
      const char* settled;
    } cases[] = {
        {"__TARNWICK_HOST__.core.invoke('echo', {a: 1, b: [true, null]})", R"({"value":{"a":1,"b":[true,null]}})"},
        {"__TARNWICK_HOST__.core.invoke('echo')", R"({"value":"none"})"},
        {"__TARNWICK_HOST__.core.invoke('refuse', {})", R"({"error":"That did not work."})"},
        {"__TARNWICK_HOST__.core.invoke('later')", R"({"value":{"from":"worker"}})"},
        {"__TARNWICK_HOST__.core.invoke('Echo')", R"({"error":"The command Echo was not found."})"},
        {"__TARNWICK_HOST__.core.invoke('echo ')", R"({"error":"The command echo  was not found."})"},
    };
    for (const auto& k : cases) {
      EXPECT_EQ(settle(w, k.call), k.settled) << k.call;
    }
    EXPECT_EQ(eval(w, "Object.isFrozen(__TARNWICK_HOST__) && Object.isFrozen(__TARNWICK_HOST__.core)"), "true");
  });
}

TEST(CommandBridge, BuiltInOperationsNeedTheGrant) {
  AppContext context = tarnwick_test_pages_context();
  AppBuilder builder;
  run_host(builder, context, [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.webview.setZoom(1.5)"), R"({"value":null})");
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(w.webview()), 1.5);
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.webview.setZoom(-1)"),
              R"({"error":"The webview zoom must be a positive number."})");
    EXPECT_NE(settle(w, "__TARNWICK_HOST__.window.startResizeDragging('Up')").find("\"error\""), std::string::npos);
  });

  context.permissions["main"] = {"event:listen"};
  AppBuilder denied;
  run_host(denied, context, [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.webview.setZoom(2)"),
              R"({"error":"The window main is not allowed to use webview:set-zoom."})");
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(w.webview()), 1.0);
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.window.startResizeDragging('North')"),
              R"({"error":"The window main is not allowed to use window:start-resize-dragging."})");
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.event.listen('x', () => {}).then(() => 'listening')"),
              R"({"value":"listening"})");
  });
}

TEST(Events, ReachOnlyListeningPagesUntilTheyUnlisten) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App& app, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    eval(w, "window.got = []; __TARNWICK_HOST__.event.listen('live-premier-socket', (e) => got.push(e))"
            ".then((un) => { window.unlisten = un; }); null");
    ASSERT_TRUE(wait_for(w, "window.unlisten"));
    // From a worker thread, as the socket reader emits; the payload is data, never script.
    EventEmitter emit = app.emitter();
    std::thread([emit] {
      emit("live-premier-socket", R"({"socketId":1,"kind":"open","data":null,"message":null})");
      emit("live-premier-socket", R"({"data":"</script><script>window.pwned=1</script>\u2028"})");
      emit("live-premier-socket", R"(1); window.pwned = 1; (1)");  // not JSON: dropped, never run
      emit("other-event", "1");
    }).join();
    ASSERT_TRUE(wait_for(w, "got.length >= 2"));
    testing::pump_for(200);
    EXPECT_EQ(eval(w, "got.length"), "2");
    EXPECT_EQ(testing::text(w, "JSON.stringify(got[0])"), R"({"event":"live-premier-socket","payload":{"socketId":1,"kind":"open","data":null,"message":null}})");
    EXPECT_EQ(eval(w, "got[1].payload.data === '</script><script>window.pwned=1</script>\\u2028'"), "true");
    EXPECT_EQ(eval(w, "typeof window.pwned"), "\"undefined\"");
    EXPECT_EQ(settle(w, "window.unlisten()"), R"({"value":null})");
    app.emit("live-premier-socket", "2");
    testing::pump_for(300);
    EXPECT_EQ(eval(w, "got.length"), "2");
  });
}

TEST(Window, OpensAsConfigured) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    GtkWindow* gw = w.gtk_window();
    EXPECT_STREQ(gtk_window_get_title(gw), "Tarnwick");
    auto size = w.inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 1380);
    EXPECT_EQ(size->second, 900);
    EXPECT_TRUE(*w.is_resizable());
    EXPECT_TRUE(*w.is_decorated());
    EXPECT_FALSE(*w.is_maximized());
    // Transparent: an RGBA visual below a webview that paints no background of its own.
    GdkVisual* visual = gtk_widget_get_visual(GTK_WIDGET(gw));
    EXPECT_EQ(visual, gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gw))));
    GdkRGBA bg{};
    webkit_web_view_get_background_color(w.webview(), &bg);
    EXPECT_EQ(bg.alpha, 0.0);
    // Centred: the frame's middle is the screen's middle.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(gw)), &frame);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    EXPECT_NEAR(frame.x + frame.width / 2.0, screen.x + screen.width / 2.0, 1.0);
    EXPECT_NEAR(frame.y + frame.height / 2.0, screen.y + screen.height / 2.0, 1.0);
    // The minimum size holds against a request to shrink.
    gtk_window_resize(gw, 200, 100);
    testing::pump_for(500);
    size = w.inner_size();
    EXPECT_GE(size->first, 480);
    EXPECT_GE(size->second, 420);
    EXPECT_NE(gtk_window_get_icon(gw), nullptr);
  });
}

}  // namespace
}  // namespace tarnwick::host

int main(int argc, char** argv) {
  tarnwick::testing::PrivateDataDirs data_dirs;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}

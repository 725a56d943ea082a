// The engine's share of a redraw: a window of the application's size with a webview painting as the
// application's does shows a page that, every 500 to 700 ms, asks for an animation frame and in it
// turns one 200 x 200 box from blue to red or back. The page logs (the engine writes it to standard
// error) how long the frame took to come and the wall-clock time of each change; paint-floor.bench.js
// watches the screen and takes the time to the first changed pixel. Nothing else runs in the page, so
// what the times show is the engine's: the frame wait, and style, layout, painting and presenting one
// small change.
//
//   paint_floor [--never] [changes=40]
// --never paints without compositing (the engine's other mode), for comparison.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/app.h"

namespace {

constexpr char kPage[] = R"(<!doctype html><html><body style="margin:0;background:#fff">
<div id="box" style="position:absolute;left:200px;top:400px;width:200px;height:200px;background:#00f"></div>
<script>
let left = Number(location.hash.slice(1)) || 40;
function change() {
  const asked = performance.now();
  requestAnimationFrame(() => {
    const box = document.getElementById('box');
    box.style.background = box.style.background === 'rgb(255, 0, 0)' ? '#00f' : '#f00';
    console.log('change ' + (performance.timeOrigin + performance.now()).toFixed(1) + ' ' + (performance.now() - asked).toFixed(1));
    if (--left > 0) setTimeout(change, 500 + Math.random() * 200);
    else setTimeout(() => { document.title = 'done'; }, 500);
  });
}
setTimeout(change, 2000);
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  bool never = false;
  int changes = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--never") == 0) never = true;
    else changes = std::max(1, std::atoi(argv[i]));
  }
  tarnwick::host::prepare_painting();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Paint floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 900);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  tarnwick::host::configure_painting(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (never) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The window closes once the page has made its changes.
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                     if (g_strcmp0(webkit_web_view_get_title(v), "done") == 0) gtk_widget_destroy(GTK_WIDGET(w));
                   }), window);
  // A bound for the run, should the page never finish.
  g_timeout_add_seconds(30 + changes, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  const std::string uri = "http://localhost/#" + std::to_string(changes);
  webkit_web_view_load_html(view, kPage, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

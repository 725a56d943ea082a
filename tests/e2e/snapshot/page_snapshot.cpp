// page_snapshot: loads the real page into WebKitGTK, serves it with the same kind of content security
// policy the application gives it (style nonce, hash of the inline script), runs a script in the
// loaded page, and writes a PNG of the whole document.
//
//   page_snapshot --page web/index.html [--script drive.js] [--width 1380] [--height 900]
//                 [--out shot.png] [--result result.json] [--args '{"k":1}'] [--timeout-ms 20000]
//
// The script is the body of an async function that sees the JSON of --args as `args`: whatever it
// returns (or its promise resolves to) is
// written to --result as JSON. Console messages of the page go to standard output.
// Exit codes: 0 done, 1 the page or the script failed, 2 usage or I/O error.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kScheme = "tarnwick-snapshot";
constexpr const char* kNoncePlaceholder = "__TARNWICK_STYLE_NONCE__";

struct Options {
  std::string page;
  std::string script;
  std::string out;
  std::string result;
  std::string args = "null";
  int width = 1380;
  int height = 900;
  int timeout_ms = 20000;
};

struct Run {
  Options opt;
  std::string page_dir;
  std::string page_text;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool loaded = false;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The policy's hash source for the page's one inline script: the exact text between the tags.
std::string script_hash_source(const std::string& html) {
  const auto open = html.find("<script>");
  const auto close = html.find("</script>", open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "";
  const auto begin = open + std::strlen("<script>");
  const std::string body = html.substr(begin, close - begin);
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(body.data()), static_cast<gssize>(body.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

std::string fresh_nonce() {
  return std::to_string(g_random_int()) + std::to_string(g_random_int());
}

void fail(Run* run, const std::string& message) {
  std::cerr << "page_snapshot: " << message << "\n";
  run->exit_code = 1;
  g_main_loop_quit(run->loop);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* run = static_cast<Run*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";

  std::string body;
  std::string mime = "application/octet-stream";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (path == "/index.html") {
    const std::string nonce = fresh_nonce();
    body = run->page_text;
    for (auto at = body.find(kNoncePlaceholder); at != std::string::npos; at = body.find(kNoncePlaceholder)) {
      body.replace(at, std::strlen(kNoncePlaceholder), nonce);
    }
    const std::string policy = "default-src 'self'; connect-src 'self'; font-src 'self' data:; "
                               "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline' 'nonce-" +
                               nonce + "'; script-src 'self' " + script_hash_source(run->page_text);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    mime = "text/html";
  } else if (path.find("..") == std::string::npos) {
    if (auto file = read_file(run->page_dir + path)) {
      body = *file;
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) mime = "image/png";
    } else {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      soup_message_headers_unref(headers);
      return;
    }
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    fail(run, std::string("snapshot failed: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  const cairo_status_t status = cairo_surface_write_to_png(surface, run->opt.out.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::cerr << "page_snapshot: cannot write " << run->opt.out << ": " << cairo_status_to_string(status) << "\n";
    run->exit_code = 2;
  }
  g_main_loop_quit(run->loop);
}

gboolean take_snapshot(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->opt.out.empty()) {
    g_main_loop_quit(run->loop);
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_get_snapshot(run->view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, snapshot_done, run);
  return G_SOURCE_REMOVE;
}

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    fail(run, std::string("script failed: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  if (!run->opt.result.empty()) {
    gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 2);
    std::ofstream out(run->opt.result, std::ios::binary);
    out << (json ? json : "null") << "\n";
    g_free(json);
    if (!out) {
      std::cerr << "page_snapshot: cannot write " << run->opt.result << "\n";
      run->exit_code = 2;
    }
  }
  g_object_unref(value);
  // Two frames for the last layout and paint to settle before the picture is taken.
  g_timeout_add(120, take_snapshot, run);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run->loaded) return;
  run->loaded = true;
  std::string body = "return null;";
  if (!run->opt.script.empty()) {
    auto text = read_file(run->opt.script);
    if (!text) {
      std::cerr << "page_snapshot: cannot read " << run->opt.script << "\n";
      run->exit_code = 2;
      g_main_loop_quit(run->loop);
      return;
    }
    body = *text;
  }
  body = "const args = " + run->opt.args + ";\n" + body;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, script_done, run);
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  fail(static_cast<Run*>(data), std::string("cannot load ") + uri + ": " + error->message);
  return TRUE;
}

gboolean timed_out(gpointer data) {
  fail(static_cast<Run*>(data), "timed out");
  return G_SOURCE_REMOVE;
}

bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--page") opt.page = value;
    else if (arg == "--script") opt.script = value;
    else if (arg == "--out") opt.out = value;
    else if (arg == "--result") opt.result = value;
    else if (arg == "--args") opt.args = value;
    else if (arg == "--width") opt.width = std::atoi(value.c_str());
    else if (arg == "--height") opt.height = std::atoi(value.c_str());
    else if (arg == "--timeout-ms") opt.timeout_ms = std::atoi(value.c_str());
    else return false;
  }
  return !opt.page.empty() && opt.width > 0 && opt.height > 0 && opt.timeout_ms > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!parse_args(argc, argv, run.opt)) {
    std::cerr << "usage: page_snapshot --page FILE [--script FILE] [--out PNG] [--result JSON]"
                 " [--args JSON] [--width N] [--height N] [--timeout-ms N]\n";
    return 2;
  }
  auto page = read_file(run.opt.page);
  if (!page) {
    std::cerr << "page_snapshot: cannot read " << run.opt.page << "\n";
    return 2;
  }
  run.page_text = *page;
  gchar* dir = g_path_get_dirname(run.opt.page.c_str());
  run.page_dir = dir;
  g_free(dir);

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "page_snapshot: no display\n";
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, &run, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);

  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(run.window), run.opt.width, run.opt.height);
  gtk_container_add(GTK_CONTAINER(run.window), GTK_WIDGET(run.view));
  gtk_widget_show_all(run.window);

  run.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(load_changed), &run);
  g_signal_connect(run.view, "load-failed", G_CALLBACK(load_failed), &run);
  g_timeout_add(static_cast<guint>(run.opt.timeout_ms), timed_out, &run);
  webkit_web_view_load_uri(run.view, (std::string(kScheme) + "://localhost/index.html").c_str());
  g_main_loop_run(run.loop);

  gtk_widget_destroy(run.window);
  g_main_loop_unref(run.loop);
  g_object_unref(context);
  return run.exit_code;
}

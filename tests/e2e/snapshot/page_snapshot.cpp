// page_snapshot: loads the real page into WebKitGTK, serves it with the same kind of content security
// policy the application gives it (style nonce, hash of the inline script), runs a script in the
// loaded page, and writes a PNG of the whole document.
//
//   page_snapshot --page build/web/index.html [--script drive.js] [--width 1380[,700,...]] [--height 900]
//                 [--runs 1] [--out shot.png] [--result result.json] [--args '{"k":1}' | --args-file args.json]
//                 [--timeout-ms 20000]
//
// The script is the body of an async function that sees the JSON of --args as `args` and the number of
// its load (0-based) as `run`: whatever it returns (or its promise resolves to) is written to --result
// as JSON. Console messages of the page go to standard output.
// The page is loaded --runs times per width, each load freshly in a window of its own. With more than
// one load --result holds an array of the results, width by width and run by run, and each PNG is named
// with its width (shot-700.png) and, with several runs, its run (shot-1380-2.png).
// Exit codes: 0 done, 1 the page or the script failed, 2 usage or I/O error.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/hash_source.h"
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kScheme = "tarnwick-snapshot";
constexpr const char* kNoncePlaceholder = "__TARNWICK_STYLE_NONCE__";

struct Options {
  std::string page;
  std::string script;
  std::string out;
  std::string result;
  std::string args = "null";
  std::vector<int> widths{1380};
  int runs = 1;
  int height = 900;
  int timeout_ms = 20000;
};

struct Run {
  Options opt;
  std::string page_dir;
  std::string page_text;
  std::string script_body;
  std::vector<std::string> results;  // one JSON text per load done
  size_t current = 0;                // the load: width index * runs + run
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool loaded = false;
};

void open_page(Run* run);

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
  return tarnwick::host::sha256_source(std::string_view(html).substr(begin, close - begin));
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

size_t load_count(const Run* run) {
  return run->opt.widths.size() * static_cast<size_t>(run->opt.runs);
}

int width_now(const Run* run) {
  return run->opt.widths[run->current / static_cast<size_t>(run->opt.runs)];
}

int run_now(const Run* run) {
  return static_cast<int>(run->current % static_cast<size_t>(run->opt.runs));
}

// The PNG of the current load: the --out path itself, or with the width (and the run) before ".png"
// when there are several loads.
std::string png_path(const Run* run) {
  if (load_count(run) == 1) return run->opt.out;
  std::string path = run->opt.out;
  const auto dot = path.rfind(".png");
  std::string suffix = "-" + std::to_string(width_now(run));
  if (run->opt.runs > 1) suffix += "-" + std::to_string(run_now(run));
  if (dot != std::string::npos && dot + 4 == path.size()) return path.insert(dot, suffix);
  return path + suffix;
}

bool write_results(const Run* run) {
  if (run->opt.result.empty()) return true;
  std::ofstream out(run->opt.result, std::ios::binary);
  if (load_count(run) == 1) {
    out << run->results.front() << "\n";
  } else {
    out << "[\n";
    for (size_t i = 0; i < run->results.size(); ++i) out << (i ? ",\n" : "") << run->results[i];
    out << "\n]\n";
  }
  if (!out) std::cerr << "page_snapshot: cannot write " << run->opt.result << "\n";
  return static_cast<bool>(out);
}

// One width is done: close its window and go on with the next, or finish.
void next_width(Run* run) {
  gtk_widget_destroy(run->window);
  run->window = nullptr;
  run->view = nullptr;
  if (++run->current < load_count(run)) {
    open_page(run);
    return;
  }
  if (!write_results(run)) run->exit_code = 2;
  g_main_loop_quit(run->loop);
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
  const std::string path = png_path(run);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::cerr << "page_snapshot: cannot write " << path << ": " << cairo_status_to_string(status) << "\n";
    run->exit_code = 2;
    g_main_loop_quit(run->loop);
    return;
  }
  next_width(run);
}

gboolean take_snapshot(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->opt.out.empty()) {
    next_width(run);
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
    fail(run, "script failed at width " + std::to_string(width_now(run)) + ": " +
                  (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 2);
  run->results.emplace_back(json ? json : "null");
  g_free(json);
  g_object_unref(value);
  // Time for the last layout and paint to settle before the picture is taken.
  if (run->opt.out.empty()) g_idle_add(take_snapshot, run);
  else g_timeout_add(120, take_snapshot, run);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run->loaded) return;
  run->loaded = true;
  const std::string body = "const args = " + run->opt.args + ";\nconst run = " + std::to_string(run_now(run)) + ";\n" +
                           run->script_body;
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

void open_page(Run* run) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  run->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", run->context, "settings", settings, nullptr));
  g_object_unref(settings);
  run->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(run->window), width_now(run), run->opt.height);
  gtk_container_add(GTK_CONTAINER(run->window), GTK_WIDGET(run->view));
  gtk_widget_show_all(run->window);
  run->loaded = false;
  g_signal_connect(run->view, "load-changed", G_CALLBACK(load_changed), run);
  g_signal_connect(run->view, "load-failed", G_CALLBACK(load_failed), run);
  webkit_web_view_load_uri(run->view, (std::string(kScheme) + "://localhost/index.html").c_str());
}

// "1380" or "1380,700,480"; false for anything else.
bool parse_widths(const std::string& text, std::vector<int>& widths) {
  widths.clear();
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long w = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || w <= 0 || w > 10000) return false;
    widths.push_back(static_cast<int>(w));
  }
  return !widths.empty();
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
    else if (arg == "--args-file") {
      auto text = read_file(value);
      if (!text) return false;
      opt.args = *text;
    }
    else if (arg == "--width") {
      if (!parse_widths(value, opt.widths)) return false;
    }
    else if (arg == "--height") opt.height = std::atoi(value.c_str());
    else if (arg == "--runs") opt.runs = std::atoi(value.c_str());
    else if (arg == "--timeout-ms") opt.timeout_ms = std::atoi(value.c_str());
    else return false;
  }
  return !opt.page.empty() && opt.height > 0 && opt.timeout_ms > 0 && opt.runs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!parse_args(argc, argv, run.opt)) {
    std::cerr << "usage: page_snapshot --page FILE [--script FILE] [--out PNG] [--result JSON]"
                 " [--args JSON | --args-file FILE] [--width N[,N...]] [--height N] [--runs N] [--timeout-ms N]\n";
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
  std::string body = "return null;";
  if (!run.opt.script.empty()) {
    auto text = read_file(run.opt.script);
    if (!text) {
      std::cerr << "page_snapshot: cannot read " << run.opt.script << "\n";
      return 2;
    }
    body = *text;
  }
  run.script_body = body;

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "page_snapshot: no display\n";
    return 2;
  }
  run.context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(run.context, kScheme, serve, &run, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(run.context),
                                                        kScheme);
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(run.opt.timeout_ms), timed_out, &run);
  open_page(&run);
  g_main_loop_run(run.loop);

  if (run.window) gtk_widget_destroy(run.window);
  g_main_loop_unref(run.loop);
  g_object_unref(run.context);
  return run.exit_code;
}

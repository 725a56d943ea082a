#include "host/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "host/asset_server.h"
#include "host/bridge.h"
#include "common/glib_ptr.h"
#include "host/main_thread.h"

namespace tarnwick::host {

struct WindowBinding;

struct AppCore {
  StateRegistry states;
  InvokeHandler handler;
  PageLoadHook page_load;
  std::function<void(App&)> ready;
  bool ephemeral_web_data = false;
  AppContext context;
  std::weak_ptr<AppCore> self;

  GMainLoop* loop = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  bool stopping = false;
  int exit_code = 0;
  GObjectPtr<WebKitWebContext> web_context;
  std::vector<std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<WindowBinding>> bindings;

  void quit(int code) {
    if (stopping) return;
    stopping = true;
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
  }
};

// What the GTK and WebKit callbacks of one window need.
struct WindowBinding {
  AppCore* core = nullptr;
  Window* window = nullptr;
  std::map<std::string, int> listeners;  // event name -> listen count of the page
};

namespace {

bool from_own_page(WebKitWebView* webview) {
  const char* uri = webkit_web_view_get_uri(webview);
  return uri && is_own_origin_uri(uri);
}

// The window shows nothing but the page itself: every navigation to another document (a dropped
// file or link, a link, a script, a form, a refresh, a redirect, a history step), the asset
// scheme's other paths included, is refused in every frame, and no second window is ever opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const std::string& start_page = static_cast<AppCore*>(data)->context.window.url;
  bool admitted = false;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
      // The page sends no form: a form sent to the page itself would replace it with a fresh one.
      const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
      admitted = uri && is_page_uri(uri, start_page) && (!method || std::string_view(method) == "GET") &&
                 kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED && kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      break;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
      admitted = uri && is_page_uri(uri, start_page);
      break;
    }
  }
  if (admitted) return FALSE;  // WebKit's own handling goes on
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A view asked for by the page (window.open, target="_blank"): none is made.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kAssetOrigin);
  AssetResponse response;
  if (uri.compare(0, origin.size(), origin) != 0 || (uri.size() > origin.size() && uri[origin.size()] != '/')) {
    response.status = 404;
    response.mime = "text/plain";
    response.body = "Not found";
  } else {
    const char* path = webkit_uri_scheme_request_get_path(request);
    try {
      response = serve_asset(core->context, path ? path : "/", fresh_nonce());
    } catch (const std::exception& e) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
  }
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// Holds one reference to a WebKit reply until the answer is sent.
struct ReplyHandle {
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* context)
      : reply(webkit_script_message_reply_ref(r)), js(GObjectPtr<JSCContext>::ref(context)) {}
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> js;
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto handle = std::make_shared<ReplyHandle>(reply, js);
  return Reply([handle](bool ok, std::string text) {
    const std::string envelope = ok ? reply_resolve(text) : reply_reject(text);
    GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(handle->js.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(handle->reply, value.get());
  });
}

void handle_message(WindowBinding& binding, const std::string& text, Reply reply) {
  auto parsed = parse_bridge_message(text);
  if (!parsed) {
    reply.reject(parsed.error());
    return;
  }
  AppCore& core = *binding.core;
  Window& window = *binding.window;
  BridgeMessage& message = *parsed;
  if (auto permission = required_permission(message); !permission.empty()) {
    if (!is_granted(core.context, window.label(), permission)) {
      reply.reject(permission_denied(window.label(), permission));
      return;
    }
  }
  if (auto* invoke = std::get_if<InvokeMessage>(&message)) {
    CommandCall call;
    call.name = invoke->command;
    call.args_json = std::move(invoke->args_json);
    call.window = &window;
    auto holder = std::make_shared<App>(core.self.lock());
    call.app = holder.get();
    // The App handle stays valid for as long as the call's answer is outstanding.
    call.reply = Reply([holder, inner = std::make_shared<Reply>(std::move(reply))](bool ok, std::string t) {
      if (ok) inner->resolve(std::move(t)); else inner->reject(std::move(t));
    });
    const bool taken = core.handler && core.handler(call);
    if (!taken && call.reply.pending()) call.reply.reject(command_not_found(call.name));
    return;
  }
  if (auto* listen = std::get_if<ListenMessage>(&message)) {
    ++binding.listeners[listen->event];
    reply.resolve("null");
    return;
  }
  if (auto* unlisten = std::get_if<UnlistenMessage>(&message)) {
    auto it = binding.listeners.find(unlisten->event);
    if (it != binding.listeners.end() && --it->second <= 0) binding.listeners.erase(it);
    reply.resolve("null");
    return;
  }
  if (auto* zoom = std::get_if<SetZoomMessage>(&message)) {
    auto r = window.set_zoom(zoom->scale);
    if (r) reply.resolve("null"); else reply.reject("Tarnwick could not set the webview zoom: " + r.error());
    return;
  }
  if (auto* drag = std::get_if<StartResizeDragMessage>(&message)) {
    auto r = window.start_resize_drag(drag->direction);
    if (r) reply.resolve("null"); else reply.reject("Tarnwick could not start resizing the window: " + r.error());
    return;
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                           gpointer data) {
  auto& binding = *static_cast<WindowBinding*>(data);
  Reply reply = make_reply(raw_reply, jsc_value_get_context(value));
  if (!binding.window->alive()) {
    reply.reject("The window no longer exists.");
    return TRUE;
  }
  // The bridge answers only the application's own pages.
  if (!from_own_page(binding.window->webview())) {
    reply.reject("The host answers only its own pages.");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply.reject("The host bridge received a message that is not text.");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  handle_message(binding, text ? text.get() : "", std::move(reply));
  return TRUE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto& binding = *static_cast<WindowBinding*>(data);
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_COMMITTED) binding.listeners.clear();  // a new document has no listeners yet
  if (!binding.core->page_load) return;
  const char* uri = webkit_web_view_get_uri(webview);
  binding.core->page_load(*binding.window, PageLoadEvent{uri ? uri : "", event == WEBKIT_LOAD_COMMITTED
                                                                                ? PageLoadKind::Started
                                                                                : PageLoadKind::Finished});
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  g_debug("the web process ended (%s)", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& binding = *static_cast<WindowBinding*>(data);
  binding.window->forget();
  AppCore& core = *binding.core;
  for (const auto& w : core.windows) {
    if (w->alive()) return;
  }
  core.quit(0);  // the last window is gone
}

// GTK centres the content area; once the window manager has framed the window (its frame extents
// are known a moment after mapping), centre the frame instead.
gboolean centre_frame_later(gpointer data) {
  auto* widget = GTK_WIDGET(data);
  auto tries = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "tarnwick-centre-tries"));
  g_object_set_data(G_OBJECT(widget), "tarnwick-centre-tries", GINT_TO_POINTER(tries + 1));
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !gtk_widget_get_mapped(widget)) return G_SOURCE_REMOVE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const bool framed = frame.width != gdk_window_get_width(gdk) || frame.height != gdk_window_get_height(gdk);
  if (!framed && tries < 40) return G_SOURCE_CONTINUE;  // undecorated or unmanaged after 2 s: as GTK placed it
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk)) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(GTK_WINDOW(widget), area.x + (area.width - frame.width) / 2, area.y + (area.height - frame.height) / 2);
  }
  return G_SOURCE_REMOVE;
}

gboolean centre_frame(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(centre_frame), nullptr);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 50, centre_frame_later, g_object_ref(widget), g_object_unref);
  return FALSE;
}

Result<void> open_window(AppCore& core) {
  const WindowConfig& config = core.context.window;
  GObjectPtr<WebKitUserContentManager> content =
      GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string script(bridge_script());
  if (script.empty()) return fail("the host bridge script is missing");
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), user_script);
  webkit_user_script_unref(user_script);
  const std::string channel(kBridgeChannel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), channel.c_str(), nullptr)) {
    return fail("the command bridge could not be registered");
  }

  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context.get(),
                                               "user-content-manager", content.get(), nullptr));
  if (!webview) return fail("the webview could not be created");
  configure_painting(webview);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return fail("the window could not be created");
  GtkWindow* window = GTK_WINDOW(widget);

  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    g_signal_connect(widget, "map-event", G_CALLBACK(centre_frame), nullptr);
  }
  const auto& icon = core.context.window_icon_rgba;
  const int iw = core.context.window_icon_width, ih = core.context.window_icon_height;
  if (iw > 0 && ih > 0 && icon.size() == static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 4) {
    GBytes* pixels = g_bytes_new(icon.data(), icon.size());
    GObjectPtr<GdkPixbuf> pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, iw, ih, iw * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(window, pixbuf.get());
  }
  if (config.transparent) {
    // Only what the page paints is visible: an RGBA visual below a webview without background.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(webview, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

  core.windows.push_back(std::make_unique<Window>(config.label, window, webview));
  auto binding = std::make_unique<WindowBinding>();
  binding->core = &core;
  binding->window = core.windows.back().get();
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message), binding.get());
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), binding.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), binding.get());
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(decide_policy), &core);
  g_signal_connect(webview, "create", G_CALLBACK(refuse_new_view), nullptr);
  core.bindings.push_back(std::move(binding));
  return {};
}

// `taken` runs once the last listening page has run its listeners.
struct EventDelivery {
  int pending = 1;  // the pages evaluating the event, and the delivery loop itself
  std::function<void()> taken;
  void one_done() {
    if (--pending == 0 && taken) taken();
  }
};

void deliver_event(AppCore& core, const std::string& event, const std::string& payload, std::function<void()> taken) {
  const std::string script = event_dispatch_script(event, payload);
  auto delivery = std::make_shared<EventDelivery>();
  delivery->taken = std::move(taken);
  for (const auto& binding : core.bindings) {
    if (!binding->window->alive() || !binding->listeners.count(event)) continue;
    ++delivery->pending;
    if (auto r = binding->window->eval(script, [delivery] { delivery->one_done(); }); !r) {
      --delivery->pending;
      // Standard error carries only fatal messages; this goes to the debug log.
      g_debug("event %s not delivered: %s", event.c_str(), r.error().c_str());
    }
  }
  delivery->one_done();
}

}  // namespace

bool is_page_uri(std::string_view uri, std::string_view start_page) {
  if (!is_own_origin_uri(uri)) return false;
  std::string_view path = uri.substr(kAssetOrigin.size() + 1);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() || path == start_page;
}

bool backends_admit_x11(const char* gdk_backend) {
  if (!gdk_backend) return true;
  std::string_view rest(gdk_backend);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name == "x11" || name == "*") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void prepare_painting() {
  // The web process paints the composited tiles on the processor: for this flat 2D page painting them
  // through GL on a software renderer (a display without GPU, such as Xvfb) takes several times longer
  // (bench/engine/paint-floor.bench.js, with WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 for GL). Set before any
  // thread or web process starts.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

void configure_painting(WebKitWebView* view) {
  // Composited: each tile is cleared before it is painted, so what turns transparent in the
  // transparent window shows as transparent. Without compositing the engine blends every update over
  // the picture it keeps of the view, so a pixel of a transparent page never becomes clearer again
  // (the widget kept old VPU maps, meter fills and hover colours behind its glass). The engine
  // cannot leave compositing once in it, so the policy is one for the view's whole life.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

// ---- App ----

const StateRegistry& App::states() const { return core_->states; }

void App::emit(std::string event, std::string payload_json, std::function<void()> taken) const {
  std::weak_ptr<AppCore> weak = core_;
  post_to_main([weak, event = std::move(event), payload = std::move(payload_json), taken = std::move(taken)]() mutable {
    if (auto core = weak.lock(); core && core->running) deliver_event(*core, event, payload, std::move(taken));
  });
}

EventEmitter App::emitter() const { return EventEmitter(core_); }

void EventEmitter::operator()(std::string event, std::string payload_json, std::function<void()> taken) const {
  if (auto core = core_.lock()) App(core).emit(std::move(event), std::move(payload_json), std::move(taken));
}

void App::request_exit(int code) const {
  // Nothing can take the message once the loop has ended for good (or never ran): end here.
  auto undeliverable = [code] {
    std::fflush(stdout);
    std::_Exit(code);
  };
  if (core_->ended || !core_->started) undeliverable();
  std::weak_ptr<AppCore> weak = core_;
  post_to_main([weak, code, undeliverable] {
    auto core = weak.lock();
    if (!core || core->ended) undeliverable();
    core->quit(code);  // ignored once the loop is already ending with an earlier code
  });
}

Window* App::window(std::string_view label) const {
  for (const auto& w : core_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

const AppContext& App::context() const { return core_->context; }

// ---- AppBuilder ----

AppBuilder::AppBuilder() : core_(std::make_shared<AppCore>()) { core_->self = core_; }
AppBuilder::~AppBuilder() = default;

StateRegistry& AppBuilder::registry() { return core_->states; }

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  core_->page_load = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_ready(std::function<void(App&)> ready) {
  core_->ready = std::move(ready);
  return *this;
}

AppBuilder& AppBuilder::ephemeral_web_data(bool ephemeral) {
  core_->ephemeral_web_data = ephemeral;
  return *this;
}

Result<int> AppBuilder::run(AppContext context) {
  AppCore& core = *core_;
  mark_main_thread();
  prepare_painting();
  // The identifier names the application to the window system (the window's class, which the
  // desktop entry of the same name claims) and its web data folder.
  if (!g_get_prgname()) g_set_prgname(context.identity.identifier.c_str());
  // X11 only, in a Wayland session through Xwayland: a Wayland client cannot place its window,
  // keep it above the others or move it from the page's drag the way the window and widget mode
  // must.
  gdk_set_allowed_backends("x11");
  // The web processes inherit the environment and open their own display by it, so a GDK_BACKEND
  // such as "wayland,x11" would lead them to the Wayland display while the window is on X11 (and
  // they warn there about the seat they lack). Where the variable lets GDK use X11 at all, it is
  // narrowed to X11 for every process; one that excludes X11 is left, and the start fails below.
  // Set here, before GTK or anything else starts a thread.
  if (backends_admit_x11(g_getenv("GDK_BACKEND"))) g_setenv("GDK_BACKEND", "x11", TRUE);
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("the window system cannot be opened (no X11 display: DISPLAY is not set, or Xwayland is not running)");
  }
  // After GTK's start, which sets the class to the capitalised program name.
  gdk_set_program_class(context.identity.identifier.c_str());
  core.context = std::move(context);
  if (!g_get_application_name()) g_set_application_name(core.context.identity.product_name.c_str());

  core.web_context = GObjectPtr<WebKitWebContext>::adopt(core.ephemeral_web_data ? webkit_web_context_new_ephemeral()
                                                                                 : webkit_web_context_new());
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(core.web_context.get(), scheme.c_str(), serve_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  if (auto r = open_window(core); !r) return fail(r.error());
  core.loop = g_main_loop_new(nullptr, FALSE);
  core.running = true;
  core.started = true;
  core.ended = false;
  core.stopping = false;

  for (const auto& w : core.windows) {
    gtk_widget_show_all(GTK_WIDGET(w->gtk_window()));
    gtk_window_present(w->gtk_window());
    const std::string start = std::string(kAssetOrigin) + "/" + core.context.window.url;
    webkit_web_view_load_uri(w->webview(), start.c_str());
  }
  if (core.ready) {
    App app(core_);
    core.ready(app);
  }
  if (!core.stopping) g_main_loop_run(core.loop);

  core.running = false;
  // Clean up: the windows go, their callbacks with them.
  for (const auto& w : core.windows) {
    if (w->alive()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(core.loop);
  core.loop = nullptr;
  core.ended = true;
  return core.exit_code;
}

}  // namespace tarnwick::host

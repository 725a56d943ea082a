/*
 * Serves the simulated device over HTTP and a live WebSocket, and keeps the two in step. Requests
 * enter through handle, which checks the session and sends each to the read API, the store or the
 * control requests. Control requests and the scripted timer both end in install, which swaps the
 * model, drops the cached store text and sends the differences to the open sockets. The code takes
 * no locks: it relies on libsoup's callbacks and the timers running on one GLib main loop. listen
 * must succeed before the timers start, and shut_down stops them.
 */
#include "sim_server.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "control.h"
#include "device_store.h"
#include "store_diff.h"
#include "tpp_api.h"

namespace tarnwick::sim {
namespace {

// No trailing slash: the rest of the path is passed on with its leading "/" still in place.
constexpr std::string_view kTppPrefix = "/api/tpp/v1";
constexpr std::string_view kStorePath = "/api/stores/device";

// A path as it may appear in the log: control characters (a decoded %0A, say) become '?'.
std::string printable(std::string_view text) {
  // At most 512 bytes are kept, which bounds the length of a log line.
  std::string out(text.substr(0, 512));
  for (char& c : out) {
    // Where char is signed, the bytes of UTF-8 text would compare as negative, below 0x20, and be
    // replaced as well.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

void set_json(SoupServerMessage* msg, unsigned status, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  // The body is often a temporary string, so libsoup has to take its own copy.
  soup_server_message_set_response(msg, "application/json; charset=utf-8", SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

void set_error(SoupServerMessage* msg, unsigned status, const std::string& text) {
  set_json(msg, status, Json{{"error", text}}.dump());
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

// The store text is derived from sections, filler and log_count, and sections from model. Whoever
// changes one of them must also reset store_text, or readers keep getting the old text.
struct SimServer::Impl {
  ServerConfig config;
  DeviceModel model;
  // Built from the current model, and also the "before" side of the next diff in install.
  std::vector<StoreSection> sections;
  FillerText filler;
  // Starts at the number of generated entries and then rises with each log tick; the entry text
  // itself doesn't grow.
  long long log_count = 0;
  std::shared_ptr<const std::string> store_text;  // cached; reset on every change
  SessionTable sessions;
  SoupServer* server = nullptr;
  // Each pointer holds a reference taken in add_socket. on_closed releases it, or the destructor
  // does for the sockets that are left.
  std::vector<SoupWebsocketConnection*> sockets;
  std::vector<guint> timers;
  unsigned script_step = 0;
  unsigned telemetry_tick = 0;

  Impl(DeviceModel m, ServerConfig c) : config(std::move(c)), model(std::move(m)) {
    // Reads the member and not the parameter, which has already been moved from.
    sections = build_planner_sections(model);
    filler = build_filler(model);
    log_count = model.filler.log_entries;
  }

  ~Impl() {
    // Timers and signal handlers hold a raw pointer to this object, so they are removed before
    // anything they could use goes away.
    for (guint id : timers) g_source_remove(id);
    for (auto* ws : sockets) {
      g_signal_handlers_disconnect_by_data(ws, this);
      g_object_unref(ws);
    }
    if (server) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
  }

  bool login_required() const { return config.login.has_value(); }

  bool authorized(SoupServerMessage* msg) const {
    if (!login_required()) return true;
    const char* cookie = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "Cookie");
    if (!cookie) return false;
    // One valid session is enough, even when the header also carries stale ones.
    for (const auto& token : sessions_in_cookie_header(cookie)) {
      if (sessions.valid(token)) return true;
    }
    return false;
  }

  const std::shared_ptr<const std::string>& store() {
    // Written on the first read after a change, so a run of changes that nobody reads costs no
    // serialising. The reference returned is to the member itself, so a caller that needs the text
    // for longer must copy the pointer, as send_store does.
    if (!store_text) store_text = std::make_shared<const std::string>(write_store(sections, filler, log_count));
    return store_text;
  }

  void broadcast(const std::string& text) {
    for (auto* ws : sockets) {
      // A socket that is closing stays in the list until its "closed" signal arrives, so its state
      // has to be checked here.
      if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_text(ws, text.c_str());
      }
    }
  }

  // Replaces the running device and tells every socket what changed in the store.
  std::vector<StoreChange> install(DeviceModel next, bool new_device = false) {
    auto next_sections = build_planner_sections(next);
    // Another device file replaces every section; its values go out section by section.
    auto changes = diff_sections(sections, next_sections, new_device ? 0 : 64);
    if (new_device) {
      // Only another device changes the filler. This must happen before next is moved into model.
      filler = build_filler(next);
      log_count = next.filler.log_entries;
    }
    model = std::move(next);
    sections = std::move(next_sections);
    // Dropped before the messages go out, so a client that reads the store after hearing of a
    // change gets the new text.
    store_text.reset();
    for (const auto& c : changes) broadcast(device_message(c));
    return changes;
  }

  // ---- HTTP

  void handle(SoupServerMessage* msg, const char* path_c, GHashTable* query) {
    const std::string path = path_c ? path_c : "/";
    const std::string method = soup_server_message_get_method(msg);
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);

    if (soup_message_headers_header_contains(req, "Upgrade", "websocket")) {
      // Leaving the status unset lets the socket handshake go on.
      if (path != "/") {
        set_error(msg, 404, "The live socket is at /.");
      } else if (!authorized(msg)) {
        set_error(msg, 401, "Log in first.");
      }
      return;
    }
    // Comes before the session check, since a client without a cookie must be able to reach the
    // login.
    if (path == "/auth/login") return handle_login(msg, method, query);
    if (!authorized(msg)) return set_error(msg, 401, "Log in first.");

    if (path.starts_with("/api/")) {
      if (method != "GET") return set_error(msg, 405, "The API answers GET only.");
      if (path == kStorePath) return send_store(msg);
      if (path.starts_with(std::string(kTppPrefix) + "/")) {
        // Removes the prefix but keeps the slash: "/api/tpp/v1/x" is passed on as "/x".
        auto answer = tpp_get(model, std::string_view(path).substr(kTppPrefix.size()));
        return set_json(msg, answer.status, answer.body.dump());
      }
      return set_error(msg, 404, "Unknown resource.");
    }
    if (path.starts_with("/sim/")) {
      if (method != "POST") return set_error(msg, 405, "Control requests are POST requests.");
      // Cuts off "/sim", so the control code sees paths such as "/device".
      return handle_control(msg, std::string_view(path).substr(4));
    }
    if (path == "/" && method == "GET") {
      return set_json(msg, 200, Json{{"simulator", "tarnwick-sim"}, {"device", model.name},
                                     {"loginRequired", login_required()}}.dump());
    }
    set_error(msg, 404, "Unknown resource.");
  }

  void handle_login(SoupServerMessage* msg, const std::string& method, GHashTable* query) {
    if (method != "POST") return set_error(msg, 405, "Log in with POST.");
    // The table is null when the request has no query string, and a lookup gives null when the
    // name is absent. Both cases count as a failed login below.
    const char* user = query ? static_cast<const char*>(g_hash_table_lookup(query, "identifier")) : nullptr;
    const char* password = query ? static_cast<const char*>(g_hash_table_lookup(query, "password")) : nullptr;
    // With no login configured the request isn't checked, and the client gets a session whatever
    // it sends. Clients can therefore log in the same way in both modes.
    if (login_required()) {
      if (!user || !password || !credentials_match(*config.login, user, password)) {
        return set_error(msg, 401, "The identifier or the password is wrong.");
      }
    }
    const std::string token = sessions.create();
    const std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
    set_json(msg, 200, R"({"ok":true})");
  }

  void send_store(SoupServerMessage* msg) {
    // The store is large, so the response borrows its bytes instead of copying them. This
    // heap-allocated shared_ptr keeps the text alive until libsoup frees the GBytes, even if a log
    // tick or a change resets store_text while the response is still being sent.
    auto* holder = new std::shared_ptr<const std::string>(store());
    GBytes* bytes = g_bytes_new_with_free_func(
        (*holder)->data(), (*holder)->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, holder);
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(headers, "application/json; charset=utf-8", nullptr);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
    // The response body holds its own reference, so this one can go.
    g_bytes_unref(bytes);
  }

  void handle_control(SoupServerMessage* msg, std::string_view path) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* flat = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(flat, &size));
    // An empty body counts as an empty object. The false argument makes a syntax error return a
    // discarded value instead of throwing through libsoup's C code. The parsed value owns its
    // data, so the buffer can be released right after.
    Json request = size == 0 ? Json::object() : Json::parse(data, data + size, nullptr, false);
    g_bytes_unref(flat);
    if (request.is_discarded()) return set_error(msg, 400, "The request body is not JSON.");

    auto outcome = apply_control(model, path, request, config.devices_dir);
    // Without a model in the outcome nothing is installed and nothing is broadcast.
    if (!outcome.model) return set_error(msg, outcome.status, outcome.error);
    const bool new_device = path == "/device";
    // From here on model is the new device, so the log line and the answer below give its name.
    const auto changes = install(std::move(*outcome.model), new_device);
    if (new_device) std::fprintf(stderr, "tarnwick-sim: now simulating the %s device\n", model.name.c_str());
    Json paths = Json::array();
    for (const auto& c : changes) paths.push_back(joined(c.path));
    set_json(msg, 200, Json{{"ok", true}, {"device", model.name}, {"changes", std::move(paths)}}.dump());
  }

  // ---- live socket

  void add_socket(SoupWebsocketConnection* ws) {
    std::fprintf(stderr, "GET / 101\n");
    // Zero turns off libsoup's own pings. The keep-alive here is the text exchange in on_message.
    soup_websocket_connection_set_keepalive_interval(ws, 0);
    // The list needs a reference of its own, because the socket must outlive this callback.
    sockets.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(ws)));
    // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
    // needs.
    g_signal_connect(ws, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* message, gpointer self) {
      static_cast<Impl*>(self)->on_message(c, type, message);
    }), this);
    g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer self) {
      static_cast<Impl*>(self)->on_closed(c);
    }), this);
  }

  void on_message(SoupWebsocketConnection* ws, gint type, GBytes* message) {
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    // The client's keep-alive; anything else a client sends is ignored.
    if (std::string_view(data, size) == "0x9") soup_websocket_connection_send_text(ws, "0xA");
  }

  void on_closed(SoupWebsocketConnection* ws) {
    auto it = std::find(sockets.begin(), sockets.end(), ws);
    // A socket not in the list holds no reference of ours, so returning here prevents a second
    // unref.
    if (it == sockets.end()) return;
    sockets.erase(it);
    // Disconnecting has to come before the unref, which may destroy the socket.
    g_signal_handlers_disconnect_by_data(ws, this);
    g_object_unref(ws);
  }

  // ---- traffic that goes on by itself

  void telemetry() {
    // Live telemetry is only broadcast. It changes nothing in the store, so the cached text stays
    // valid.
    ++telemetry_tick;
    Json temps = Json::array();
    const unsigned procs = static_cast<unsigned>(std::count_if(model.cards.begin(), model.cards.end(),
                                                               [](const Card& c) { return c.type == "PROC"; }));
    // A repeating pattern instead of random numbers: on tick 1 the first two processors show 44.7
    // and 45.0, and the fan speed is 2837. Temperatures stay within 44.0 to 47.9 and fan speeds
    // within 2800 to 3199.
    for (unsigned p = 0; p < std::max(1u, procs); ++p) temps.push_back(44.0 + ((telemetry_tick * 7 + p * 3) % 40) / 10.0);
    Json value = Json{{"procTemperature", std::move(temps)}, {"fanSpeed", 2800 + (telemetry_tick * 37) % 400}};
    broadcast(Json{{"channel", "TELEMETRY"},
                   {"data", {{"path", {"device", "telemetry", "live"}}, {"value", std::move(value)}}}}.dump());
  }

  void log_tick() {
    ++log_count;
    store_text.reset();
    // The path must match the place where write_store puts the count. The planner sections don't
    // contain it, so no diff is needed.
    broadcast(device_message({{"device", "logs", "pp", "count"}, Json(log_count)}));
  }

  // Alternates between a layer's mixing mode and its program source, on the first screen that has
  // a layer in use.
  void scripted_change() {
    // Works on a copy, so the running model changes only through install, which also informs the
    // clients.
    DeviceModel next = model;
    for (auto& s : next.screens) {
      auto layer = std::find_if(s.layers.begin(), s.layers.end(), [](const Layer& l) { return l.capacity > 0; });
      if (!s.enabled || layer == s.layers.end()) continue;
      // The step advances only when a suitable screen was found. Even steps flip the mixing mode
      // and odd ones move the source, so a full cycle of both takes two ticks.
      if (script_step++ % 2 == 0) {
        layer->mixing = !layer->mixing;
      } else {
        std::vector<int> inputs;
        for (const auto& in : next.inputs) {
          if (in.enabled) inputs.push_back(in.id);
        }
        // With no enabled input there is nothing to switch to: this tick changes nothing, and the
        // next one flips the mixing mode again.
        if (inputs.empty()) break;
        auto at = std::find(inputs.begin(), inputs.end(), layer->program.source_id.value_or(-1));
        // Moves to the next enabled input and wraps at the end: with inputs 1, 2 and 4, source 2
        // goes to 4 and 4 goes to 1. A layer whose source isn't among them starts at the first.
        // The end check must come first, since at + 1 is not valid there.
        const int source = at == inputs.end() || at + 1 == inputs.end() ? inputs.front() : *(at + 1);
        layer->program = Preset{"input", source, "on"};
      }
      install(std::move(next));
      // Leaving at once is necessary, because the loop runs over next, which has just been moved
      // from.
      return;
    }
  }

  void start_timers() {
    auto add = [this](unsigned ms, void (*fn)(Impl*)) {
      struct Tick {
        Impl* self;
        void (*fn)(Impl*);
      };
      // GLib owns the Tick and deletes it through the last callback when the timer is removed, so
      // removing the id is all the cleanup needed.
      timers.push_back(g_timeout_add_full(
          G_PRIORITY_DEFAULT, ms,
          [](gpointer p) -> gboolean {
            auto* t = static_cast<Tick*>(p);
            t->fn(t->self);
            return G_SOURCE_CONTINUE;
          },
          new Tick{this, fn}, [](gpointer p) { delete static_cast<Tick*>(p); }));
    };
    // An interval of zero leaves that timer off.
    if (config.telemetry_ms) add(config.telemetry_ms, [](Impl* s) { s->telemetry(); });
    if (config.log_tick_ms) add(config.log_tick_ms, [](Impl* s) { s->log_tick(); });
    if (config.script_seconds) add(config.script_seconds * 1000, [](Impl* s) { s->scripted_change(); });
  }
};

SimServer::SimServer(DeviceModel model, ServerConfig config)
    : impl_(std::make_unique<Impl>(std::move(model), std::move(config))) {}

// Defined here because unique_ptr can destroy an Impl only where the type is complete.
SimServer::~SimServer() = default;

// Binds the address, starts the timers and returns the port in use. A failed bind clears the
// server pointer, so listen may be called again; after a success a second call is refused.
Result<unsigned> SimServer::listen(const std::string& host, unsigned port) {
  if (impl_->server) return fail("the simulator is already listening");
  // Only literal IP addresses are accepted and no name is looked up; "localhost" is the one
  // exception and means the IPv4 loopback.
  GInetAddress* address = host == "localhost" ? g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4)
                                              : g_inet_address_new_from_string(host.c_str());
  if (!address) return fail("--host must be an IP address, such as 127.0.0.1");
  GSocketAddress* socket_address = g_inet_socket_address_new(address, static_cast<guint16>(port));
  g_object_unref(address);

  impl_->server = soup_server_new("server-header", "tarnwick-sim", nullptr);
  // A handler on "/" receives every path that has no closer match, so the routing is left to
  // handle.
  soup_server_add_handler(
      impl_->server, "/",
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
        static_cast<Impl*>(self)->handle(msg, path, query);
      },
      impl_.get(), nullptr);
  soup_server_add_websocket_handler(
      impl_->server, "/", nullptr, nullptr,
      [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws, gpointer self) {
        static_cast<Impl*>(self)->add_socket(ws);
      },
      impl_.get(), nullptr);
  g_signal_connect(impl_->server, "request-finished", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) {
    GUri* uri = soup_server_message_get_uri(msg);
    // Only method and path: the login's query carries the password.
    std::fprintf(stderr, "%s %s %u\n", printable(soup_server_message_get_method(msg)).c_str(),
                 printable(uri ? g_uri_get_path(uri) : "?").c_str(), soup_server_message_get_status(msg));
  }), nullptr);

  GError* error = nullptr;
  const bool ok = soup_server_listen(impl_->server, socket_address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(socket_address);
  if (!ok) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_clear_object(&impl_->server);
    return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the system picks a free port, so the number has to be read back from the listening
  // socket.
  unsigned bound = port;
  GSList* listeners = soup_server_get_listeners(impl_->server);
  if (listeners) {
    GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
    if (local) {
      bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
  }
  // The caller owns the list but not the sockets in it, so only the list is freed.
  g_slist_free(listeners);
  // Started only once the bind has succeeded, so a failed attempt leaves no timers running.
  impl_->start_timers();
  return bound;
}

void SimServer::shut_down() {
  for (guint id : impl_->timers) g_source_remove(id);
  // Cleared so that the destructor doesn't try to remove the same ids again.
  impl_->timers.clear();
  // Goes through a copy, because on_closed erases from sockets and would invalidate the iteration
  // if closing a socket triggered it.
  for (auto* ws : std::vector<SoupWebsocketConnection*>(impl_->sockets)) {
    if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
  }
  if (impl_->server) soup_server_disconnect(impl_->server);
}

}  // namespace tarnwick::sim

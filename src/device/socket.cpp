#include "device/socket.h"

#include <glib-unix.h>
#include <simdjson.h>

#include <utility>

#include "common/json_writer.h"
#include "url/url.h"

namespace tarnwick::device {

namespace {

constexpr const char* kInvalidSession = "Tarnwick rejected an invalid LivePremier socket session.";
constexpr const char* kInvalidAddress = "Tarnwick rejected an invalid LivePremier socket address.";
constexpr const char* kSchemeRequired = "The LivePremier socket address must use WS or WSS.";
constexpr const char* kPrepareSession = "Tarnwick could not prepare the LivePremier socket session.";
constexpr const char* kPrepareRequest = "Tarnwick could not prepare the LivePremier socket request.";
constexpr const char* kPrepareOrigin = "Tarnwick could not prepare the LivePremier socket origin.";
constexpr const char* kReplaceFailed = "Tarnwick could not replace the LivePremier socket session.";
constexpr const char* kCancelled = "The LivePremier socket connection was cancelled.";
constexpr const char* kTimedOut = "LivePremier did not open its socket before the connection timed out.";
constexpr const char* kOpenFailed = "Tarnwick could not open the authenticated LivePremier socket.";
constexpr const char* kCloseFailed = "Tarnwick could not close the LivePremier socket session.";
constexpr const char* kDisconnected = "The LivePremier socket disconnected.";
constexpr const char* kStoppedResponding = "The LivePremier socket stopped responding.";

// Device messages are small JSON texts; libsoup's own default (128 KiB) would end the socket on
// a large configuration change.
constexpr guint64 kMaxIncomingPayload = 64ull << 20;
// After the program closes a socket, how long the released connection may still flush its
// Close frame before it is torn down. The device's Close answer is never waited for beyond this.
constexpr guint kReleaseGraceMs = 1000;

gint64 to_us(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

bool is_header_value(std::string_view value) {
  if (value.empty()) return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t';
}

GSource* attach(GSource* source, GMainContext* context) {
  g_source_attach(source, context);
  return source;
}

void destroy_source(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// Releases a connection. One the program has just closed keeps running until its Close frame
// has gone out and the device answered, or the grace time ran out; then the stream is closed.
void release_connection(SoupWebsocketConnection* connection) {
  if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_CLOSED) {
    g_object_unref(connection);
    return;
  }
  struct Release {
    SoupWebsocketConnection* connection;
    gulong closed_handler;
    GSource* timer;
  };
  auto* release = new Release{connection, 0, nullptr};
  auto finish = +[](gpointer data) -> gboolean {
    auto* r = static_cast<Release*>(data);
    g_signal_handler_disconnect(r->connection, r->closed_handler);
    destroy_source(r->timer);
    g_object_unref(r->connection);  // closes the stream if still open
    delete r;
    return G_SOURCE_REMOVE;
  };
  release->closed_handler = g_signal_connect_swapped(connection, "closed", G_CALLBACK(finish), release);
  GMainContext* context = g_main_context_ref_thread_default();
  release->timer = g_timeout_source_new(kReleaseGraceMs);
  g_source_set_callback(release->timer, finish, release, nullptr);
  attach(release->timer, context);
  g_main_context_unref(context);
}

// The socket under the stream, so that inbound traffic the connection does not signal (the
// device's pings) still counts as life.
GSocket* underlying_socket(GIOStream* stream) {
  for (int depth = 0; stream && depth < 4; ++depth) {
    if (G_IS_SOCKET_CONNECTION(stream)) return g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    const char* property = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(stream), "base-iostream")) property = "base-iostream";
    else if (g_object_class_find_property(G_OBJECT_GET_CLASS(stream), "base-io-stream")) property = "base-io-stream";
    if (!property) return nullptr;
    GIOStream* base = nullptr;
    g_object_get(stream, property, &base, nullptr);
    if (base) g_object_unref(base);  // still owned by `stream`
    stream = base;
  }
  return nullptr;
}

// The reader of one open socket. Lives until its end step and frees itself there.
class SocketReader {
 public:
  static void start(SoupWebsocketConnection* connection, GCancellable* stop, SocketEmit emit,
                    std::shared_ptr<LivePremierSocketState> state, std::uint64_t socket_id) {
    new SocketReader(connection, stop, std::move(emit), std::move(state), socket_id);
  }

 private:
  SocketReader(SoupWebsocketConnection* connection, GCancellable* stop, SocketEmit emit,
               std::shared_ptr<LivePremierSocketState> state, std::uint64_t socket_id)
      : connection_(connection),
        stop_(stop),
        emit_(std::move(emit)),
        state_(std::move(state)),
        socket_id_(socket_id),
        context_(g_main_context_ref_thread_default()) {
    soup_websocket_connection_set_max_incoming_payload_size(connection_, kMaxIncomingPayload);
    soup_websocket_connection_set_keepalive_interval(connection_, 0);

    // The first tick is due at once and only starts the silence clock; the next falls one
    // interval later, and later ones keep to that grid even when the loop ran late.
    last_inbound_ = std::chrono::steady_clock::now();
    next_tick_us_ = g_get_monotonic_time() + to_us(SOCKET_TICK_INTERVAL);

    static GSourceFuncs tick_funcs = {
        nullptr, nullptr,
        [](GSource*, GSourceFunc callback, gpointer data) -> gboolean { return callback(data); },
        nullptr, nullptr, nullptr};
    tick_source_ = g_source_new(&tick_funcs, sizeof(GSource));
    g_source_set_callback(tick_source_, &SocketReader::on_tick, this, nullptr);
    g_source_set_ready_time(tick_source_, next_tick_us_);
    attach(tick_source_, context_);

    stop_source_ = g_cancellable_source_new(stop_);
    g_source_set_callback(stop_source_, G_SOURCE_FUNC(+[](GCancellable*, gpointer self) -> gboolean {
                            static_cast<SocketReader*>(self)->on_stop();
                            return G_SOURCE_REMOVE;
                          }),
                          this, nullptr);
    attach(stop_source_, context_);

    // Watched on the descriptor itself: a GSocket source would also fire on the socket's I/O
    // timeout, which is no traffic.
    if (GSocket* socket = underlying_socket(soup_websocket_connection_get_io_stream(connection_))) {
      activity_source_ = g_unix_fd_source_new(g_socket_get_fd(socket), G_IO_IN);
      g_source_set_callback(activity_source_, G_SOURCE_FUNC(&SocketReader::on_activity), this, nullptr);
      attach(activity_source_, context_);
    }

    g_signal_connect(connection_, "message", G_CALLBACK(&SocketReader::on_message), this);
    g_signal_connect(connection_, "pong", G_CALLBACK(&SocketReader::on_pong), this);
    g_signal_connect(connection_, "error", G_CALLBACK(&SocketReader::on_error), this);
    g_signal_connect(connection_, "closing", G_CALLBACK(&SocketReader::on_peer_closed), this);
    g_signal_connect(connection_, "closed", G_CALLBACK(&SocketReader::on_peer_closed), this);
  }

  ~SocketReader() {
    g_object_unref(stop_);
    g_main_context_unref(context_);
  }

  void mark_inbound() { last_inbound_ = std::chrono::steady_clock::now(); }

  bool is_open() const {
    return soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN;
  }

  // A Close frame with no status code and no reason.
  void send_close() {
    if (is_open()) soup_websocket_connection_close(connection_, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
  }

  void on_stop() {
    stop_source_ = (g_source_unref(stop_source_), nullptr);  // already being removed
    detach();
    send_close();
    end(std::nullopt);
  }

  static gboolean on_tick(gpointer data) {
    auto* self = static_cast<SocketReader*>(data);
    self->next_tick_us_ += to_us(SOCKET_TICK_INTERVAL);
    g_source_set_ready_time(self->tick_source_, self->next_tick_us_);

    const auto elapsed = std::chrono::steady_clock::now() - self->last_inbound_;
    if (elapsed > SOCKET_SILENCE_LIMIT) {
      self->detach();
      self->send_close();
      self->end(kStoppedResponding);
      return G_SOURCE_REMOVE;
    }
    if (!self->is_open()) {
      self->detach();
      self->end(kDisconnected);
      return G_SOURCE_REMOVE;
    }
    soup_websocket_connection_send_text(self->connection_, std::string(SOCKET_KEEP_ALIVE_TEXT).c_str());
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_activity(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<SocketReader*>(data);
    if (condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) {
      // The connection's own signals report the end; stop watching a dead descriptor.
      g_source_unref(self->activity_source_);
      self->activity_source_ = nullptr;
      return G_SOURCE_REMOVE;
    }
    self->mark_inbound();
    return G_SOURCE_CONTINUE;
  }

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<SocketReader*>(data);
    self->mark_inbound();
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    if (type == SOUP_WEBSOCKET_DATA_BINARY && !simdjson::validate_utf8(bytes ? bytes : "", size)) return;
    emit_socket_event(self->emit_, self->socket_id_, "message", std::string(bytes ? bytes : "", size),
                      std::nullopt);
  }

  static void on_pong(SoupWebsocketConnection*, GBytes*, gpointer data) {
    static_cast<SocketReader*>(data)->mark_inbound();
  }

  static void on_error(SoupWebsocketConnection*, GError*, gpointer data) {
    auto* self = static_cast<SocketReader*>(data);
    self->detach();
    self->end(kDisconnected);
  }

  // The device's Close frame, or the end of the stream.
  static void on_peer_closed(SoupWebsocketConnection*, gpointer data) {
    auto* self = static_cast<SocketReader*>(data);
    self->detach();
    self->end(std::nullopt);
  }

  // Stops every wait of the reader; nothing of the connection reaches it afterwards.
  void detach() {
    g_signal_handlers_disconnect_by_data(connection_, this);
    destroy_source(tick_source_);
    destroy_source(stop_source_);
    destroy_source(activity_source_);
  }

  void end(std::optional<std::string> reason) {
    clear_active_socket(*state_, socket_id_);
    emit_socket_event(emit_, socket_id_, "close", std::nullopt, std::move(reason));
    release_connection(connection_);
    delete this;
  }

  SoupWebsocketConnection* connection_;  // owned
  GCancellable* stop_;                   // owned ref: the receiving end
  SocketEmit emit_;
  std::shared_ptr<LivePremierSocketState> state_;
  std::uint64_t socket_id_;
  GMainContext* context_;
  GSource* tick_source_ = nullptr;
  GSource* stop_source_ = nullptr;
  GSource* activity_source_ = nullptr;
  std::chrono::steady_clock::time_point last_inbound_;
  gint64 next_tick_us_ = 0;
};

// One pending connect: the handshake, the stop signal and the deadline, whichever comes first.
// Freed by the handshake's completion callback, which libsoup always delivers.
struct ConnectOp {
  std::uint64_t socket_id;
  SocketEmit emit;
  std::shared_ptr<LivePremierSession> session;
  std::shared_ptr<LivePremierSocketState> state;
  SocketConnectDone done;
  GCancellable* stop;  // owned ref: the receiving end
  GCancellable* handshake = g_cancellable_new();
  GSource* stop_source = nullptr;
  GSource* deadline_source = nullptr;
  bool settled = false;

  ~ConnectOp() {
    destroy_source(stop_source);
    destroy_source(deadline_source);
    g_object_unref(handshake);
    if (stop) g_object_unref(stop);
  }

  // Cancelling the handshake may run on_handshake, and so free this op, before it returns:
  // nothing of the op is touched after that.
  void settle_failed(const char* sentence) {
    settled = true;
    destroy_source(stop_source);
    destroy_source(deadline_source);
    auto kept_state = state;
    const auto id = socket_id;
    auto reply = std::move(done);
    GCancellable* pending = G_CANCELLABLE(g_object_ref(handshake));
    g_cancellable_cancel(pending);
    g_object_unref(pending);
    clear_active_socket(*kept_state, id);
    reply(fail(sentence));
  }

  static gboolean on_stop(GCancellable*, gpointer data) {
    auto* op = static_cast<ConnectOp*>(data);
    op->stop_source = (g_source_unref(op->stop_source), nullptr);
    op->settle_failed(kCancelled);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_deadline(gpointer data) {
    auto* op = static_cast<ConnectOp*>(data);
    op->deadline_source = (g_source_unref(op->deadline_source), nullptr);
    op->settle_failed(kTimedOut);
    return G_SOURCE_REMOVE;
  }

  static void on_handshake(GObject* source, GAsyncResult* result, gpointer data) {
    auto* op = static_cast<ConnectOp*>(data);
    GError* error = nullptr;
    SoupWebsocketConnection* connection =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (error) g_error_free(error);  // every failure of the handshake has one sentence

    if (op->settled) {
      if (connection) release_connection(connection);  // came too late: dropped
    } else if (!connection) {
      op->settle_failed(kOpenFailed);
    } else {
      op->settled = true;
      destroy_source(op->stop_source);
      destroy_source(op->deadline_source);
      emit_socket_event(op->emit, op->socket_id, "open", std::nullopt, std::nullopt);
      SocketReader::start(connection, std::exchange(op->stop, nullptr), op->emit, op->state, op->socket_id);
      auto reply = std::move(op->done);
      reply(Result<void>{});
    }
    delete op;
  }
};

}  // namespace

StopSignal::StopSignal() : cancellable_(g_cancellable_new()) {}

StopSignal::StopSignal(StopSignal&& other) noexcept : cancellable_(std::exchange(other.cancellable_, nullptr)) {}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
  if (this != &other) {
    StopSignal dropped(std::move(*this));
    cancellable_ = std::exchange(other.cancellable_, nullptr);
  }
  return *this;
}

StopSignal::~StopSignal() {
  if (!cancellable_) return;
  g_cancellable_cancel(cancellable_);  // a dropped sender stops the receiver too
  g_object_unref(cancellable_);
}

void StopSignal::send() {
  if (cancellable_) g_cancellable_cancel(cancellable_);
}

std::shared_ptr<LivePremierSocketState> make_live_premier_socket_state() {
  return std::make_shared<LivePremierSocketState>();
}

std::string socket_event_payload(std::uint64_t socket_id, std::string_view kind,
                                 const std::optional<std::string>& data,
                                 const std::optional<std::string>& message) {
  std::string out;
  out.reserve(64 + (data ? data->size() : 0) + (message ? message->size() : 0));
  out += "{\"socketId\":";
  out += std::to_string(socket_id);
  out += ",\"kind\":";
  json::append_string(out, kind);
  out += ",\"data\":";
  if (data) json::append_string(out, *data);
  else out += "null";
  out += ",\"message\":";
  if (message) json::append_string(out, *message);
  else out += "null";
  out += '}';
  return out;
}

void emit_socket_event(const SocketEmit& emit, std::uint64_t socket_id, std::string_view kind,
                       std::optional<std::string> data, std::optional<std::string> message) {
  if (emit) emit(socket_event_payload(socket_id, kind, data, message));
}

void clear_active_socket(LivePremierSocketState& state, std::uint64_t socket_id) {
  if (state.active_socket_id.load(std::memory_order_acquire) != socket_id) return;
  std::optional<ActiveSocket> taken;
  {
    auto guard = state.active.lock();
    if (guard.poisoned()) return;
    if (*guard && (*guard)->socket_id == socket_id) {
      taken = std::exchange(*guard, std::nullopt);
      state.active_socket_id.store(0, std::memory_order_release);
    }
  }
  // `taken` is dropped here, outside the lock: its stop is never sent, only released.
}

Result<void> live_premier_socket_disconnect(std::uint64_t socket_id, LivePremierSocketState& state) {
  std::optional<ActiveSocket> taken;
  {
    auto guard = state.active.lock();
    if (guard.poisoned()) return fail(kCloseFailed);
    if (*guard && (*guard)->socket_id == socket_id) {
      taken = std::exchange(*guard, std::nullopt);
      state.active_socket_id.store(0, std::memory_order_release);
    }
  }
  if (taken) taken->stop.send();
  return {};
}

Result<SoupMessagePtr> prepare_live_premier_socket_request(std::string_view url_text, std::uint64_t socket_id,
                                                           SoupCookieJar* cookie_jar) {
  if (socket_id == 0) return fail(kInvalidSession);

  auto parsed = url::parse(url_text);
  if (!parsed) return fail(kInvalidAddress);
  if ((parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host) return fail(kSchemeRequired);
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
      parsed->path != "/")
    return fail(kInvalidAddress);

  // The http(s) twin of the address: its origin is the Origin header, its cookies ride along.
  url::Url companion = *parsed;
  companion.scheme = parsed->scheme == "wss" ? "https" : "http";
  GUri* companion_uri = g_uri_parse(companion.href().c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  if (!companion_uri) return fail(kPrepareSession);

  SoupMessagePtr message{soup_message_new(SOUP_METHOD_GET, parsed->href().c_str())};
  if (!message) {
    g_uri_unref(companion_uri);
    return fail(kPrepareRequest);
  }
  // A redirect answers the handshake like any other refusal: following it would take the
  // session's cookies to wherever the Location points.
  soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());

  const std::string origin = companion.origin();
  if (!is_header_value(origin)) {
    g_uri_unref(companion_uri);
    return fail(kPrepareOrigin);
  }
  soup_message_headers_replace(headers, "Origin", origin.c_str());

  // The jar is asked for the companion address (secure cookies only for https, so only with
  // wss); the session's own cookie handling stays off for this message so the header is ours.
  char* cookies = cookie_jar ? soup_cookie_jar_get_cookies(cookie_jar, companion_uri, TRUE) : nullptr;
  if (cookies && *cookies) soup_message_headers_replace(headers, "Cookie", cookies);
  else soup_message_headers_remove(headers, "Cookie");
  g_free(cookies);
  g_uri_unref(companion_uri);
  soup_message_disable_feature(message.get(), SOUP_TYPE_COOKIE_JAR);

  return message;
}

void live_premier_socket_connect(std::string url, std::uint64_t socket_id, SocketEmit emit,
                                 std::shared_ptr<LivePremierSession> session,
                                 std::shared_ptr<LivePremierSocketState> state, SocketConnectDone done) {
  auto message = prepare_live_premier_socket_request(url, socket_id, session ? session->cookie_jar : nullptr);
  if (!message) {
    done(fail(message.error()));
    return;
  }
  if (!session || !session->client) {
    done(fail(kPrepareSession));
    return;
  }

  StopSignal stop;
  GCancellable* receiver = G_CANCELLABLE(g_object_ref(stop.receiver()));

  std::optional<ActiveSocket> replaced;
  bool poisoned = false;
  {
    auto guard = state->active.lock();
    if (guard.poisoned()) {
      poisoned = true;
    } else {
      replaced = std::exchange(*guard, ActiveSocket{socket_id, std::move(stop)});
      state->active_socket_id.store(socket_id, std::memory_order_release);
    }
  }
  if (poisoned) {
    g_object_unref(receiver);
    done(fail(kReplaceFailed));
    return;
  }
  if (replaced) replaced->stop.send();
  replaced.reset();

  auto* op = new ConnectOp{socket_id, std::move(emit), session, state, std::move(done), receiver};
  GMainContext* context = g_main_context_ref_thread_default();

  op->stop_source = g_cancellable_source_new(op->stop);
  g_source_set_callback(op->stop_source, G_SOURCE_FUNC(&ConnectOp::on_stop), op, nullptr);
  attach(op->stop_source, context);

  // Below the I/O's priority, so a handshake finishing as the deadline passes still wins.
  op->deadline_source =
      g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(SOCKET_CONNECT_TIMEOUT).count()));
  g_source_set_priority(op->deadline_source, G_PRIORITY_DEFAULT + 10);
  g_source_set_callback(op->deadline_source, &ConnectOp::on_deadline, op, nullptr);
  attach(op->deadline_source, context);
  g_main_context_unref(context);

  soup_session_websocket_connect_async(session->client, message->get(), nullptr, nullptr, G_PRIORITY_DEFAULT,
                                       op->handshake, &ConnectOp::on_handshake, op);
}

}  // namespace tarnwick::device

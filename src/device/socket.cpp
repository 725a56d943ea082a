#include "device/socket.h"

#include <simdjson.h>

#include <atomic>
#include <utility>

#include "common/json_writer.h"
#include "device/link_thread.h"
#include "device/read_gate.h"
#include "url/url.h"

// A WebSocket extension that only watches: it sees every frame the device sends, pings included
// (which the connection answers by itself and reports nowhere else), and changes nothing. It is never
// offered to the device; the connection is built with it. It tells the reader of every frame that
// completes something (a control frame, or the last frame of a message), and it bounds a message
// sent in fragments: the connection's own limit holds for each frame, not for their sum.
typedef struct {
  SoupWebsocketExtension parent_instance;
  void (*on_frame)(gpointer target);
  gpointer target;
  guint64 max_message;
  guint64 message_bytes;  // of the fragmented message arriving
} TarnwickFrameWatch;
typedef struct {
  SoupWebsocketExtensionClass parent_class;
} TarnwickFrameWatchClass;

G_DEFINE_TYPE(TarnwickFrameWatch, tarnwick_frame_watch, SOUP_TYPE_WEBSOCKET_EXTENSION)

static GBytes* tarnwick_frame_watch_incoming(SoupWebsocketExtension* extension, guint8* header, GBytes* payload,
                                             GError** error) {
  auto* watch = reinterpret_cast<TarnwickFrameWatch*>(extension);
  const bool fin = (header[0] & 0x80) != 0;
  const guint8 opcode = header[0] & 0x0F;
  if ((opcode & 0x08) == 0) {
    // A data frame: a text or binary frame begins a message, a continuation frame (0) goes on with it.
    const gsize size = g_bytes_get_size(payload);
    watch->message_bytes = opcode == 0 ? watch->message_bytes + size : size;
    if (watch->message_bytes > watch->max_message) {
      g_bytes_unref(payload);
      g_set_error_literal(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG,
                          "a fragmented message passed the size limit");
      return nullptr;
    }
    if (!fin) return payload;  // the message is still arriving: no sign of life yet
    watch->message_bytes = 0;
  }
  if (watch->on_frame) watch->on_frame(watch->target);
  return payload;
}

static void tarnwick_frame_watch_class_init(TarnwickFrameWatchClass* klass) {
  auto* extension_class = reinterpret_cast<SoupWebsocketExtensionClass*>(klass);
  extension_class->name = "x-tarnwick-frame-watch";
  extension_class->process_incoming_message = tarnwick_frame_watch_incoming;
}

static void tarnwick_frame_watch_init(TarnwickFrameWatch*) {}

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
// a large configuration change. The same bound holds for a message sent in fragments.
constexpr guint64 kMaxIncomingPayload = 64ull << 20;
// Events handed on to the page and not yet taken, at most, before reading from the device stops.
constexpr std::size_t kMaxEventsNotTaken = 64;
constexpr std::size_t kMaxBytesNotTaken = 8u << 20;
// Bytes read from the device before the socket thread's other work gets its turn.
constexpr std::size_t kReadTurn = 256 * 1024;
constexpr std::size_t kMaxHandshakeAnswer = 64 * 1024;

// Connects, readers and released connections that have not ended yet.
std::atomic<std::size_t> socket_tasks_alive{0};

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
  ++socket_tasks_alive;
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
    --socket_tasks_alive;
    return G_SOURCE_REMOVE;
  };
  release->closed_handler = g_signal_connect_swapped(connection, "closed", G_CALLBACK(finish), release);
  GMainContext* context = g_main_context_ref_thread_default();
  release->timer = g_timeout_source_new(kReleaseGraceMs);
  g_source_set_callback(release->timer, finish, release, nullptr);
  attach(release->timer, context);
  g_main_context_unref(context);
}

// The reader of one open socket. Lives until its end step and frees itself there.
class SocketReader {
 public:
  static void start(SoupWebsocketConnection* connection, TarnwickFrameWatch* watch, std::shared_ptr<ReadGate> gate,
                    GCancellable* stop, SocketEmit emit, std::shared_ptr<LivePremierSocketState> state,
                    std::uint64_t socket_id) {
    new SocketReader(connection, watch, std::move(gate), stop, std::move(emit), std::move(state), socket_id);
  }

 private:
  SocketReader(SoupWebsocketConnection* connection, TarnwickFrameWatch* watch, std::shared_ptr<ReadGate> gate,
               GCancellable* stop, SocketEmit emit, std::shared_ptr<LivePremierSocketState> state,
               std::uint64_t socket_id)
      : connection_(connection),
        watch_(watch),
        gate_(std::move(gate)),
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

    // Every complete frame from the device counts as life, pings and pongs included; a frame
    // that is still arriving, or a fragment of a message, does not.
    ++socket_tasks_alive;
    watch_->max_message = kMaxIncomingPayload;
    watch_->target = this;
    watch_->on_frame = [](gpointer self) { static_cast<SocketReader*>(self)->mark_inbound(); };

    g_signal_connect(connection_, "message", G_CALLBACK(&SocketReader::on_message), this);
    g_signal_connect(connection_, "error", G_CALLBACK(&SocketReader::on_error), this);
    g_signal_connect(connection_, "closing", G_CALLBACK(&SocketReader::on_peer_closed), this);
    g_signal_connect(connection_, "closed", G_CALLBACK(&SocketReader::on_peer_closed), this);
  }

  ~SocketReader() {
    g_object_unref(stop_);
    g_main_context_unref(context_);
    --socket_tasks_alive;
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

    // While the gate holds the device back (the page has not taken what came), nothing is read:
    // that is no silence of the device's.
    if (self->gate_->holding()) self->mark_inbound();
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

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<SocketReader*>(data);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    if (type == SOUP_WEBSOCKET_DATA_BINARY && !simdjson::validate_utf8(bytes ? bytes : "", size)) return;
    emit_socket_event(self->emit_, self->socket_id_, "message", std::string(bytes ? bytes : "", size),
                      std::nullopt, self->gate_->hand_on(size));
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
    watch_->on_frame = nullptr;
    watch_->target = nullptr;
    destroy_source(tick_source_);
    destroy_source(stop_source_);
  }

  void end(std::optional<std::string> reason) {
    clear_active_socket(*state_, socket_id_);
    emit_socket_event(emit_, socket_id_, "close", std::nullopt, std::move(reason));
    release_connection(connection_);
    delete this;
  }

  SoupWebsocketConnection* connection_;  // owned
  TarnwickFrameWatch* watch_;            // owned by the connection
  std::shared_ptr<ReadGate> gate_;       // between the connection and the device
  GCancellable* stop_;                   // owned ref: the receiving end
  SocketEmit emit_;
  std::shared_ptr<LivePremierSocketState> state_;
  std::uint64_t socket_id_;
  GMainContext* context_;
  GSource* tick_source_ = nullptr;
  GSource* stop_source_ = nullptr;
  std::chrono::steady_clock::time_point last_inbound_;
  gint64 next_tick_us_ = 0;
};

// "Sec-WebSocket-Accept" for a key (RFC 6455, 4.2.2).
std::string websocket_accept(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  guint8 digest[20];
  gsize size = sizeof digest;
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()), static_cast<gssize>(joined.size()));
  g_checksum_get_digest(sha1, digest, &size);
  g_checksum_free(sha1);
  gchar* encoded = g_base64_encode(digest, size);
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// Whether the device's answer head switches to WebSocket for our request (RFC 6455, 4.1): a 101
// with the upgrade headers and the accept value of our key, and neither an extension nor a
// subprotocol, since the request offered none. Anything else, a redirect included (following it
// would take the session's cookies to wherever it points), refuses the handshake.
bool handshake_accepted(const std::string& head, SoupMessage* request) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  guint status = 0;
  const bool parsed = soup_headers_parse_response(head.data(), static_cast<int>(head.size()), headers, nullptr,
                                                  &status, nullptr);
  const char* key = soup_message_headers_get_one(soup_message_get_request_headers(request), "Sec-WebSocket-Key");
  const char* accept = soup_message_headers_get_one(headers, "Sec-WebSocket-Accept");
  const bool ok = parsed && status == SOUP_STATUS_SWITCHING_PROTOCOLS &&
                  soup_message_headers_header_equals(headers, "Upgrade", "websocket") &&
                  soup_message_headers_header_contains(headers, "Connection", "upgrade") && key && accept &&
                  websocket_accept(key) == accept &&
                  !soup_message_headers_get_one(headers, "Sec-WebSocket-Extensions") &&
                  !soup_message_headers_get_one(headers, "Sec-WebSocket-Protocol");
  soup_message_headers_unref(headers);
  return ok;
}

// One pending connect: TCP (and TLS for wss) through the session's proxies and trust roots, the
// handshake request, the device's answer; against the stop signal and the deadline, whichever
// comes first. Freed when its last pending step has reported back.
struct ConnectOp {
  std::uint64_t socket_id;
  SocketEmit emit;
  std::shared_ptr<LivePremierSession> session;
  std::shared_ptr<LivePremierSocketState> state;
  SocketConnectDone done;
  GCancellable* stop;  // owned ref: the receiving end
  SoupMessagePtr request;
  GUri* uri = nullptr;
  std::string origin;
  std::string request_text;
  std::string head;
  std::size_t answered = 0;  // bytes of answer heads read, interim ones included
  GMainContext* context = g_main_context_ref(socket_thread().context());
  GCancellable* handshake = g_cancellable_new();
  GSocketClient* client = nullptr;
  GSocketConnection* connection = nullptr;
  GSource* stop_source = nullptr;
  GSource* deadline_source = nullptr;
  GSource* read_source = nullptr;
  bool pending = false;  // a connect or a write is under way and will report back
  bool settled = false;

  ConnectOp(std::uint64_t id, SocketEmit e, std::shared_ptr<LivePremierSession> s,
            std::shared_ptr<LivePremierSocketState> st, SocketConnectDone d, GCancellable* receiver,
            SoupMessagePtr message)
      : socket_id(id), emit(std::move(e)), session(std::move(s)), state(std::move(st)), done(std::move(d)),
        stop(receiver), request(std::move(message)) {
    ++socket_tasks_alive;
  }

  ~ConnectOp() {
    destroy_source(stop_source);
    destroy_source(deadline_source);
    destroy_source(read_source);
    if (connection) g_object_unref(connection);
    if (client) g_object_unref(client);
    g_object_unref(handshake);
    if (uri) g_uri_unref(uri);
    if (stop) g_object_unref(stop);
    g_main_context_unref(context);
    --socket_tasks_alive;
  }

  void start() {
    // The connection goes where the http(s) twin of the address would: the same proxies.
    const bool secure = g_strcmp0(g_uri_get_scheme(uri), "wss") == 0;
    GUri* companion = soup_uri_copy(uri, SOUP_URI_SCHEME, secure ? "https" : "http", SOUP_URI_NONE);
    char* companion_text = g_uri_to_string(companion);
    g_uri_unref(companion);
    GSocketConnectable* address = g_network_address_parse_uri(companion_text, secure ? 443 : 80, nullptr);
    g_free(companion_text);
    if (!address) return settle_failed(kOpenFailed);

    // The same proxies and, for wss, the same trust roots as the HTTP client, never the system's.
    client = new_device_socket_client(*session, secure);

    // The request: the standard handshake headers, then ours (Origin, Cookie), as one text.
    soup_websocket_client_prepare_handshake(request.get(), nullptr, nullptr, nullptr);
    std::string host = g_uri_get_host(uri);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (const int port = g_uri_get_port(uri); port > 0 && port != (secure ? 443 : 80))
      host += ":" + std::to_string(port);
    request_text = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_message_get_request_headers(request.get()));
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value))
      request_text += std::string(name) + ": " + value + "\r\n";
    request_text += "\r\n";

    pending = true;
    g_socket_client_connect_async(client, address, handshake, &ConnectOp::on_connected, this);
    g_object_unref(address);
  }

  // Every failure after the record was stored; the unfinished handshake is dropped.
  void settle_failed(const char* sentence) {
    settled = true;
    destroy_source(stop_source);
    destroy_source(deadline_source);
    destroy_source(read_source);
    if (connection) g_object_unref(std::exchange(connection, nullptr));  // closes it
    auto kept_state = state;
    const auto id = socket_id;
    auto reply = std::move(done);
    GCancellable* pending_step = G_CANCELLABLE(g_object_ref(handshake));
    // A step under way reports back (perhaps inside g_cancellable_cancel) and frees the op then.
    if (!pending) delete this;
    g_cancellable_cancel(pending_step);
    g_object_unref(pending_step);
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

  static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* op = static_cast<ConnectOp*>(data);
    op->pending = false;
    GSocketConnection* connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, nullptr);
    if (op->settled) {
      if (connection) g_object_unref(connection);  // came too late: dropped
      delete op;
      return;
    }
    if (!connection) return op->settle_failed(kOpenFailed);
    op->connection = connection;
    op->pending = true;
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(connection)), op->request_text.data(),
                                    op->request_text.size(), G_PRIORITY_DEFAULT, op->handshake,
                                    &ConnectOp::on_written, op);
  }

  static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
    auto* op = static_cast<ConnectOp*>(data);
    op->pending = false;
    const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
    if (op->settled) {
      delete op;
      return;
    }
    if (!written) return op->settle_failed(kOpenFailed);
    op->read_answer();
  }

  static gboolean on_readable(GObject*, gpointer data) {
    auto* op = static_cast<ConnectOp*>(data);
    destroy_source(op->read_source);
    op->read_answer();
    return G_SOURCE_REMOVE;
  }

  // The answer head, a byte at a time so that nothing after its blank line (the device's first
  // frames) is taken from the connection.
  void read_answer() {
    auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    for (;;) {
      char c;
      GError* error = nullptr;
      const gssize n = g_pollable_input_stream_read_nonblocking(in, &c, 1, handshake, &error);
      if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(error);
        read_source = g_pollable_input_stream_create_source(in, handshake);
        g_source_set_callback(read_source, G_SOURCE_FUNC(&ConnectOp::on_readable), this, nullptr);
        attach(read_source, context);
        return;
      }
      g_clear_error(&error);
      if (n <= 0 || ++answered >= kMaxHandshakeAnswer) return settle_failed(kOpenFailed);
      head.push_back(c);
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) continue;
      // An interim answer (1xx other than the switch itself) comes before the real one.
      if (head.size() > 13 && head.compare(0, 5, "HTTP/") == 0 && head[9] == '1' && head.compare(9, 3, "101") != 0) {
        head.clear();
        continue;
      }
      break;
    }
    if (!handshake_accepted(head, request.get())) return settle_failed(kOpenFailed);
    opened();
  }

  void opened() {
    settled = true;
    destroy_source(stop_source);
    destroy_source(deadline_source);
    auto* watch = static_cast<TarnwickFrameWatch*>(g_object_new(tarnwick_frame_watch_get_type(), nullptr));
    auto gate = std::make_shared<ReadGate>(kMaxEventsNotTaken, kMaxBytesNotTaken, context);
    GIOStream* gated = gated_io_stream_new(G_IO_STREAM(connection), gate, kReadTurn);
    SoupWebsocketConnection* socket = soup_websocket_connection_new(
        gated, uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, origin.c_str(), nullptr, g_list_append(nullptr, watch));
    g_object_unref(gated);
    emit_socket_event(emit, socket_id, "open", std::nullopt, std::nullopt);
    SocketReader::start(socket, watch, std::move(gate), std::exchange(stop, nullptr), emit, state, socket_id);
    auto reply = std::move(done);
    delete this;
    reply(Result<void>{});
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
                       std::optional<std::string> data, std::optional<std::string> message, EventReceipt receipt) {
  if (emit) emit(socket_event_payload(socket_id, kind, data, message), std::move(receipt));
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
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());

  const std::string origin = companion.origin();
  if (!is_header_value(origin)) {
    g_uri_unref(companion_uri);
    return fail(kPrepareOrigin);
  }
  soup_message_headers_replace(headers, "Origin", origin.c_str());

  // The jar is asked for the companion address (secure cookies only for https, so only with
  // wss). The handshake is written from these headers as they are.
  char* cookies = cookie_jar ? soup_cookie_jar_get_cookies(cookie_jar, companion_uri, TRUE) : nullptr;
  if (cookies && *cookies) soup_message_headers_replace(headers, "Cookie", cookies);
  else soup_message_headers_remove(headers, "Cookie");
  g_free(cookies);
  g_uri_unref(companion_uri);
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
  if (!session || !session->proxies || !session->trust) {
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

  // The deadline runs from the moment the record was stored.
  const gint64 deadline = g_get_monotonic_time() + to_us(SOCKET_CONNECT_TIMEOUT);
  SoupMessage* request = message->get();
  auto* op = new ConnectOp(socket_id, std::move(emit), session, state, std::move(done), receiver,
                           std::move(message.value()));
  op->uri = g_uri_ref(soup_message_get_uri(request));
  op->origin = soup_message_headers_get_one(soup_message_get_request_headers(request), "Origin");

  // Everything from here on runs on the socket thread. A stop sent before it gets there is found
  // at once: the cancellable is already cancelled.
  socket_thread().run([op, deadline] {
    op->stop_source = g_cancellable_source_new(op->stop);
    g_source_set_callback(op->stop_source, G_SOURCE_FUNC(&ConnectOp::on_stop), op, nullptr);
    attach(op->stop_source, op->context);

    // Below the I/O's priority, so a handshake finishing as the deadline passes still wins.
    const gint64 left_ms = std::max<gint64>(0, (deadline - g_get_monotonic_time() + 999) / 1000);
    op->deadline_source = g_timeout_source_new(static_cast<guint>(left_ms));
    g_source_set_priority(op->deadline_source, G_PRIORITY_DEFAULT + 10);
    g_source_set_callback(op->deadline_source, &ConnectOp::on_deadline, op, nullptr);
    attach(op->deadline_source, op->context);

    op->start();
  });
}

std::size_t live_premier_socket_tasks_alive() { return socket_tasks_alive.load(); }

}  // namespace tarnwick::device

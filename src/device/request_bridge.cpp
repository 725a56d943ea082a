#include "device/request_bridge.h"

#include <gio/gio.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/json_writer.h"
#include "device/chunked_body.h"
#include "device/store_compaction.h"
#include "url/url.h"

namespace tarnwick::device {
namespace {

constexpr const char* R1 = "Enter a valid LivePremier address.";
constexpr const char* R2 = "The LivePremier address must use HTTP or HTTPS.";
constexpr const char* R3 = "The application blocked an invalid LivePremier request.";
constexpr const char* R4 = "The application blocked an unsupported request method.";
constexpr const char* R5 = "The application blocked a request outside its read-only boundary.";
constexpr const char* R6 = "LivePremier returned more device data than the application can safely read.";
constexpr const char* R7 = "LivePremier returned unreadable device data.";
constexpr const char* R8 = "Could not prepare the LivePremier device snapshot.";
constexpr const char* R9 = "LivePremier returned text in an unsupported encoding.";
constexpr const char* D1 = "LivePremier did not respond before the request timed out.";
constexpr const char* D2 = "The application could not connect to LivePremier at that address.";
constexpr const char* D3 = "LivePremier returned an unreadable response.";
constexpr const char* D4 = "The LivePremier request failed.";

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
constexpr std::size_t kFirstBuffer = 256 * 1024;  // for an answer that announces no length
// Every read offers at least this much room: libsoup refuses reads of a byte or two in some
// states of its own.
constexpr std::size_t kMinRead = 64 * 1024;
// Bytes read in one go before the loop gets its turn again.
constexpr std::size_t kReadBudget = 4u << 20;
// The most bytes held for a body: enough to see that it is longer than the limit.
constexpr std::size_t kMostHeld = MAX_RESPONSE_BYTES + kMinRead;

std::atomic<std::size_t> exchanges_alive{0};

// ---- steps 1 to 5: checks on the request alone -----------------------------------------------

struct CheckedRequest {
  url::Url url;
  std::string method;  // "GET" or "POST"
};

Result<CheckedRequest> check_request(const LivePremierRequest& request) {
  auto parsed = url::parse(request.url);
  if (!parsed) return fail(R1);
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty())
    return fail(R2);
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return fail(R3);

  std::string method = request.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (method != "GET" && method != "POST") return fail(R4);

  const std::string& path = parsed->path;
  const bool read = method == "GET" && path.size() >= 5 && path.compare(0, 5, "/api/") == 0;
  const bool login = method == "POST" && path == "/auth/login";
  if (!read && !login) return fail(R5);
  return CheckedRequest{std::move(*parsed), std::move(method)};
}

// ---- the body buffer --------------------------------------------------------------------------

// Keeps kPadding spare bytes after the data so the JSON parser can read it in place. Grows with
// realloc, which moves a large buffer by remapping it instead of holding old and new at once.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { std::free(data_); }

  bool reserve(std::size_t size) {
    const std::size_t want = size + kPadding;
    if (want <= capacity_) return true;
    void* bigger = std::realloc(data_, want);
    if (!bigger) return false;
    data_ = static_cast<char*>(bigger);
    capacity_ = want;
    return true;
  }
  char* end() { return data_ + size_; }
  std::size_t spare() const { return capacity_ ? capacity_ - kPadding - size_ : 0; }
  void grow(std::size_t n) { size_ += n; }
  const char* data() const { return data_ ? data_ : ""; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Steps 9 and 10. Gives the new body, or nothing when the body stays as it came.
Result<std::optional<std::string>> finish_body(std::string_view path, const char* data,
                                               std::size_t size, std::size_t capacity) {
  if (path == DEVICE_STORE_PATH) {
    auto compact = compact_device_store(data, size, capacity);
    switch (compact.reading) {
      case StoreReading::unreadable:
        return fail(R7);
      case StoreReading::write_failed:
        return fail(R8);
      case StoreReading::compacted:
        if (!simdjson::validate_utf8(compact.text.data(), compact.text.size())) return fail(R9);
        return std::optional<std::string>(std::move(compact.text));
      case StoreReading::not_a_device_store:
        break;
    }
  }
  if (!simdjson::validate_utf8(data, size)) return fail(R9);
  return std::optional<std::string>();
}

// ---- one exchange -----------------------------------------------------------------------------

// One request from start to answer. Answers exactly once; frees itself once nothing of libsoup
// still refers to it (a cancelled send reports back later).
struct Exchange {
  std::shared_ptr<LivePremierSession> session;
  std::string path;  // kept for step 9
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;
  GInputStream* stream = nullptr;            // the answer body as libsoup gives it
  GPollableInputStream* source = nullptr;    // what is read: `stream`, or the raw bytes below it
  GMainContext* context = nullptr;
  GSource* total_timer = nullptr;
  GSource* connect_timer = nullptr;
  GSource* read_source = nullptr;
  gulong network_handler = 0;
  gulong wrote_handler = 0;
  bool send_pending = false;
  bool answered = false;
  bool connection_established = false;
  std::uint16_t status = 0;
  std::optional<std::size_t> announced;  // exact body length the answer announced
  std::optional<ChunkedDecoder> chunked;  // the chunked framing, read by us
  BodyBuffer body;
  bool answer_text = false;  // also write the answer text off the main thread
  std::function<void(Result<std::string>)> done_text;
  PerformDone done_response;

  Exchange() { ++exchanges_alive; }
  ~Exchange() {
    stop_waits();
    release_stream();
    if (message) {
      if (network_handler) g_signal_handler_disconnect(message, network_handler);
      if (wrote_handler) g_signal_handler_disconnect(message, wrote_handler);
      g_object_unref(message);
    }
    if (cancellable) g_object_unref(cancellable);
    if (context) g_main_context_unref(context);
    --exchanges_alive;
  }

  static void stop_source(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  void stop_waits() {
    stop_source(total_timer);
    stop_source(connect_timer);
    stop_source(read_source);
  }

  // Dropping the body stream before its end closes the connection instead of reusing it.
  void release_stream() {
    source = nullptr;
    if (stream) g_object_unref(stream);
    stream = nullptr;
  }

  // The one answer. Whatever is still pending is stopped; a send still under way is cancelled
  // and frees the exchange when libsoup reports back.
  void finish(Result<std::string> outcome) {
    if (answered) return;
    answered = true;
    stop_waits();
    release_stream();
    if (answer_text) {
      done_text(std::move(outcome));
    } else if (outcome) {
      done_response(LivePremierResponse{status, std::move(outcome.value())});
    } else {
      done_response(fail(outcome.error()));
    }
    if (!send_pending) {
      delete this;
      return;
    }
    // on_sent frees the exchange, perhaps before g_cancellable_cancel returns: nothing of it is
    // touched after this.
    GCancellable* pending = G_CANCELLABLE(g_object_ref(cancellable));
    g_cancellable_cancel(pending);
    g_object_unref(pending);
  }

  void fail_with(std::string sentence) { finish(fail(std::move(sentence))); }

  void fail_client(const GError* error, bool reading_body) {
    fail_with(describe_request_error({error, false, connection_established, reading_body}));
  }
};

// Either limit ends the exchange at once, whatever it is waiting for.
gboolean on_limit_expired(gpointer data) {
  static_cast<Exchange*>(data)->fail_with(D1);
  return G_SOURCE_REMOVE;
}

GSource* start_timer(Exchange* ex, std::chrono::milliseconds after) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(after.count(), 0)));
  g_source_set_callback(timer, on_limit_expired, ex, nullptr);
  g_source_attach(timer, ex->context);
  return timer;
}

// The connect limit runs from the first step of setting up a new connection until it is ready
// (TLS handshake included); a request on a pooled connection has no connect phase.
void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  if (ex->answered) return;
  if (event == G_SOCKET_CLIENT_COMPLETE) {
    ex->connection_established = true;
    Exchange::stop_source(ex->connect_timer);
  } else if (!ex->connect_timer && !ex->connection_established) {
    ex->connect_timer = start_timer(ex, ex->session->limits.connect);
  }
}

void on_wrote_headers(SoupMessage*, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  ex->connection_established = true;
  Exchange::stop_source(ex->connect_timer);
}

struct WorkResult {
  Result<std::string> text = fail(D4);
};

void post_process_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* ex = static_cast<Exchange*>(data);
  auto* result = new WorkResult;
  try {
    auto replaced = finish_body(ex->path, ex->body.data(), ex->body.size(), ex->body.capacity());
    if (!replaced) {
      result->text = fail(replaced.error());
    } else {
      const std::string_view body = replaced.value() ? std::string_view(*replaced.value())
                                                     : std::string_view(ex->body.data(), ex->body.size());
      result->text = ex->answer_text ? write_live_premier_response(ex->status, body) : std::string(body);
    }
  } catch (const std::bad_alloc&) {
    result->text = fail(R6);
  }
  g_task_return_pointer(task, result, [](gpointer p) { delete static_cast<WorkResult*>(p); });
}

void on_post_processed(GObject*, GAsyncResult* res, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  std::unique_ptr<WorkResult> result(
      static_cast<WorkResult*>(g_task_propagate_pointer(G_TASK(res), nullptr)));
  ex->finish(result ? std::move(result->text) : Result<std::string>(fail(D4)));
}

// The whole body is in: the limits end here, the connection goes back (or is closed), and
// parsing and compaction run on a worker thread.
void end_of_body(Exchange* ex) {
  // An answer cut short of the length it announced, or before its last chunk, is broken.
  if ((ex->announced && *ex->announced != ex->body.size()) || (ex->chunked && !ex->chunked->done()))
    return ex->fail_client(nullptr, true);
  ex->stop_waits();
  ex->release_stream();
  GTask* task = g_task_new(nullptr, nullptr, on_post_processed, ex);
  g_task_set_task_data(task, ex, nullptr);
  g_task_run_in_thread(task, post_process_in_thread);
  g_object_unref(task);
}

// Room for the next read: at least kMinRead, never more than kMostHeld in all.
bool make_room(Exchange* ex) {
  if (ex->body.spare() >= kMinRead) return true;
  const std::size_t want =
      std::min(std::max({ex->body.size() * 2, ex->body.size() + kMinRead, kFirstBuffer}), kMostHeld);
  return ex->body.reserve(want);
}

void read_body(Exchange* ex);

gboolean on_readable(GObject*, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  Exchange::stop_source(ex->read_source);
  read_body(ex);
  return G_SOURCE_REMOVE;
}

// Only a read that would block waits for input.
void wait_readable(Exchange* ex) {
  ex->read_source = g_pollable_input_stream_create_source(ex->source, ex->cancellable);
  g_source_set_callback(ex->read_source, G_SOURCE_FUNC(on_readable), ex, nullptr);
  g_source_attach(ex->read_source, ex->context);
}

// Gives the loop its turn and reads on: what is left may need no input at all (the end of a
// body whose bytes are all in), so this never waits for the stream to become readable.
void read_on_later(Exchange* ex) {
  ex->read_source = g_idle_source_new();
  g_source_set_priority(ex->read_source, G_PRIORITY_DEFAULT);
  g_source_set_callback(ex->read_source, [](gpointer data) -> gboolean {
    auto* self = static_cast<Exchange*>(data);
    Exchange::stop_source(self->read_source);
    read_body(self);
    return G_SOURCE_REMOVE;
  }, ex, nullptr);
  g_source_attach(ex->read_source, ex->context);
}

// Step 8: reads what is there without blocking, then waits for more on the context.
void read_body(Exchange* ex) {
  std::size_t budget = kReadBudget;
  for (;;) {
    if (!make_room(ex)) return ex->fail_with(R6);
    char* at = ex->body.end();
    GError* error = nullptr;
    const gssize n = g_pollable_input_stream_read_nonblocking(ex->source, at, ex->body.spare(),
                                                              ex->cancellable, &error);
    if (n < 0) {
      if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(error);
        return wait_readable(ex);
      }
      ex->fail_client(error, true);
      if (error) g_error_free(error);
      return;
    }
    if (n == 0) return end_of_body(ex);
    bool complete = false;
    if (ex->chunked) {
      std::size_t written = 0;
      const auto framing = ex->chunked->feed(at, static_cast<std::size_t>(n), at, written);
      ex->body.grow(written);
      if (framing == ChunkedDecoder::Status::broken) {
        if (ex->body.size() > MAX_RESPONSE_BYTES) return ex->fail_with(R6);
        return ex->fail_client(nullptr, true);
      }
      complete = framing == ChunkedDecoder::Status::done;
    } else {
      ex->body.grow(static_cast<std::size_t>(n));
    }
    if (ex->body.size() > MAX_RESPONSE_BYTES) return ex->fail_with(R6);
    if (complete) return end_of_body(ex);
    if (static_cast<std::size_t>(n) >= budget) return read_on_later(ex);
    budget -= static_cast<std::size_t>(n);
  }
}

// The bytes of a chunked answer as they came, below libsoup's own decoding of the framing
// (which takes a cut-off or garbled framing for the end of the body). Nothing when this libsoup
// stacks its streams differently; its own decoding then serves.
GPollableInputStream* raw_chunked_stream(GInputStream* stream) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(stream), "SoupClientInputStream") != 0) return nullptr;
  GInputStream* body = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream));
  if (!body || g_strcmp0(G_OBJECT_TYPE_NAME(body), "SoupBodyInputStream") != 0) return nullptr;
  GInputStream* raw = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(body));
  if (!raw || !G_IS_POLLABLE_INPUT_STREAM(raw) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(raw)))
    return nullptr;
  return G_POLLABLE_INPUT_STREAM(raw);
}

void on_sent(GObject* source, GAsyncResult* res, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  ex->send_pending = false;
  GError* error = nullptr;
  GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
  if (ex->answered) {
    // A limit ended the exchange while the send was under way.
    if (stream) g_object_unref(stream);
    g_clear_error(&error);
    delete ex;
    return;
  }
  if (!stream) {
    ex->fail_client(error, false);
    g_clear_error(&error);
    return;
  }
  ex->stream = stream;
  ex->connection_established = true;
  Exchange::stop_source(ex->connect_timer);

  // Step 7: the status, and an announced length checked before any of the body is read.
  ex->status = static_cast<std::uint16_t>(soup_message_get_status(ex->message));
  SoupMessageHeaders* headers = soup_message_get_response_headers(ex->message);
  // A 204 or 304 answer has no body whatever length it names; for a 304 that is the length of
  // the representation it stands for.
  const bool bodiless = ex->status == SOUP_STATUS_NO_CONTENT || ex->status == SOUP_STATUS_NOT_MODIFIED ||
                        SOUP_STATUS_IS_INFORMATIONAL(ex->status);
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  std::size_t expected = kFirstBuffer;
  if (bodiless) {
    ex->announced = 0;
    expected = 0;
  } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH) {
    const goffset announced = soup_message_headers_get_content_length(headers);
    if (announced < 0 || static_cast<std::uint64_t>(announced) > MAX_RESPONSE_BYTES)
      return ex->fail_with(R6);
    ex->announced = static_cast<std::size_t>(announced);
    expected = *ex->announced;
  }
  if (!bodiless && encoding == SOUP_ENCODING_CHUNKED) {
    if (GPollableInputStream* raw = raw_chunked_stream(stream)) {
      ex->source = raw;
      ex->chunked.emplace();
    }
  }
  if (!ex->source) {
    if (!G_IS_POLLABLE_INPUT_STREAM(stream) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream)))
      return ex->fail_with(D4);
    ex->source = G_POLLABLE_INPUT_STREAM(stream);
  }
  // + kMinRead: room to see the end of the stream.
  if (!ex->body.reserve(expected + kMinRead)) return ex->fail_with(R6);
  read_body(ex);
}

// Builds the message for the parsed URL from its parts, so the client sends exactly what the
// checks saw.
SoupMessage* build_message(const CheckedRequest& checked) {
  const url::Url& u = checked.url;
  std::string host = *u.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  GUri* uri = g_uri_build(G_URI_FLAGS_ENCODED, u.scheme.c_str(), nullptr, host.c_str(),
                          u.port ? static_cast<int>(*u.port) : -1, u.path.c_str(),
                          u.query ? u.query->c_str() : nullptr, nullptr);
  if (!uri) return nullptr;
  SoupMessage* message = soup_message_new_from_uri(checked.method.c_str(), uri);
  if (message) {
    // A first-party read: the jar's matching cookies all go along, SameSite ones included.
    soup_message_set_first_party(message, uri);
    soup_message_set_site_for_cookies(message, uri);
  }
  g_uri_unref(uri);
  return message;
}

// Answers on the context later, as the exchange would.
void answer_later(GMainContext* context, std::function<void()> call) {
  auto* heap = new std::function<void()>(std::move(call));
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(idle, context);
  g_source_unref(idle);
}

void start(std::shared_ptr<LivePremierSession> session, const LivePremierRequest& request,
           std::unique_ptr<Exchange> ex) {
  ex->context = g_main_context_ref_thread_default();
  auto checked = check_request(request);
  if (!checked) {
    // Refused before anything reaches the network.
    Exchange* raw = ex.release();
    answer_later(raw->context, [raw, sentence = checked.error()] { raw->fail_with(sentence); });
    return;
  }
  ex->session = std::move(session);
  ex->path = checked->url.path;
  ex->message = build_message(*checked);
  if (!ex->message || !ex->session || !ex->session->client) {
    Exchange* raw = ex.release();
    answer_later(raw->context, [raw] { raw->fail_with(D4); });
    return;
  }

  // Step 6: exactly these two headers of our own, in this order.
  SoupMessageHeaders* headers = soup_message_get_request_headers(ex->message);
  soup_message_headers_append(headers, "Accept", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_add_flags(ex->message, SOUP_MESSAGE_NO_REDIRECT);

  Exchange* raw = ex.release();
  raw->cancellable = g_cancellable_new();
  raw->send_pending = true;
  raw->network_handler =
      g_signal_connect(raw->message, "network-event", G_CALLBACK(on_network_event), raw);
  raw->wrote_handler =
      g_signal_connect(raw->message, "wrote-headers", G_CALLBACK(on_wrote_headers), raw);
  raw->total_timer = start_timer(raw, raw->session->limits.total);
  soup_session_send_async(raw->session->client, raw->message, G_PRIORITY_DEFAULT, raw->cancellable,
                          on_sent, raw);
}

bool is_connect_error(const GError* e) {
  if (e->domain == G_RESOLVER_ERROR || e->domain == G_TLS_ERROR) return true;
  if (e->domain != G_IO_ERROR) return false;
  switch (e->code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_PROXY_FAILED:
    case G_IO_ERROR_PROXY_AUTH_FAILED:
    case G_IO_ERROR_PROXY_NEED_AUTH:
    case G_IO_ERROR_PROXY_NOT_ALLOWED:
    case G_IO_ERROR_NOT_CONNECTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> check_live_premier_request(const LivePremierRequest& request) {
  auto checked = check_request(request);
  if (!checked) return fail(checked.error());
  return checked->url.href();
}

std::size_t live_premier_requests_alive() { return exchanges_alive.load(); }

std::string describe_request_error(const RequestError& f) {
  if (f.limit_expired || (f.error && g_error_matches(f.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)))
    return D1;
  // Reading the body comes after the connection was made, so no failure there is a connect
  // failure, even one of the TLS or socket layer.
  if (!f.reading_body && (!f.connection_established || (f.error && is_connect_error(f.error))))
    return D2;
  if (f.reading_body) return D3;
  return D4;
}

Result<std::string> finish_live_premier_body(std::string_view path, const char* data, std::size_t size,
                                             std::size_t capacity) {
  auto replaced = finish_body(path, data, size, capacity);
  if (!replaced) return fail(replaced.error());
  if (*replaced) return std::move(**replaced);
  return std::string(data, size);
}

std::string write_live_premier_response(std::uint16_t status, std::string_view body) {
  std::string out;
  out.reserve(128);
  out += "{\"status\":";
  out += std::to_string(status);
  out += ",\"body\":";
  json::append_string(out, body);
  out.push_back('}');
  return out;
}

void live_premier_request(std::shared_ptr<LivePremierSession> session, LivePremierRequest request,
                          RequestDone done) {
  auto ex = std::make_unique<Exchange>();
  ex->answer_text = true;
  ex->done_text = std::move(done);
  start(std::move(session), request, std::move(ex));
}

void perform_live_premier_request(std::shared_ptr<LivePremierSession> session,
                                  LivePremierRequest request, PerformDone done) {
  auto ex = std::make_unique<Exchange>();
  ex->done_response = std::move(done);
  start(std::move(session), request, std::move(ex));
}

}  // namespace tarnwick::device

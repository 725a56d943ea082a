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
#include <vector>

#include "common/json_writer.h"
#include "device/chunked_body.h"
#include "device/link_thread.h"
#include "device/store_compaction.h"
#include "url/url.h"

namespace tarnwick::device {
namespace {

// Refusals of the request itself, before anything reaches the network.
constexpr const char* kInvalidAddress = "Enter a valid LivePremier address.";
constexpr const char* kSchemeRequired = "The LivePremier address must use HTTP or HTTPS.";
constexpr const char* kInvalidRequest = "The application blocked an invalid LivePremier request.";
constexpr const char* kUnsupportedMethod = "The application blocked an unsupported request method.";
constexpr const char* kOutsideBoundary = "The application blocked a request outside its read-only boundary.";
// What the answer was found to be.
constexpr const char* kTooLarge = "LivePremier returned more device data than the application can safely read.";
constexpr const char* kUnreadableStore = "LivePremier returned unreadable device data.";
constexpr const char* kStoreNotWritten = "Could not prepare the LivePremier device snapshot.";
constexpr const char* kNotUtf8 = "LivePremier returned text in an unsupported encoding.";
// Failures of the exchange.
constexpr const char* kTimedOut = "LivePremier did not respond before the request timed out.";
constexpr const char* kNoConnection = "The application could not connect to LivePremier at that address.";
constexpr const char* kUnreadableAnswer = "LivePremier returned an unreadable response.";
constexpr const char* kRequestFailed = "The LivePremier request failed.";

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

// ---- the request alone: its address, method and the read-only boundary ------------------------

struct CheckedRequest {
  url::Url url;
  std::string method;  // "GET" or "POST"
};

Result<CheckedRequest> check_request(const LivePremierRequest& request) {
  auto parsed = url::parse(request.url);
  if (!parsed) return fail(kInvalidAddress);
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty())
    return fail(kSchemeRequired);
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return fail(kInvalidRequest);

  std::string method = request.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (method != "GET" && method != "POST") return fail(kUnsupportedMethod);

  const std::string& path = parsed->path;
  const bool read = method == "GET" && path.size() >= 5 && path.compare(0, 5, "/api/") == 0;
  const bool login = method == "POST" && path == "/auth/login";
  if (!read && !login) return fail(kOutsideBoundary);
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

// The device store compacted (for exactly its path, whatever the status), then the UTF-8 check of
// what the page will get. Gives the new body, or nothing when the body stays as it came.
Result<std::optional<std::string>> finish_body(std::string_view path, const char* data,
                                               std::size_t size, std::size_t capacity) {
  if (path == DEVICE_STORE_PATH) {
    auto compact = compact_device_store(data, size, capacity);
    switch (compact.reading) {
      case StoreReading::unreadable:
        return fail(kUnreadableStore);
      case StoreReading::write_failed:
        return fail(kStoreNotWritten);
      case StoreReading::compacted:
        if (!simdjson::validate_utf8(compact.text.data(), compact.text.size())) return fail(kNotUtf8);
        return std::optional<std::string>(std::move(compact.text));
      case StoreReading::not_a_device_store:
        break;
    }
  }
  if (!simdjson::validate_utf8(data, size)) return fail(kNotUtf8);
  return std::optional<std::string>();
}

// ---- one exchange -----------------------------------------------------------------------------

struct Exchange;

// The exchanges under way. They all live on the request thread, and only it touches this list. It
// is never destroyed: the thread may still run while the process ends.
std::vector<Exchange*>& live_exchanges() {
  static auto* const list = new std::vector<Exchange*>;
  return *list;
}

// One request from start to answer, on the request thread. Answers exactly once; frees itself once
// nothing of libsoup still refers to it (a cancelled send reports back later).
struct Exchange {
  std::shared_ptr<LivePremierSession> session;
  std::string path;  // the normalised path, for the device store's compaction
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
  gulong interim_handler = 0;
  bool send_pending = false;
  bool answered = false;
  bool connection_established = false;
  std::uint16_t status = 0;
  std::optional<std::size_t> announced;  // exact body length the answer announced
  std::optional<ChunkedDecoder> chunked;  // the chunked framing, read by us
  BodyBuffer body;
  bool answer_text = false;  // also write the answer text off the request thread
  std::function<void(Result<std::string>)> done_text;
  PerformDone done_response;

  Exchange() {
    ++exchanges_alive;
    live_exchanges().push_back(this);
  }
  ~Exchange() {
    auto& list = live_exchanges();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    stop_waits();
    release_stream();
    if (message) {
      for (gulong handler : {network_handler, wrote_handler, interim_handler})
        if (handler) g_signal_handler_disconnect(message, handler);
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
    // The send sees the cancellable at its next read and reports back; on_sent frees the exchange
    // then, perhaps before g_cancellable_cancel returns: nothing of it is touched after this.
    GCancellable* pending = G_CANCELLABLE(g_object_ref(cancellable));
    g_cancellable_cancel(pending);
    g_object_unref(pending);
  }

  void fail_with(std::string sentence) { finish(fail(std::move(sentence))); }

  void fail_client(const GError* error, bool reading_body) {
    fail_with(describe_request_error({error, false, connection_established, reading_body}));
  }

  // Whether a limit's timer is due, though the thread's loop has not run it.
  bool overdue(gint64 now) const {
    auto due = [now](GSource* timer) { return timer && g_source_get_ready_time(timer) <= now; };
    return !answered && (due(total_timer) || due(connect_timer));
  }
};

// Either limit ends the exchange at once, whatever it is waiting for.
gboolean on_limit_expired(gpointer data) {
  static_cast<Exchange*>(data)->fail_with(kTimedOut);
  return G_SOURCE_REMOVE;
}

GSource* start_timer(Exchange* ex, std::chrono::milliseconds after) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(after.count(), 0)));
  g_source_set_callback(timer, on_limit_expired, ex, nullptr);
  g_source_attach(timer, ex->context);
  return timer;
}

// libsoup reads interim answers (1xx) in one loop that returns to the thread's loop only when the
// device pauses, so while a device sends them without pause nothing else of the thread runs. The
// loop calls this for every interim answer: requests handed over meanwhile are started from here,
// and the limits of every exchange are enforced from here, the flooding one's included (its
// cancellable ends the loop at its next read).
void on_interim_answer(SoupMessage*, gpointer) {
  request_thread().run_queued();
  const gint64 now = g_get_monotonic_time();
  const std::vector<Exchange*> snapshot = live_exchanges();
  for (Exchange* ex : snapshot) {
    const auto& live = live_exchanges();
    if (std::find(live.begin(), live.end(), ex) == live.end()) continue;  // freed by an earlier one
    if (ex->overdue(now)) ex->fail_with(kTimedOut);
  }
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
  Result<std::string> text = fail(kRequestFailed);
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
    result->text = fail(kTooLarge);
  }
  g_task_return_pointer(task, result, [](gpointer p) { delete static_cast<WorkResult*>(p); });
}

void on_post_processed(GObject*, GAsyncResult* res, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  std::unique_ptr<WorkResult> result(
      static_cast<WorkResult*>(g_task_propagate_pointer(G_TASK(res), nullptr)));
  ex->finish(result ? std::move(result->text) : Result<std::string>(fail(kRequestFailed)));
}

// A chunked body is read below libsoup (see raw_chunked_stream), so libsoup has not seen its end.
// Once our reader has found the whole, well-formed framing and nothing after it, libsoup is told
// that the body ended and the answer closed, so the connection goes back to the pool.
void hand_back_chunked_connection(Exchange* ex) {
  if (!ex->chunked || !ex->chunked->done() || ex->chunked->trailing() != 0 || !ex->stream) return;
  g_signal_emit_by_name(ex->stream, "eof");
  // libsoup finishes the answer here without reading: it already counts the body as ended.
  g_input_stream_close(ex->stream, nullptr, nullptr);
}

// The whole body is in: the limits end here, the connection goes back (or is closed), and
// parsing and compaction run on a worker thread.
void end_of_body(Exchange* ex) {
  // An answer cut short of the length it announced, or before its last chunk, is broken.
  if ((ex->announced && *ex->announced != ex->body.size()) || (ex->chunked && !ex->chunked->done()))
    return ex->fail_client(nullptr, true);
  ex->stop_waits();
  hand_back_chunked_connection(ex);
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

// Reads the body: what is there without blocking, then waits for more on the context. An answer
// longer than the limit ends as soon as the limit is passed, whether it announced its length or not.
void read_body(Exchange* ex) {
  std::size_t budget = kReadBudget;
  for (;;) {
    if (!make_room(ex)) return ex->fail_with(kTooLarge);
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
        if (ex->body.size() > MAX_RESPONSE_BYTES) return ex->fail_with(kTooLarge);
        return ex->fail_client(nullptr, true);
      }
      complete = framing == ChunkedDecoder::Status::done;
    } else {
      ex->body.grow(static_cast<std::size_t>(n));
    }
    if (ex->body.size() > MAX_RESPONSE_BYTES) return ex->fail_with(kTooLarge);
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

// The body length the answer announces: every Content-Length it carries (a header given more than
// once, or a list of values) must be the same run of decimal digits. Nothing when there is none;
// a malformed or disagreeing length is broken framing.
enum class LengthHeader { none, valid, broken };
LengthHeader announced_length(SoupMessageHeaders* headers, std::uint64_t& length) {
  LengthHeader found = LengthHeader::none;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    if (g_ascii_strcasecmp(name, "Content-Length") != 0) continue;
    std::string_view rest(value);
    do {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty() || item.size() > 19) return LengthHeader::broken;
      std::uint64_t n = 0;
      for (const char c : item) {
        if (c < '0' || c > '9') return LengthHeader::broken;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (found == LengthHeader::valid && n != length) return LengthHeader::broken;
      length = n;
      found = LengthHeader::valid;
    } while (!rest.empty());
  }
  return found;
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

  // The answer's head is in: its status, and an announced length checked before any of the body is
  // read.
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
  } else if (encoding != SOUP_ENCODING_CHUNKED) {
    // The body is framed by its length, or by the end of the connection when it names none. A
    // length that is not one plain number leaves where the answer ends unknown: the connection is
    // dropped unread (so never reused) and the answer is unreadable.
    std::uint64_t length = 0;
    switch (announced_length(headers, length)) {
      case LengthHeader::broken:
        return ex->fail_client(nullptr, true);
      case LengthHeader::valid:
        if (length > MAX_RESPONSE_BYTES) return ex->fail_with(kTooLarge);
        ex->announced = static_cast<std::size_t>(length);
        expected = *ex->announced;
        break;
      case LengthHeader::none:
        break;
    }
  }
  if (!bodiless && encoding == SOUP_ENCODING_CHUNKED) {
    if (GPollableInputStream* raw = raw_chunked_stream(stream)) {
      ex->source = raw;
      ex->chunked.emplace();
    }
  }
  if (!ex->source) {
    if (!G_IS_POLLABLE_INPUT_STREAM(stream) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream)))
      return ex->fail_with(kRequestFailed);
    ex->source = G_POLLABLE_INPUT_STREAM(stream);
  }
  // + kMinRead: room to see the end of the stream.
  if (!ex->body.reserve(expected + kMinRead)) return ex->fail_with(kTooLarge);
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

// Runs on the request thread.
void start(std::shared_ptr<LivePremierSession> session, const LivePremierRequest& request,
           std::unique_ptr<Exchange> ex) {
  ex->context = g_main_context_ref_thread_default();
  auto checked = check_request(request);
  if (!checked) return ex.release()->fail_with(checked.error());  // nothing reached the network
  ex->session = std::move(session);
  ex->path = checked->url.path;
  ex->message = build_message(*checked);
  if (!ex->message || !ex->session || !ex->session->client) return ex.release()->fail_with(kRequestFailed);

  // Exactly these two headers of our own, in this order; the client adds the jar's cookies and
  // what HTTP itself needs.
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
  raw->interim_handler =
      g_signal_connect(raw->message, "got-informational", G_CALLBACK(on_interim_answer), raw);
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
    return kTimedOut;
  // Reading the body comes after the connection was made, so no failure there is a connect
  // failure, even one of the TLS or socket layer.
  if (!f.reading_body && (!f.connection_established || (f.error && is_connect_error(f.error))))
    return kNoConnection;
  // An answer whose body's framing libsoup cannot tell (lengths that disagree or are no number) is
  // unreadable as well.
  if (f.reading_body || (f.error && g_error_matches(f.error, SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_ENCODING)))
    return kUnreadableAnswer;
  return kRequestFailed;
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
  request_thread().run([session = std::move(session), request = std::move(request), done = std::move(done)]() mutable {
    auto ex = std::make_unique<Exchange>();
    ex->answer_text = true;
    ex->done_text = std::move(done);
    start(std::move(session), request, std::move(ex));
  });
}

void perform_live_premier_request(std::shared_ptr<LivePremierSession> session,
                                  LivePremierRequest request, PerformDone done) {
  request_thread().run([session = std::move(session), request = std::move(request), done = std::move(done)]() mutable {
    auto ex = std::make_unique<Exchange>();
    ex->done_response = std::move(done);
    start(std::move(session), request, std::move(ex));
  });
}

}  // namespace tarnwick::device

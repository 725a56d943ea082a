#include "device/request_bridge.h"

#include <gio/gio.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/json_writer.h"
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
constexpr std::size_t kReadChunk = 256 * 1024;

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

// Keeps kPadding spare bytes after the data so the JSON parser can read it in place.
class BodyBuffer {
 public:
  bool reserve(std::size_t size) {
    const std::size_t want = size + kPadding;
    if (want <= capacity_) return true;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[want]);
    if (!bigger) return false;
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = want;
    return true;
  }
  char* end() { return data_.get() + size_; }
  std::size_t spare() const { return capacity_ - kPadding - size_; }
  void grow(std::size_t n) { size_ += n; }
  const char* data() const { return data_ ? data_.get() : ""; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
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

using Finish = std::function<void(Result<LivePremierResponse>)>;

struct Exchange {
  std::shared_ptr<LivePremierSession> session;
  std::string path;  // kept for step 9
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;
  GInputStream* stream = nullptr;
  GMainContext* context = nullptr;
  GSource* total_timer = nullptr;
  GSource* connect_timer = nullptr;
  gulong network_handler = 0;
  gulong wrote_handler = 0;
  bool limit_expired = false;
  bool connection_established = false;
  std::uint16_t status = 0;
  std::optional<std::size_t> announced;  // exact body length the answer announced
  BodyBuffer body;
  bool answer_text = false;  // also write the answer text off the main thread
  std::function<void(Result<std::string>)> done_text;
  PerformDone done_response;

  ~Exchange() {
    stop_timer(total_timer);
    stop_timer(connect_timer);
    if (message) {
      if (network_handler) g_signal_handler_disconnect(message, network_handler);
      if (wrote_handler) g_signal_handler_disconnect(message, wrote_handler);
      g_object_unref(message);
    }
    if (stream) g_object_unref(stream);
    if (cancellable) g_object_unref(cancellable);
    if (context) g_main_context_unref(context);
  }

  static void stop_timer(GSource*& timer) {
    if (!timer) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  void fail_with(std::string sentence) {
    if (answer_text)
      done_text(fail(std::move(sentence)));
    else
      done_response(fail(std::move(sentence)));
    delete this;
  }

  void fail_client(const GError* error, bool reading_body) {
    fail_with(describe_request_error({error, limit_expired, connection_established, reading_body}));
  }
};

gboolean on_limit_expired(gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  ex->limit_expired = true;
  g_cancellable_cancel(ex->cancellable);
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
  if (event == G_SOCKET_CLIENT_COMPLETE) {
    ex->connection_established = true;
    Exchange::stop_timer(ex->connect_timer);
  } else if (!ex->connect_timer && !ex->connection_established) {
    ex->connect_timer = start_timer(ex, ex->session->limits.connect);
  }
}

void on_wrote_headers(SoupMessage*, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  ex->connection_established = true;
  Exchange::stop_timer(ex->connect_timer);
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
  if (!result) return ex->fail_with(D4);
  if (!result->text) return ex->fail_with(result->text.error());
  if (ex->answer_text) {
    ex->done_text(std::move(result->text.value()));
  } else {
    ex->done_response(LivePremierResponse{ex->status, std::move(result->text.value())});
  }
  delete ex;
}

void read_next(Exchange* ex);

void on_read(GObject* source, GAsyncResult* res, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, &error);
  if (n < 0) {
    ex->fail_client(error, true);
    g_error_free(error);
    return;
  }
  if (n == 0) {
    // An answer cut short of the length it announced is broken, not complete.
    if (ex->announced && *ex->announced != ex->body.size()) return ex->fail_client(nullptr, true);
    // The whole body is in; the limits end here. Parsing and compaction run on a worker thread.
    Exchange::stop_timer(ex->total_timer);
    Exchange::stop_timer(ex->connect_timer);
    GTask* task = g_task_new(nullptr, nullptr, on_post_processed, ex);
    g_task_set_task_data(task, ex, nullptr);
    g_task_run_in_thread(task, post_process_in_thread);
    g_object_unref(task);
    return;
  }
  ex->body.grow(static_cast<std::size_t>(n));
  if (ex->body.size() > MAX_RESPONSE_BYTES) return ex->fail_with(R6);
  read_next(ex);
}

void read_next(Exchange* ex) {
  if (ex->body.spare() == 0) {
    const std::size_t want = std::min<std::size_t>(std::max(ex->body.size() * 2, kReadChunk),
                                                   MAX_RESPONSE_BYTES + 1);
    if (!ex->body.reserve(want)) return ex->fail_with(R6);
  }
  // Never more than one byte past the limit is held.
  const std::size_t room = MAX_RESPONSE_BYTES + 1 - ex->body.size();
  const std::size_t count = std::min({ex->body.spare(), room, std::size_t{4} << 20});
  g_input_stream_read_async(ex->stream, ex->body.end(), count, G_PRIORITY_DEFAULT, ex->cancellable,
                            on_read, ex);
}

void on_sent(GObject* source, GAsyncResult* res, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  GError* error = nullptr;
  ex->stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
  if (!ex->stream) {
    ex->fail_client(error, false);
    g_clear_error(&error);
    return;
  }
  ex->connection_established = true;
  Exchange::stop_timer(ex->connect_timer);

  // Step 7: the status, and an announced length checked before any of the body is read.
  ex->status = static_cast<std::uint16_t>(soup_message_get_status(ex->message));
  SoupMessageHeaders* headers = soup_message_get_response_headers(ex->message);
  std::size_t expected = kReadChunk;
  // A 204 or 304 answer has no body whatever length it names; for a 304 that is the length of
  // the representation it stands for.
  const bool bodiless = ex->status == SOUP_STATUS_NO_CONTENT || ex->status == SOUP_STATUS_NOT_MODIFIED ||
                        SOUP_STATUS_IS_INFORMATIONAL(ex->status);
  if (bodiless) {
    ex->announced = 0;
    expected = 1;
  } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    const goffset announced = soup_message_headers_get_content_length(headers);
    if (announced < 0 || static_cast<std::uint64_t>(announced) > MAX_RESPONSE_BYTES)
      return ex->fail_with(R6);
    ex->announced = static_cast<std::size_t>(announced);
    expected = *ex->announced + 1;  // + 1: room to see the end of the stream
  }
  if (!ex->body.reserve(expected)) return ex->fail_with(R6);
  read_next(ex);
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

#pragma once
// Servers for the request bridge tests, all on 127.0.0.1 and all stopping with the test:
// - DeviceServer: a libsoup server (plain or TLS) with fixed routes that records every request;
// - RawServer: a socket server that answers with hand-written bytes, for answers libsoup's server
//   will not produce (a length it never sends, a body that trickles in, silence).
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bridge_test {

// Runs the default main context until `done()` holds or `limit` has passed; false on time-out.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return ok;
}

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // without '?', empty when none
  SoupHTTPVersion version = SOUP_HTTP_1_1;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

struct Route {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  bool never_answer = false;
};

class DeviceServer {
 public:
  // With `tls_bundle_pem` (certificate and key), the server speaks HTTPS.
  explicit DeviceServer(const std::string& tls_bundle_pem = {}) {
    GError* error = nullptr;
    if (!tls_bundle_pem.empty()) {
      GTlsCertificate* cert = g_tls_certificate_new_from_file(tls_bundle_pem.c_str(), &error);
      if (!cert) g_error("test certificate: %s", error->message);
      server_ = soup_server_new("tls-certificate", cert, nullptr);
      g_object_unref(cert);
    } else {
      server_ = soup_server_new(nullptr, nullptr);
    }
    soup_server_add_handler(server_, nullptr, &DeviceServer::handle, this, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    const SoupServerListenOptions options =
        tls_bundle_pem.empty() ? SoupServerListenOptions(0) : SOUP_SERVER_LISTEN_HTTPS;
    if (!soup_server_listen(server_, address, options, &error))
      g_error("test server: %s", error->message);
    g_object_unref(address);
    g_object_unref(loopback);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~DeviceServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  int port() const { return port_; }
  std::string origin(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  void route(const std::string& path, Route r) { routes_[path] = std::move(r); }
  const std::vector<Recorded>& received() const { return received_; }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<DeviceServer*>(data);
    Recorded rec;
    rec.method = soup_server_message_get_method(msg);
    rec.version = soup_server_message_get_http_version(msg);
    GUri* uri = soup_server_message_get_uri(msg);
    rec.path = g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) rec.query = q;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) rec.headers.emplace_back(name, value);
    self->received_.push_back(rec);

    auto found = self->routes_.find(path);
    if (found == self->routes_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, "no route", 8);
      return;
    }
    const Route& r = found->second;
    if (r.never_answer) {
      soup_server_message_pause(msg);
      return;
    }
    soup_server_message_set_status(msg, r.status, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    for (const auto& [n, v] : r.headers) soup_message_headers_append(out, n.c_str(), v.c_str());
    if (r.chunked) soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
    // Routes outlive the answers they give; large bodies are not copied.
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_append(body, SOUP_MEMORY_STATIC, r.body.data(), r.body.size());
    // A chunked answer ends with its last, empty chunk only once the body is complete.
    if (r.chunked) soup_message_body_complete(body);
  }

  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<Recorded> received_;
};

// Answers every connection from its own thread with `respond(connection output)` after reading the
// request head; every read and write gives up after a few seconds.
class RawServer {
 public:
  enum class Mode {
    announce_too_long,  // Content-Length of one byte over the limit, then nothing
    trickle,            // a long body, one byte every 50 ms
    silent,             // reads the request, never answers
    short_body,         // announces 100 bytes, sends 10 and closes
    no_handshake,       // accepts the connection and never speaks (a TLS client waits)
    echo_request_line,  // answers with the request line it received, byte for byte
    canned,             // answers with the bytes given to the constructor and closes
  };

  explicit RawServer(Mode mode, std::string canned = {}) : mode_(mode), canned_(std::move(canned)) {
    service_ = G_THREADED_SOCKET_SERVICE(g_threaded_socket_service_new(8));
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error))
      g_error("raw server: %s", error->message);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(address);
    g_object_unref(loopback);
    g_signal_connect(service_, "run", G_CALLBACK(&RawServer::run), this);
    g_socket_service_start(G_SOCKET_SERVICE(service_));
  }
  ~RawServer() {
    g_socket_service_stop(G_SOCKET_SERVICE(service_));
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  int port() const { return port_; }
  std::string origin(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return connections_.load(); }
  std::size_t body_bytes_sent() const { return body_bytes_sent_.load(); }

 private:
  static gboolean run(GThreadedSocketService*, GSocketConnection* connection, GObject*,
                      gpointer data) {
    auto* self = static_cast<RawServer*>(data);
    ++self->connections_;
    GSocket* socket = g_socket_connection_get_socket(connection);
    g_socket_set_timeout(socket, 5);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    char buf[4096];
    if (self->mode_ == Mode::no_handshake) {
      // Takes the client's hello and says nothing, until the client gives up.
      while (g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr) > 0) {
      }
      return TRUE;
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) return TRUE;
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto send = [&](const std::string& s) {
      return g_output_stream_write_all(out, s.data(), s.size(), nullptr, nullptr, nullptr);
    };
    switch (self->mode_) {
      case Mode::announce_too_long:
        send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 268435457\r\n\r\n");
        g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);  // until the client closes
        break;
      case Mode::trickle:
        send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 100; ++i) {
          if (!send("x")) break;
          ++self->body_bytes_sent_;
          g_usleep(50'000);
        }
        break;
      case Mode::silent:
        g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        break;
      case Mode::short_body:
        send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
        break;
      case Mode::echo_request_line: {
        const std::string line = head.substr(0, head.find("\r\n"));
        send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(line.size()) +
             "\r\n\r\n" + line);
        break;
      }
      case Mode::canned:
        send(self->canned_);
        break;
      case Mode::no_handshake:
        break;
    }
    return TRUE;
  }

  Mode mode_;
  std::string canned_;
  GThreadedSocketService* service_ = nullptr;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> body_bytes_sent_{0};
};

}  // namespace bridge_test

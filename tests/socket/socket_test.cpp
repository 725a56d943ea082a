#include "device/socket.h"

#include "device/link_thread.h"
#include "fault_front.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarnwick;
using namespace tarnwick::device;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kStoppedResponding = "The LivePremier socket stopped responding.";
constexpr const char* kDisconnected = "The LivePremier socket disconnected.";
constexpr const char* kCancelled = "The LivePremier socket connection was cancelled.";
constexpr const char* kTimedOut = "LivePremier did not open its socket before the connection timed out.";
constexpr const char* kOpenFailed = "Tarnwick could not open the authenticated LivePremier socket.";

// Runs the default main context until `done` holds or `limit` passed.
bool run_until(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const guint wake = g_timeout_add(10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

void run_for(milliseconds span) {
  run_until([] { return false; }, span);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string event(std::uint64_t id, const char* kind, const char* data, const char* message) {
  return socket_event_payload(id, kind, data ? std::optional<std::string>(data) : std::nullopt,
                              message ? std::optional<std::string>(message) : std::nullopt);
}

using tarnwick::testing::LoopWatch;
using tarnwick::testing::on_test_loop;

// What the page would receive as "live-premier-socket" events: each is brought to the test's loop
// and taken there, as the host hands events to the page.
struct Events {
  struct Entry {
    Clock::time_point at;
    std::string payload;
  };
  std::vector<Entry> entries;

  SocketEmit emit() {
    return [this](std::string payload, EventReceipt receipt) {
      auto held = std::make_shared<EventReceipt>(std::move(receipt));
      on_test_loop([this, held, payload = std::move(payload)]() mutable {
        entries.push_back({Clock::now(), std::move(payload)});
        held->taken();
      });
    };
  }
  const Entry* find(const std::string& payload) const {
    for (const auto& e : entries)
      if (e.payload == payload) return &e;
    return nullptr;
  }
  bool has(const std::string& payload) const { return find(payload) != nullptr; }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.payload);
    return out;
  }
};

// One connect call's answer.
struct Answer {
  std::optional<Result<void>> result;
  Clock::time_point at;
  SocketConnectDone done() {
    return [this](Result<void> r) {
      on_test_loop([this, r] {
        EXPECT_FALSE(result.has_value()) << "a connect answered twice";
        result = r;
        at = Clock::now();
      });
    };
  }
  bool answered() const { return result.has_value(); }
  std::string error() const { return result && !result->ok() ? result->error() : std::string(); }
};

// A WebSocket device on 127.0.0.1 with a fixed behaviour per connection.
class Device {
 public:
  enum class Mode {
    Quiet,      // never sends anything, not even an answer to the keep-alive
    Echo,       // answers every "0x9" with "0xA"
    Pings,      // sends only protocol pings, once a second
    BadBinary,  // sends only binary frames that are not UTF-8, once a second
    Forbidden,  // refuses the upgrade with 403
    Redirect,   // answers the upgrade with 301 to `redirect_to`
  };

  struct Peer {
    SoupWebsocketConnection* connection = nullptr;
    std::optional<std::string> origin;
    std::optional<std::string> cookie;
    std::vector<std::pair<Clock::time_point, std::string>> texts;
    bool closed = false;
    gushort close_code = 0;  // the code of the Close frame the client sent
    guint timer = 0;
  };

  // With `tls_pem` (certificate and key) the device speaks wss.
  explicit Device(Mode mode = Mode::Echo, const char* tls_pem = nullptr, std::string redirect_to = {})
      : mode_(mode), tls_(tls_pem != nullptr), redirect_to_(std::move(redirect_to)), server_(new_server(tls_pem)) {
    if (mode == Mode::Redirect) {
      soup_server_add_handler(
          server_, nullptr,
          [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer d) {
            soup_server_message_set_redirect(msg, 301, static_cast<Device*>(d)->redirect_to_.c_str());
          },
          this, nullptr);
    } else if (mode == Mode::Forbidden) {
      soup_server_add_handler(
          server_, nullptr,
          [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
            soup_server_message_set_status(msg, 403, nullptr);
          },
          nullptr, nullptr);
    } else {
      soup_server_add_websocket_handler(server_, "/", nullptr, nullptr, &Device::on_socket, this, nullptr);
    }
    soup_server_add_handler(server_, "/auth/login", &Device::on_login, this, nullptr);
    GError* error = nullptr;
    const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                               (tls_ ? SOUP_SERVER_LISTEN_HTTPS : 0));
    if (!soup_server_listen_local(server_, 0, options, &error))
      throw std::runtime_error(error->message);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }

  ~Device() {
    for (auto& peer : peers_) {
      if (peer->timer) g_source_remove(peer->timer);
      g_signal_handlers_disconnect_by_data(peer->connection, peer.get());
      g_object_unref(peer->connection);
    }
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  int port() const { return port_; }
  std::string url() const { return (tls_ ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(port_) + "/"; }
  std::string http_url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::vector<std::unique_ptr<Peer>>& peers() const { return peers_; }
  Peer& peer(std::size_t i) const { return *peers_.at(i); }

  // Runs for every new connection, after the mode's own set-up.
  std::function<void(SoupWebsocketConnection*)> on_open;

 private:
  static SoupServer* new_server(const char* tls_pem) {
    if (!tls_pem) return soup_server_new(nullptr, nullptr);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(tls_pem, -1, &error);
    if (!certificate) throw std::runtime_error(error->message);
    SoupServer* server = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    return server;
  }

  static void on_login(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                "session=abc123; Path=/; HttpOnly; SameSite=Lax");
    soup_server_message_set_status(msg, 200, nullptr);
  }

  static void on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* connection,
                        gpointer data) {
    auto* self = static_cast<Device*>(data);
    auto owned = std::make_unique<Peer>();
    owned->connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (const char* v = soup_message_headers_get_one(headers, "Origin")) owned->origin = v;
    if (const char* v = soup_message_headers_get_one(headers, "Cookie")) owned->cookie = v;
    Peer* p = owned.get();
    self->peers_.push_back(std::move(owned));

    g_signal_connect(connection, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* bytes,
                                                           gpointer d) {
                       auto* peer = static_cast<Peer*>(d);
                       if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
                       gsize size = 0;
                       const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                       peer->texts.emplace_back(Clock::now(), std::string(text, size));
                       if (peer->texts.back().second == "0x9" && g_object_get_data(G_OBJECT(c), "echo"))
                         soup_websocket_connection_send_text(c, "0xA");
                     }),
                     p);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
                       auto* peer = static_cast<Peer*>(d);
                       peer->closed = true;
                       peer->close_code = soup_websocket_connection_get_close_code(c);
                     }),
                     p);

    switch (self->mode_) {
      case Mode::Echo:
        g_object_set_data(G_OBJECT(connection), "echo", GINT_TO_POINTER(1));
        break;
      case Mode::Pings:
        soup_websocket_connection_set_keepalive_interval(connection, 1);
        break;
      case Mode::BadBinary:
        p->timer = g_timeout_add(
            1000,
            [](gpointer d) {
              auto* peer = static_cast<Peer*>(d);
              static const unsigned char bad[] = {0xff, 0xfe, 0x80};
              if (soup_websocket_connection_get_state(peer->connection) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_send_binary(peer->connection, bad, sizeof bad);
              return gboolean(G_SOURCE_CONTINUE);
            },
            p);
        break;
      case Mode::Quiet:
      case Mode::Forbidden:
      case Mode::Redirect:
        break;
    }
    if (self->on_open) self->on_open(connection);
  }

  Mode mode_;
  bool tls_;
  std::string redirect_to_;
  SoupServer* server_;
  int port_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Accepts TCP on 127.0.0.1 and never says a word.
class MuteListener {
 public:
  MuteListener() : service_(g_socket_service_new()) {
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error))
      throw std::runtime_error(error->message);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(address);
    g_object_unref(loopback);
    g_signal_connect(service_, "incoming", G_CALLBACK(+[](GSocketService*, GSocketConnection* c, GObject*,
                                                          gpointer d) {
                       static_cast<MuteListener*>(d)->held_.push_back(G_SOCKET_CONNECTION(g_object_ref(c)));
                       return gboolean(TRUE);
                     }),
                     this);
    g_socket_service_start(service_);
  }
  ~MuteListener() {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_signal_handlers_disconnect_by_data(service_, this);
    for (auto* c : held_) g_object_unref(c);
    g_object_unref(service_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::size_t accepted() const { return held_.size(); }

 private:
  GSocketService* service_;
  guint16 port_ = 0;
  std::vector<GSocketConnection*> held_;
};

std::shared_ptr<LivePremierSession> new_session() {
  auto session = make_live_premier_session();
  if (!session) throw std::runtime_error(session.error());
  return *session;
}

// A client that the test connects and later disconnects, with its own socket state.
struct Client {
  std::shared_ptr<LivePremierSession> session = new_session();
  std::shared_ptr<LivePremierSocketState> state = make_live_premier_socket_state();
  Events events;

  void connect(const std::string& url, std::uint64_t id, Answer& answer) {
    live_premier_socket_connect(url, id, events.emit(), session, state, answer.done());
  }
  // Connects and waits for the answer; fails the test when it does not open.
  void open(const std::string& url, std::uint64_t id) {
    Answer answer;
    std::optional<std::string> last_event_at_answer;
    live_premier_socket_connect(url, id, events.emit(), session, state, [&](Result<void> r) {
      on_test_loop([&, r] {
        if (!events.entries.empty()) last_event_at_answer = events.entries.back().payload;
        answer.done()(r);
      });
    });
    ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(5000))) << url;
    ASSERT_TRUE(answer.result->ok()) << answer.error();
    EXPECT_EQ(last_event_at_answer, event(id, "open", nullptr, nullptr)) << "\"open\" goes out before the answer";
  }
};

// ---- the event payload ----

TEST(SocketEvent, PayloadKeepsKeyOrderNullsAndEscapes) {
  struct Case {
    std::uint64_t id;
    const char* kind;
    std::optional<std::string> data, message;
    const char* expected;
  } cases[] = {
      {1, "open", std::nullopt, std::nullopt, R"({"socketId":1,"kind":"open","data":null,"message":null})"},
      {18446744073709551615ull, "message", std::string("say \"hi\" \\ \n\t\r\b\f\x01\x1f\x7f \xc3\xa9"),
       std::nullopt,
       "{\"socketId\":18446744073709551615,\"kind\":\"message\","
       "\"data\":\"say \\\"hi\\\" \\\\ \\n\\t\\r\\b\\f\\u0001\\u001f\x7f \xc3\xa9\",\"message\":null}"},
      {7, "message", std::string(), std::nullopt, R"({"socketId":7,"kind":"message","data":"","message":null})"},
      {2, "close", std::nullopt, std::string(kStoppedResponding),
       R"({"socketId":2,"kind":"close","data":null,"message":"The LivePremier socket stopped responding."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_event_payload(c.id, c.kind, c.data, c.message), c.expected);
    std::vector<std::string> emitted;
    emit_socket_event([&](std::string p, EventReceipt) { emitted.push_back(std::move(p)); }, c.id, c.kind, c.data,
                      c.message);
    EXPECT_EQ(emitted, std::vector<std::string>{c.expected});
  }
}

// ---- the checks before anything happens ----

TEST(SocketConnect, RefusedAddressesAnswerTheirSentenceAndChangeNothing) {
  const char* invalid_session = "Tarnwick rejected an invalid LivePremier socket session.";
  const char* invalid_address = "Tarnwick rejected an invalid LivePremier socket address.";
  const char* scheme = "The LivePremier socket address must use WS or WSS.";
  struct Case {
    std::uint64_t id;
    const char* url;
    const char* sentence;
  } cases[] = {
      {0, "ws://127.0.0.1:3000/", invalid_session},
      {0, "not a url", invalid_session},
      {1, "not a url", invalid_address},
      {1, "ws://[::1", invalid_address},
      {1, "ws://127.0.0.1:99999/", invalid_address},
      {1, "http://127.0.0.1:3000", scheme},
      {1, "https://127.0.0.1:3000/", scheme},
      {1, "ftp://127.0.0.1/", scheme},
      {1, "ws://127.0.0.1:3000/live", invalid_address},
      {1, "ws://127.0.0.1:3000//", invalid_address},
      {1, "ws://127.0.0.1:3000/?x=1", invalid_address},
      {1, "ws://127.0.0.1:3000/?", invalid_address},
      {1, "ws://127.0.0.1:3000/#", invalid_address},
      {1, "ws://127.0.0.1:3000/#top", invalid_address},
      {1, "ws://user@127.0.0.1:3000/", invalid_address},
      {1, "ws://user:pw@127.0.0.1:3000/", invalid_address},
      {1, "ws://:pw@127.0.0.1:3000/", invalid_address},
  };

  Client client;
  // An active socket that a refused connect must leave alone.
  StopSignal active_stop;
  GCancellable* active_receiver = G_CANCELLABLE(g_object_ref(active_stop.receiver()));
  {
    auto guard = client.state->active.lock();
    *guard = ActiveSocket{9, std::move(active_stop)};
    client.state->active_socket_id.store(9);
  }

  for (const auto& c : cases) {
    Answer answer;
    client.connect(c.url, c.id, answer);
    ASSERT_TRUE(answer.answered()) << c.url << ": a refusal answers before the call returns";
    EXPECT_EQ(answer.error(), c.sentence) << c.url;
  }
  EXPECT_TRUE(client.events.entries.empty());
  EXPECT_EQ(client.state->active_socket_id.load(), 9u);
  EXPECT_FALSE(g_cancellable_is_cancelled(active_receiver));
  {
    auto guard = client.state->active.lock();
    ASSERT_TRUE(guard->has_value());
    EXPECT_EQ((*guard)->socket_id, 9u);
  }
  g_object_unref(active_receiver);
}

std::string header(SoupMessage* message, const char* name) {
  const char* v = soup_message_headers_get_one(soup_message_get_request_headers(message), name);
  return v ? v : "<none>";
}

std::string message_url(SoupMessage* message) {
  char* text = g_uri_to_string(soup_message_get_uri(message));
  std::string out = text;
  g_free(text);
  return out;
}

TEST(SocketConnect, RequestGoesToTheNormalisedAddressWithTheCompanionOrigin) {
  struct Case {
    const char* url;
    const char* request;
    const char* origin;
  } cases[] = {
      {"ws://127.0.0.1:3000/", "ws://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"ws://127.0.0.1:3000", "ws://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"WS://127.0.0.1:3000/", "ws://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"ws://LivePremier.Example:3000/", "ws://livepremier.example:3000/", "http://livepremier.example:3000"},
      {"wss://127.0.0.1:443/", "wss://127.0.0.1/", "https://127.0.0.1"},
      {"wss://127.0.0.1:8443/", "wss://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"wss://127.0.0.1:80/", "wss://127.0.0.1:80/", "https://127.0.0.1:80"},
      {"ws://127.0.0.1:80/", "ws://127.0.0.1/", "http://127.0.0.1"},
      {"ws://127.0.0.1:443/", "ws://127.0.0.1:443/", "http://127.0.0.1:443"},
  };
  SoupCookieJar* jar = soup_cookie_jar_new();
  for (const auto& c : cases) {
    auto message = prepare_live_premier_socket_request(c.url, 1, jar);
    ASSERT_TRUE(message) << c.url << ": " << message.error();
    EXPECT_EQ(message_url(message->get()), c.request) << c.url;
    EXPECT_EQ(header(message->get(), "Origin"), c.origin) << c.url;
    EXPECT_EQ(header(message->get(), "Cookie"), "<none>") << c.url << ": an empty jar gives no Cookie header";
  }
  g_object_unref(jar);
}

TEST(SocketConnect, CookiesOfTheCompanionAddressSecureOnesOnlyWithWss) {
  SoupCookieJar* jar = soup_cookie_jar_new();
  SoupCookie* plain = soup_cookie_new("plain", "1", "127.0.0.1", "/", -1);
  SoupCookie* secure = soup_cookie_new("secret", "2", "127.0.0.1", "/", -1);
  soup_cookie_set_secure(secure, TRUE);
  SoupCookie* elsewhere = soup_cookie_new("other", "3", "10.0.0.1", "/", -1);
  soup_cookie_jar_add_cookie(jar, plain);  // the jar takes them over
  soup_cookie_jar_add_cookie(jar, secure);
  soup_cookie_jar_add_cookie(jar, elsewhere);

  struct Case {
    const char* url;
    const char* cookie;
  } cases[] = {
      {"ws://127.0.0.1:3000/", "plain=1"},
      {"wss://127.0.0.1:8443/", "plain=1; secret=2"},
      {"ws://127.0.0.2:3000/", "<none>"},
  };
  for (const auto& c : cases) {
    auto message = prepare_live_premier_socket_request(c.url, 1, jar);
    ASSERT_TRUE(message) << message.error();
    std::string got = header(message->get(), "Cookie");
    if (got == "secret=2; plain=1") got = "plain=1; secret=2";  // the jar's order is its own
    EXPECT_EQ(got, c.cookie) << c.url;
  }
  g_object_unref(jar);
}

// ---- against a device ----

TEST(SocketConnect, HandshakeCarriesOriginAndTheSessionCookieAfterALogin) {
  Device device;
  Client client;

  client.open(device.url(), 1);
  ASSERT_EQ(device.peers().size(), 1u);
  EXPECT_EQ(device.peer(0).origin, "http://127.0.0.1:" + std::to_string(device.port()));
  EXPECT_FALSE(device.peer(0).cookie.has_value()) << "an empty jar sends no Cookie header";
  EXPECT_EQ(client.events.payloads(), std::vector<std::string>{event(1, "open", nullptr, nullptr)});
  EXPECT_EQ(client.state->active_socket_id.load(), 1u);

  // Log in through the shared session, as the request bridge does.
  SoupMessage* login = soup_message_new("POST", (device.http_url("/auth/login") + "?identifier=a&password=b").c_str());
  bool logged_in = false;
  soup_session_send_and_read_async(
      client.session->client, login, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer d) {
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
        if (body) g_bytes_unref(body);
        *static_cast<bool*>(d) = true;
      },
      &logged_in);
  ASSERT_TRUE(run_until([&] { return logged_in; }, milliseconds(5000)));
  EXPECT_EQ(soup_message_get_status(login), 200u);
  g_object_unref(login);

  client.open(device.url(), 2);
  ASSERT_EQ(device.peers().size(), 2u);
  EXPECT_EQ(device.peer(1).cookie, "session=abc123");
  EXPECT_EQ(device.peer(1).origin, "http://127.0.0.1:" + std::to_string(device.port()));

  ASSERT_TRUE(live_premier_socket_disconnect(2, *client.state));
  run_until([&] { return client.events.has(event(2, "close", nullptr, nullptr)); }, milliseconds(3000));
}

// A self-signed certificate for 127.0.0.1 (and its key), made for these tests only.
constexpr const char* kLocalTlsPem = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATagAwIBAgIUDeaQYKjb+FD75NuTeBus++XYSVswCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxOTAwNTcxM1oYDzIxMjYxMTI1
MDA1NzEzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARnU+anHYTb1UlhFGlFuR9kTbBsuNXbtMXVyC2mxpNFFcHNvYZO+7Rv
nlTSGth0fPehBu02AGca9WPIn0I0vh2go2QwYjAdBgNVHQ4EFgQUKPDdjwuaDw/X
qs5dnRK7S094POUwHwYDVR0jBBgwFoAUKPDdjwuaDw/Xqs5dnRK7S094POUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0cAMEQC
IAwO4b+nAf0H78gMmMPjmGOLvhSCmbaUNMOrTjd9CezyAiA+J+qSLP7rBbEHZQpa
Dbt0f20qqsw8JYJ8LeJlcpXtGA==
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgDz2hUtL6CbwrGaqM
p5l3zanPkA54RdR8G5kYG7yBi5ehRANCAARnU+anHYTb1UlhFGlFuR9kTbBsuNXb
tMXVyC2mxpNFFcHNvYZO+7RvnlTSGth0fPehBu02AGca9WPIn0I0vh2g
-----END PRIVATE KEY-----
)";

TEST(SocketConnect, WssVerifiesTheDeviceAndSendsHttpsOriginAndSecureCookies) {
  Device device(Device::Mode::Echo, kLocalTlsPem);

  // The bundled public roots do not know the device's certificate.
  {
    Client client;
    Answer answer;
    client.connect(device.url(), 1, answer);
    ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(5000)));
    EXPECT_EQ(answer.error(), kOpenFailed);
    EXPECT_TRUE(device.peers().empty());
  }

  auto trusting = make_live_premier_session_with_roots({}, kLocalTlsPem);
  ASSERT_TRUE(trusting) << trusting.error();
  Client client;
  client.session = *trusting;
  SoupCookie* secure = soup_cookie_new("secret", "2", "127.0.0.1", "/", -1);
  soup_cookie_set_secure(secure, TRUE);
  soup_cookie_jar_add_cookie(client.session->cookie_jar, secure);

  client.open(device.url(), 2);
  ASSERT_TRUE(run_until([&] { return device.peers().size() == 1; }, milliseconds(3000)));
  EXPECT_EQ(device.peer(0).origin, "https://127.0.0.1:" + std::to_string(device.port()));
  EXPECT_EQ(device.peer(0).cookie, "secret=2");
  soup_websocket_connection_send_text(device.peer(0).connection, "0xA");
  EXPECT_TRUE(run_until([&] { return client.events.has(event(2, "message", "0xA", nullptr)); }, milliseconds(3000)));

  ASSERT_TRUE(live_premier_socket_disconnect(2, *client.state));
  EXPECT_TRUE(run_until([&] { return device.peer(0).closed; }, milliseconds(3000)));
}

TEST(SocketConnect, RefusedHandshakesFailWithTheOpenSentence) {
  Device forbidden(Device::Mode::Forbidden);
  // A redirect is not followed: the working device it points to never sees a handshake.
  Device elsewhere;
  Device redirecting(Device::Mode::Redirect, nullptr, elsewhere.http_url("/"));
  // A port that was just given up: nothing listens there.
  std::string closed_url;
  {
    Device gone;
    closed_url = gone.url();
  }
  for (const std::string& url : {forbidden.url(), redirecting.url(), closed_url}) {
    Client client;
    Answer answer;
    client.connect(url, 4, answer);
    EXPECT_EQ(client.state->active_socket_id.load(), 4u) << "the record is stored while connecting";
    ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(5000))) << url;
    EXPECT_EQ(answer.error(), kOpenFailed) << url;
    EXPECT_EQ(client.state->active_socket_id.load(), 0u) << url;
    EXPECT_FALSE(client.state->active.lock()->has_value()) << url;
    EXPECT_TRUE(client.events.entries.empty()) << url;
  }
  EXPECT_TRUE(elsewhere.peers().empty());
}

TEST(SocketConnect, ANewerConnectClosesTheOpenSocket) {
  Device device;
  Client client;
  client.open(device.url(), 1);
  client.open(device.url(), 2);

  ASSERT_TRUE(run_until([&] { return client.events.has(event(1, "close", nullptr, nullptr)); }, milliseconds(3000)))
      << "socket 1 must end with a close event and a null message";
  EXPECT_TRUE(client.events.has(event(2, "open", nullptr, nullptr)));
  EXPECT_EQ(client.state->active_socket_id.load(), 2u);
  ASSERT_TRUE(run_until([&] { return device.peer(0).closed; }, milliseconds(3000)));
  EXPECT_EQ(device.peer(0).close_code, SOUP_WEBSOCKET_CLOSE_NO_STATUS) << "the Close frame has an empty payload";
  EXPECT_FALSE(device.peer(1).closed);

  // A disconnect that names another id leaves socket 2 running.
  ASSERT_TRUE(live_premier_socket_disconnect(1, *client.state));
  ASSERT_TRUE(live_premier_socket_disconnect(77, *client.state));
  soup_websocket_connection_send_text(device.peer(1).connection, "still here");
  ASSERT_TRUE(run_until([&] { return client.events.has(event(2, "message", "still here", nullptr)); },
                        milliseconds(3000)));
  EXPECT_EQ(client.state->active_socket_id.load(), 2u);

  ASSERT_TRUE(live_premier_socket_disconnect(2, *client.state));
  EXPECT_EQ(client.state->active_socket_id.load(), 0u);
  ASSERT_TRUE(run_until([&] { return client.events.has(event(2, "close", nullptr, nullptr)); }, milliseconds(3000)));
  ASSERT_TRUE(run_until([&] { return device.peer(1).closed; }, milliseconds(3000)));
  EXPECT_EQ(device.peer(1).close_code, SOUP_WEBSOCKET_CLOSE_NO_STATUS);
}

TEST(SocketReader, ForwardsTextAndUtf8BinaryAndEndsOnTheDevicesClose) {
  Device device;
  device.on_open = [](SoupWebsocketConnection* c) {
    static const unsigned char bad[] = {0xc3, 0x28};
    static const char utf8[] = "caf\xc3\xa9";
    soup_websocket_connection_send_text(c, "0xA");
    soup_websocket_connection_send_text(c, R"({"channel":"DEVICE","data":{"path":["a\"b"]}})");
    soup_websocket_connection_send_binary(c, bad, sizeof bad);
    soup_websocket_connection_send_binary(c, utf8, sizeof utf8 - 1);
    soup_websocket_connection_send_text(c, "last");
    soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_NORMAL, "bye");
  };
  Client client;
  client.open(device.url(), 3);
  ASSERT_TRUE(run_until([&] { return client.events.has(event(3, "close", nullptr, nullptr)); }, milliseconds(5000)));
  EXPECT_EQ(client.events.payloads(), (std::vector<std::string>{
                                          event(3, "open", nullptr, nullptr),
                                          event(3, "message", "0xA", nullptr),
                                          event(3, "message", R"({"channel":"DEVICE","data":{"path":["a\"b"]}})",
                                                nullptr),
                                          event(3, "message", "caf\xc3\xa9", nullptr),
                                          event(3, "message", "last", nullptr),
                                          event(3, "close", nullptr, nullptr),
                                      }));
  EXPECT_EQ(client.state->active_socket_id.load(), 0u);
}

TEST(SocketReader, EndOfStreamAndBrokenFramesEndTheSocket) {
  struct Case {
    const char* name;
    std::function<void(SoupWebsocketConnection*)> device_does;
    const char* message;
  } cases[] = {
      {"connection dropped without a Close frame",
       [](SoupWebsocketConnection* c) { g_io_stream_close(soup_websocket_connection_get_io_stream(c), nullptr, nullptr); },
       nullptr},
      {"a frame with a reserved opcode",
       [](SoupWebsocketConnection* c) {
         static const char frame[] = {'\x83', '\x00'};
         GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(c));
         g_output_stream_write_all(out, frame, sizeof frame, nullptr, nullptr, nullptr);
         g_output_stream_flush(out, nullptr, nullptr);
       },
       kDisconnected},
  };
  for (const auto& c : cases) {
    Device device;
    Client client;
    client.open(device.url(), 5);
    ASSERT_EQ(device.peers().size(), 1u);
    c.device_does(device.peer(0).connection);
    const std::string expected = event(5, "close", nullptr, c.message);
    EXPECT_TRUE(run_until([&] { return client.events.has(expected); }, milliseconds(5000)))
        << c.name << "; got " << client.events.payloads().back();
    EXPECT_EQ(client.state->active_socket_id.load(), 0u) << c.name;
  }
}

// ---- timing ----

TEST(SocketConnect, SilentHandshakeTimesOutAfterTenSeconds) {
  MuteListener mute;
  Client client;
  Answer answer;
  const auto start = Clock::now();
  client.connect(mute.url(), 1, answer);
  ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(15000)));
  EXPECT_EQ(answer.error(), kTimedOut);
  EXPECT_GE(seconds_between(start, answer.at), 9.95);
  EXPECT_LT(seconds_between(start, answer.at), 10.8);
  EXPECT_EQ(mute.accepted(), 1u);
  EXPECT_EQ(client.state->active_socket_id.load(), 0u);
  EXPECT_TRUE(client.events.entries.empty());
}

TEST(SocketConnect, DisconnectOrNewerConnectCancelsAPendingHandshakeAtOnce) {
  MuteListener mute;
  Client client;
  Answer first, second;
  client.connect(mute.url(), 1, first);
  run_for(milliseconds(300));
  ASSERT_FALSE(first.answered());

  // A newer connect replaces the pending one.
  const auto replaced_at = Clock::now();
  client.connect(mute.url(), 2, second);
  ASSERT_TRUE(run_until([&] { return first.answered(); }, milliseconds(2000)));
  EXPECT_EQ(first.error(), kCancelled);
  EXPECT_LT(seconds_between(replaced_at, first.at), 0.5);
  EXPECT_EQ(client.state->active_socket_id.load(), 2u) << "the cancelled connect must not clear the newer one";

  // A disconnect with the pending id.
  run_for(milliseconds(300));
  ASSERT_FALSE(second.answered());
  const auto disconnected_at = Clock::now();
  ASSERT_TRUE(live_premier_socket_disconnect(2, *client.state));
  ASSERT_TRUE(run_until([&] { return second.answered(); }, milliseconds(2000)));
  EXPECT_EQ(second.error(), kCancelled);
  EXPECT_LT(seconds_between(disconnected_at, second.at), 0.5);
  EXPECT_EQ(client.state->active_socket_id.load(), 0u);
  EXPECT_TRUE(client.events.entries.empty());
}

// Three devices at once: a silent one, one that only pings, one that only sends binary that is
// not UTF-8. Only the silent one is closed, at the first tick after more than 12 s.
TEST(SocketReader, KeepAliveAndSilenceWatch) {
  Device quiet(Device::Mode::Quiet), pings(Device::Mode::Pings), binary(Device::Mode::BadBinary);
  Client quiet_client, pings_client, binary_client;
  quiet_client.open(quiet.url(), 1);
  const auto opened = quiet_client.events.entries.at(0).at;
  pings_client.open(pings.url(), 1);
  binary_client.open(binary.url(), 1);

  const std::string silence_close = event(1, "close", nullptr, kStoppedResponding);
  ASSERT_TRUE(run_until([&] { return quiet_client.events.has(silence_close); }, milliseconds(16000)));
  run_for(milliseconds(1500));  // the others stay past the silent one's end

  const double closed_after = seconds_between(opened, quiet_client.events.find(silence_close)->at);
  EXPECT_NEAR(closed_after, 12.5, 0.3);
  const auto& heard = quiet.peer(0).texts;
  ASSERT_EQ(heard.size(), 4u) << "\"0x9\" at 2.5, 5, 7.5 and 10 s, none at the closing tick";
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].second, "0x9");
    EXPECT_NEAR(seconds_between(opened, heard[i].first), 2.5 * double(i + 1), 0.3) << "keep-alive " << i;
  }
  ASSERT_TRUE(run_until([&] { return quiet.peer(0).closed; }, milliseconds(3000)));
  EXPECT_EQ(quiet.peer(0).close_code, SOUP_WEBSOCKET_CLOSE_NO_STATUS);
  EXPECT_EQ(quiet_client.state->active_socket_id.load(), 0u);

  for (Client* c : {&pings_client, &binary_client}) {
    EXPECT_EQ(c->events.payloads(), std::vector<std::string>{event(1, "open", nullptr, nullptr)})
        << "pings and non-UTF-8 binary frames keep the socket open without a message";
    EXPECT_EQ(c->state->active_socket_id.load(), 1u);
  }
  EXPECT_GE(pings.peer(0).texts.size(), 5u) << "a live device keeps receiving \"0x9\"";
  ASSERT_TRUE(live_premier_socket_disconnect(1, *pings_client.state));
  ASSERT_TRUE(live_premier_socket_disconnect(1, *binary_client.state));
  run_until([&] { return pings_client.events.entries.size() == 2 && binary_client.events.entries.size() == 2; },
            milliseconds(3000));
}

TEST(SocketReader, LateTicksAreNotSkipped) {
  Device quiet(Device::Mode::Quiet);
  Client client;
  client.open(quiet.url(), 1);
  const auto opened = client.events.entries.at(0).at;

  // Hold up the socket's thread from 1 s to 6.5 s: the ticks due at 2.5 and 5 s then fire back to
  // back, and the next one keeps to the grid at 7.5 s.
  g_timeout_add(1000, [](gpointer) {
    socket_thread().post([] { g_usleep(5'500'000); });
    return gboolean(G_SOURCE_REMOVE);
  }, nullptr);
  const auto& heard = quiet.peer(0).texts;
  ASSERT_TRUE(run_until([&] { return heard.size() >= 3; }, milliseconds(10000)));
  const double expected[] = {6.5, 6.5, 7.5};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(seconds_between(opened, heard[i].first), expected[i], 0.3) << "keep-alive " << i;

  ASSERT_TRUE(live_premier_socket_disconnect(1, *client.state));
  run_until([&] { return client.events.entries.size() == 2; }, milliseconds(3000));
}

// ---- the lock ----

TEST(SocketState, APoisonedLockIsReportedByConnectAndDisconnectAndIgnoredByClear) {
  Client client;
  StopSignal stop;
  GCancellable* receiver = G_CANCELLABLE(g_object_ref(stop.receiver()));
  try {
    auto guard = client.state->active.lock();
    *guard = ActiveSocket{3, std::move(stop)};
    client.state->active_socket_id.store(3);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }

  Answer answer;
  client.connect("ws://127.0.0.1:1/", 4, answer);
  ASSERT_TRUE(answer.answered());
  EXPECT_EQ(answer.error(), "Tarnwick could not replace the LivePremier socket session.");

  auto disconnected = live_premier_socket_disconnect(3, *client.state);
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(disconnected.error(), "Tarnwick could not close the LivePremier socket session.");

  clear_active_socket(*client.state, 3);
  EXPECT_EQ(client.state->active_socket_id.load(), 3u);
  EXPECT_FALSE(g_cancellable_is_cancelled(receiver)) << "nothing stops the record behind a poisoned lock";
  EXPECT_TRUE(client.events.entries.empty());
  g_object_unref(receiver);
}

TEST(SocketState, ClearForgetsOnlyItsOwnRecord) {
  auto state = make_live_premier_socket_state();
  StopSignal stop;
  GCancellable* receiver = G_CANCELLABLE(g_object_ref(stop.receiver()));
  {
    auto guard = state->active.lock();
    *guard = ActiveSocket{5, std::move(stop)};
    state->active_socket_id.store(5);
  }
  clear_active_socket(*state, 4);
  EXPECT_EQ(state->active_socket_id.load(), 5u);
  EXPECT_FALSE(g_cancellable_is_cancelled(receiver));

  clear_active_socket(*state, 5);
  EXPECT_EQ(state->active_socket_id.load(), 0u);
  EXPECT_FALSE(state->active.lock()->has_value());
  EXPECT_TRUE(g_cancellable_is_cancelled(receiver)) << "the dropped sending end fires the receiver";
  g_object_unref(receiver);
}

}  // namespace

// ---- a misbehaving device ----

namespace {

using namespace fault_test;

// Waits until nothing of the socket is left: no connect, no reader, no connection still
// flushing its Close frame, and the device has seen its connection let go.
void expect_nothing_held(const FaultFront& front) {
  EXPECT_TRUE(run_until([] { return live_premier_socket_tasks_alive() == 0; }, milliseconds(3000)))
      << live_premier_socket_tasks_alive() << " socket tasks still alive";
  EXPECT_TRUE(run_until([&] { return front.all_released(milliseconds(0)); }, milliseconds(3000)))
      << "the connection was kept";
}

TEST(SocketFaults, HandshakesThatFailEndInTheOpenSentenceAtOnce) {
  const std::string bad_accept =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<Step> script;
  } cases[] = {
      {"closed before answering", {read_head(), close()}},
      {"reset before answering", {read_head(), reset()}},
      {"closed after an interim answer", {read_head(), send("HTTP/1.1 100 Continue\r\n\r\n"), close()}},
      {"answer cut off in its head", {read_head(), send("HTTP/1.1 101 Switching Pro"), close()}},
      {"a 101 with the wrong accept key", {read_head(), send(bad_accept)}},
      {"a 200 instead of the switch", {read_head(), send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFront front(c.script);
    Client client;
    Answer answer;
    const auto start = Clock::now();
    client.connect("ws://127.0.0.1:" + std::to_string(front.port()) + "/", 3, answer);
    ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(5000)));
    EXPECT_EQ(answer.error(), kOpenFailed);
    EXPECT_LT(seconds_between(start, answer.at), 2.0);
    EXPECT_TRUE(client.events.entries.empty());
    EXPECT_EQ(client.state->active_socket_id.load(), 0u);
    expect_nothing_held(front);
  }
}

TEST(SocketFaults, OnlyInterimAnswersRunIntoTheConnectDeadline) {
  FaultFront front({read_head(), repeat("HTTP/1.1 100 Continue\r\n\r\n", 100, 150)});
  Client client;
  Answer answer;
  const auto start = Clock::now();
  client.connect("ws://127.0.0.1:" + std::to_string(front.port()) + "/", 3, answer);
  ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(15000)));
  EXPECT_EQ(answer.error(), kTimedOut);
  EXPECT_NEAR(seconds_between(start, answer.at), 10.0, 0.5);
  expect_nothing_held(front);
}

TEST(SocketFaults, AnOpenSocketThatBreaksEndsWithItsReason) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    const char* message;  // of the "close" event
  } cases[] = {
      {"reset after opening", {read_head(), accept_websocket(), pause(300), reset()}, kDisconnected},
      {"closed in the middle of a frame", {read_head(), accept_websocket(), send("\x81\x7e\x01\x00partial"), close()},
       nullptr},
      {"a masked frame from the device", {read_head(), accept_websocket(), send(std::string("\x81\x83\x01\x02\x03\x04" "abc", 9))},
       kDisconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFront front(c.script);
    Client client;
    client.open("ws://127.0.0.1:" + std::to_string(front.port()) + "/", 6);
    const std::string expected = event(6, "close", nullptr, c.message);
    EXPECT_TRUE(run_until([&] { return client.events.has(expected); }, milliseconds(5000)))
        << "got " << client.events.payloads().back();
    EXPECT_EQ(client.events.entries.size(), 2u) << "no message from a broken frame";
    expect_nothing_held(front);
  }
}

// A device that starts a text frame and then sends one byte a second: bytes keep coming, but no
// frame is ever complete, so the socket ends at the first tick more than 12 s after it opened.
TEST(SocketFaults, AFrameTrickledByteByByteIsSilence) {
  FaultFront front({read_head(), accept_websocket(), send("\x81\x7e\x01\x00"), trickle(std::string(256, 'x'), 1000)});
  Client client;
  client.open("ws://127.0.0.1:" + std::to_string(front.port()) + "/", 8);
  const auto opened = client.events.entries.at(0).at;
  const std::string silence = event(8, "close", nullptr, kStoppedResponding);
  ASSERT_TRUE(run_until([&] { return client.events.has(silence); }, milliseconds(16000)));
  EXPECT_NEAR(seconds_between(opened, client.events.find(silence)->at), 12.5, 0.3);
  EXPECT_EQ(client.events.entries.size(), 2u);
  expect_nothing_held(front);
}

// Far above libsoup's own 128 KiB limit for one message.
TEST(SocketFaults, ALargeDeviceMessageArrivesWhole) {
  std::string large = R"({"channel":"DEVICE","data":{"path":["screenList"],"value":")";
  large += std::string(1u << 20, 'v') + "\"}}";
  FaultFront front({read_head(), accept_websocket(), send(text_frame(large))});
  Client client;
  client.open("ws://127.0.0.1:" + std::to_string(front.port()) + "/", 9);
  const std::string expected = event(9, "message", large.c_str(), nullptr);
  EXPECT_TRUE(run_until([&] { return client.events.has(expected); }, milliseconds(5000)))
      << "got " << client.events.payloads().back().substr(0, 200);
  EXPECT_EQ(client.state->active_socket_id.load(), 9u);
  ASSERT_TRUE(live_premier_socket_disconnect(9, *client.state));
  EXPECT_TRUE(run_until([&] { return client.events.has(event(9, "close", nullptr, nullptr)); }, milliseconds(3000)));
  expect_nothing_held(front);
}

}  // namespace

// ---- the handshake's checks -----------------------------------------------------------------------

namespace {

using namespace fault_test;

std::string front_url(const FaultFront& front) { return "ws://127.0.0.1:" + std::to_string(front.port()) + "/"; }

std::string many_interim(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "HTTP/1.1 102 Processing\r\n\r\n";
  return out;
}

TEST(SocketHandshake, EachCheckOfTheDevicesAnswer) {
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string upgrade = "Upgrade: websocket\r\n";
  const std::string connection = "Connection: Upgrade\r\n";
  const std::string accept = "Sec-WebSocket-Accept: {accept}\r\n";
  const std::string good = ok + upgrade + connection + accept + "\r\n";
  struct Case {
    const char* rule;
    std::vector<Step> after_head;
    bool opens;
  } cases[] = {
      {"the switch with every header it needs", {answer_websocket(good)}, true},
      {"another status", {answer_websocket("HTTP/1.1 200 OK\r\n" + upgrade + connection + accept + "\r\n")}, false},
      {"no Upgrade header", {answer_websocket(ok + connection + accept + "\r\n")}, false},
      {"an upgrade to something else", {answer_websocket(ok + "Upgrade: h2c\r\n" + connection + accept + "\r\n")}, false},
      {"the upgrade named in other letter case", {answer_websocket(ok + "Upgrade: WebSocket\r\n" + connection + accept + "\r\n")},
       true},
      {"no Connection header", {answer_websocket(ok + upgrade + accept + "\r\n")}, false},
      {"a Connection header without upgrade", {answer_websocket(ok + upgrade + "Connection: keep-alive\r\n" + accept + "\r\n")},
       false},
      {"upgrade among other connection options",
       {answer_websocket(ok + upgrade + "Connection: keep-alive, Upgrade\r\n" + accept + "\r\n")}, true},
      {"no accept key", {answer_websocket(ok + upgrade + connection + "\r\n")}, false},
      {"an accept key for another request",
       {answer_websocket(ok + upgrade + connection + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")}, false},
      {"an extension the client did not offer",
       {answer_websocket(ok + upgrade + connection + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n")},
       false},
      {"a subprotocol the client did not ask for",
       {answer_websocket(ok + upgrade + connection + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n")}, false},
      {"interim answers before the switch",
       {send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n"), answer_websocket(good)}, true},
      {"an answer head larger than 64 KiB",
       {answer_websocket(ok + upgrade + connection + accept + "X-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n")},
       false},
      {"interim answers that add up to more than 64 KiB",
       {send(many_interim(70 * 1024)), answer_websocket(good)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<Step> script{read_head()};
    script.insert(script.end(), c.after_head.begin(), c.after_head.end());
    FaultFront front(script);
    Client client;
    Answer answer;
    client.connect(front_url(front), 4, answer);
    ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(5000)));
    EXPECT_EQ(answer.result->ok(), c.opens) << answer.error();
    if (!c.opens) {
      EXPECT_EQ(answer.error(), kOpenFailed);
    } else {
      ASSERT_TRUE(live_premier_socket_disconnect(4, *client.state));
    }
    expect_nothing_held(front);
  }
}

// The device's first frames may come in the same packet as its answer: they belong to the socket.
TEST(SocketHandshake, FramesRightAfterTheAnswerAreTheSockets) {
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n";
  FaultFront front({read_head(), answer_websocket(good + text_frame("first") + text_frame("second"))});
  Client client;
  client.open(front_url(front), 5);
  ASSERT_TRUE(run_until([&] { return client.events.entries.size() >= 3; }, milliseconds(3000)));
  EXPECT_EQ(client.events.payloads()[1], event(5, "message", "first", nullptr));
  EXPECT_EQ(client.events.payloads()[2], event(5, "message", "second", nullptr));
  ASSERT_TRUE(live_premier_socket_disconnect(5, *client.state));
  expect_nothing_held(front);
}

// ---- proxies ------------------------------------------------------------------------------------

// The socket goes where its http(s) twin would: through the same proxies, as a CONNECT tunnel.
TEST(SocketProxy, TheSocketTakesTheRequestsProxies) {
  struct Case {
    const char* rule;
    ProxySettings settings;  // PROXY stands for the front's origin
    bool through_proxy;
  } cases[] = {
      {"http_proxy carries ws", {"PROXY", "", "", ""}, true},
      {"all_proxy carries it when http_proxy is unset", {"", "", "PROXY", ""}, true},
      {"https_proxy does not carry ws", {"", "PROXY", "", ""}, false},
      {"no_proxy names the device", {"PROXY", "", "", "device.invalid"}, false},
      {"no_proxy=*", {"PROXY", "", "", "*"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    FaultFront proxy({read_head(), send("HTTP/1.1 200 Connection established\r\n\r\n"), read_head(),
                      accept_websocket(), send(text_frame("through"))});
    ProxySettings settings = c.settings;
    for (std::string* v : {&settings.http, &settings.https, &settings.all})
      if (*v == "PROXY") *v = proxy.origin();
    auto session = make_live_premier_session_with_roots({}, bundled_trust_roots(), settings);
    ASSERT_TRUE(session) << session.error();
    Client client;
    client.session = *session;
    Answer answer;
    // A host that is never looked up here: only a proxy can reach it.
    client.connect("ws://device.invalid:3000/", 6, answer);
    ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(5000)));
    if (!c.through_proxy) {
      EXPECT_EQ(answer.error(), kOpenFailed);
      EXPECT_EQ(proxy.connections(), 0);
      continue;
    }
    ASSERT_TRUE(answer.result->ok()) << answer.error();
    EXPECT_TRUE(run_until([&] { return client.events.has(event(6, "message", "through", nullptr)); }, milliseconds(3000)));
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].rfind("CONNECT device.invalid:3000 HTTP/1.", 0), 0u) << heads[0];
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET / HTTP/1.1");
    EXPECT_NE(heads[1].find("\r\nHost: device.invalid:3000\r\n"), std::string::npos) << heads[1];
    EXPECT_NE(heads[1].find("\r\nOrigin: http://device.invalid:3000\r\n"), std::string::npos) << heads[1];
    ASSERT_TRUE(live_premier_socket_disconnect(6, *client.state));
    expect_nothing_held(proxy);
  }
}

// ---- a device that sends without pause ---------------------------------------------------------

// Text frames, binary frames that are not UTF-8, and one message in fragments without end, each sent
// without pause for longer than the case lasts. The main loop's timer keeps its time, memory stays
// bounded, a disconnect made on the main loop is answered at once and ends the socket at once, or
// the socket ends by itself as it must.
TEST(SocketFlood, AFloodHoldsNoLoopNoStopAndNoMemory) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool messages;
    const char* ends_by_itself;  // the close message, when the flood itself ends the socket
  } cases[] = {
      {"text frames", {read_head(), accept_websocket(), fault_test::flood(repeated(text_frame(R"({"channel":"LOG","n":1})"), 64 * 1024), 8000)},
       true, nullptr},
      {"binary junk", {read_head(), accept_websocket(), fault_test::flood(repeated(frame(0x82, "\xff\xfe\x80junk"), 64 * 1024), 8000)},
       false, nullptr},
      {"fragments without end",
       {read_head(), accept_websocket(), send(frame(0x01, std::string(1 << 20, 'a'))),
        fault_test::flood(frame(0x00, std::string(1 << 20, 'a')), 8000)},
       false, kDisconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFront front(c.script);
    Client client;
    client.open(front_url(front), 7);
    const long before = tarnwick::testing::process_status_kib("VmRSS");
    LoopWatch watch;
    run_for(milliseconds(1500));
    const long during = tarnwick::testing::process_status_kib("VmRSS");
    const std::string closed = event(7, "close", nullptr, c.ends_by_itself);
    if (c.ends_by_itself) {
      EXPECT_TRUE(client.events.has(closed)) << "the socket ended by itself";
    } else {
      ASSERT_FALSE(client.events.has(closed));
      const auto asked = Clock::now();
      ASSERT_TRUE(live_premier_socket_disconnect(7, *client.state));
      EXPECT_LT(seconds_between(asked, Clock::now()), 0.05) << "the disconnect answered late";
      ASSERT_TRUE(run_until([&] { return client.events.has(closed); }, milliseconds(3000)));
      EXPECT_LT(seconds_between(asked, client.events.find(closed)->at), 0.5) << "the stop came late";
    }
    EXPECT_EQ(client.events.entries.size() > 2, c.messages);
    EXPECT_LT(watch.worst_ms, 250) << "the main loop was held";
    EXPECT_LT(during - before, 150 * 1024) << "memory grew by " << (during - before) / 1024 << " MiB";
    expect_nothing_held(front);
  }
}

// What the page has not taken holds the device back: nothing more is read, nothing is lost or
// reordered, and the time held is no silence of the device's.
TEST(SocketFlood, WhatThePageHasNotTakenHoldsTheDeviceBack) {
  constexpr int kFrames = 2000;
  std::string frames;
  for (int i = 0; i < kFrames; ++i) frames += text_frame(std::to_string(i) + ":" + std::string(4000, 'p'));
  FaultFront front({read_head(), accept_websocket(), send(frames)});

  // A page that takes nothing until told to.
  std::vector<std::string> got;
  std::vector<std::shared_ptr<EventReceipt>> untaken;
  bool taking = false;
  auto session = new_session();
  auto state = make_live_premier_socket_state();
  SocketEmit emit = [&](std::string payload, EventReceipt receipt) {
    auto held = std::make_shared<EventReceipt>(std::move(receipt));
    on_test_loop([&, held, payload = std::move(payload)] {
      got.push_back(payload);
      if (taking) held->taken();
      else untaken.push_back(held);
    });
  };
  Answer answer;
  live_premier_socket_connect(front_url(front), 8, emit, session, state, answer.done());
  ASSERT_TRUE(run_until([&] { return answer.answered(); }, milliseconds(3000)));
  ASSERT_TRUE(answer.result->ok());

  // Held for longer than the silence limit, with the rest of the frames waiting at the device.
  run_for(milliseconds(13'500));
  const std::size_t while_held = got.size();
  EXPECT_GE(while_held, 64u);
  EXPECT_LT(while_held, 200u) << "the reader went on reading while the page took nothing";
  EXPECT_EQ(state->active_socket_id.load(), 8u) << "the time held counted as silence";

  taking = true;
  for (auto& r : untaken) r->taken();
  untaken.clear();
  ASSERT_TRUE(run_until([&] { return got.size() >= kFrames + 1; }, milliseconds(10'000))) << got.size();
  for (int i = 0; i < kFrames; ++i) {
    const std::string& p = got[static_cast<std::size_t>(i) + 1];
    ASSERT_EQ(p.rfind(R"({"socketId":8,"kind":"message","data":")" + std::to_string(i) + ":", 0), 0u) << "frame " << i;
  }
  ASSERT_TRUE(live_premier_socket_disconnect(8, *state));
  ASSERT_TRUE(run_until([&] { return got.back() == event(8, "close", nullptr, nullptr); }, milliseconds(3000)));
  expect_nothing_held(front);
}

// ---- messages in fragments ------------------------------------------------------------------------

TEST(SocketFragments, FragmentsMakeOneMessageAreNoLifeAndAreBounded) {
  {
    SCOPED_TRACE("fragments of one message, a ping between them");
    FaultFront front({read_head(), accept_websocket(),
                      send(frame(0x01, "ab") + frame(0x00, "cd") + frame(0x89, "") + frame(0x80, "ef"))});
    Client client;
    client.open(front_url(front), 9);
    EXPECT_TRUE(run_until([&] { return client.events.has(event(9, "message", "abcdef", nullptr)); }, milliseconds(3000)));
    ASSERT_TRUE(live_premier_socket_disconnect(9, *client.state));
    expect_nothing_held(front);
  }
  {
    SCOPED_TRACE("a message whose fragments pass 64 MiB");
    FaultFront front({read_head(), accept_websocket(), send(frame(0x01, std::string(40 << 20, 'a'))),
                      send(frame(0x00, std::string(25 << 20, 'a')))});
    Client client;
    client.open(front_url(front), 10);
    EXPECT_TRUE(run_until([&] { return client.events.has(event(10, "close", nullptr, kDisconnected)); },
                          milliseconds(10'000)));
    EXPECT_EQ(client.events.entries.size(), 2u);
    expect_nothing_held(front);
  }
  {
    SCOPED_TRACE("fragments that never end are silence");
    std::vector<Step> script{read_head(), accept_websocket(), send(frame(0x01, "a"))};
    script.push_back(repeat(frame(0x00, "a"), 1000, 20));
    FaultFront front(script);
    Client client;
    client.open(front_url(front), 11);
    const auto opened = client.events.entries.at(0).at;
    const std::string silence = event(11, "close", nullptr, kStoppedResponding);
    ASSERT_TRUE(run_until([&] { return client.events.has(silence); }, milliseconds(16'000)));
    EXPECT_NEAR(seconds_between(opened, client.events.find(silence)->at), 12.5, 0.3);
    expect_nothing_held(front);
  }
}

}  // namespace

#pragma once
// The process's one HTTP client and its in-memory cookie jar, shared by the request bridge and the
// socket handshake, with the connection set-up both use: the proxies of the standard environment
// variables and the trust roots built into the application. Built once at start; never replaced.
#include <libsoup/soup.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnwick::device {

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};  // HTTP_CONNECT_TIMEOUT
  std::chrono::milliseconds total{60'000};    // HTTP_TOTAL_TIMEOUT, body included
};

// The standard proxy variables, each as set (lower case wins over upper case; empty = unset).
struct ProxySettings {
  std::string http;   // http_proxy
  std::string https;  // https_proxy
  std::string all;    // all_proxy
  std::string none;   // no_proxy: hosts reached directly, "*" for all of them
};
ProxySettings proxy_settings_from_environment();

struct LivePremierSession {
  SoupSession* client = nullptr;         // owned reference; belongs to request_thread()'s context
  SoupCookieJar* cookie_jar = nullptr;   // owned reference; also the client's cookie store
  GProxyResolver* proxies = nullptr;     // owned reference; the client's and the socket's
  GTlsDatabase* trust = nullptr;         // owned reference; the client's and the socket's
  HttpLimits limits;
  int trust_roots_fd = -1;               // memory file the TLS database reads its anchors from
  LivePremierSession() = default;
  LivePremierSession(const LivePremierSession&) = delete;
  LivePremierSession& operator=(const LivePremierSession&) = delete;
  ~LivePremierSession();
};

// Builds the client: cookie jar, no redirects, the limits, TLS verified against the bundled roots,
// proxies from the standard environment variables only, answers not decompressed. Callable from
// any thread; the client is used on request_thread() only.
Result<std::shared_ptr<LivePremierSession>> make_live_premier_session(HttpLimits limits = {});

// The same client trusting only the roots in `trust_roots_pem` instead of the bundled set, and
// with the given proxies instead of the environment's.
Result<std::shared_ptr<LivePremierSession>> make_live_premier_session_with_roots(
    HttpLimits limits, std::string_view trust_roots_pem,
    const ProxySettings& proxies = proxy_settings_from_environment());

// A connection maker for a connection of our own to the device (the live socket): the session's
// proxies, and for TLS its trust roots and host-name check, exactly as the HTTP client connects.
GSocketClient* new_device_socket_client(const LivePremierSession& session, bool tls);

// The public root certificates shipped inside the application (PEM).
std::string_view bundled_trust_roots();

}  // namespace tarnwick::device

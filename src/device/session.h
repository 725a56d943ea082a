#pragma once
// The process's one HTTP client and its in-memory cookie jar, shared by the request bridge and the
// socket handshake. Built once at start; never replaced.
#include <libsoup/soup.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace tarnwick::device {

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};  // HTTP_CONNECT_TIMEOUT
  std::chrono::milliseconds total{60'000};    // HTTP_TOTAL_TIMEOUT, body included
};

struct LivePremierSession {
  SoupSession* client = nullptr;       // owned reference
  SoupCookieJar* cookie_jar = nullptr; // owned reference; also the client's cookie store
  HttpLimits limits;
  int trust_roots_fd = -1;             // memory file the TLS database reads its anchors from
  ~LivePremierSession();
};

// Builds the client: cookie jar, no redirects, the limits, TLS verified against the bundled roots,
// proxies from the standard environment variables only, answers not decompressed.
Result<std::shared_ptr<LivePremierSession>> make_live_premier_session(HttpLimits limits = {});

// The same client trusting only the roots in `trust_roots_pem` instead of the bundled set.
Result<std::shared_ptr<LivePremierSession>> make_live_premier_session_with_roots(
    HttpLimits limits, std::string_view trust_roots_pem);

// The public root certificates shipped inside the application (PEM).
std::string_view bundled_trust_roots();

}  // namespace tarnwick::device

// Placeholder bodies; each is replaced by its real unit.
#include "device/request_bridge.h"
#include "device/session.h"

namespace tarnwick::device {

// A session owns one reference each to its client and cookie jar, while a request ignores the
// session and reports failure through its callback before returning.
LivePremierSession::~LivePremierSession() {
  if (client) g_object_unref(client);
  if (cookie_jar) g_object_unref(cookie_jar);
}

Result<std::shared_ptr<LivePremierSession>> make_live_premier_session(HttpLimits limits) {
  auto s = std::make_shared<LivePremierSession>();
  s->cookie_jar = soup_cookie_jar_new();
  s->client = soup_session_new();
  // The client takes its own reference to the jar, so the session's reference still needs its
  // unref.
  soup_session_add_feature(s->client, SOUP_SESSION_FEATURE(s->cookie_jar));
  s->limits = limits;
  return s;
}

void live_premier_request(std::shared_ptr<LivePremierSession>, LivePremierRequest, RequestDone done) {
  done(fail("The LivePremier request failed."));
}

}  // namespace tarnwick::device

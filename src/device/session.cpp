#include "device/session.h"

#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" GResource* tarnwick_trust_get_resource(void);

namespace tarnwick::device {
namespace {

// The first of the standard proxy variables that is set and not empty.
const char* proxy_variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = g_getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

// Proxies from http_proxy, https_proxy, all_proxy and no_proxy (either letter case) only, never from
// desktop proxy settings.
GProxyResolver* proxy_resolver_from_environment() {
  std::vector<std::string> ignore;
  if (const char* no_proxy = proxy_variable({"no_proxy", "NO_PROXY"})) {
    gchar** hosts = g_strsplit(no_proxy, ",", -1);
    for (gchar** h = hosts; *h; ++h) {
      g_strstrip(*h);
      if (**h) ignore.emplace_back(*h);
    }
    g_strfreev(hosts);
  }
  std::vector<const gchar*> ignore_c;
  for (const auto& h : ignore) ignore_c.push_back(h.c_str());
  ignore_c.push_back(nullptr);

  const char* all = proxy_variable({"all_proxy", "ALL_PROXY"});
  auto* resolver = G_SIMPLE_PROXY_RESOLVER(
      g_simple_proxy_resolver_new(all, const_cast<gchar**>(ignore_c.data())));
  if (const char* http = proxy_variable({"http_proxy", "HTTP_PROXY"}))
    g_simple_proxy_resolver_set_uri_proxy(resolver, "http", http);
  if (const char* https = proxy_variable({"https_proxy", "HTTPS_PROXY"}))
    g_simple_proxy_resolver_set_uri_proxy(resolver, "https", https);
  return G_PROXY_RESOLVER(resolver);
}

struct TrustDatabase {
  GTlsDatabase* database;
  int fd;
};

// GIO reads trust anchors only from a file, and reads it again when it sets up connections: hand it
// the PEM through an anonymous memory file that stays open with the session, so the roots never
// come from, or go to, the file system.
Result<TrustDatabase> database_from_pem(std::string_view pem) {
  const int fd = memfd_create("tarnwick-trust-roots", MFD_CLOEXEC);
  if (fd < 0) return fail("no memory file for the trust roots");
  std::size_t written = 0;
  while (written < pem.size()) {
    const ssize_t n = write(fd, pem.data() + written, pem.size() - written);
    if (n <= 0) {
      close(fd);
      return fail("the trust roots could not be written");
    }
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  GError* error = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(path.c_str(), &error);
  if (!db) {
    close(fd);
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("the trust roots could not be loaded: " + message);
  }
  return TrustDatabase{db, fd};
}

}  // namespace

LivePremierSession::~LivePremierSession() {
  if (client) g_object_unref(client);
  if (cookie_jar) g_object_unref(cookie_jar);
  if (trust_roots_fd >= 0) close(trust_roots_fd);
}

std::string_view bundled_trust_roots() {
  static GBytes* const bytes = g_resource_lookup_data(
      tarnwick_trust_get_resource(), "/app/tarnwick/trust/roots.pem", G_RESOURCE_LOOKUP_FLAGS_NONE,
      nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return {data, size};
}

Result<std::shared_ptr<LivePremierSession>> make_live_premier_session_with_roots(
    HttpLimits limits, std::string_view trust_roots_pem) {
  if (trust_roots_pem.empty()) return fail("no trust roots are available");
  auto trust = database_from_pem(trust_roots_pem);
  if (!trust) return fail(trust.error());

  // TLS 1.2 and 1.3 only. GnuTLS reads this once, when the first TLS connection is set up.
  g_setenv("G_TLS_GNUTLS_PRIORITY", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", TRUE);
  // HTTP/1.1 only: this libsoup offers HTTP/2 over TLS unless told not to, and has no per-session
  // switch for it.
  g_setenv("SOUP_FORCE_HTTP1", "1", TRUE);

  auto s = std::make_shared<LivePremierSession>();
  s->limits = limits;
  s->trust_roots_fd = trust->fd;
  s->cookie_jar = soup_cookie_jar_new();
  soup_cookie_jar_set_accept_policy(s->cookie_jar, SOUP_COOKIE_JAR_ACCEPT_ALWAYS);
  GProxyResolver* proxies = proxy_resolver_from_environment();
  // The connect and total limits are kept per request by the bridge; the client's own I/O timeout
  // would also cut a slow but steady answer, so it is off.
  s->client = soup_session_new_with_options("tls-database", trust->database, "proxy-resolver", proxies,
                                            "timeout", 0u, nullptr);
  g_object_unref(trust->database);
  g_object_unref(proxies);
  if (!s->client) return fail("the HTTP session could not be created");
  soup_session_add_feature(s->client, SOUP_SESSION_FEATURE(s->cookie_jar));
  // Answers reach the page as the device sent them.
  soup_session_remove_feature_by_type(s->client, SOUP_TYPE_CONTENT_DECODER);
  return s;
}

Result<std::shared_ptr<LivePremierSession>> make_live_premier_session(HttpLimits limits) {
  return make_live_premier_session_with_roots(limits, bundled_trust_roots());
}

}  // namespace tarnwick::device

#include "device/session.h"

#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/glib_ptr.h"
#include "device/link_thread.h"

extern "C" GResource* tarnwick_trust_get_resource(void);

namespace tarnwick::device {
namespace {

// The first of the names that is set and not empty.
std::string environment_value(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = g_getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// The hosts of no_proxy, comma-separated, blanks trimmed; "*" among them means every host.
std::vector<std::string> direct_hosts(const std::string& no_proxy) {
  std::vector<std::string> hosts;
  GStrv parts(g_strsplit(no_proxy.c_str(), ",", -1));
  for (gchar** h = parts; *h; ++h) {
    g_strstrip(*h);
    if (**h) hosts.emplace_back(*h);
  }
  g_strfreev(parts);
  return hosts;
}

// Proxies from the settings only, never from desktop proxy settings. The resolver matches
// no_proxy's hosts as curl and wget do, domain suffixes included; a "*" host means no proxy at all.
GProxyResolver* proxy_resolver(const ProxySettings& settings) {
  const std::vector<std::string> direct = direct_hosts(settings.none);
  for (const auto& host : direct)
    if (host == "*") return G_PROXY_RESOLVER(g_simple_proxy_resolver_new(nullptr, nullptr));

  std::vector<const gchar*> ignore;
  for (const auto& host : direct) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  auto* resolver = G_SIMPLE_PROXY_RESOLVER(g_simple_proxy_resolver_new(
      settings.all.empty() ? nullptr : settings.all.c_str(), const_cast<gchar**>(ignore.data())));
  if (!settings.http.empty()) g_simple_proxy_resolver_set_uri_proxy(resolver, "http", settings.http.c_str());
  if (!settings.https.empty()) g_simple_proxy_resolver_set_uri_proxy(resolver, "https", settings.https.c_str());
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
  GErrorPtr error;
  GTlsDatabase* db = g_tls_file_database_new(path.c_str(), error.out());
  if (!db) {
    close(fd);
    return fail("the trust roots could not be loaded: " + error.message());
  }
  return TrustDatabase{db, fd};
}

// Settings read by the libraries from the environment, set once before the first client exists
// (later writes to the environment would race with the link threads reading it).
void set_library_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TLS 1.2 and 1.3 only. GnuTLS reads this once, when the first TLS connection is set up.
    g_setenv("G_TLS_GNUTLS_PRIORITY", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", TRUE);
    // HTTP/1.1 only: this libsoup offers HTTP/2 over TLS unless told not to, and has no per-session
    // switch for it.
    g_setenv("SOUP_FORCE_HTTP1", "1", TRUE);
  });
}

}  // namespace

ProxySettings proxy_settings_from_environment() {
  return {environment_value({"http_proxy", "HTTP_PROXY"}), environment_value({"https_proxy", "HTTPS_PROXY"}),
          environment_value({"all_proxy", "ALL_PROXY"}), environment_value({"no_proxy", "NO_PROXY"})};
}

LivePremierSession::~LivePremierSession() {
  // The client (with its pooled connections) belongs to the request thread: it is let go there.
  if (client) request_thread().post([client = client] { g_object_unref(client); });
  if (cookie_jar) g_object_unref(cookie_jar);
  if (proxies) g_object_unref(proxies);
  if (trust) g_object_unref(trust);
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
    HttpLimits limits, std::string_view trust_roots_pem, const ProxySettings& proxies) {
  if (trust_roots_pem.empty()) return fail("no trust roots are available");
  auto trust = database_from_pem(trust_roots_pem);
  if (!trust) return fail(trust.error());
  set_library_environment();

  auto s = std::make_shared<LivePremierSession>();
  s->limits = limits;
  s->trust_roots_fd = trust->fd;
  s->trust = trust->database;
  s->proxies = proxy_resolver(proxies);
  s->cookie_jar = soup_cookie_jar_new();
  soup_cookie_jar_set_accept_policy(s->cookie_jar, SOUP_COOKIE_JAR_ACCEPT_ALWAYS);
  // The client belongs to the context it is made with: the request thread's.
  request_thread().run_and_wait([&] {
    // The connect and total limits are kept per request by the bridge; the client's own I/O timeout
    // would also cut a slow but steady answer, so it is off.
    s->client = soup_session_new_with_options("tls-database", s->trust, "proxy-resolver", s->proxies, "timeout",
                                              0u, nullptr);
    if (s->client) {
      soup_session_add_feature(s->client, SOUP_SESSION_FEATURE(s->cookie_jar));
      // Answers reach the page as the device sent them.
      soup_session_remove_feature_by_type(s->client, SOUP_TYPE_CONTENT_DECODER);
    }
  });
  if (!s->client) return fail("the HTTP session could not be created");
  return s;
}

Result<std::shared_ptr<LivePremierSession>> make_live_premier_session(HttpLimits limits) {
  return make_live_premier_session_with_roots(limits, bundled_trust_roots());
}

GSocketClient* new_device_socket_client(const LivePremierSession& session, bool tls) {
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_proxy_resolver(client, session.proxies);
  if (tls) {
    g_socket_client_set_tls(client, TRUE);
    // The socket client has no database of its own to set: each TLS connection gets the session's
    // roots as its handshake starts (host name and validity are checked by default).
    g_signal_connect_data(
        client, "event",
        G_CALLBACK(+[](GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* stream,
                       gpointer trust) {
          if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(stream))
            g_tls_connection_set_database(G_TLS_CONNECTION(stream), G_TLS_DATABASE(trust));
        }),
        g_object_ref(session.trust), [](gpointer trust, GClosure*) { g_object_unref(trust); },
        GConnectFlags(0));
  }
  return client;
}

}  // namespace tarnwick::device

// A one-purpose HTTPS device for the bridge tests: speaks only the TLS versions its GnuTLS
// priority string allows, which the test process cannot do for itself (the priority is read once
// per process). Listens on 127.0.0.1, prints its port on a line, answers every request with 200
// "ok", and exits when its standard input closes or after 30 s.
//
//   tls_version_server CERT_AND_KEY_PEM GNUTLS_PRIORITY
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

GTlsCertificate* certificate = nullptr;

gboolean serve(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  g_socket_set_timeout(g_socket_connection_get_socket(connection), 5);
  GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate, nullptr);
  if (!tls) return TRUE;
  if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr)) {
    GInputStream* in = g_io_stream_get_input_stream(tls);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    g_output_stream_write_all(g_io_stream_get_output_stream(tls), answer, sizeof answer - 1, nullptr, nullptr,
                              nullptr);
  }
  g_io_stream_close(tls, nullptr, nullptr);
  g_object_unref(tls);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_setenv("G_TLS_GNUTLS_PRIORITY", argv[2], TRUE);
  GError* error = nullptr;
  certificate = g_tls_certificate_new_from_file(argv[1], &error);
  if (!certificate) {
    std::fprintf(stderr, "certificate: %s\n", error->message);
    return 1;
  }
  GSocketService* service = g_threaded_socket_service_new(4);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
    std::fprintf(stderr, "listen: %s\n", error->message);
    return 1;
  }
  std::printf("%u\n", g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)));
  std::fflush(stdout);
  g_signal_connect(service, "run", G_CALLBACK(serve), nullptr);
  g_socket_service_start(service);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](GIOChannel*, GIOCondition, gpointer l) {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return gboolean(G_SOURCE_REMOVE);
  }, loop);
  g_timeout_add_seconds(30, [](gpointer l) {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return gboolean(G_SOURCE_REMOVE);
  }, loop);
  g_main_loop_run(loop);
  return 0;
}

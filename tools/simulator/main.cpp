// tarnwick-sim: a LivePremier-style device for the self-test, the run script and the tests.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_model.h"
#include "options.h"
#include "sim_server.h"

#ifndef TARNWICK_SIM_DEVICE_DIR
#error "TARNWICK_SIM_DEVICE_DIR must name the bundled device files"
#endif

// The exit status tells the failures apart: 2 for a bad command line or device file, 1 when the
// server can't listen, 0 for help and a normal stop.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = tarnwick::sim::parse_options(args, std::getenv("TARNWICK_SIM_LOGIN"));
  if (!options) {
    std::fprintf(stderr, "tarnwick-sim: %s\n%s", options.error().c_str(), tarnwick::sim::usage_text());
    return 2;
  }
  if (options->help) {
    std::fputs(tarnwick::sim::usage_text(), stdout);
    return 0;
  }
  const std::string devices_dir = TARNWICK_SIM_DEVICE_DIR;
  const std::string device_path =
      options->device_path.empty() ? devices_dir + "/default.json" : options->device_path;
  auto model = tarnwick::sim::load_device_file(device_path);
  if (!model) {
    std::fprintf(stderr, "tarnwick-sim: %s\n", model.error().c_str());
    return 2;
  }
  // Copied now because the model is moved into the server before the start message is printed.
  const std::string name = model->name;

  tarnwick::sim::ServerConfig config;
  config.login = options->login;
  config.devices_dir = devices_dir;
  config.script_seconds = options->script_seconds;
  tarnwick::sim::SimServer server(std::move(*model), std::move(config));
  auto port = server.listen(options->host, options->port);
  if (!port) {
    std::fprintf(stderr, "tarnwick-sim: %s\n", port.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "tarnwick-sim: simulating the %s device on http://%s:%u%s\n", name.c_str(),
               options->host.c_str(), *port, options->login ? " (login required)" : "");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // It has no captures, so it converts to the plain function pointer GLib expects; the loop
  // arrives as user data.
  auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  // GLib runs these callbacks from the main loop and not inside the signal handler, so quitting
  // the loop there is allowed.
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  // Otherwise a write to a connection the client has dropped could end the process.
  std::signal(SIGPIPE, SIG_IGN);
  g_main_loop_run(loop);

  // This only starts the closing. The iterations below do the writing without blocking, at most 50
  // of them, and stop early once nothing is ready.
  server.shut_down();
  // Let the close frames go out before the process ends.
  for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(loop);
  std::fprintf(stderr, "tarnwick-sim: stopped\n");
  return 0;
}

#include "main/run_app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "device/session.h"
#include "device/socket.h"
#include "host/app.h"
#include "main/arg_scan.h"
#include "main/dispatcher.h"
#include "selftest/smoke_hook.h"
#include "selftest/smoke_mode.h"
#include "widget/widget_window.h"

namespace tarnwick::app {

namespace {

[[noreturn]] void fatal(const std::string& reason, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", reason.c_str(), error.c_str());
  std::fflush(stderr);
  std::abort();
}

struct ContextJob {
  ContextFactory make;
  std::optional<host::AppContext> context;
  std::string error;
};

void* build(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = job->make();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "building the application context failed";
  }
  return nullptr;
}

}  // namespace

Result<host::AppContext> build_context_on_thread(ContextFactory make_context) {
  ContextJob job{make_context, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail("no thread with an 8 MiB stack could be created: " + std::string(std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (!job.context) return fail(job.error);
  return std::move(*job.context);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void occupy_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is fd now that the ones below it are open.
    const int opened = open("/dev/null", O_RDONLY);
    if (opened != fd) {
      fatal("open /dev/null for a closed standard descriptor",
            opened < 0 ? std::strerror(errno) : "it took another number");
    }
  }
}

void run_app(int argc, const char* const* argv, ContextFactory make_context) {
  occupy_closed_standard_descriptors();
  ignore_broken_pipes();

  // The self-test switch.
  const bool smoke = scan_smoke_flag(argc, argv);

  // The HTTP client with its in-memory cookie jar.
  auto session = device::make_live_premier_session();
  if (!session) fatal("create LivePremier HTTP client", session.error());

  // The host builder and the four shared states, in this order.
  host::AppBuilder builder;
  builder.manage<device::LivePremierSession>(*session);
  builder.manage<device::LivePremierSocketState>(device::make_live_premier_socket_state());
  builder.manage<selftest::SmokeMode>(std::make_shared<selftest::SmokeMode>(selftest::SmokeMode{smoke}));
  builder.manage<widget::WidgetWindowState>(widget::make_widget_window_state());

  // The command handler and the page-load hook (with its own copy of the flag).
  builder.invoke_handler(handle_invoke);
  // The self-test enters its own device address: it keeps the page's data in memory, so the user's
  // remembered address and everything else the page stored stay as they were.
  builder.ephemeral_web_data(smoke);
  builder.on_page_load([smoke](host::Window& window, const host::PageLoadEvent& event) {
    selftest::inject_smoke_script(smoke, window, event);
  });

  // The application context, built on a thread with a large stack.
  auto context = build_context_on_thread(make_context);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fflush(stderr);
    std::abort();
  }

  // Run until an exit is requested.
  auto code = builder.run(std::move(*context));
  if (!code) fatal("run Tarnwick", code.error());
  std::fflush(stdout);
  std::_Exit(*code);
}

}  // namespace tarnwick::app

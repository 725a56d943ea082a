// The device link under a device that sends without pause: how late the main loop's own timer
// runs, how much memory the process takes, and when the link ends the exchange or the socket.
//
//   flood_bench interim|text|binary|fragments [seconds [flood seconds]]
//
// interim: a request answered with "100 Continue" over and over, under a total limit of `seconds`.
// text, binary, fragments: an open socket flooded with small text frames, with binary frames that
// are not UTF-8, or with one message in endless fragments; a disconnect is asked for after
// `seconds`. The device floods for 20 s (or `flood seconds`), then stops. Each run is one process, so the memory peak (VmHWM) is the flood's own.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/request_bridge.h"
#include "device/session.h"
#include "device/socket.h"
#include "fault_front.h"
#include "support/test_loop.h"

namespace {

using namespace fault_test;

// How long the device floods: longer than any limit of a run, but finite, so that a link that
// cannot get away from the flood still ends and can be measured.
int flood_ms = 20'000;
using namespace tarnwick;
using namespace tarnwick::device;
using tarnwick::testing::LoopWatch;
using tarnwick::testing::on_test_loop;
using std::chrono::milliseconds;

void run_until(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
}

int interim(int seconds) {
  FaultFront front({read_head(), flood(repeated("HTTP/1.1 100 Continue\r\n\r\n", 64 * 1024), flood_ms)});
  auto session = make_live_premier_session({milliseconds(10'000), milliseconds(seconds * 1000)});
  if (!session) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
  LoopWatch watch;
  const auto start = Clock::now();
  std::optional<std::string> outcome;
  Clock::time_point answered;
  live_premier_request(*session, {front.origin() + "/api/x", "GET"}, [&](Result<std::string> r) {
    on_test_loop([&, r = std::move(r)] {
      outcome = r ? r.value() : "FAIL: " + r.error();
      answered = Clock::now();
    });
  });
  run_until([&] { return outcome.has_value(); }, milliseconds(seconds * 1000 + 30'000));
  std::printf("interim  outcome=\"%s\" after %.2f s  main loop worst lateness %.1f ms  peak RSS %.1f MiB\n",
              outcome ? outcome->c_str() : "(none)", std::chrono::duration<double>(answered - start).count(),
              watch.worst_ms, static_cast<double>(tarnwick::testing::process_status_kib("VmHWM")) / 1024.0);
  return 0;
}

int socket_flood(const char* name, const std::string& opening, const std::string& unit, int seconds) {
  std::vector<Step> script{read_head(), accept_websocket()};
  if (!opening.empty()) script.push_back(send(opening));
  script.push_back(flood(unit, flood_ms));
  FaultFront front(script);
  auto session = make_live_premier_session();
  if (!session) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
  auto state = make_live_premier_socket_state();
  LoopWatch watch;
  std::size_t messages = 0;
  std::optional<std::string> close_event;
  Clock::time_point closed_at;
  std::optional<Result<void>> connected;
  // As the host does: each event goes to the main loop, and is taken once the page ran it.
  SocketEmit emit = [&](std::string payload, EventReceipt receipt) {
    auto held = std::make_shared<EventReceipt>(std::move(receipt));
    on_test_loop([&, held, payload = std::move(payload)] {
      held->taken();
      if (payload.find("\"kind\":\"message\"") != std::string::npos) {
        ++messages;
      } else if (payload.find("\"kind\":\"close\"") != std::string::npos) {
        close_event = payload;
        closed_at = Clock::now();
      }
    });
  };
  live_premier_socket_connect(front.origin("ws") + "/", 1, emit, *session, state,
                              [&](Result<void> r) { on_test_loop([&, r] { connected = r; }); });
  run_until([&] { return connected.has_value(); }, milliseconds(15'000));
  if (!connected || !*connected) return std::fprintf(stderr, "the socket did not open\n"), 1;
  // The disconnect is a main loop timer, as the page's command would be.
  Clock::time_point asked{};
  g_timeout_add(static_cast<guint>(seconds * 1000), [](gpointer data) -> gboolean {
    auto* at = static_cast<std::pair<Clock::time_point*, LivePremierSocketState*>*>(data);
    *at->first = Clock::now();
    (void)live_premier_socket_disconnect(1, *at->second);
    return G_SOURCE_REMOVE;
  }, new std::pair<Clock::time_point*, LivePremierSocketState*>(&asked, state.get()));
  const auto start = Clock::now();
  run_until([&] { return close_event.has_value(); }, milliseconds(seconds * 1000 + 60'000));
  const double disconnect_ms =
      asked == Clock::time_point{} ? -1 : std::chrono::duration<double, std::milli>(asked - start).count() - seconds * 1000.0;
  std::printf("%-9s close=%s after %.2f s (disconnect ran %.0f ms late, close %.0f ms after it)  messages %zu  "
              "main loop worst lateness %.1f ms  peak RSS %.1f MiB\n",
              name, close_event ? close_event->c_str() : "(none)",
              std::chrono::duration<double>(closed_at - start).count(), disconnect_ms,
              close_event && asked != Clock::time_point{} ? std::chrono::duration<double, std::milli>(closed_at - asked).count() : -1.0,
              messages, watch.worst_ms, static_cast<double>(tarnwick::testing::process_status_kib("VmHWM")) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (argc > 3) flood_ms = std::max(1, std::atoi(argv[3])) * 1000;
  if (which == "interim") return interim(seconds);
  if (which == "text") return socket_flood("text", "", repeated(text_frame("{\"channel\":\"LOG\",\"n\":1}"), 64 * 1024), seconds);
  if (which == "binary") return socket_flood("binary", "", repeated(frame(0x82, "\xff\xfe\x80junk"), 64 * 1024), seconds);
  if (which == "fragments")
    return socket_flood("fragments", frame(0x01, std::string(1 << 20, 'a')), frame(0x00, std::string(1 << 20, 'a')),
                        seconds);
  std::fprintf(stderr, "usage: flood_bench interim|text|binary|fragments [seconds]\n");
  return 2;
}

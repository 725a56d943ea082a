/*
 * Routes a page's command call by name to the device, widget or self-test code and turns the
 * outcome into the call's one reply. handle_invoke matches the name, then either moves the whole
 * call to a device link thread or runs it in place. On both routes arguments are read before
 * shared states are looked up, and the first failure rejects the call. An unknown name leaves the
 * reply untouched for the host to answer.
 */
#include "main/dispatcher.h"

#include <memory>
#include <string_view>

#include "device/link_thread.h"
#include "device/request_bridge.h"
#include "device/session.h"
#include "device/socket.h"
#include "host/app.h"
#include "host/main_thread.h"
#include "main/command_args.h"
#include "selftest/smoke_mode.h"
#include "selftest/smoke_report.h"
#include "widget/widget_window.h"

namespace tarnwick::app {

namespace {

// None stands for a name that matches nothing.
enum class Command {
  LivePremierRequest,
  SocketConnect,
  SocketDisconnect,
  SetWidgetMode,
  ResizeWidget,
  StartWidgetDrag,
  WindowModeState,
  SmokeReport,
  None,
};

// Exact, case-sensitive, whole-name match, chosen by length first.
Command match(std::string_view name) {
  auto is = [&](std::string_view n, Command c) { return name == n ? c : Command::None; };
  // Each label must equal the length of its name, or the name can never match. "resize_widget" has
  // 13 characters and is compared under 13; "resize_Widget" lands there too, fails the comparison
  // and gives None.
  switch (name.size()) {
    case 12: return is("smoke_report", Command::SmokeReport);
    case 13: return is("resize_widget", Command::ResizeWidget);
    case 15: return is("set_widget_mode", Command::SetWidgetMode);
    case 17:
      if (name == "start_widget_drag") return Command::StartWidgetDrag;
      return is("window_mode_state", Command::WindowModeState);
    case 20: return is("live_premier_request", Command::LivePremierRequest);
    case 27: return is("live_premier_socket_connect", Command::SocketConnect);
    case 30: return is("live_premier_socket_disconnect", Command::SocketDisconnect);
    default: return Command::None;
  }
}

std::string not_registered(std::string_view state) {
  return "The shared state " + std::string(state) + " is not registered.";
}

// A command without a value still has to resolve with JSON text, hence "null".
void answer(host::Reply& reply, const Result<void>& r) {
  if (r) reply.resolve("null");
  else reply.reject(r.error());
}

// The string must already be JSON: it goes to the page as it is, without quoting or escaping.
void answer(host::Reply& reply, const Result<std::string>& r) {
  if (r) reply.resolve(r.value());
  else reply.reject(r.error());
}

// The asynchronous commands run as tasks on the device link's threads (the request thread and the
// socket thread), never on the main thread; their bodies use non-blocking I/O and answer through
// their callbacks, which the reply hands back to the main thread.
void run_request(host::CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  auto request = args.request("request");
  if (!request) return call.reply.reject(request.error());
  auto session = call.app->state<device::LivePremierSession>();
  if (!session) return call.reply.reject(not_registered("session"));
  // Reply can only be moved, so a shared pointer lets the callback be copied. From here on
  // call.reply is empty, which is why every rejection above comes first.
  auto reply = std::make_shared<host::Reply>(std::move(call.reply));
  device::live_premier_request(std::move(session), std::move(*request),
                               [reply](Result<std::string> r) { answer(*reply, r); });
}

void run_socket_connect(host::CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  auto url = args.string("url");
  if (!url) return call.reply.reject(url.error());
  auto socket_id = args.u64("socketId");
  if (!socket_id) return call.reply.reject(socket_id.error());
  // The event callback keeps its own copy of the emitter, since events can arrive after this task
  // and its call object are gone.
  host::EventEmitter emitter = call.app->emitter();
  auto session = call.app->state<device::LivePremierSession>();
  if (!session) return call.reply.reject(not_registered("session"));
  auto socket_state = call.app->state<device::LivePremierSocketState>();
  if (!socket_state) return call.reply.reject(not_registered("socketState"));
  auto reply = std::make_shared<host::Reply>(std::move(call.reply));
  device::live_premier_socket_connect(
      std::move(*url), *socket_id,
      [emitter](std::string payload, device::EventReceipt receipt) {
        // Taken once the page has run its listeners for the event.
        auto held = std::make_shared<device::EventReceipt>(std::move(receipt));
        emitter("live-premier-socket", std::move(payload), [held] { held->taken(); });
      },
      std::move(session), std::move(socket_state), [reply](Result<void> r) { answer(*reply, r); });
}

// Hands the whole call to `thread`, where the task reads its inputs and runs. The window is not
// part of it: the asynchronous commands take none.
void spawn(host::CommandCall& call, device::LinkThread& thread, void (*task)(host::CommandCall&)) {
  // The call owns a move-only reply, so it travels in a shared pointer that the posted task can
  // copy. The caller's object is moved-from afterwards and must not be used to answer. A task
  // destroyed without running takes the reply with it, and that rejects the call.
  auto moved = std::make_shared<host::CommandCall>(std::move(call));
  // The window may be touched on the main thread only, so the task gets no pointer to it.
  moved->window = nullptr;
  thread.post([moved, task] { task(*moved); });
}

// Runs on the calling thread, which has to be the main thread because several commands use
// call.window. Each case returns at its first failure: resize_widget with a bad height and no
// registered widget state is rejected for the height.
void run_sync(Command command, host::CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  host::Reply& reply = call.reply;
  switch (command) {
    case Command::SocketDisconnect: {
      auto socket_id = args.u64("socketId");
      if (!socket_id) return reply.reject(socket_id.error());
      auto state = call.app->state<device::LivePremierSocketState>();
      if (!state) return reply.reject(not_registered("socketState"));
      return answer(reply, device::live_premier_socket_disconnect(*socket_id, *state));
    }
    // The arguments are checked in a fixed order, so when several are wrong the page hears only
    // about the first. All five are required, even when `enabled` is false.
    case Command::SetWidgetMode: {
      auto enabled = args.boolean("enabled");
      if (!enabled) return reply.reject(enabled.error());
      auto x = args.number("x");
      if (!x) return reply.reject(x.error());
      auto y = args.number("y");
      if (!y) return reply.reject(y.error());
      auto width = args.number("width");
      if (!width) return reply.reject(width.error());
      auto height = args.number("height");
      if (!height) return reply.reject(height.error());
      auto state = call.app->state<widget::WidgetWindowState>();
      if (!state) return reply.reject(not_registered("widgetState"));
      const auto& normal = call.app->context().window;
      return answer(reply, widget::set_widget_mode(*enabled, *x, *y, *width, *height, {normal.min_width, normal.min_height},
                                                   call.window->gtk_window(), *state));
    }
    case Command::ResizeWidget: {
      auto width = args.number("width");
      if (!width) return reply.reject(width.error());
      auto height = args.number("height");
      if (!height) return reply.reject(height.error());
      auto state = call.app->state<widget::WidgetWindowState>();
      if (!state) return reply.reject(not_registered("widgetState"));
      return answer(reply, widget::resize_widget(*width, *height, call.window->gtk_window(), *state));
    }
    case Command::StartWidgetDrag: {
      auto state = call.app->state<widget::WidgetWindowState>();
      if (!state) return reply.reject(not_registered("widgetState"));
      return answer(reply, widget::start_widget_drag(call.window->gtk_window(), *state));
    }
    // Reads no argument, so any argument object is accepted. The window is dereferenced and must
    // not be null.
    case Command::WindowModeState:
      return answer(reply, selftest::window_mode_state(*call.window));
    case Command::SmokeReport: {
      auto ok = args.boolean("ok");
      if (!ok) return reply.reject(ok.error());
      auto report = args.string("report");
      if (!report) return reply.reject(report.error());
      auto mode = call.app->state<selftest::SmokeMode>();
      if (!mode) return reply.reject(not_registered("smokeMode"));
      return answer(reply, selftest::smoke_report(*ok, *report, *call.app, *mode));
    }
    // handle_invoke does not send None or the two asynchronous commands here. The branch makes
    // sure that an enumerator without a case still gets an answer.
    default:
      return reply.reject(host::command_not_found(call.name));
  }
}

}  // namespace

// True means that the call was taken, not that it succeeded; failures reach the page through the
// reply. For the two spawned commands the answer may still be outstanding on return, and `call`
// has been moved from.
bool handle_invoke(host::CommandCall& call) {
  const Command command = match(call.name);
  switch (command) {
    case Command::None:
      return false;
    case Command::LivePremierRequest:
      spawn(call, device::request_thread(), run_request);
      return true;
    // Connects and requests go to different threads, so there is no fixed order between a connect
    // and a request sent right after it.
    case Command::SocketConnect:
      spawn(call, device::socket_thread(), run_socket_connect);
      return true;
    default:
      run_sync(command, call);
      return true;
  }
}

}  // namespace tarnwick::app

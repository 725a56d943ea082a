#pragma once
// The device's live socket: at most one active at a time in the process, events to the page
// through `emit`. The connect, the handshake and the reader run on socket_thread() with libsoup's
// async I/O; nothing here blocks.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/locked.h"
#include "common/result.h"
#include "device/read_gate.h"
#include "device/session.h"

namespace tarnwick::device {

inline constexpr std::chrono::seconds SOCKET_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::milliseconds SOCKET_TICK_INTERVAL{2'500};
inline constexpr std::chrono::seconds SOCKET_SILENCE_LIMIT{12};
inline constexpr std::string_view SOCKET_KEEP_ALIVE_TEXT = "0x9";

// The sending end of a one-shot stop signal. Sending, or destroying it unsent, stops the pending
// connect or the running reader that holds the receiving end (the same GCancellable).
class StopSignal {
 public:
  StopSignal();
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&& other) noexcept;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  void send();
  GCancellable* receiver() const { return cancellable_; }  // borrowed; take a ref to keep it

 private:
  GCancellable* cancellable_;
};

struct ActiveSocket {
  std::uint64_t socket_id = 0;  // the page's id; never 0
  StopSignal stop;
};

struct LivePremierSocketState {
  // 0 = none. Written only while `active` is held, together with the slot (release stores);
  // read outside the lock only by clear_active_socket's shortcut (acquire).
  std::atomic<std::uint64_t> active_socket_id{0};
  Locked<std::optional<ActiveSocket>> active;
};

// Emits "live-premier-socket"; called on the socket thread. The receipt is taken once the page has
// the event: while too many are not taken, the reader reads nothing more from the device.
using SocketEmit = std::function<void(std::string payload_json, EventReceipt receipt)>;
// Runs once: before live_premier_socket_connect returns when a check refuses the call or the lock
// is poisoned, else later on the socket thread, when the socket is open or has failed.
using SocketConnectDone = std::function<void(Result<void>)>;

std::shared_ptr<LivePremierSocketState> make_live_premier_socket_state();

void live_premier_socket_connect(std::string url, std::uint64_t socket_id, SocketEmit emit,
                                 std::shared_ptr<LivePremierSession> session,
                                 std::shared_ptr<LivePremierSocketState> state,
                                 SocketConnectDone done);

Result<void> live_premier_socket_disconnect(std::uint64_t socket_id, LivePremierSocketState& state);

// Connects, readers, and connections still flushing their Close frame, that have not ended yet.
std::size_t live_premier_socket_tasks_alive();

// Forgets the active socket if it is `socket_id`; a poisoned lock leaves everything as it is.
void clear_active_socket(LivePremierSocketState& state, std::uint64_t socket_id);

// {"socketId":N,"kind":"...","data":...,"message":...}, absent values as null.
std::string socket_event_payload(std::uint64_t socket_id, std::string_view kind,
                                 const std::optional<std::string>& data,
                                 const std::optional<std::string>& message);
void emit_socket_event(const SocketEmit& emit, std::uint64_t socket_id, std::string_view kind,
                       std::optional<std::string> data, std::optional<std::string> message,
                       EventReceipt receipt = {});

struct SoupMessageUnref {
  void operator()(SoupMessage* message) const { g_object_unref(message); }
};
using SoupMessagePtr = std::unique_ptr<SoupMessage, SoupMessageUnref>;

// The handshake request of a connect: the id and address checks, then the Origin and Cookie
// headers from the http(s) companion of the address. Changes nothing.
Result<SoupMessagePtr> prepare_live_premier_socket_request(std::string_view url, std::uint64_t socket_id,
                                                           SoupCookieJar* cookie_jar);

}  // namespace tarnwick::device

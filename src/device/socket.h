#pragma once
// The device's live socket: at most one active at a time, events to the page through `emit`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "device/session.h"

namespace tarnwick::device {

struct LivePremierSocketState;  // defined in socket.cpp's header pair below
using SocketEmit = std::function<void(std::string payload_json)>;  // emits "live-premier-socket"
using SocketConnectDone = std::function<void(Result<void>)>;

std::shared_ptr<LivePremierSocketState> make_live_premier_socket_state();

void live_premier_socket_connect(std::string url, std::uint64_t socket_id, SocketEmit emit,
                                 std::shared_ptr<LivePremierSession> session,
                                 std::shared_ptr<LivePremierSocketState> state,
                                 SocketConnectDone done);

Result<void> live_premier_socket_disconnect(std::uint64_t socket_id, LivePremierSocketState& state);

}  // namespace tarnwick::device

// Placeholder bodies; each is replaced by its real unit.
#include "device/socket.h"

namespace tarnwick::device {

// Connecting reports failure through `done` before it returns, and neither it nor disconnecting
// reads or changes the shared state, whose id starts at 0.
struct LivePremierSocketState {
  std::atomic<std::uint64_t> active_socket_id{0};
};
std::shared_ptr<LivePremierSocketState> make_live_premier_socket_state() {
  return std::make_shared<LivePremierSocketState>();
}
void live_premier_socket_connect(std::string, std::uint64_t, SocketEmit, std::shared_ptr<LivePremierSession>,
                                 std::shared_ptr<LivePremierSocketState>, SocketConnectDone done) {
  done(fail("Tarnwick could not open the LivePremier socket."));
}
// Succeeds for every id, so disconnecting after a failed connect is no error.
Result<void> live_premier_socket_disconnect(std::uint64_t, LivePremierSocketState&) { return {}; }

}  // namespace tarnwick::device

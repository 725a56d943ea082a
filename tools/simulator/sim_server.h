#pragma once
// The simulated device on one port: REST, the device store, the login, the live socket at "/" and
// the control requests below /sim/. Runs on the thread-default GLib main context.
#include <memory>
#include <optional>
#include <string>

#include "auth.h"
#include "common/result.h"
#include "device_model.h"

namespace tarnwick::sim {

struct ServerConfig {
  std::optional<Credentials> login;  // set: every read needs the session cookie
  std::string devices_dir;           // where /sim/device looks up device files
  unsigned script_seconds = 0;       // 0: no scripted changes
  unsigned telemetry_ms = 1000;      // cadence of the telemetry channel
  unsigned log_tick_ms = 5000;       // cadence of the device log counter
};

class SimServer {
 public:
  SimServer(DeviceModel model, ServerConfig config);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Listens on an IP address (or "localhost"); port 0 picks a free port. Gives the bound port.
  Result<unsigned> listen(const std::string& host, unsigned port);
  // Closes every live socket and stops listening.
  void shut_down();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::sim

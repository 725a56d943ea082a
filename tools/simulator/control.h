#pragma once
// The simulator's own control requests (POST /sim/…): they change the simulated device while it
// runs, the way an operator would on the real one. Each request is applied to a copy of the model
// and validated whole before it replaces the running device.
#include <optional>
#include <string>
#include <string_view>

#include "device_model.h"

namespace tarnwick::sim {

struct ControlOutcome {
  unsigned status = 200;  // 200, or 400 / 404 with `error`
  std::string error;
  std::optional<DeviceModel> model;  // the changed device when status is 200
};

// `path` is the part after /sim, for example "/outputs/3/destination". Device files named by
// /device are looked up in `devices_dir` only.
ControlOutcome apply_control(const DeviceModel& current, std::string_view path, const Json& body,
                             const std::string& devices_dir);

// Whether `name` may name a device file: letters, digits, '-' and '_' only.
bool valid_device_name(std::string_view name);

}  // namespace tarnwick::sim

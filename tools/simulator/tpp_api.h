#pragma once
// The device's TPP REST resources below /api/tpp/v1, answered from the model.
#include <string_view>

#include "device_model.h"

namespace tarnwick::sim {

struct TppAnswer {
  unsigned status = 200;
  Json body;
};

// `path` is the part after /api/tpp/v1, for example "/screens/2/layers".
TppAnswer tpp_get(const DeviceModel& model, std::string_view path);

}  // namespace tarnwick::sim

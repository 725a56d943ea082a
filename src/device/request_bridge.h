#pragma once
// live_premier_request: the read-only REST boundary between the page and the device.
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "device/session.h"

namespace tarnwick::device {

struct LivePremierRequest {
  std::string url;
  std::string method;
};

// Called with the complete answer text ({"status":N,"body":"..."}) or the failure sentence.
using RequestDone = std::function<void(Result<std::string>)>;

// Starts the request on the calling (main) thread's context; `done` runs later on that context.
void live_premier_request(std::shared_ptr<LivePremierSession> session, LivePremierRequest request,
                          RequestDone done);

}  // namespace tarnwick::device

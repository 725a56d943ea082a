#pragma once
// The two commands of self-test mode: the verdict and the window inspection.
#include <string>

#include "common/result.h"
#include "host/app.h"
#include "selftest/smoke_mode.h"

namespace tarnwick::selftest {

inline constexpr const char* kSmokeDisabled = "Smoke reporting is disabled in a normal application session.";

// Prints "SMOKE_OK <report>" or "SMOKE_FAIL <report>" as one line and asks the host to exit with
// 0 or 1; refuses outside self-test mode.
Result<void> smoke_report(bool ok, const std::string& report, const host::App& app, const SmokeMode& mode);

// {"resizable":..,"decorated":..,"maximized":..} of the calling window.
Result<std::string> window_mode_state(const host::Window& window);

}  // namespace tarnwick::selftest

#pragma once
#include <string_view>

namespace tarnwick::app {

inline constexpr std::string_view kSmokeTestSwitch = "--smoke-test";

// True when one argument (the program's path included) is exactly "--smoke-test". The scan stops
// at the first one; nothing after it is looked at, and no other argument means anything.
bool scan_smoke_flag(int argc, const char* const* argv);

}  // namespace tarnwick::app

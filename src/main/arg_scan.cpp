#include "main/arg_scan.h"

#include <cstring>

namespace tarnwick::app {

bool scan_smoke_flag(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    // A byte comparison: an argument that is not valid text simply never matches.
    if (argv[i] && std::string_view(argv[i]) == kSmokeTestSwitch) return true;
  }
  return false;
}

}  // namespace tarnwick::app

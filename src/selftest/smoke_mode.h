#pragma once
// Whether the process runs its self-test: set once at start from the command line, never changed.
namespace tarnwick::selftest {

struct SmokeMode {
  bool enabled = false;
};

}  // namespace tarnwick::selftest

#pragma once
// Command line of tarnwick-sim.
#include <optional>
#include <string>
#include <vector>

#include "auth.h"
#include "common/result.h"

namespace tarnwick::sim {

struct Options {
  std::string device_path;  // empty: the bundled default device
  std::string host = "127.0.0.1";
  unsigned port = 3000;
  std::optional<Credentials> login;
  unsigned script_seconds = 0;  // 0: no scripted changes
  bool help = false;
};

// `env_login` is the value of TARNWICK_SIM_LOGIN (or null); it counts only when no login option
// is given.
Result<Options> parse_options(const std::vector<std::string>& args, const char* env_login);

const char* usage_text();

}  // namespace tarnwick::sim

#pragma once
// The simulated device's login: one user name and password, and the session tokens handed out as
// cookies. The password is held in memory only and never written anywhere.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarnwick::sim {

struct Credentials {
  std::string user;
  std::string password;
};

inline constexpr const char* kSessionCookie = "tarnwick_sim_session";

// "USER:PASSWORD", split at the first colon; both parts must be non-empty.
Result<Credentials> parse_credentials(std::string_view text);
// The first line of a file holding "USER:PASSWORD".
Result<Credentials> read_credentials_file(const std::string& path);

// Compares in time independent of where the texts differ.
bool credentials_match(const Credentials& expected, std::string_view user, std::string_view password);

class SessionTable {
 public:
  std::string create();  // a new random token
  bool valid(std::string_view token) const;
  void clear() { tokens_.clear(); }

 private:
  std::set<std::string, std::less<>> tokens_;
};

// The values of the session cookie in a Cookie request header (a client may send several).
std::vector<std::string> sessions_in_cookie_header(std::string_view header);

}  // namespace tarnwick::sim

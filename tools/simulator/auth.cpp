/*
 * Handles the login and the sessions built on it. A USER:PASSWORD text, given directly or as the
 * first line of a file, becomes Credentials through parse_credentials, and credentials_match
 * compares them with a presented login. SessionTable::create records each new token in tokens_,
 * the set that valid searches. The cookie parser only extracts candidate values and does not look
 * them up.
 */
#include "auth.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace tarnwick::sim {
namespace {

bool equal_constant_time(std::string_view a, std::string_view b) {
  // A length difference is recorded up front, since the shorter text is padded with zeros below
  // and "a" would otherwise equal "a" plus a zero byte. The loop has no early exit.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Credentials> parse_credentials(std::string_view text) {
  const auto colon = text.find(':');
  // The first colon splits, so a password may contain more: "a:b:c" gives user "a" and password
  // "b:c". Neither part may be empty.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return fail("the login must be given as USER:PASSWORD");
  }
  return Credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Result<Credentials> read_credentials_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot read the login file " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto c = parse_credentials(line);
  if (!c) return fail("the login file " + path + " must hold USER:PASSWORD on its first line");
  return c;
}

bool credentials_match(const Credentials& expected, std::string_view user, std::string_view password) {
  // Both comparisons run before the && so that a wrong user does not skip the password check.
  const bool u = equal_constant_time(expected.user, user);
  const bool p = equal_constant_time(expected.password, password);
  return u && p;
}

std::string SessionTable::create() {
  std::array<unsigned char, 24> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues until
  // all 24 are there, which become 48 hex digits.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for a session token");
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  tokens_.insert(token);
  return token;
}

bool SessionTable::valid(std::string_view token) const { return tokens_.find(token) != tokens_.end(); }

// Returns every value under the session cookie's name, in header order, since a header can carry
// the name more than once.
std::vector<std::string> sessions_in_cookie_header(std::string_view header) {
  std::vector<std::string> found;
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == kSessionCookie) {
      std::string_view value = trim(pair.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      found.emplace_back(value);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return found;
}

}  // namespace tarnwick::sim

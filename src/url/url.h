#pragma once
// WHATWG URL Standard: the basic URL parser for absolute URLs (no base) and serialisation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::url {

struct Url {
  std::string scheme;                 // lower-cased, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised host; nullopt = null host
  std::optional<std::uint16_t> port;  // nullopt = null (or the scheme's default)
  std::string path;                   // serialised path ("/a/b", or the opaque path)
  std::optional<std::string> query;   // without '?'
  std::optional<std::string> fragment;  // without '#'
  bool opaque_path = false;           // path is one opaque string, not a list of segments

  std::string href() const;
  std::string origin() const;  // "null" for opaque origins
};

// Input that is not valid UTF-8 is read with U+FFFD in place of each bad sequence.
std::optional<Url> parse(std::string_view input);

// The Standard's "domain to ASCII" with beStrict false, through ICU's UTS #46.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace tarnwick::url

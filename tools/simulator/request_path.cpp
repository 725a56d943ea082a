/*
 * Splits a request path into segments and reads numeric ids from them, without copying any text.
 */
#include "request_path.h"

#include <charconv>

namespace tarnwick::sim {

// The views point into the caller's text, which must outlive them. Empty segments are kept: "/a/"
// gives "a" and "", and "/" gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<int> parse_id(std::string_view text) {
  // Six characters can't overflow an int.
  if (text.empty() || text.size() > 6) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace tarnwick::sim

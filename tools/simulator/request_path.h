#pragma once
// Reading request paths: their segments and the numeric ids inside them.
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::sim {

// "/a/b/c" -> {"a", "b", "c"}; a path that does not begin with "/" has no segments.
std::vector<std::string_view> split_path(std::string_view path);

// A segment of at most six decimal digits and nothing else, as a number.
std::optional<int> parse_id(std::string_view text);

}  // namespace tarnwick::sim

#pragma once
// The one JSON string writer of the native side. Escapes exactly: '"' and '\\' get a backslash,
// 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r, every other byte below 0x20 becomes \u00xx
// (lower-case hex), every other byte (0x7F and UTF-8 sequences included) is copied unchanged.
#include <string>
#include <string_view>

namespace tarnwick::json {

void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

}  // namespace tarnwick::json

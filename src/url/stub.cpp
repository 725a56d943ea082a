// Placeholder; replaced by the real parser.
#include "url/url.h"
namespace tarnwick::url {
std::string Url::href() const { return {}; }
std::string Url::origin() const { return "null"; }
std::optional<Url> parse(std::string_view) { return std::nullopt; }
}  // namespace tarnwick::url

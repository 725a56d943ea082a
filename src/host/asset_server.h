#pragma once
// What the asset scheme answers for one path: the embedded bytes, their type and, for pages, the
// completed Content-Security-Policy. Nothing here touches the disk.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app_context.h"

namespace tarnwick::host {

// The text the page's style element carries where each serve puts its fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TARNWICK_STYLE_NONCE__";

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The configured directives completed for the page `key`: script-src 'self' and that page's script
// hashes, and the style nonce added to style-src.
std::string build_csp(const AppContext& context, std::string_view key, std::string_view nonce);

// A fresh nonce: 16 bytes from the system's random source, Base64.
std::string fresh_nonce();

// Serves `path` ("/", "/index.html", ...). An unknown path is a 404.
AssetResponse serve_asset(const AppContext& context, std::string_view path, std::string_view nonce);

std::string mime_type_for(std::string_view key);

}  // namespace tarnwick::host

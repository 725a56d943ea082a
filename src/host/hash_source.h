// The content security policy's hash source for an inline script: "'sha256-…'" of its exact text.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace tarnwick::host {

inline std::string sha256_source(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

}  // namespace tarnwick::host

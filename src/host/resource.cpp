/*
 * Copies a registered GResource into a string, so the result outlives the GBytes reference.
 */
#include "host/resource.h"

#include <gio/gio.h>

#include "common/glib_ptr.h"

namespace tarnwick::host {

std::optional<std::string> resource_bytes(const std::string& path) {
  GErrorPtr error;
  GBytesPtr bytes(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, error.out()));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // An empty resource can have null data, which std::string must not be given.
  return std::string(data ? data : "", size);
}

}  // namespace tarnwick::host

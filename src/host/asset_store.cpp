#include <gio/gio.h>

#include <algorithm>

#include "host/app_context.h"
#include "common/glib_ptr.h"

namespace tarnwick::host {

namespace {

class ResourceAssetStore final : public AssetStore {
 public:
  ResourceAssetStore(std::string prefix, std::vector<std::string> keys)
      : prefix_(std::move(prefix)), keys_(std::move(keys)) {}

  std::optional<std::string> lookup(std::string_view key) const override {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return std::nullopt;
    std::string path = prefix_ + std::string(key);
    GErrorPtr error;
    GBytesPtr bytes(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, error.out()));
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data ? data : "", size);
  }

 private:
  std::string prefix_;
  std::vector<std::string> keys_;
};

}  // namespace

std::shared_ptr<const AssetStore> make_resource_asset_store(std::string prefix, std::vector<std::string> keys) {
  return std::make_shared<ResourceAssetStore>(std::move(prefix), std::move(keys));
}

}  // namespace tarnwick::host

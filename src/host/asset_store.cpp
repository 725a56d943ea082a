/*
 * Serves embedded bytes from a resource prefix, but only for keys on a list fixed at construction.
 */
#include <algorithm>

#include "host/app_context.h"
#include "host/resource.h"

namespace tarnwick::host {

namespace {

class ResourceAssetStore final : public AssetStore {
 public:
  ResourceAssetStore(std::string prefix, std::vector<std::string> keys)
      : prefix_(std::move(prefix)), keys_(std::move(keys)) {}

  std::optional<std::string> lookup(std::string_view key) const override {
    // Keys must match exactly: "/index.html" does not admit "index.html".
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return std::nullopt;
    // Joined without a separator, so the key's own leading slash divides the two.
    return resource_bytes(prefix_ + std::string(key));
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

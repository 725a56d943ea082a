#pragma once
// Everything the host needs to open the application's window on its embedded page. Built once at
// start from the build-time configuration and never changed afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::host {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string url;  // start page, relative to the asset scheme's root
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
};

struct CspDirective {
  std::string name;
  std::string sources;
};

// Read-only asset bytes by key ("/index.html"). Only keys the store lists exist.
class AssetStore {
 public:
  virtual ~AssetStore() = default;
  virtual std::optional<std::string> lookup(std::string_view key) const = 0;
};

// Assets held in a registered GResource under `prefix`; `keys` are the only paths served.
std::shared_ptr<const AssetStore> make_resource_asset_store(std::string prefix, std::vector<std::string> keys);

struct AppContext {
  Identity identity;
  std::vector<std::string> bundle_icons;
  int window_icon_width = 0;
  int window_icon_height = 0;
  std::vector<std::uint8_t> window_icon_rgba;  // width * height * 4 bytes
  WindowConfig window;
  std::vector<CspDirective> csp;
  // Asset key -> the hash sources ("'sha256-...'") of that page's inline scripts.
  std::map<std::string, std::vector<std::string>> script_hashes;
  // Window label -> the built-in host operations its page may use ("event:listen", ...).
  std::map<std::string, std::vector<std::string>> permissions;
  std::shared_ptr<const AssetStore> assets;
};

}  // namespace tarnwick::host

#pragma once
// Reading a file of the registered GResources.
#include <optional>
#include <string>

namespace tarnwick::host {

// The bytes of the registered resource at `path`, whole; nullopt when no registered resource has
// that path.
std::optional<std::string> resource_bytes(const std::string& path);

}  // namespace tarnwick::host

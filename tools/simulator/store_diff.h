#pragma once
// Turns two versions of the store's planner sections into the change messages a device sends on
// its live socket: one per changed value, with the path from the store root.
#include <optional>
#include <string>
#include <vector>

#include "device_store.h"

namespace tarnwick::sim {

struct StoreChange {
  std::vector<std::string> path;
  std::optional<Json> value;  // empty: the member was removed
};

// Walks both versions and reports every member whose value differs (lists count as one value).
// A section with more than `max_changes_per_section` changes is reported once, whole (so with 0,
// every changed section is).
std::vector<StoreChange> diff_sections(const std::vector<StoreSection>& before,
                                       const std::vector<StoreSection>& after,
                                       std::size_t max_changes_per_section = 64);

// {"channel":"DEVICE","data":{"path":[…],"value":…}} or, for a removal, "operation":"delete".
std::string device_message(const StoreChange& change);

}  // namespace tarnwick::sim

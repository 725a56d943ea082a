/*
 * Compares two snapshots of the store and words each difference as a socket message. diff_sections
 * pairs sections by path, has diff_value descend through nested objects, and appends deletions for
 * vanished sections last. device_message then serialises one change at a time. No state survives
 * between calls, so the caller supplies both versions.
 */
#include "store_diff.h"

namespace tarnwick::sim {
namespace {

// One path buffer serves the whole recursion: each push is matched by a pop, and every recorded
// change takes its own copy.
void diff_value(const Json& a, const Json& b, std::vector<std::string>& path,
                std::vector<StoreChange>& out) {
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      path.push_back(key);
      auto other = b.find(key);
      if (other == b.end()) {
        out.push_back({path, std::nullopt});
      } else {
        diff_value(value, *other, path, out);
      }
      path.pop_back();
    }
    for (const auto& [key, value] : b.items()) {
      if (!a.contains(key)) {
        path.push_back(key);
        out.push_back({path, value});
        path.pop_back();
      }
    }
    return;
  }
  // An object replaced by a scalar or list also lands here, as one change carrying the whole new
  // value.
  if (a != b) out.push_back({path, b});
}

}  // namespace

std::vector<StoreChange> diff_sections(const std::vector<StoreSection>& before,
                                       const std::vector<StoreSection>& after,
                                       std::size_t max_changes_per_section) {
  std::vector<StoreChange> out;
  for (const auto& next : after) {
    const StoreSection* prev = nullptr;
    for (const auto& s : before) {
      if (s.path == next.path) prev = &s;
    }
    if (!prev) {
      out.push_back({next.path, next.value});
      continue;
    }
    std::vector<StoreChange> local;
    std::vector<std::string> path = next.path;
    diff_value(prev->value, next.value, path, local);
    // With a limit of 64, 64 changes go out singly and 65 collapse into one.
    if (local.size() > max_changes_per_section) {
      out.push_back({next.path, next.value});
    } else {
      out.insert(out.end(), local.begin(), local.end());
    }
  }
  for (const auto& prev : before) {
    bool kept = false;
    for (const auto& s : after) kept = kept || s.path == prev.path;
    if (!kept) out.push_back({prev.path, std::nullopt});
  }
  return out;
}

std::string device_message(const StoreChange& change) {
  Json data = Json::object();
  data["path"] = change.path;
  // A member set to JSON null still holds a value here, so it is sent as null, not as a deletion.
  if (change.value) {
    data["value"] = *change.value;
  } else {
    data["operation"] = "delete";
  }
  return Json{{"channel", "DEVICE"}, {"data", std::move(data)}}.dump();
}

}  // namespace tarnwick::sim

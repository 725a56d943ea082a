#pragma once
// Process-wide shared states, one instance per type, looked up by type. Works with types that are
// only declared (their units keep the definition to themselves).
#include <map>
#include <memory>

namespace tarnwick::host {

class StateRegistry {
 public:
  // Registers the one instance of T; false when T already has one (it is kept).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.emplace(key<T>(), std::shared_ptr<void>(std::move(state))).second;
  }

  // The instance of T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = states_.find(key<T>());
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  template <class T>
  static const void* key() {
    static const char tag = 0;
    return &tag;
  }
  std::map<const void*, std::shared_ptr<void>> states_;
};

}  // namespace tarnwick::host

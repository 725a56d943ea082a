#pragma once
// A value behind a mutex that remembers when a holder left it by an exception. Such a lock stays
// "poisoned" for good: the value may be half-changed, so each caller decides what that means for it.
//
//   Locked<std::optional<int>> slot;
//   {
//     auto guard = slot.lock();
//     if (guard.poisoned()) return fail("...");
//     *guard = 4;
//   }
#include <exception>
#include <mutex>
#include <utility>

namespace tarnwick {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Leaving by an exception thrown after the lock was taken poisons it.
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
    }

    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class Locked;
    explicit Guard(Locked& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Locked& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Blocks until the lock is free. The guard gives access even when poisoned.
  [[nodiscard]] Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only while mutex_ is held
  T value_{};
};

}  // namespace tarnwick

#include "common/locked.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

using tarnwick::Locked;

TEST(Locked, PoisonedOnlyWhenAHolderLeavesByAnException) {
  Locked<std::optional<int>> slot;
  {
    auto guard = slot.lock();
    EXPECT_FALSE(guard.poisoned());
    *guard = 4;
  }
  {
    auto guard = slot.lock();
    EXPECT_FALSE(guard.poisoned()) << "a normal release must not poison";
    EXPECT_EQ(**guard, 4);
  }

  EXPECT_THROW(
      {
        auto guard = slot.lock();
        *guard = 5;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);

  auto guard = slot.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(**guard, 5) << "the value stays reachable as the failed holder left it";
}

TEST(Locked, PoisonIsNeverRepaired) {
  Locked<int> value;
  try {
    auto guard = value.lock();
    throw 1;
  } catch (int) {
  }
  for (int i = 0; i < 2; ++i) {
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
  }
}

// A guard taken and released normally while another exception is already unwinding (from a
// destructor) is no failure of its holder.
TEST(Locked, LockTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  Locked<int> value;
  struct UsesLockOnUnwind {
    Locked<int>& value;
    ~UsesLockOnUnwind() {
      auto guard = value.lock();
      *guard = 9;
    }
  };
  try {
    UsesLockOnUnwind user{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto guard = value.lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(*guard, 9);
}

}  // namespace

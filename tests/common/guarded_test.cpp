#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace vx {
namespace {

TEST(GuardedTest, TryLockNeverWaits) {
  Guarded<int> value("The value was lost.", 7);
  {
    auto held = value.try_lock();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(***held, 7);
    // Another thread finds the lock taken and does not wait.
    auto other = std::async(std::launch::async, [&] { return value.try_lock().has_value(); });
    EXPECT_FALSE(other.get());
  }
  try {
    auto guard = value.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = value.try_lock();
  ASSERT_TRUE(poisoned);
  ASSERT_FALSE(*poisoned);
  EXPECT_EQ(poisoned->error(), "The value was lost.");
}

}  // namespace
}  // namespace vx

#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

TEST(GuardedTest, TheHolderItselfFindsItsLockBusy) {
  Guarded<int> value("The value was lost.", 7);
  std::condition_variable changes;
  {
    auto held = value.lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(value.try_lock().has_value());
    // While the holder waits the lock is free, and once it holds it again it is its own again.
    held->wait_for(changes, std::chrono::milliseconds(1));
    EXPECT_FALSE(value.try_lock().has_value());
  }
  // Released: the same thread takes it again.
  auto again = value.try_lock();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(***again, 7);
}

}  // namespace
}  // namespace vx

/*
 * Checks how a generation is told to end: by a cancel flag, by an optional stop flag or by a
 * deadline. The tests build a control from pointers to atomics and a deadline made from a clock,
 * then ask for a verdict or for the time left. Most use a clock moved by hand, so limits can be
 * hit to the nanosecond without sleeping. The flags and the clock are read again at each check, so
 * they have to outlive the control and deadline that refer to them.
 */
#include "cleanup/generation_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace vx::cleanup {
namespace {

using namespace std::chrono_literals;

// Time stands still until a test changes the offset, so two reads in a row give the same instant.
class ManualClock final : public GenerationClock {
 public:
  GenerationInstant now() const override { return GenerationInstant{} + offset; }
  std::chrono::nanoseconds offset{1s};
};

TEST(GenerationControl, ChecksCancelThenStopThenDeadline) {
  ManualClock clock;
  struct Case {
    bool cancel;
    bool has_stop;
    bool stop;
    std::optional<std::chrono::nanoseconds> deadline_in;  // from the clock's instant
    std::optional<std::string_view> expected;
  };
  // Rows with several causes at once fix the order: cancel wins over stop, and stop over the
  // deadline. A deadline 1ns ahead still passes, while 0ns and -5s have both been reached.
  const Case cases[] = {
      {false, false, false, std::nullopt, std::nullopt},
      {false, true, false, 1ns, std::nullopt},
      {true, true, true, 0ns, kGenerationCancelled},
      {false, true, true, 0ns, kCleanupStopped},
      {false, false, true, 0ns, kCleanupDeadlineReached},  // a stop flag that is not handed in is not read
      {false, true, false, 0ns, kCleanupDeadlineReached},
      {false, false, false, -5s, kCleanupDeadlineReached},
      {true, false, false, std::nullopt, kGenerationCancelled},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel = c.cancel;
    std::atomic<bool> stop = c.stop;
    GenerationControl control{&cancel, std::nullopt, c.has_stop ? &stop : nullptr};
    if (c.deadline_in) control.deadline = deadline_after(clock, *c.deadline_in);
    const auto checked = check_generation_control(control);
    if (c.expected) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.expected);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    }
  }
}

TEST(GenerationControl, DeadlineRemainingFollowsTheClock) {
  ManualClock clock;
  const GenerationDeadline deadline = deadline_after(clock, 10s);
  auto left = deadline_remaining(deadline);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 10s);
  // Moves to 9.999s of the 10s, which leaves 1ms. The deadline was made before this and still sees
  // the new time.
  clock.offset += 9s + 999ms;
  left = deadline_remaining(deadline);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 1ms);
  clock.offset += 1ms;  // exactly at the deadline: no time is left
  ASSERT_FALSE(deadline_remaining(deadline).has_value());
  EXPECT_EQ(deadline_remaining(deadline).error(), "Local cleanup reached its deadline.");
}

TEST(GenerationControl, ReadsFlagsSetByAnotherThreadAtEachCheck) {
  std::atomic<bool> cancel = false;
  // The control is const, yet the store to the flag below changes the next verdict, because it
  // holds a pointer to the flag.
  const GenerationControl control{&cancel, std::nullopt, nullptr};
  EXPECT_TRUE(check_generation_control(control).has_value());
  cancel = true;
  EXPECT_EQ(check_generation_control(control).error(), "Local generation cancelled.");
}

TEST(GenerationControl, SystemClockDeadlineIsAheadOfNow) {
  const GenerationDeadline deadline = deadline_after(system_generation_clock(), 60s);
  const auto left = deadline_remaining(deadline);
  ASSERT_TRUE(left.has_value());
  // Real time passes between the two calls, so the test allows up to a second of delay but never
  // more than the 60s asked for.
  EXPECT_GT(*left, 59s);
  EXPECT_LE(*left, 60s);
}

}  // namespace
}  // namespace vx::cleanup

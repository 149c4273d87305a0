#include "app/shortcut.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"

namespace vx::app {
namespace {

using platform::KeyState;

TEST(ShortcutDecision, FollowsTheTableForEveryStateModeAndKey) {
  using enum DictationState;
  using A = ShortcutAction;
  struct Case {
    DictationState state;
    HotkeyMode mode;
    A pressed;
    A released;
  };
  const Case cases[] = {
      {Cleaning, HotkeyMode::Toggle, A::Cancel, A::None},  {Cleaning, HotkeyMode::Hold, A::Cancel, A::None},
      {Idle, HotkeyMode::Toggle, A::Start, A::None},       {Error, HotkeyMode::Toggle, A::Start, A::None},
      {Loading, HotkeyMode::Toggle, A::Stop, A::None},     {Listening, HotkeyMode::Toggle, A::Stop, A::None},
      {Finishing, HotkeyMode::Toggle, A::None, A::None},   {Idle, HotkeyMode::Hold, A::Start, A::Stop},
      {Error, HotkeyMode::Hold, A::Start, A::Stop},        {Loading, HotkeyMode::Hold, A::None, A::Stop},
      {Listening, HotkeyMode::Hold, A::None, A::Stop},     {Finishing, HotkeyMode::Hold, A::None, A::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.state)) + " " + std::string(to_text(c.mode)));
    EXPECT_EQ(decide_shortcut_action(c.state, c.mode, KeyState::pressed), c.pressed);
    EXPECT_EQ(decide_shortcut_action(c.state, c.mode, KeyState::released), c.released);
  }
}

TEST(ShortcutHotkeyText, SpacesDoNotMatterAndBadTextsSayWhy) {
  auto spaced = parse_hotkey(" Ctrl + Shift +Space ");
  auto plain = parse_hotkey("Ctrl+Shift+Space");
  ASSERT_TRUE(spaced) << spaced.error();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*spaced, *plain);
  auto bad = parse_hotkey("Ctrl+Nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid keyboard shortcut: unknown key \"Nothing\"");
  auto empty = parse_hotkey("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Invalid keyboard shortcut: the shortcut is empty");
}

TEST(ShortcutActionCounter, StampsCarryTheSessionAndOvertakeEarlierStarts) {
  test::TestRuntime runtime;
  {
    auto main = runtime->main.lock();
    ASSERT_TRUE(main);
    (*main)->sessionId = 7;
  }
  auto first = next_action_id(*runtime);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (StopStamp{7, 0}));
  EXPECT_EQ(runtime->action_counter.load(), 1u);

  // A pending action number set by the pipeline wins over the counter.
  {
    auto main = runtime->main.lock();
    ASSERT_TRUE(main);
    (*main)->pendingActionId = 42;
    (*main)->sessionId.reset();
  }
  auto second = next_action_id(*runtime);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (StopStamp{std::nullopt, 42}));
  EXPECT_EQ(runtime->action_counter.load(), 2u);

  test::poison(runtime->main);
  auto poisoned = next_action_id(*runtime);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), kOperationInterrupted);
}

TEST(ShortcutHandler, StartsWithTheCounterAndStopsOrCancelsWithAStamp) {
  test::TestRuntime runtime;
  std::vector<std::string> calls;
  ShortcutActions actions{
      [&] { calls.push_back("focus"); },
      [&](std::uint64_t counter) { calls.push_back("start " + std::to_string(counter)); },
      [&](const StopStamp& stamp) { calls.push_back("stop " + std::to_string(stamp.action)); },
      [&](const StopStamp& stamp) { calls.push_back("cancel " + std::to_string(stamp.action)); },
  };
  AppSnapshot snapshot;
  snapshot.settings.hotkeyMode = HotkeyMode::Hold;
  on_global_shortcut(*runtime, snapshot, KeyState::pressed, actions);
  on_global_shortcut(*runtime, snapshot, KeyState::released, actions);
  snapshot.state = DictationState::Cleaning;
  on_global_shortcut(*runtime, snapshot, KeyState::pressed, actions);
  on_global_shortcut(*runtime, snapshot, KeyState::released, actions);
  // The release's stop moved the counter on, so the start read before it no longer holds.
  EXPECT_EQ(calls, (std::vector<std::string>{"focus", "start 0", "stop 0", "cancel 1"}));

  // A poisoned state leaves a stop without a stamp: nothing happens.
  test::poison(runtime->main);
  snapshot.state = DictationState::Listening;
  on_global_shortcut(*runtime, snapshot, KeyState::released, actions);
  EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace vx::app

/*
 * Checks when a meeting recording may start from the screen tab, and how the consent box is run
 * around that rule. Both functions under test get an earlier reading of the runtime's action
 * counter, and a higher count since then means another action came in between. The dialog test
 * passes surfaces that log their calls, so the order of hiding the tab, showing the box and
 * bringing the tab back can be read from one list.
 */
#include "app/consent_dialog.hpp"

#include <gtest/gtest.h>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"

namespace vx::app {
namespace {

TEST(ScreenTabCanRecord, OnlyIdleOrErrorWithoutARecordingAndWithTheSameCounter) {
  test::TestRuntime runtime;
  struct Case {
    DictationState state;
    bool recording;
    bool counter_moved;
    bool expected;
  };
  const Case cases[] = {
      {DictationState::Idle, false, false, true},       {DictationState::Error, false, false, true},
      {DictationState::Loading, false, false, false},   {DictationState::Listening, false, false, false},
      {DictationState::Finishing, false, false, false}, {DictationState::Cleaning, false, false, false},
      {DictationState::Idle, true, false, false},       {DictationState::Idle, false, true, false},
  };
  for (const Case& c : cases) {
    runtime.state([&](AppSnapshot& live) {
      live.state = c.state;
      live.meetingRecording = c.recording;
    });
    // With counter_moved the function gets the count from before the increase, for example 0 when
    // the runtime already holds 1.
    const std::uint64_t counter = runtime->action_counter.load();
    if (c.counter_moved) runtime->action_counter.fetch_add(1);
    auto can = screen_tab_can_record(*runtime, counter);
    ASSERT_TRUE(can) << can.error();
    EXPECT_EQ(*can, c.expected) << static_cast<int>(c.state) << c.recording << c.counter_moved;
  }
  // A poisoned main gives an error, not a plain false.
  test::poison(runtime->main);
  EXPECT_EQ(screen_tab_can_record(*runtime, runtime->action_counter.load()).error(), std::string("An operation was interrupted. Restart Voxtane before continuing."));
}

TEST(ConsentDialog, AsksOnlyWhileAMeetingMayStartAndGivesThePressedLabel) {
  test::TestRuntime runtime;
  const commands::ConsentReminder reminder{"Before you record", "Recording laws vary.", {"Got it", "Cancel"}};
  std::vector<std::string> calls;
  // Index of the pressed label: 0 gives "Got it", 1 gives "Cancel", and empty means closed without
  // a button.
  std::optional<std::size_t> press;
  std::function<void()> while_open;
  ConsentDialogSurfaces surfaces;
  surfaces.hide_screen_tab = [&]() -> Result<> {
    calls.push_back("hide");
    return {};
  };
  surfaces.show_screen_tab_expanded = [&]() -> Result<> {
    calls.push_back("show");
    // This failure does not reach the caller: the runs below that show the tab still succeed.
    return fail("The tab cannot be shown.");
  };
  surfaces.show_dialog = [&](const commands::ConsentReminder& shown) -> Result<std::optional<std::size_t>> {
    calls.push_back("dialog " + shown.title);
    // Runs after the first check and before the tab would be shown again, the time in which a
    // competing action can arrive.
    if (while_open) while_open();
    return press;
  };
  const auto ask = [&] { return run_consent_dialog(*runtime, surfaces, reminder, runtime->action_counter.load()); };

  press = 0;
  auto pressed = ask();
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(*pressed, std::optional<std::string>("Got it"));
  EXPECT_EQ(calls, (std::vector<std::string>{"hide", "dialog Before you record", "show"}));

  // Closed without a button: none, and the tab comes back all the same.
  calls.clear();
  press.reset();
  pressed = ask();
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_FALSE(*pressed);
  EXPECT_EQ(calls.back(), "show");

  // A dictation action while the box is up: the tab stays hidden.
  calls.clear();
  press = 1;
  while_open = [&] { runtime->action_counter.fetch_add(1); };
  pressed = ask();
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(*pressed, std::optional<std::string>("Cancel"));
  EXPECT_EQ(calls, (std::vector<std::string>{"hide", "dialog Before you record"}));

  // No box at all while a dictation runs.
  calls.clear();
  runtime.state([](AppSnapshot& live) { live.state = DictationState::Listening; });
  // The refusal comes before the tab is hidden, so nothing has to be brought back.
  EXPECT_EQ(ask().error(), "MEETING_START_CANCELLED");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vx::app

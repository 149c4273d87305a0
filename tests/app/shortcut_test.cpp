/*
 * Checks how keyboard shortcuts and tray clicks turn into dictation actions. A key event and the
 * current state pass through a pure decision table; the handler then calls the chosen action,
 * giving a start the plain counter and a stop a stamp that pairs the session with an action
 * number. The stamps draw on a counter in the runtime, so the tests count calls exactly and their
 * order matters. The tray tests take the state from the runtime itself and wait on a condition
 * variable for the services to be called. The last test copies the latest uncleaned text, from the
 * live result or from history files.
 */
#include "app/shortcut.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/events.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"

namespace vx::app {
namespace {

using platform::KeyState;

// In toggle mode a release does nothing. In hold mode a release stops in five of the six states,
// even in Idle, where the snapshot may lag behind a start that the press has just asked for;
// Cleaning is the exception.
TEST(ShortcutDecision, FollowsTheTableForEveryStateModeAndKey) {
  using enum DictationState;
  using A = ShortcutAction;
  struct Case {
    DictationState state;
    store::HotkeyMode mode;
    A pressed;
    A released;
  };
  // Twelve rows cover six states in two modes. A press while Cleaning stops the clean-up in both
  // modes, while a press in Loading or Listening stops only in toggle mode, because in hold mode
  // the release does that.
  const Case cases[] = {
      {Cleaning, store::HotkeyMode::Toggle, A::StopCleanup, A::None},  {Cleaning, store::HotkeyMode::Hold, A::StopCleanup, A::None},
      {Idle, store::HotkeyMode::Toggle, A::Start, A::None},       {Error, store::HotkeyMode::Toggle, A::Start, A::None},
      {Loading, store::HotkeyMode::Toggle, A::Stop, A::None},     {Listening, store::HotkeyMode::Toggle, A::Stop, A::None},
      {Finishing, store::HotkeyMode::Toggle, A::None, A::None},   {Idle, store::HotkeyMode::Hold, A::Start, A::Stop},
      {Error, store::HotkeyMode::Hold, A::Start, A::Stop},        {Loading, store::HotkeyMode::Hold, A::None, A::Stop},
      {Listening, store::HotkeyMode::Hold, A::None, A::Stop},     {Finishing, store::HotkeyMode::Hold, A::None, A::Stop},
  };
  for (const auto& c : cases) {
    // The expectations below share their lines across the rows, so the trace is what names the
    // failing state and mode.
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
  // The message quotes the part that was not understood, here the second one, since Ctrl is a
  // known modifier.
  auto bad = parse_hotkey("Ctrl+Nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid keyboard shortcut: unknown key \"Nothing\"");
  // Spaces alone count as an empty shortcut, not as an unknown key.
  auto empty = parse_hotkey("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Invalid keyboard shortcut: the shortcut is empty");
}

// A stamp takes the counter's value from before the increment: the first call returns 0 and leaves
// 1. The counter moves on even when the pending number is used, so the second call returns 42 and
// leaves 2.
TEST(ShortcutActionCounter, StampsCarryTheSessionAndOvertakeEarlierStarts) {
  test::TestRuntime runtime;
  {
    // The guard lives in its own block so that the state is unlocked again before next_action_id
    // reads it.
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

  // Poisoning comes last because the main state cannot be locked normally afterwards; the failure
  // must come back as an error, not as a stamp with default values.
  test::poison(runtime->main);
  auto poisoned = next_action_id(*runtime);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

// The snapshot passed in decides the action, while the runtime supplies the counter and the stamp.
// The start only reads the counter (0); the release then takes stamp 0 and leaves 1, which the
// clean-up stop takes. The release during Cleaning adds no call, so four entries remain.
TEST(ShortcutHandler, StartsWithTheCounterAndStopsOrStopsTheCleanUpWithAStamp) {
  test::TestRuntime runtime;
  std::vector<std::string> calls;
  ShortcutActions actions{
      [&] { calls.push_back("focus"); },
      [&](std::uint64_t counter) { calls.push_back("start " + std::to_string(counter)); },
      [&](const StopStamp& stamp) { calls.push_back("stop " + std::to_string(stamp.start_token)); },
      [&](const StopStamp& stamp) { calls.push_back("stop clean-up " + std::to_string(stamp.start_token)); },
  };
  AppSnapshot snapshot;
  // Hold mode is needed for the release to ask for a stop; in toggle mode it would be ignored.
  snapshot.settings.hotkeyMode = store::HotkeyMode::Hold;
  on_global_shortcut(*runtime, snapshot, KeyState::pressed, actions);
  on_global_shortcut(*runtime, snapshot, KeyState::released, actions);
  snapshot.state = DictationState::Cleaning;
  on_global_shortcut(*runtime, snapshot, KeyState::pressed, actions);
  on_global_shortcut(*runtime, snapshot, KeyState::released, actions);
  // The release's stop moved the counter on, so the start read before it no longer holds.
  EXPECT_EQ(calls, (std::vector<std::string>{"focus", "start 0", "stop 0", "stop clean-up 1"}));

  // A poisoned state leaves a stop without a stamp: nothing happens.
  test::poison(runtime->main);
  // Listening with a release in hold mode would normally stop, so the unchanged count of four
  // comes from the failed stamp and not from the decision table.
  snapshot.state = DictationState::Listening;
  on_global_shortcut(*runtime, snapshot, KeyState::released, actions);
  EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace vx::app

namespace vx::app {
namespace {

// Services that only record what reached them.
struct TrayRecorder {
  // Guards calls, which a service may append to from another thread while the test waits.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::condition_variable changed;

  Result<> record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
    return {};
  }
  // Returns a copy of whatever has arrived once count is reached or ten seconds pass, so a missing
  // call shows up as a failed comparison and not as a hang.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= count; });
    return calls;
  }
  // The closures keep a pointer to this recorder, so it must outlive every use of the services.
  DictationServices services() {
    DictationServices s;
    s.start = [this](std::optional<FocusTarget>, std::uint64_t counter) { return record("start " + std::to_string(counter)); };
    s.stop = [this](const StopStamp& stamp) {
      return record("stop " + std::to_string(stamp.session_id.value_or(0)) + "/" + std::to_string(stamp.start_token));
    };
    s.stop_cleanup = [this](const StopStamp&) { return record("stop clean-up"); };
    return s;
  }
};

// Unlike the shortcut, a click while Cleaning does nothing. Each row gets a fresh runtime, so the
// counter starts at 0 and a stop with session 3 reads "stop 3/0".
TEST(TrayDictation, ActsOnTheStateAtTheClick) {
  using enum DictationState;
  struct Case {
    DictationState state;
    std::string expected;  // empty: nothing happens
  };
  const Case cases[] = {{Idle, "start 0"},  {Error, "start 0"},      {Loading, "stop 3/0"},
                        {Listening, "stop 3/0"}, {Finishing, ""}, {Cleaning, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.state)));
    test::TestRuntime runtime;
    auto shared = runtime.shared();
    auto events = std::make_shared<EventBus>();
    {
      auto main = runtime->main.lock();
      ASSERT_TRUE(main);
      (*main)->state = c.state;
      (*main)->sessionId = 3;
    }
    TrayRecorder recorder;
    trigger_tray_dictation(shared, events, recorder.services());
    if (c.expected.empty()) {
      // No stamp was taken and no service called; the next click in "idle" is the first call.
      EXPECT_EQ(runtime->action_counter.load(), 0u);
      if (auto main = runtime->main.lock()) (*main)->state = Idle;
      // An absent call cannot be waited for, so a second click that must start serves as a marker:
      // a call left over from the first click would show up in the list or change the number.
      trigger_tray_dictation(shared, events, recorder.services());
      EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"start 0"});
      continue;
    }
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{c.expected});
  }
}

TEST(TrayDictation, AnUnreadableStateStartsAndServiceErrorsArePublished) {
  test::TestRuntime runtime;
  auto shared = runtime.shared();
  auto events = std::make_shared<EventBus>();
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> published;
  // Other state events may pass through the bus, so only a payload with the unavailable text is
  // kept.
  events->listen(std::string(kAppStateEvent), [&](std::string_view payload) {
    std::lock_guard lock(mutex);
    if (payload.find(kDictationUnavailable) != std::string_view::npos) published = std::string(payload);
    changed.notify_all();
  });
  trigger_tray_dictation(shared, events, unavailable_dictation_services());
  // The event may be published before this lock is taken; the predicate checks the stored value
  // first, so an early notification is not lost.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return published.has_value(); }));
}

// Writes a history record straight to disk without escaping, so the arguments must not hold quotes
// or backslashes. The published text gets a "Cleaned " prefix to tell it apart from the raw one.
void write_dictation(Runtime& runtime, std::string_view id, std::string_view created_at, std::string_view raw) {
  std::ofstream out(runtime.store().data_dir() / "dictations" / (std::string(id) + ".json"));
  out << "{\"id\":\"" << id << "\",\"createdAt\":\"" << created_at << "\",\"raw\":\"" << raw
      << "\",\"published\":\"Cleaned " << raw << "\"}";
}

TEST(TrayCopyOriginal, CopiesTheTextFromBeforeTheCleanUp) {
  test::TestRuntime runtime;
  auto events = std::make_shared<EventBus>();
  std::vector<std::string> copied;
  auto copy = [&](std::string_view text) -> Result<> {
    copied.emplace_back(text);
    return {};
  };
  auto error = [&] {
    auto main = runtime->main.lock();
    return main ? (*main)->error : std::nullopt;
  };

  // With neither a live result nor a history record, the reason goes into the live error and copy
  // is not called.
  copy_last_original_dictation(*runtime, *events, copy);
  EXPECT_EQ(error(), std::string("There is no dictation to copy yet."));

  // The newest record of the history, by its creation time.
  write_dictation(*runtime, "older", "2024-05-01T10:00:00Z", "first words");
  write_dictation(*runtime, "newer", "2024-05-02T10:00:00Z", "second words");
  copy_last_original_dictation(*runtime, *events, copy);
  EXPECT_EQ(copied, std::vector<std::string>{"second words"});

  // The live result wins over the history.
  {
    auto main = runtime->main.lock();
    ASSERT_TRUE(main);
    (*main)->resultSessionId = 9;
    (*main)->originalText = "live words";
    (*main)->recognitionCompleteness = RecognitionCompleteness::Complete;
  }
  copy_last_original_dictation(*runtime, *events, copy);
  EXPECT_EQ(copied.back(), "live words");

  {
    auto main = runtime->main.lock();
    ASSERT_TRUE(main);
    (*main)->recognitionCompleteness = RecognitionCompleteness::Incomplete;
  }
  // An incomplete live result is refused outright and does not fall back to the history, so the
  // count stays at two.
  copy_last_original_dictation(*runtime, *events, copy);
  EXPECT_EQ(error(), std::string("Open Dictation to review incomplete recognition before copying it."));
  EXPECT_EQ(copied.size(), 2u);

  // A clipboard that refuses is shown.
  {
    auto main = runtime->main.lock();
    ASSERT_TRUE(main);
    (*main)->recognitionCompleteness.reset();
  }
  // With no completeness set the text passes that check and reaches the clipboard function, whose
  // own error is then stored.
  copy_last_original_dictation(*runtime, *events,
                               [](std::string_view) -> Result<> { return fail("Clipboard text contains a NUL character."); });
  EXPECT_EQ(error(), "Clipboard text contains a NUL character.");
}

}  // namespace
}  // namespace vx::app

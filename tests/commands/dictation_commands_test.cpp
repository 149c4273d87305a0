/*
 * Exercises the dictation commands against a real runtime and engine, with the test itself holding
 * the receiving ends of the dictation channels. The central rule is the action counter: a start
 * only reads it, while a stop or cancel draws a ticket that moves it, and the two are compared to
 * decide which request came later. Each test builds its own rig, calls commands through its host,
 * then checks the answer together with the live snapshot, the engine's session slot and the rig's
 * counts. Some tests set the control and snapshot by hand to reach states that a plain start would
 * not give.
 */
#include "commands/dictation_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/snapshot.hpp"
#include "app/test_runtime.hpp"
#include "app/triggers.hpp"
#include "audio/microphone.hpp"
#include "commands/row_sets.hpp"
#include "dictation/dictation_support.hpp"
#include "commands/dictation_rig.hpp"
#include "dictation/engine.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;
using dictation::DictationControl;
using dictation::SessionIdentity;
namespace fs = std::filesystem;

TEST(DictationCommandsTest, StartStopAndCancelActOnTheRunningSession) {
  CommandsRig rig;
  EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading");
  EXPECT_TRUE(rig.active());
  EXPECT_TRUE(rig.engine_has_session());
  EXPECT_EQ(CommandsRig::state_of(stop_dictation(rig.host())), "finishing");
  EXPECT_EQ(CommandsRig::state_of(stop_dictation(rig.host())), "finishing") << "a stop sent twice";
  // Two stops make 2: the start before them took no ticket, and the repeated stop took one
  // although the session was already finishing.
  EXPECT_EQ(rig.runtime().action_counter.load(), 2u);

  // The start and stops may already have published, so the cancel is measured against this count
  // rather than against zero.
  const int before = rig.publishes.load();
  EXPECT_EQ(CommandsRig::state_of(cancel_dictation(rig.host())), "idle");
  EXPECT_FALSE(rig.active());
  EXPECT_FALSE(rig.engine_has_session());
  EXPECT_EQ(rig.cursor_destroyed, 1);
  EXPECT_GT(rig.publishes.load(), before);
  const app::AppSnapshot live = rig.live();
  EXPECT_FALSE(live.sessionId);
  EXPECT_FALSE(live.pendingActionId);
  // The engine tells "dictation-events" that the session was cancelled.
  auto events = dictation::test_support::receive_events(*rig.engine_events, 2s, [](const auto& received) {
    return dictation::test_support::count_of<dictation::engine_event::Cancelled>(received) > 0;
  });
  EXPECT_EQ(dictation::test_support::count_of<dictation::engine_event::Cancelled>(events), 1u);
}

// Each case puts control and snapshot into a state by hand, without an engine session, and sends a
// request that does not apply to it. The snapshot, the publication count and the cursor window
// must stay as they were; only the action counter moves. While text is being delivered, a cancel
// answers with an error instead of a state, whether or not the session is still active.
TEST(DictationCommandsTest, RequestsThatFindNothingOfTheirsAnswerTheSnapshotUnchanged) {
  struct Case {
    const char* name;
    bool active;
    bool delivering;
    app::DictationState state;
    Result<Answer> (*command)(const DictationCommandHost&);
    std::string answer;
  } cases[] = {
      {"cancel without a session", false, false, app::DictationState::Idle, cancel_dictation, "idle"},
      {"cancel while the final text is copied", true, true, app::DictationState::Finishing, cancel_dictation,
       std::string(kFinalTextBeingCopied)},
      {"cancel while the last text is copied", false, true, app::DictationState::Finishing, cancel_dictation,
       std::string(kFinalTextBeingCopied)},
      {"stop while cleaning", true, false, app::DictationState::Cleaning, stop_dictation, "cleaning"},
      {"stop of clean-up while listening", true, false, app::DictationState::Listening, stop_cleanup, "listening"},
      {"stop without a session", false, false, app::DictationState::Idle, stop_dictation, "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandsRig rig;
    rig.control([&](DictationControl& control) {
      control.active = c.active;
      control.delivering = c.delivering;
      control.session_id = 3;
    });
    rig.state([&](app::AppSnapshot& s) {
      s.state = c.state;
      // The snapshot carries the same id as the control, 3, when the case is active, so the two
      // agree on which session is running.
      s.sessionId = c.active ? std::optional<std::uint64_t>(3) : std::nullopt;
      s.interimText = "kept";
    });
    EXPECT_EQ(CommandsRig::state_of(c.command(rig.host())), c.answer);
    EXPECT_EQ(rig.live().state, c.state);
    EXPECT_EQ(rig.live().interimText, "kept");
    EXPECT_EQ(rig.active(), c.active);
    EXPECT_EQ(rig.publishes.load(), 0);
    EXPECT_EQ(rig.cursor_destroyed, 0);
    EXPECT_EQ(rig.runtime().action_counter.load(), 1u) << "a stop-like request always moves the counter";
  }
}

// The ticket is drawn first and the session starts after it, so the cancel that carries the older
// ticket must not touch that session. It answers the current state, "loading", instead of "idle".
TEST(DictationCommandsTest, AStopLikeRequestLeavesASessionStartedAfterItsTicketAlone) {
  CommandsRig rig;
  auto ticket = rig.host().next_action_id();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading");
  EXPECT_EQ(CommandsRig::state_of(cancel_dictation_for(rig.host(), *ticket)), "loading");
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(rig.cursor_destroyed, 0);
}

// Forces one interleaving: the start reads the counter as 0 and queues behind the blocker, the
// stop moves the counter to 1, and only then does the pool run. The start's job finds the counter
// changed since its request and begins no session, so both answers are "idle".
TEST(DictationCommandsTest, AStartQueuedBehindAStopStartsNothing) {
  CommandsRig rig;
  // A single thread makes the blocker hold back every later job, and keeps the jobs from running
  // side by side.
  TaskPool pool(1);
  auto host = std::make_shared<DictationCommandHost>(rig.host());
  host->pool = &pool;
  // The pool's one thread is busy until the stop has drawn its ticket.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.submit("blocker", [released] { released.wait(); }));
  // The stop arrives once the start has read the counter.
  std::promise<void> read;
  auto read_once = read.get_future();
  // Wraps the host's own counter read to signal when it has happened. The value is taken before
  // the signal, so a stop sent afterwards cannot change what the start saw. A promise can be set
  // only once: a second read through this hook would throw std::future_error.
  host->action_counter = [&read, inner = host->action_counter] {
    const std::uint64_t value = inner();
    read.set_value();
    return value;
  };
  auto start = std::async(std::launch::async, [&] { return start_dictation(*host); });
  ASSERT_EQ(read_once.wait_for(5s), std::future_status::ready);
  auto stop = std::async(std::launch::async, [&] { return stop_dictation(*host); });
  // Releasing the pool before the counter reaches 1 would let the start run unopposed and open a
  // session.
  ASSERT_TRUE(vx::test::wait_until([&] { return rig.runtime().action_counter.load() == 1; }, 5s));
  release.set_value();
  EXPECT_EQ(CommandsRig::state_of(start.get()), "idle");
  EXPECT_EQ(CommandsRig::state_of(stop.get()), "idle");
  EXPECT_FALSE(rig.active());
  EXPECT_FALSE(rig.engine_has_session());
}

TEST(DictationCommandsTest, TheMicrophoneTestNeedsOnlyTheTerms) {
  CommandsRig rig;
  // The rig's settings have the terms accepted and a profile chosen; dropping the profile leaves
  // just the terms, which is enough for the microphone test but not for a start.
  rig.settings([](store::Settings& s) { s.setupProfile.reset(); });
  EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), std::string("SETUP_INCOMPLETE: Finish setup to start dictating."));
  EXPECT_EQ(rig.live().error, std::string("SETUP_INCOMPLETE: Finish setup to start dictating."));
  EXPECT_FALSE(rig.active());
  EXPECT_EQ(rig.runtime().action_counter.load(), 0u) << "a refused start leaves the counter";
  EXPECT_EQ(CommandsRig::state_of(test_microphone(rig.host())), "loading");
  EXPECT_TRUE(rig.active());
  EXPECT_TRUE(rig.engine_has_session());
}

TEST(DictationCommandsTest, TheRowsReachTheBodies) {
  CommandsRig rig;
  auto table = RowTable::create(dictation_rows(rig.shared_host()));
  ASSERT_TRUE(table) << table.error();
  for (std::string_view name :
       {"start_dictation", "stop_dictation", "cancel_dictation", "stop_cleanup", "test_microphone"}) {
    EXPECT_NE(table->find(name), nullptr) << name;
  }
  // Goes through the table instead of calling the function directly, so it shows that the row is
  // bound to the rig's host.
  auto answer = run_body(table->find("start_dictation"), Arguments{}, Caller{});
  EXPECT_EQ(CommandsRig::state_of(answer), "loading");
  // Without a host only the vocabulary command is there.
  auto bare = RowTable::create(dictation_rows());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("start_dictation"), nullptr);
  EXPECT_NE(bare->find("cancel_vocabulary_suggestions"), nullptr);
}

}  // namespace
}  // namespace vx::commands

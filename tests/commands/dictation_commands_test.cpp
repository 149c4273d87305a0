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
#include "dictation/engine.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;
using dictation::DictationControl;
using dictation::SessionIdentity;
namespace fs = std::filesystem;

// A real Runtime with a test-file microphone whose dictation channels the test reads, and the
// command host of the application over it; publications and cursor-window removals are counted.
class CommandsRig {
 public:
  CommandsRig()
      : tone_(dictation::test_support::write_tone(dir_ / "tone.wav")),
        audio_(audio::kTestAudioVariable, tone_.string()),
        runtime_(options()) {
    auto receivers = runtime_->dictation_threads().take_receivers();
    EXPECT_TRUE(receivers.has_value());
    if (receivers) {
      commands.emplace(std::move(receivers->commands));
      engine_events.emplace(std::move(receivers->events));
    }
    events_->listen(std::string(app::kAppStateEvent), [this](std::string_view) { ++publishes; });
    auto cursor = std::make_shared<app::CursorWindowShell>();
    cursor->has_window = [](std::string_view) { return true; };
    cursor->destroy = [this](std::string_view) -> Result<> {
      ++cursor_destroyed;
      return {};
    };
    app::DictationSurfaces surfaces;
    surfaces.cursor_window = cursor;
    host_ = app::dictation_command_host(runtime_.shared(), events_, surfaces);
    settings([](store::Settings& s) {
      s.termsAcceptedVersion = 1;
      s.termsAcceptedAt = "2026-01-01T00:00:00Z";
      s.setupProfile = store::SetupProfile::Balanced;
      s.audioCues = false;
      s.cursorIndicator = false;
      s.cleanupMode = store::CleanupMode::Original;
    });
  }
  ~CommandsRig() {
    // The sessions a test left running end with it.
    dictation::cancel_dictation_engine(runtime_->dictation_engine());
  }

  const DictationCommandHost& host() const { return *host_; }
  std::shared_ptr<const DictationCommandHost> shared_host() const { return host_; }
  app::Runtime& runtime() { return *runtime_; }

  void settings(const std::function<void(store::Settings&)>& change) {
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    change((*main)->settings);
  }
  template <typename Fn>
  void control(Fn&& fn) {
    runtime_.control(std::forward<Fn>(fn));
  }
  template <typename Fn>
  void state(Fn&& fn) {
    runtime_.state(std::forward<Fn>(fn));
  }
  app::AppSnapshot live() { return runtime_.live(); }
  bool active() { return runtime_.dictation_active(); }
  bool engine_has_session() { return (*runtime_->dictation_engine().slot->lock())->has_value(); }

  // The state text of an answer, or its error.
  static std::string state_of(const Result<Answer>& answer) {
    if (!answer) return answer.error();
    return answer->value().at("state").get<std::string>();
  }

  // Declared first: the jobs left in the channels hold on to them until the end.
  models::ResourceManager resources;
  punctuation::PunctuationWorkers punctuation;
  std::optional<dictation::JobChannel::Receiver> commands;
  std::optional<dictation::EventChannel::Receiver> engine_events;
  std::atomic<int> publishes = 0;
  int cursor_destroyed = 0;

 private:
  app::RuntimeOptions options() {
    app::RuntimeOptions made;
    made.dictation.resources = &resources;
    made.dictation.punctuation = &punctuation;
    made.dictation.record_event = [](std::string_view, std::string_view, std::uint32_t, std::uint64_t, std::uint64_t,
                                     std::uint64_t) {};
    made.dictation_threads = false;
    return made;
  }

  vx::test::TempDir dir_;
  fs::path tone_;
  vx::test::ScopedEnv audio_;
  app::test::TestRuntime runtime_;
  std::shared_ptr<app::EventBus> events_ = std::make_shared<app::EventBus>();
  std::shared_ptr<const DictationCommandHost> host_;
};

TEST(DictationCommandsTest, StartStopAndCancelActOnTheRunningSession) {
  CommandsRig rig;
  EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading");
  EXPECT_TRUE(rig.active());
  EXPECT_TRUE(rig.engine_has_session());
  EXPECT_EQ(CommandsRig::state_of(stop_dictation(rig.host())), "finishing");
  EXPECT_EQ(CommandsRig::state_of(stop_dictation(rig.host())), "finishing") << "a stop sent twice";
  EXPECT_EQ(rig.runtime().action_counter.load(), 2u);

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

TEST(DictationCommandsTest, AStopLikeRequestLeavesASessionStartedAfterItsTicketAlone) {
  CommandsRig rig;
  auto ticket = rig.host().next_action_id();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading");
  EXPECT_EQ(CommandsRig::state_of(cancel_dictation_for(rig.host(), *ticket)), "loading");
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(rig.cursor_destroyed, 0);
}

TEST(DictationCommandsTest, AStartQueuedBehindAStopStartsNothing) {
  CommandsRig rig;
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
  host->action_counter = [&read, inner = host->action_counter] {
    const std::uint64_t value = inner();
    read.set_value();
    return value;
  };
  auto start = std::async(std::launch::async, [&] { return start_dictation(*host); });
  ASSERT_EQ(read_once.wait_for(5s), std::future_status::ready);
  auto stop = std::async(std::launch::async, [&] { return stop_dictation(*host); });
  ASSERT_TRUE(vx::test::wait_until([&] { return rig.runtime().action_counter.load() == 1; }, 5s));
  release.set_value();
  EXPECT_EQ(CommandsRig::state_of(start.get()), "idle");
  EXPECT_EQ(CommandsRig::state_of(stop.get()), "idle");
  EXPECT_FALSE(rig.active());
  EXPECT_FALSE(rig.engine_has_session());
}

TEST(DictationCommandsTest, TheMicrophoneTestNeedsOnlyTheTerms) {
  CommandsRig rig;
  rig.settings([](store::Settings& s) { s.setupProfile.reset(); });
  EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), std::string(dictation::kSetupIncompleteDictation));
  EXPECT_EQ(rig.live().error, std::string(dictation::kSetupIncompleteDictation));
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

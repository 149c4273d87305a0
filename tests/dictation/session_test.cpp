/*
 * Drives a dictation session's start, stop, clean-up stop and cancel against a real Runtime, with
 * the test in the place of the dictation threads. SessionRig takes the Runtime's command and event
 * receivers, so a started session shows up as a job to inspect, while the capture side feeds a
 * test file into the job's spool. The tests compare four views of a session: the app snapshot, the
 * control record, the engine's slot and the diagnostics records. A session must be cancelled and
 * its control record reset before the same rig can start another.
 */
#include "dictation/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/dictation_host.hpp"
#include "app/snapshot.hpp"
#include "app/test_runtime.hpp"
#include "app/triggers.hpp"
#include "audio/meeting_recorder.hpp"
#include "dictation/dictation_support.hpp"
#include "dictation/engine.hpp"
#include "meetings/recording.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
namespace fs = std::filesystem;

// A real Runtime whose dictation channels the test reads, with a test-file microphone, its own
// resource manager and punctuation workers, the diagnostics records kept in memory and the windows
// a start asks for counted.
class SessionRig {
 public:
  // The order of the members matters here. The audio variable must be set before the Runtime
  // exists, and `options()` takes the addresses of `resources`, `punctuation` and `records`, which
  // are declared earlier and so are already built.
  explicit SessionRig(const fs::path& audio_file)
      : audio_(audio::kTestAudioVariable, audio_file.string()),
        runtime_(options()),
        shared_(&*runtime_, [](app::Runtime*) {}),
        host_(app::make_session_host(shared_, events_, windows())) {
    // From here on the test is the only reader of jobs and engine events. If the receivers are
    // missing, both optionals stay empty and the failure is recorded.
    auto receivers = runtime_->dictation_threads().take_receivers();
    if (!receivers) {
      ADD_FAILURE() << "the Runtime kept its dictation channels";
      return;
    }
    commands.emplace(std::move(receivers->commands));
    engine_events.emplace(std::move(receivers->events));
  }

  app::Runtime& runtime() { return *runtime_; }
  SessionHost& host() { return *host_; }
  DictationEngine& engine() { return runtime_->dictation_engine(); }

  // Terms accepted, a setup profile chosen, no cues, no cursor window, no punctuation prewarm.
  void ready() {
    // Opens the setup gates, so that a start in a test that calls this can be refused only for the
    // reason under test.
    settings([](store::Settings& s) {
      s.termsAcceptedVersion = 1;
      s.termsAcceptedAt = "2026-01-01T00:00:00Z";
      s.setupProfile = store::SetupProfile::Balanced;
      s.audioCues = false;
      s.cursorIndicator = false;
      s.cleanupMode = store::CleanupMode::Original;
    });
  }
  // `change` runs while the main state is locked. A failed ASSERT leaves only this helper, not the
  // calling test.
  void settings(const std::function<void(store::Settings&)>& change) {
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    change((*main)->settings);
  }
  // Returns a copy, so a test can compare a snapshot at leisure while the session moves on without
  // the lock being held.
  app::AppSnapshot live() { return **runtime_->main.lock(); }
  template <typename Fn>
  void change_control(Fn&& fn) {
    auto control = runtime_->dictation_control.lock();
    ASSERT_TRUE(control);
    fn(**control);
  }
  // Copies field by field and leaves out the pending setup application and the microphone check.
  // Those two keep their defaults in the copy, so they must be read through `change_control`.
  DictationControl control() {
    auto held = runtime_->dictation_control.lock();
    DictationControl copy;
    copy.active = (*held)->active;
    copy.session_id = (*held)->session_id;
    copy.focus_target = (*held)->focus_target;
    copy.start_token = (*held)->start_token;
    copy.app_identity = (*held)->app_identity;
    copy.delivering = (*held)->delivering;
    return copy;
  }

  // Uses the action counter as it stands now, which makes the start current. A test of a stale
  // start passes an older token to `start_with`.
  std::string start(GatePurpose purpose = GatePurpose::Dictation, std::optional<platform::FocusTarget> target = {}) {
    return start_with(runtime_->action_counter.load(), purpose, target);
  }
  // Turns the result into "ok" or the error text, so one comparison covers success and the exact
  // refusal.
  std::string start_with(std::uint64_t token, GatePurpose purpose = GatePurpose::Dictation,
                         std::optional<platform::FocusTarget> target = {}) {
    auto started = start_dictation_session(*host_, target, token, purpose);
    return started ? "ok" : started.error();
  }
  std::string stop(const SessionIdentity& identity) {
    auto stopped = stop_dictation_session(*host_, identity);
    return stopped ? "ok" : stopped.error();
  }

  // The condition never holds, so events are gathered for the whole limit. This suits checks that
  // something was announced once and not again.
  std::vector<EngineEvent> events_for(std::chrono::milliseconds limit) {
    return receive_events(*engine_events, limit, [](const auto&) { return false; });
  }

  // Declared before the Runtime, which holds pointers to these; members are destroyed in reverse
  // order, so they also outlive it.
  models::ResourceManager resources;
  punctuation::PunctuationWorkers punctuation;
  Records records;
  // Counts of the window calls a start makes through the callbacks in `windows()`.
  int tab_shown = 0;
  int overlay_refreshed = 0;
  int cursor_windows = 0;
  std::optional<JobChannel::Receiver> commands;
  std::optional<EventChannel::Receiver> engine_events;

 private:
  app::RuntimeOptions options() {
    app::RuntimeOptions made;
    made.dictation.resources = &resources;
    made.dictation.punctuation = &punctuation;
    made.dictation.record_event = records.recorder();
    // Without this the Runtime's own dictation threads would take the receivers, and the
    // constructor would find none.
    made.dictation_threads = false;
    return made;
  }
  app::DictationWindows windows() {
    app::DictationWindows made;
    made.show_screen_tab_expanded = [this]() -> Result<> {
      ++tab_shown;
      return {};
    };
    made.refresh_overlay_window = [this]() -> Result<> {
      ++overlay_refreshed;
      return {};
    };
    made.create_cursor_window = [this]() -> Result<> {
      ++cursor_windows;
      // Counts the request, then fails, since no real window is to be shown.
      return fail("The cursor window cannot be shown.");
    };
    return made;
  }

  vx::test::ScopedEnv audio_;
  app::test::TestRuntime runtime_;
  // A shared_ptr with an empty deleter: the host needs shared ownership, but `runtime_` remains
  // the real owner, so nothing may keep this pointer beyond the rig.
  std::shared_ptr<app::Runtime> shared_;
  std::shared_ptr<app::EventBus> events_ = std::make_shared<app::EventBus>();
  std::shared_ptr<SessionHost> host_;
};

// The guard is held while the total is read, because the capture side adds to the backlog at the
// same time.
std::uint64_t total_spooled_bytes(DictationJob& job) {
  audio::BacklogGuard guard = audio::lock_backlog_state(*job.backlog.backlog());
  return audio::backlog_total_bytes(*guard);
}

TEST(DictationSessionStart, ATestFileSessionRunsFromLoadingToItsSpooledJob) {
  vx::test::TempDir dir;
  speak_to_wav(dir / "speech.wav", "Dictation reaches the spool.");
  const WavSamples wav = read_wav(dir / "speech.wav");
  // Fixes the rate and requires more than half a second of speech, 11,025 samples, so that the
  // level checks have something to hear.
  ASSERT_EQ(wav.rate, 22050u);
  ASSERT_GT(wav.samples.size(), 11025u);
  SessionRig rig(dir / "speech.wav");
  rig.ready();
  // Stands for a vocabulary review in progress. The slot is global to the process, so it is set
  // back to null at the end of the test.
  auto suggestions = std::make_shared<std::atomic<bool>>(false);
  **vocabulary_suggestions_job().lock() = suggestions;

  ASSERT_EQ(rig.start(), "ok");
  const auto started = std::chrono::steady_clock::now();
  const app::AppSnapshot loading = rig.live();
  EXPECT_EQ(loading.state, app::DictationState::Loading);
  // The pending action is the start's token. The counter is still 0 in a fresh Runtime, hence 0
  // here and the `{1, 0}` identity below.
  EXPECT_EQ(loading.pendingActionId, 0u);
  EXPECT_EQ(loading.sessionId, 1u);
  EXPECT_TRUE(loading.tabVisible && loading.tabExpanded && !loading.tabTemporary);
  EXPECT_EQ(loading.error, std::nullopt);
  EXPECT_TRUE(rig.control().active);
  EXPECT_EQ(rig.control().session_id, 1u);
  EXPECT_EQ(rig.records.named("capture-start"), (std::vector<Record>{{"capture-start", "parakeet-tdt-0.6b-v2", 1, 0}}));
  EXPECT_EQ(rig.overlay_refreshed, 1);
  EXPECT_EQ(rig.cursor_windows, 0);
  EXPECT_TRUE(suggestions->load()) << "a running vocabulary review is told to stop";
  {
    // The block limits the lock to these checks. The dereferences go through the guard, the
    // guarded value and the optional string.
    auto delivery = rig.runtime().last_delivery.lock();
    ASSERT_TRUE(**delivery);
    EXPECT_TRUE((***delivery).starts_with("capture target=none observed_pid=")) << ***delivery;
  }

  auto job = receive_job(*rig.commands);
  ASSERT_TRUE(job);
  EXPECT_FALSE(rig.commands->receive_for(0ms)) << "one job";
  // Stopped once the whole file has reached the spool (its records carry 24 header bytes each).
  ASSERT_TRUE(vx::test::wait_until([&] { return total_spooled_bytes(*job) >= wav.samples.size() * 4; }, 15s));
  // Gives the identity that a user's stop would carry: the session and the token of its start.
  auto identity = app::next_action_id(rig.runtime());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (SessionIdentity{1, 0}));
  ASSERT_EQ(rig.stop(*identity), "ok");
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.live().state, app::DictationState::Finishing);
  // The repeated stop reports success but must leave no second stop-requested record.
  EXPECT_EQ(rig.stop(*identity), "ok") << "a second stop of the same session";
  EXPECT_EQ(rig.live().state, app::DictationState::Finishing);
  EXPECT_EQ(rig.records.named("stop-requested").size(), 1u);

  const Spooled spooled = read_spool(*job);
  EXPECT_TRUE(spooled.finished) << spooled.failure;
  EXPECT_EQ(spooled.rate, wav.rate);
  // The spool may run on past the end of the file, so only its beginning is compared with the
  // file's samples.
  ASSERT_GE(spooled.samples.size(), wav.samples.size());
  EXPECT_TRUE(std::equal(wav.samples.begin(), wav.samples.end(), spooled.samples.begin()))
      << "the spool holds the file's samples in order";

  // Everything up to the last level after the stop.
  const auto events = receive_events(*rig.engine_events, 3s, [](const std::vector<EngineEvent>& received) {
    return count_of<engine_event::Finishing>(received) == 1 && std::holds_alternative<engine_event::Level>(received.back()) &&
           std::get<engine_event::Level>(received.back()).level == 0.0f;
  });
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<engine_event::Loading>(events.front()));
  EXPECT_EQ(count_of<engine_event::Finishing>(events), 1u);
  std::size_t levels = 0;
  bool heard = false;
  for (const EngineEvent& event : events) {
    // An event from any other session would mean that the channel had carried something over.
    EXPECT_EQ(event_session(event), 1u);
    if (const auto* level = std::get_if<engine_event::Level>(&event)) {
      ++levels;
      heard = heard || level->level > 0.01f;
    }
  }
  EXPECT_TRUE(heard) << "the levels follow the speech";
  ASSERT_TRUE(std::holds_alternative<engine_event::Level>(events.back()));
  EXPECT_EQ(std::get<engine_event::Level>(events.back()).level, 0.0f);
  // One level at once and one every 100 ms until the stop, then the last 0.0.
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count() / 100;
  // The count depends on timing, so it gets a margin. A run of 2,000 ms is 20 ticks and accepts 12
  // to 24 levels: slow scheduling may drop some, and the immediate and the last level add a few.
  EXPECT_GE(levels, static_cast<std::size_t>(ticks * 6 / 10));
  EXPECT_LE(levels, static_cast<std::size_t>(ticks + 4));
  EXPECT_FALSE(rig.engine_events->receive_for(300ms)) << "nothing follows the last level";
  **vocabulary_suggestions_job().lock() = nullptr;
}

// Closes nearly every gate at first, then expects each start to be refused by the earliest one
// still closed. Each row opens its gate afterwards, so the sequence of messages proves the order
// of the checks.
TEST(DictationSessionStart, TheGatesRefuseInTheirOrder) {
  vx::test::TempDir dir;
  SessionRig rig(write_tone(dir / "tone.wav"));
  // The same as `ready()` but without the terms and the setup profile, which are two of the gates
  // to be tested.
  rig.settings([](store::Settings& s) {
    s.audioCues = false;
    s.cursorIndicator = false;
    s.cleanupMode = store::CleanupMode::Original;
  });
  ASSERT_TRUE(rig.resources.begin_update_restart());
  rig.change_control([](DictationControl& control) { control.active = true; });
  {
    // A recording with mostly null handles is enough, since the gate only needs the slot to be
    // filled. The block releases the lock before the first start.
    auto slot = rig.runtime().active_recording.lock();
    **slot = std::make_shared<meetings::ActiveRecording>(meetings::ActiveRecording{
        "m", audio::MeetingRecorderHandle{audio::OneShot<audio::RecorderOutcome>::make().second, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr},
        nullptr});
  }
  // Four rows share this text: an active session, a delivery, a pending setup application and a
  // microphone check. Their `clear` steps therefore close the next of these gates only as they
  // open the current one, so each refusal has a single cause.
  const std::string running(kDictationAlreadyRunning);
  struct Row {
    std::string expected;
    // A running total over the rows, not a count per row: the refusals for terms, setup and model
    // each show the tab once, giving 1, 2 and 3.
    int tab_shown;
    // Clears this gate for the next row.
    std::function<void()> clear;
  };
  const std::vector<Row> rows = {
      {std::string(models::kUpdateRestarting), 0, [&] { rig.resources.clear_update_restart(); }},
      {running, 0, [&] { rig.change_control([](DictationControl& c) {
           c.active = false;
           c.delivering = true;
         }); }},
      {running, 0,
       [&] {
         rig.change_control([](DictationControl& c) {
           c.delivering = false;
           c.pending_setup_application = std::make_shared<int>(0);
         });
       }},
      {running, 0,
       [&] {
         rig.change_control([](DictationControl& c) {
           c.pending_setup_application.reset();
           c.microphone_check = 1;
         });
       }},
      {running, 0, [&] { rig.change_control([](DictationControl& c) { c.microphone_check.reset(); }); }},
      {std::string(kStopMeetingFirst), 0, [&] { **rig.runtime().active_recording.lock() = nullptr; }},
      {std::string(store::kTermsRequired), 1,
       [&] {
         rig.settings([](store::Settings& s) {
           s.termsAcceptedVersion = 1;
           s.termsAcceptedAt = "2026-01-01T00:00:00Z";
         });
       }},
      {std::string(kSetupIncompleteDictation), 2,
       [&] {
         rig.settings([](store::Settings& s) {
           s.setupProfile = store::SetupProfile::Balanced;
           s.asrModel = "moonshine-medium";
         });
       }},
      // A speech model that cannot run here is refused with one that can.
      {"Moonshine Medium Streaming cannot run on this computer. Install Parakeet TDT 0.6B v2 on the Models page, "
       "then choose it in Settings.",
       3, [&] { rig.settings([](store::Settings& s) { s.asrModel = "parakeet-tdt-0.6b-v2"; }); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(rig.start(), row.expected);
    EXPECT_EQ(rig.tab_shown, row.tab_shown);
    const app::AppSnapshot live = rig.live();
    // A refused start must leave the state as it was.
    EXPECT_EQ(live.state, app::DictationState::Idle);
    // A gate of the setup shows its refusal as the visible error.
    if (row.tab_shown > 0) {
      EXPECT_EQ(live.error, row.expected);
    }
    EXPECT_FALSE(rig.commands->receive_for(0ms)) << "nothing started";
    row.clear();
  }
  // The microphone test needs only the terms.
  EXPECT_EQ(rig.start(GatePurpose::MicrophoneTest), "ok");
  EXPECT_EQ(rig.live().state, app::DictationState::Loading);
  EXPECT_TRUE(receive_job(*rig.commands));
  // The microphone test now holds the session itself, so a second one meets the first of the
  // running gates.
  EXPECT_EQ(rig.start(GatePurpose::MicrophoneTest), running);

  // The gate as the meeting start asks it.
  store::Settings settings = store::default_settings();
  EXPECT_EQ(check_setup_complete(settings, GatePurpose::Meeting).error(), "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.");
  settings.termsAcceptedVersion = 1;
  // A date of blanks counts as not accepted even though the version is right, so both fields must
  // be filled.
  settings.termsAcceptedAt = "  ";
  EXPECT_EQ(check_setup_complete(settings, GatePurpose::MicrophoneTest).error(), "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.");
  settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(check_setup_complete(settings, GatePurpose::Meeting).error(), "SETUP_INCOMPLETE: Finish setup to record meetings.");
  // Having a profile is what completes the setup here; which one was chosen does not matter to
  // this gate.
  settings.setupProfile = store::SetupProfile::Light;
  EXPECT_TRUE(check_setup_complete(settings, GatePurpose::Meeting));
}

TEST(DictationSessionStart, AStartQueuedBehindAStopStartsNothing) {
  vx::test::TempDir dir;
  SessionRig rig(write_tone(dir / "tone.wav"));
  rig.ready();
  // The token is read before `next_action_id` moves the counter on. The start therefore carries an
  // outdated token, as if a stop had overtaken it.
  const std::uint64_t token = rig.runtime().action_counter.load();
  ASSERT_TRUE(app::next_action_id(rig.runtime()));
  // An outdated start counts as success, not as an error to show; the checks below prove that it
  // did nothing.
  EXPECT_EQ(rig.start_with(token), "ok");
  EXPECT_EQ(rig.live().state, app::DictationState::Idle);
  EXPECT_FALSE(rig.control().active);
  EXPECT_FALSE(rig.commands->receive_for(0ms));
  EXPECT_TRUE(rig.records.named("capture-start").empty());
}

TEST(DictationSessionStart, AnEngineThatCannotStartLeavesItsErrorShown) {
  vx::test::TempDir dir;
  SessionRig rig(dir / "missing.wav");
  rig.ready();
  platform::FocusTarget target;
  // The test's own process is a valid owner for the window, so the failed start has a real target
  // to take back from the control record.
  target.window_process = static_cast<std::uint32_t>(::getpid());
  const std::string refused = rig.start(GatePurpose::Dictation, target);
  EXPECT_NE(refused.find("missing.wav"), std::string::npos) << refused;
  const app::AppSnapshot live = rig.live();
  EXPECT_EQ(live.state, app::DictationState::Error);
  EXPECT_EQ(live.error, refused);
  // The pending action has to be cleared along with the error, or the interface would go on
  // waiting for a start that has ended.
  EXPECT_EQ(live.pendingActionId, std::nullopt);
  const DictationControl control = rig.control();
  EXPECT_FALSE(control.active);
  EXPECT_EQ(control.focus_target, std::nullopt);
  EXPECT_EQ(control.app_identity, nullptr);
  // The engine must hold no session either, since a leftover one would get in the way of the next
  // start.
  auto slot = rig.engine().slot->lock();
  EXPECT_FALSE(**slot);
}

TEST(DictationSessionStop, ActsOnlyOnTheSessionTheUserSaw) {
  vx::test::TempDir dir;
  SessionRig rig(write_tone(dir / "tone.wav"));
  rig.ready();
  ASSERT_EQ(rig.start(), "ok");
  auto first = receive_job(*rig.commands);
  ASSERT_TRUE(first);
  const auto finishing = [&] { return rig.live().state == app::DictationState::Finishing; };

  // The first identity names a session that does not exist, the second a start token that is not
  // this session's. Both return "ok" and change nothing.
  EXPECT_EQ(rig.stop({99, 0}), "ok");
  EXPECT_EQ(rig.stop({std::nullopt, 5}), "ok");
  EXPECT_FALSE(finishing()) << "an older session's or another start's stop changes nothing";
  EXPECT_FALSE(first->session.stop->load());

  // While cleaning, a stop is ignored and the stop of clean-up reaches the session.
  { (**rig.runtime().main.lock()).state = app::DictationState::Cleaning; }
  EXPECT_EQ(rig.stop({1, 0}), "ok");
  EXPECT_EQ(rig.live().state, app::DictationState::Cleaning);
  // The clean-up stop is matched by session id like the ordinary stop: 7 is ignored, 1 sets the
  // flag that the job holds.
  ASSERT_TRUE(stop_dictation_cleanup(rig.host(), {7, 0}));
  EXPECT_FALSE(first->session.stop_cleanup->load()) << "another session's stop of clean-up";
  ASSERT_TRUE(stop_dictation_cleanup(rig.host(), {1, 0}));
  EXPECT_TRUE(first->session.stop_cleanup->load());

  // The cancel command resets the control record, then cancels the engine.
  rig.change_control([](DictationControl& c) { c.active = false; });
  // Done in the order of the real cancel command. With the control record already inactive, the
  // stop that follows returns "ok" without touching the job's stop flag.
  cancel_dictation_engine(rig.engine());
  EXPECT_TRUE(first->session.cancel->load());
  EXPECT_EQ(rig.stop({1, 0}), "ok");
  EXPECT_FALSE(first->session.stop->load()) << "a stop after the cancel";
  first.reset();

  // A new session: its stop finishes it once, a second stop only sets "finishing" again.
  { (**rig.runtime().main.lock()).state = app::DictationState::Idle; }
  // Nothing advances the counter between this line and the start, so this is also the token the
  // new session gets.
  const std::uint64_t token = rig.runtime().action_counter.load();
  ASSERT_EQ(rig.start(), "ok");
  auto second = receive_job(*rig.commands);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session.session_id, 2u);
  EXPECT_EQ(rig.stop({std::nullopt, token}), "ok") << "without a session id the start token names it";
  EXPECT_TRUE(finishing());
  EXPECT_TRUE(second->session.stop->load());
  // A non-zero slot shows that the capture side was told where to stop, besides the flag that the
  // job sees.
  EXPECT_NE(second->session.capture_state->stop_slot.load(), 0u);
  { (**rig.runtime().main.lock()).state = app::DictationState::Listening; }
  EXPECT_EQ(rig.stop({2, token}), "ok");
  EXPECT_TRUE(finishing());
  const auto events = rig.events_for(300ms);
  std::vector<std::pair<std::size_t, std::uint64_t>> announced;  // (event index, session)
  for (const EngineEvent& event : events) {
    if (std::holds_alternative<engine_event::Finishing>(event) || std::holds_alternative<engine_event::Cancelled>(event)) {
      announced.emplace_back(event.index(), event_session(event));
    }
  }
  // Pairs of event index and session id. Index 8 is Cancelled, for session 1, and 5 is Finishing,
  // for session 2. Reordering the alternatives of EngineEvent changes these numbers.
  const std::vector<std::pair<std::size_t, std::uint64_t>> expected = {{8, 1}, {5, 2}};
  EXPECT_EQ(announced, expected) << "one Cancelled for the first, one Finishing for the second";
  EXPECT_EQ(rig.records.named("stop-requested").size(), 1u);
  EXPECT_EQ(rig.records.named("stop-requested").front().session, 2u);

  // With the session already gone from the engine, the stop says so.
  { (**rig.engine().slot->lock()).reset(); }
  // The control record still says active while the engine has no session, and this mismatch is the
  // one stop in the test that returns an error.
  EXPECT_EQ(rig.stop({2, token}), "No dictation is active.");
  rig.change_control([](DictationControl& c) { c.delivering = true; });
  EXPECT_EQ(rig.stop({2, token}), "ok") << "while delivering a stop is ignored";
}

TEST(DictationSessionVocabulary, EnabledEntriesBecomeTheSessionsRules) {
  vx::test::TempDir dir;
  SessionRig rig(write_tone(dir / "tone.wav"));
  rig.ready();
  // Entries a and b are enabled and c is not; only b and c carry a scope. That gives two phrase
  // rules, and one scoped rule from b, as c is left out despite its scope.
  ASSERT_TRUE(save_vocabulary_file(rig.runtime().store(),
                                   {{"a", "teems", "Teams", true, std::nullopt},
                                    {"b", "cooper", "Kubernetes", true, " work "},
                                    {"c", "jason", "JSON", false, "code"}}));
  ASSERT_EQ(rig.start(), "ok");
  auto job = receive_job(*rig.commands);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->config.phrase_rules.size(), 2u);
  EXPECT_EQ(job->config.phrase_rules[0].heard, "teems");
  EXPECT_EQ(job->config.phrase_rules[1].written, "Kubernetes");
  EXPECT_TRUE(job->config.phrase_rules[1].confirmed);
  ASSERT_EQ(job->config.scoped_rules.size(), 1u);
  // The scope " work " arrives trimmed to "work".
  EXPECT_EQ(job->config.scoped_rules[0],
            (cleanup::DictationVocabularyRecord{"Kubernetes", {"cooper"}, "work", "b", false, false}));
  EXPECT_EQ(rig.live().error, std::nullopt);
}

TEST(DictationSessionVocabulary, AFileThatBreaksARuleIsLeftOutAndNamed) {
  vx::test::TempDir dir;
  SessionRig rig(write_tone(dir / "tone.wav"));
  rig.ready();
  const fs::path file = rig.runtime().store().data_dir() / "vocabulary.json";
  // Valid JSON in which two entries share the id "a", so it parses but breaks a rule. This case is
  // kept apart from a file that cannot be parsed.
  const std::string broken =
      R"({"schemaVersion": 1, "entries": [{"id": "a", "heard": "h", "written": "w", "enabled": true}, {"id": "a", "heard": "i", "written": "w", "enabled": true}]})";
  vx::test::write_text_file(file, broken);
  ASSERT_EQ(rig.start(), "ok");
  auto job = receive_job(*rig.commands);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->config.phrase_rules.empty());
  EXPECT_EQ(rig.live().state, app::DictationState::Loading);
  // The session goes on loading while the message is shown, so a visible error does not by itself
  // mean that the start failed.
  EXPECT_EQ(rig.live().error,
            "Dictation started without your vocabulary: vocabulary.json breaks a rule. Vocabulary identifiers must be unique.");
  // The user's file must be left byte for byte as it was, so that it can still be corrected.
  EXPECT_EQ(vx::test::read_text_file(file), broken);
  EXPECT_EQ(load_session_vocabulary(rig.runtime().store()).error(), "Vocabulary identifiers must be unique.")
      << "other readers still see the rule's text";

  // A file that cannot be read at all still refuses the start.
  job.reset();
  // Without the cancel and the reset of the control record, the next start would be refused as
  // already running before it read the vocabulary.
  cancel_dictation_engine(rig.engine());
  rig.change_control([](DictationControl& c) { c.active = false; });
  // A lone brace ends before the object does; the reported column 2 is the place just after it.
  vx::test::write_text_file(file, "{");
  EXPECT_EQ(rig.start(), "Invalid data in vocabulary.json at line 1, column 2. The original file was preserved.");
}

TEST(DictationSessionStart, TheTargetApplicationIsIdentifiedOnlyWithAFocusTarget) {
  vx::test::TempDir dir;
  SessionRig rig(write_tone(dir / "tone.wav"));
  rig.ready();
  ASSERT_EQ(rig.start(), "ok");
  // Without a target no identification thread is started, so the control record has no identity.
  EXPECT_EQ(thread_names().count("app-identity"), 0u);
  EXPECT_EQ(rig.control().app_identity, nullptr);
  auto job = receive_job(*rig.commands);
  ASSERT_TRUE(job);
  // The job has its holder for the application class in either case; a null value inside means
  // that no class is known.
  EXPECT_EQ(job->config.app_class->get(), nullptr);
  job.reset();
  cancel_dictation_engine(rig.engine());
  rig.change_control([](DictationControl& c) { c.active = false; });

  // A real process named like a mail client is the focused window's owner.
  NamedProcess outlook_process(dir.path(), "Outlook.exe");
  ASSERT_NE(outlook_process.pid(), 0u);
  platform::FocusTarget target;
  target.window = 0x400001;
  target.focus = 0x400002;
  target.window_process = outlook_process.pid();
  ASSERT_EQ(rig.start(GatePurpose::Dictation, target), "ok");
  auto outlook = receive_job(*rig.commands);
  ASSERT_TRUE(outlook);
  const DictationControl control = rig.control();
  EXPECT_EQ(control.focus_target, target);
  ASSERT_NE(control.app_identity, nullptr);
  // The identity is found in the background after the start has returned, so both it and the class
  // are waited for.
  EXPECT_TRUE(vx::test::wait_until([&] { return control.app_identity->get() != nullptr; }, 5s));
  // The name is reported in lower case although the process was named "Outlook.exe".
  EXPECT_EQ(*control.app_identity->get(), "outlook.exe");
  ASSERT_TRUE(vx::test::wait_until([&] { return outlook->config.app_class->get() != nullptr; }, 5s));
  EXPECT_EQ(*outlook->config.app_class->get(), TargetAppClass::Mail);
}

}  // namespace
}  // namespace vx::dictation

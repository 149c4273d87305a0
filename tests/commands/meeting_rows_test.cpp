/*
 * Checks the order in which a meeting start turns a request down. A single test puts one runtime
 * into a state where many refusals apply together, then walks a table: a row expects one message
 * and lifts its cause, so the next call gets as far as the following check. The rows build on each
 * other's changes, so their sequence is part of the test. At the end the same host starts a
 * recording through a source that opens no device. Two small guard types set process-wide state
 * for the length of the test and undo it on the way out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/meeting_host.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "commands/row_sets.hpp"
#include "dictation/session.hpp"
#include "meetings/recording.hpp"
#include "models/resource_manager.hpp"

namespace vx::commands {
namespace {

// Clears the process-wide update restart however the test ends.
struct UpdateRestart {
  // The expectation catches a restart that could not be begun here, without which the first row of
  // the table would see some later refusal.
  UpdateRestart() { EXPECT_TRUE(models::resource_manager().begin_update_restart()); }
  ~UpdateRestart() { models::resource_manager().clear_update_restart(); }
  UpdateRestart(const UpdateRestart&) = delete;
  UpdateRestart& operator=(const UpdateRestart&) = delete;
};

// A running vocabulary-suggestion job's cancel flag, unregistered at the end.
struct SuggestionJob {
  // The member initializer runs before the constructor body, so the flag exists when it is
  // published. Ownership is shared with the registry, and the test keeps this copy to read whether
  // a stop was requested.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  SuggestionJob() { **dictation::vocabulary_suggestions_job().lock() = flag; }
  ~SuggestionJob() { **dictation::vocabulary_suggestions_job().lock() = nullptr; }
  SuggestionJob(const SuggestionJob&) = delete;
  SuggestionJob& operator=(const SuggestionJob&) = delete;
};

// No capture device opens: the recorder reports ready at once and records silence.
Result<std::unique_ptr<audio::MeetingCaptureSource>> no_device(const audio::MeetingSourceKind&, audio::CaptureInstant,
                                                               std::shared_ptr<std::atomic<bool>>) {
  return fail("No capture device in this test.");
}

// Every refusal's condition holds at once; each row's text must come first, then its condition is
// lifted, so that a check out of its place shows as the wrong text.
TEST(MeetingStartCommand, RefusesInOrderWhileEveryConditionHolds) {
  app::test::TestRuntime runtime;
  auto events = std::make_shared<app::EventBus>();
  std::shared_ptr<meetings::RecordingHost> host = app::make_recording_host(runtime.shared(), events);
  MeetingBodies bodies{[host] { return host; }, {}};
  SuggestionJob job;

  // Held in an optional so that the first row can end the restart early with reset(). If an
  // assertion leaves the test before that, the optional's destructor still clears it.
  std::optional<UpdateRestart> restart;
  restart.emplace();
  runtime.state([](app::AppSnapshot& s) {
    s.settings.meetingConsentAcknowledged = false;
    // 400 lies outside the accepted range of 0 to 300, so the auto-stop check refuses until its
    // row sets 0.
    s.settings.autoStopSeconds = 400;
    // The first four rows ask for "system" while "both" is stored, and that mismatch is what the
    // source-changed row relies on.
    s.settings.meetingSource = "both";
    s.settings.termsAcceptedVersion = 0;
    s.settings.termsAcceptedAt.reset();
    s.settings.setupProfile.reset();
    s.state = app::DictationState::Listening;
  });
  runtime.control([](dictation::DictationControl& c) {
    c.microphone_check = 1;
    c.delivering = true;
  });
  // Put straight into the slot without a start: the handle has null parts, so this entry serves
  // just to occupy the slot. The last row empties it before the real start.
  auto occupied = std::make_shared<meetings::ActiveRecording>(meetings::ActiveRecording{
      "elsewhere",
      audio::MeetingRecorderHandle{audio::OneShot<audio::RecorderOutcome>::make().second, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr},
      nullptr});
  **runtime->active_recording.lock() = occupied;

  // The lift runs after the row's checks, so it prepares the row that follows.
  struct Case {
    std::string source;
    std::string refusal;
    std::function<void()> lift;
  };
  // The source needs two steps. Lifting the mismatch stores "Both", and the next row asks for
  // "Both" as well: the two agree, so the call passes the comparison and is refused because that
  // spelling is not a known source. That row's lift stores "both", which the remaining rows ask
  // for.
  const std::vector<Case> cases = {
      {"system", "Voxtane is restarting to install an update.", [&] { restart.reset(); }},
      {"system", "MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.",
       [&] { runtime.state([](app::AppSnapshot& s) { s.settings.meetingConsentAcknowledged = true; }); }},
      {"system", "Auto-stop must be between 0 and 300 seconds.",
       [&] { runtime.state([](app::AppSnapshot& s) { s.settings.autoStopSeconds = 0; }); }},
      {"system", "Meeting audio source changed. Review Record from before starting.",
       [&] { runtime.state([](app::AppSnapshot& s) { s.settings.meetingSource = "Both"; }); }},
      {"Both", "Choose a meeting audio source.",
       [&] { runtime.state([](app::AppSnapshot& s) { s.settings.meetingSource = "both"; }); }},
      {"both", "Finish the microphone check before recording a meeting.",
       [&] { runtime.control([](dictation::DictationControl& c) { c.microphone_check.reset(); }); }},
      {"both", "Wait for the current copy or delivery to finish before recording.",
       [&] { runtime.control([](dictation::DictationControl& c) { c.delivering = false; }); }},
      {"both", "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.",
       [&] {
         // The version and the time of acceptance are set together, undoing both fields cleared at
         // the start.
         runtime.state([](app::AppSnapshot& s) {
           s.settings.termsAcceptedVersion = 1;
           s.settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
         });
       }},
      {"both", "SETUP_INCOMPLETE: Finish setup to record meetings.",
       [&] { runtime.state([](app::AppSnapshot& s) { s.settings.setupProfile = store::SetupProfile::Balanced; }); }},
      {"both", "Finish dictation before recording a meeting.",
       [&] { runtime.state([](app::AppSnapshot& s) { s.state = app::DictationState::Idle; }); }},
      {"both", "A meeting is already recording.", [&] { **runtime->active_recording.lock() = nullptr; }},
  };
  for (const Case& c : cases) {
    auto started = start_meeting(bodies, "Weekly", c.source);
    // A start that got through would make error() meaningless, so the test stops here instead of
    // going on to the next row.
    ASSERT_FALSE(started) << c.refusal;
    EXPECT_EQ(started.error(), c.refusal);
    EXPECT_FALSE(job.flag->load()) << "a refused start leaves the suggestion job alone: " << c.refusal;
    c.lift();
  }
  // Read from the store, not from the live snapshot, so a record written before a late refusal
  // would show up.
  auto listed = meetings::list_meetings(runtime->meetings());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->meetings.empty()) << "no refusal leaves a record";

  // With every condition lifted the start goes ahead: the suggestion job is told to stop, and a
  // blank title is the untitled meeting.
  auto started = meetings::start_meeting_recording(host, "   ", "both", no_device);
  ASSERT_TRUE(started) << started.error();
  // The same flag was checked as false after each refusal, so it was this start that set it.
  EXPECT_TRUE(job.flag->load());
  EXPECT_EQ(started->summary.title, "Untitled meeting");
  EXPECT_EQ(started->source, "both");
  (void)meetings::stop_meeting_recording(host, false);
}

}  // namespace
}  // namespace vx::commands

/*
 * Tests the screen tab's two buttons, record and meeting, together with the JSON written for a
 * meeting's detail. A rig builds the application's own command bodies over a real runtime and
 * replaces the consent box with a callback that notes the reminder, runs a hook and returns a
 * prepared answer. The hook runs inside the press, so a test can change settings, start a
 * dictation or press again exactly while the box would be open. Tests that really record start a
 * sound daemon first, and the rig stops a recording left running.
 */
#include "commands/screen_tab.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <future>
#include <limits>

#include "app/cli_rows.hpp"
#include "app/runtime.hpp"
#include "audio/audio_signals.hpp"
#include "app/meeting_host.hpp"
#include "app/screen_tab_commands.hpp"
#include "commands/dictation_rig.hpp"
#include "commands/settings.hpp"
#include "meetings/recording.hpp"
#include "store/settings_file.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;
using dictation::DictationControl;

// Pins the whole text of one filled record, then changes two numbers to show that null depends on
// the value and not on the member.
TEST(WriteMeetingDetailJson, CompactInTheRecordsOrderWithNonFiniteNumbersAsNull) {
  meetings::MeetingDetail detail;
  detail.recognition_completeness = engines::RecognitionCompleteness::incomplete;
  // The quotation mark inside the warning has to come out escaped.
  detail.recognition_warnings = {"w\"1"};
  detail.recording_warnings = {};
  // The start is finite and the end is not, so a single outage shows 1.5 kept and the infinite end
  // written as null.
  detail.audio_outages = {meetings::AudioOutage{"system", 1.5, std::numeric_limits<double>::infinity(), "lost"}};
  detail.missing_seconds = std::numeric_limits<double>::quiet_NaN();
  detail.cleaned_transcript = "Clean.";
  detail.transcription_stopped_at_seconds = -std::numeric_limits<double>::infinity();
  detail.summary.id = "m1";
  detail.summary.title = "Weekly";
  detail.summary.created_at = "2026-01-01T00:00:00Z";
  detail.summary.duration_seconds = 0.1;
  detail.summary.status = "ready";
  detail.summary.has_audio = true;
  detail.summary.has_transcript = false;
  detail.transcript = "";
  detail.notes = "n";
  detail.source = "both";
  detail.speaker_count = 2;
  detail.speaker_labels = false;
  // Members left unset above, such as the audio path and the transcription model, are present as
  // null and not left out.
  EXPECT_EQ(write_meeting_detail_json(detail),
            R"({"recognitionCompleteness":"incomplete","recognitionWarnings":["w\"1"],"recordingWarnings":[],)"
            R"("audioOutages":[{"source":"system","startSeconds":1.5,"endSeconds":null,"reason":"lost"}],)"
            R"("missingSeconds":null,"cleanedTranscript":"Clean.","transcriptionStoppedAtSeconds":null,)"
            R"("id":"m1","title":"Weekly","createdAt":"2026-01-01T00:00:00Z","durationSeconds":0.1,)"
            R"("status":"ready","hasAudio":true,"hasTranscript":false,"transcript":"","notes":"n","source":"both",)"
            R"("audioPath":null,"error":null,"transcriptionModel":null,"speakerCount":2,"speakerLabels":false})");
  // The two members trade places: the duration, 0.1 before, becomes null, and the stop time, null
  // before, becomes 12.25.
  detail.summary.duration_seconds = std::numeric_limits<double>::infinity();
  detail.transcription_stopped_at_seconds = 12.25;
  const std::string text = write_meeting_detail_json(detail);
  EXPECT_NE(text.find(R"("transcriptionStoppedAtSeconds":12.25,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("durationSeconds":null,)"), std::string::npos) << text;
}

// The application's screen tab bodies over a real Runtime: the dictation bodies, the settings
// save, the meeting start (a real recording; its tests run a PulseAudio daemon of their own); only
// the reminder's native box is the test's.
class TabRig : public CommandsRig {
 public:
  // The save body is built first because the tab's parts share it. A save made by a test and one
  // made by the tab thus go through the same host.
  TabRig() {
    save = app::settings_save_host(shared(), events, nullptr, nullptr);
    app::ScreenTabCommandParts parts;
    parts.dictation = shared_host();
    parts.settings = save;
    // The recording host is made on demand from the shared runtime and events, and the destructor
    // makes another the same way; the active recording is held by the runtime and not by a host.
    parts.meetings = MeetingBodies{[runtime = shared(), events = events] { return app::make_recording_host(runtime, events); },
                                   {}};
    tab = app::screen_tab_command_host(shared(), events, std::move(parts));
    // Only the box: what happens while it is up is the test's, and the checks after it the body's.
    tab->run_consent_dialog = [this](const ConsentReminder& reminder,
                                      std::uint64_t) -> Result<std::optional<std::string>> {
      // Noted before the hook runs, so a press made from inside the hook would add a second entry
      // if it opened a box of its own.
      reminders.push_back(reminder);
      if (while_open) while_open();
      // An empty answer stands for a box closed without a button.
      return answer;
    };
  }
  // A started meeting is a real recording that uses the runtime, so it is ended while the base
  // class that supplies the runtime still exists.
  ~TabRig() {
    auto recording = app::make_recording_host(shared(), events);
    // The first test asks whether the query worked and the second whether a recording is running.
    if (auto busy = meetings::meeting_recording_busy(*recording); busy && *busy) {
      (void)meetings::stop_meeting_recording(recording, false);
    }
  }

  // Reads the settings from disk under the store's lock, whereas live() gives those in memory.
  // Tests compare the two to see that a change was stored as well as applied.
  store::Settings stored() {
    auto loaded = store::load_settings_locked(runtime().store().data_dir(), runtime().store().data_store_lock());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : store::Settings{};
  }
  // Saves a change through the save body, as the settings page does.
  void save_change(const std::function<void(store::Settings&)>& change) {
    // Starts from the live settings, so fields the test does not touch keep their current values
    // in the save.
    store::Settings next = live().settings;
    change(next);
    auto saved = save_settings(*save, next);
    ASSERT_TRUE(saved) << saved.error();
  }

  // The member initializer creates the bus before the constructor body hands it to the hosts.
  std::shared_ptr<app::EventBus> events = std::make_shared<app::EventBus>();
  std::shared_ptr<SettingsSaveHost> save;
  std::shared_ptr<ScreenTabCommandHost> tab;
  std::vector<ConsentReminder> reminders;
  // Called between noting the reminder and returning the answer, on the thread of the press; empty
  // means nothing happens meanwhile.
  std::function<void()> while_open;
  std::optional<std::string> answer;
};

TEST(ScreenTabRecord, TheStateAtArrivalDecides) {
  {
    SCOPED_TRACE("cleaning changes nothing");
    TabRig rig;
    // The control block and the snapshot describe the same session, number 3, so the press meets a
    // consistent state.
    rig.control([](DictationControl& control) {
      control.active = true;
      control.session_id = 3;
    });
    rig.state([](app::AppSnapshot& s) {
      s.state = app::DictationState::Cleaning;
      s.sessionId = 3;
    });
    EXPECT_EQ(CommandsRig::state_of(screen_tab_record(*rig.tab)), "cleaning");
    EXPECT_TRUE(rig.active());
    // The counter stays at 0: a press during cleaning does not even take a ticket.
    EXPECT_EQ(rig.runtime().action_counter.load(), 0u);
  }
  {
    SCOPED_TRACE("idle starts for the window the visible tab kept; loading stops that session");
    TabRig rig;
    // Six different numbers, so a field lost or swapped on the way to the session would break the
    // comparison.
    const platform::FocusTarget kept{11, 12, 13, 14, 15, 16};
    *rig.runtime().screen_tab_focus.lock().value() = kept;
    rig.tab->screen_tab_visible = [] { return true; };
    EXPECT_EQ(CommandsRig::state_of(screen_tab_record(*rig.tab)), "loading");
    // The tab is itself in front when the button is pressed, so the session has to take the target
    // kept earlier.
    rig.control([&](DictationControl& control) { EXPECT_EQ(control.focus_target, kept); });
    EXPECT_EQ(CommandsRig::state_of(screen_tab_record(*rig.tab)), "finishing");
    // Two presses were made but the counter rose by one.
    EXPECT_EQ(rig.runtime().action_counter.load(), 1u);
  }
}

// A stop waits its turn on the pool, and the session it was meant for may be gone by then. The
// test holds the pool back to force that order.
TEST(ScreenTabRecord, ASessionStartedAfterTheTicketIsLeftAlone) {
  TabRig rig;
  ASSERT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading");
  // One thread is essential: with a second one the stop could run past the blocker.
  TaskPool pool(1);
  rig.tab->pool = &pool;
  // The pool's one thread is busy until the first session is gone and another has started.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.submit("blocker", [released] { released.wait(); }));
  // Pressed from another thread, because the call does not return until the pool gets to it.
  auto pressed = std::async(std::launch::async, [&] { return screen_tab_record(*rig.tab); });
  // The counter reaching 1 shows that the press has taken its ticket for the first session.
  // Cancelling earlier could let the press arrive in an idle state and start a session instead.
  ASSERT_TRUE(vx::test::wait_until([&] { return rig.runtime().action_counter.load() == 1; }, 5s));
  ASSERT_EQ(CommandsRig::state_of(cancel_dictation(rig.host())), "idle");
  ASSERT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading");
  // Now the queued stop runs, with a different session active than the one it was issued for.
  release.set_value();
  // The press reports the newer session's state; "finishing" here would mean it had stopped the
  // wrong one.
  EXPECT_EQ(CommandsRig::state_of(pressed.get()), "loading");
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(rig.live().state, app::DictationState::Loading);
}

TEST(ScreenTabMeeting, TheReminderBySourceAndStatus) {
  struct Case {
    std::string source, status;
    std::vector<std::string> parts;
    std::vector<std::string> buttons;
  };
  // The expected texts come from the same copy the application reads, so the test checks which
  // parts are chosen and not their wording.
  const MeetingConsentCopy copy = *read_meeting_consent_copy();
  // The extra button appears where the stored source leaves out one side, for "system" and
  // "microphone". With "both" there is nothing to add, so a plain "Got it" is enough. The system
  // audio status adds its own paragraph for "denied" and "notDetermined".
  const std::vector<Case> cases = {
      {"system", "denied", {copy.reminder, copy.system, copy.systemOnlyBlocked},
       {"Got it, record both sides", "Got it, start anyway", "Cancel"}},
      {"both", "ready", {copy.reminder}, {"Got it", "Cancel"}},
      {"both", "notDetermined", {copy.reminder, copy.systemPermission}, {"Got it", "Cancel"}},
      {"microphone", "ready", {copy.reminder, copy.microphone},
       {"Got it, record both sides", "Got it, start anyway", "Cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.status);
    TabRig rig;
    rig.save_change([&](store::Settings& s) { s.meetingSource = c.source; });
    // Replaces the query of the platform, so the outcome does not depend on the machine's real
    // permission.
    rig.tab->system_audio_status = [status = c.status]() -> Result<std::string> { return status; };
    // Closed without a button; a second press while it is up ends at once.
    std::optional<Result<meetings::MeetingDetail>> second;
    // Presses again from inside the first press. The result is kept and examined later, once the
    // outer call has returned.
    rig.while_open = [&] { second.emplace(screen_tab_meeting(*rig.tab)); };
    EXPECT_EQ(screen_tab_meeting(*rig.tab).error(), "MEETING_START_CANCELLED");
    ASSERT_EQ(rig.reminders.size(), 1u);
    std::string message;
    // Parts are joined by a blank line with none at the start: three parts give two separators,
    // and one part gives none.
    for (const std::string& part : c.parts) message += (message.empty() ? "" : "\n\n") + part;
    EXPECT_EQ(rig.reminders[0].title, "Before you record");
    EXPECT_EQ(rig.reminders[0].message, message);
    EXPECT_EQ(rig.reminders[0].buttons, c.buttons);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error(), "MEETING_START_CANCELLED");
    // Every label but the ones that go on cancels, and nothing is stored.
    rig.while_open = {};
    rig.answer = "Cancel";
    EXPECT_EQ(screen_tab_meeting(*rig.tab).error(), "MEETING_START_CANCELLED");
    // Checked on disk and in memory, since a cancelled reminder must leave both alone.
    EXPECT_FALSE(rig.stored().meetingConsentAcknowledged);
    EXPECT_FALSE(rig.live().settings.meetingConsentAcknowledged);
  }
}

TEST(ScreenTabMeeting, ChangesWhileTheReminderIsUp) {
  {
    SCOPED_TRACE("the source changed in settings");
    TabRig rig;
    rig.answer = "Got it";
    // The answer agrees to record, but to a source that is no longer the stored one. The press has
    // to compare again after the box closes.
    rig.while_open = [&] { rig.save_change([](store::Settings& s) { s.meetingSource = "microphone"; }); };
    EXPECT_EQ(screen_tab_meeting(*rig.tab).error(), "Meeting audio source changed. Review Record from before starting.");
    EXPECT_FALSE(rig.stored().meetingConsentAcknowledged);
    // The refusal keeps the newer choice and does not write back the source the reminder was
    // about.
    EXPECT_EQ(rig.stored().meetingSource, "microphone");
  }
  {
    SCOPED_TRACE("a dictation started");
    TabRig rig;
    rig.answer = "Got it";
    // The dictation gets going while the box is up, so the agreement comes too late: the meeting
    // is cancelled and the acknowledgement is not stored either.
    rig.while_open = [&] { EXPECT_EQ(CommandsRig::state_of(start_dictation(rig.host())), "loading"); };
    EXPECT_EQ(screen_tab_meeting(*rig.tab).error(), "MEETING_START_CANCELLED");
    EXPECT_FALSE(rig.stored().meetingConsentAcknowledged);
  }
  {
    SCOPED_TRACE("setup not finished: no reminder");
    TabRig rig;
    rig.settings([](store::Settings& s) { s.setupProfile.reset(); });
    EXPECT_EQ(screen_tab_meeting(*rig.tab).error(), "SETUP_INCOMPLETE: Finish setup to record meetings.");
    // The setup check comes before the box, so nobody is asked to agree to a recording that cannot
    // start.
    EXPECT_TRUE(rig.reminders.empty());
  }
}

TEST(AudioScreenTabMeeting, AStoredAcknowledgementStartsAtOnceWithTheStoredSource) {
  // Declared before the rig, so it is destroyed after it: the rig's destructor can still stop the
  // recording while the sound server runs.
  auto daemon = vx::test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  TabRig rig;
  rig.save_change([](store::Settings& s) {
    s.meetingConsentAcknowledged = true;
    s.meetingSource = "microphone";
  });
  auto started = screen_tab_meeting(*rig.tab);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(rig.reminders.empty());
  // The source comes from the settings, as the press itself carries none.
  EXPECT_EQ(started->source, "microphone");
  EXPECT_EQ(started->summary.title, "Untitled meeting");
  EXPECT_EQ(started->summary.status, "recording");
  EXPECT_TRUE(rig.live().meetingRecording);
}

TEST(AudioScreenTabMeeting, RecordBothIsStoredAndASaveMadeMeanwhileSurvives) {
  auto daemon = vx::test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  TabRig rig;
  rig.save_change([](store::Settings& s) { s.meetingSource = "microphone"; });
  rig.answer = "Got it, record both sides";
  // Flips an unrelated setting while the box is open. If the press saved the settings it had read
  // beforehand, this change would be lost.
  rig.while_open = [&] { rig.save_change([](store::Settings& s) { s.audioCues = !s.audioCues; }); };
  // Read before the press, because the hook changes the value during it.
  const bool cues_before = rig.live().settings.audioCues;
  auto started = screen_tab_meeting(*rig.tab);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->source, "both");
  const store::Settings stored = rig.stored();
  EXPECT_TRUE(stored.meetingConsentAcknowledged);
  // The chosen button changes the source as well as the acknowledgement, and both reach the disk.
  EXPECT_EQ(stored.meetingSource, "both");
  EXPECT_EQ(stored.audioCues, !cues_before) << "the save made while the reminder was up is kept";
  EXPECT_EQ(rig.live().settings.audioCues, !cues_before);

  // The rows give the page the compact record.
  auto table = RowTable::create(screen_tab_rows(rig.tab));
  ASSERT_TRUE(table) << table.error();
  // The recorder hears speech before the stop: a stop before any audio arrived rightly ends with
  // "No audio was received. …", and on a busy machine the devices open late.
  const vx::test::TempDir voice;
  ASSERT_FALSE(vx::audio::test_signals::espeak_speech_16k(voice.path(), "Both sides are recorded.").empty());
  // Plays the speech into the daemon's microphone input, which the recorder is listening to.
  auto player = daemon->start_client(
      "paplay", {std::string("--device=") + vx::test::PulseDaemon::kMicrophoneInput, (voice / "speech.wav").string()});
  ASSERT_TRUE(player) << player.error();
  ASSERT_TRUE(vx::test::wait_until(
      [&] {
        // The slot's lock is taken anew on each poll and released in between, so the recorder is
        // not held up. The slot may be empty, so the pointer is tested before the level is read.
        auto slot = rig.shared()->active_recording.lock();
        return slot && **slot && (**slot)->handle.mix_level->load() > 0.001f;
      },
      15s))
      << "the recorder heard nothing";
  // The first recording has to end before the next press, which would otherwise find a meeting
  // already running.
  ASSERT_TRUE(meetings::stop_meeting_recording(app::make_recording_host(rig.shared(), rig.events), false));
  // Run through the row, this press starts a second recording, and the rig's destructor stops it.
  auto again = run_body(table->find("screen_tab_meeting"), Arguments{}, Caller{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->page_json().starts_with(R"({"recognitionCompleteness":"complete",)")) << again->page_json();
  // The count covers both presses: the second found the stored acknowledgement and opened no box.
  EXPECT_EQ(rig.reminders.size(), 1u) << "the acknowledgement is asked for once";
}

}  // namespace
}  // namespace vx::commands

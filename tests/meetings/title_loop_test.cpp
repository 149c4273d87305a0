#include "meetings/title_loop.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cleanup/fake_llama.hpp"
#include "cleanup/text_engine.hpp"
#include "meetings/bundled_text_model.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/title_generation.hpp"
#include "models/resource_support.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"

namespace vx::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same name appears in the stored settings, in the host's list of ready models and in the
// expected events, so these have to change together.
constexpr std::string_view kModel = "lfm2.5-1.2b";

// The application's side as a test plays it: a snapshot and sections of the test's own, and what
// the loop reported.
class ScriptedTitleHost : public TitleHost {
 public:
  Result<TitleSnapshot> snapshot() override {
    if (throw_in_snapshot) throw std::runtime_error("the snapshot broke");
    return state;
  }
  // Returns nothing at once when a section is held elsewhere, instead of waiting. The attempt is
  // counted before that check, so a count of zero proves that no pass came this far.
  std::optional<HeldTitleState> try_hold() override {
    ++holds;
    if (sections_busy) return std::nullopt;
    HeldTitleState held;
    held.dictation_state = state.dictation_state;
    held.auto_meeting_titles = state.auto_meeting_titles;
    // Falls back to the snapshot's model. Setting held_notes_model imitates a user who changes the
    // setting between the snapshot and the hold.
    held.notes_model = held_notes_model.value_or(state.notes_model);
    held.text_acceleration = state.text_acceleration;
    return held;
  }
  std::optional<std::string> restart_blocker() override { return blocker; }
  void publish() override { ++published; }
  // Each line is kept, but an event only when it has a name. The model is joined on after a slash,
  // so an event without a model ends in a bare "/".
  void report(std::string_view line, std::string_view event, std::string_view model) override {
    lines.emplace_back(line);
    if (!event.empty()) events.push_back(std::string(event) + "/" + std::string(model));
  }

  // Filled by position, so it depends on the order of TitleSnapshot's members. The values allow a
  // title: dictation is idle and the notes model is among the ready ones.
  TitleSnapshot state{std::string(kModel), store::TextAcceleration::Auto, true, true, "idle", false, {"lfm2.5-1.2b"}};
  std::optional<std::string> held_notes_model;
  std::optional<std::string> blocker;
  bool sections_busy = false;
  bool throw_in_snapshot = false;
  int holds = 0;
  int published = 0;
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

class MeetingTitlePass : public test::LibraryFixture {
 protected:
  // Stores the notes model that the host's snapshot names, and scripts a usable answer that a test
  // can replace before its pass.
  MeetingTitlePass() {
    store::Settings settings;
    settings.notesModel = std::string(kModel);
    EXPECT_TRUE(store::store_settings(library().store, settings));
    answer("Weekly Sync");
  }

  fs::path exe() const { return model_.exe(); }
  void answer(std::string_view content) { model_.answer(content); }
  std::size_t chats() const { return model_.chats().size(); }
  MeetingTextServices services() { return model_.services(library()); }
  // Writing an id a second time replaces the record, which is how a test gives a meeting a new
  // transcript.
  void meeting(std::string id, std::string title, bool edited = false,
               RecognitionCompleteness completeness = RecognitionCompleteness::complete,
               std::string transcript = "We planned the launch.") {
    MeetingRecord r = record(std::move(id));
    r.detail.summary.title = std::move(title);
    r.detail.summary.status = "transcribed";
    r.detail.transcript = std::move(transcript);
    r.detail.summary.has_transcript = true;
    r.detail.recognition_completeness = completeness;
    r.title_user_edited = edited;
    write_record(r);
  }
  // A failed load gives its error text in place of the title, so the comparison fails and shows
  // the reason.
  std::string title_of(std::string_view id) {
    auto loaded = load_meeting_locked(library(), id);
    return loaded ? loaded->summary.title : loaded.error();
  }

  test::BundledTextModel model_;
  vx::test::TextEngineSandbox& sandbox_ = model_.sandbox;
  ScriptedTitleHost host_;
};

// Only one request may reach the server: the edited and the incomplete meeting are passed over
// before anything is asked.
TEST_F(MeetingTitlePass, APlaceholderIsTitledAndChosenOrIncompleteMeetingsAreNot) {
  meeting("a", "Untitled meeting");
  meeting("b", "Untitled meeting", true);
  meeting("c", "Imported meeting", false, RecognitionCompleteness::incomplete);
  const TitlePassResult pass = run_automatic_title_pass(services(), host_, {});
  EXPECT_FALSE(pass.retry);
  EXPECT_EQ(title_of("a"), "Weekly Sync");
  EXPECT_EQ(title_of("b"), "Untitled meeting");
  EXPECT_EQ(title_of("c"), "Imported meeting");
  EXPECT_EQ(host_.published, 1);
  EXPECT_EQ(chats(), 1u);
  EXPECT_TRUE(host_.lines.empty());
  // A token left in the slot after the job would let a later dictation start cancel something that
  // is no longer running.
  auto slot = library().titles->title_job.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot) << "the slot is empty after the job";
}

TEST_F(MeetingTitlePass, ARefusedAnswerMarksTheMeetingUntilItsTranscriptChanges) {
  answer("# Notes");
  meeting("m1", "Untitled meeting");
  TitlePassResult pass = run_automatic_title_pass(services(), host_, {});
  EXPECT_FALSE(pass.retry);
  EXPECT_EQ(host_.lines, std::vector<std::string>{
                             "Automatic meeting title unavailable for m1: The model did not return a usable meeting title."});
  EXPECT_EQ(host_.events, std::vector<std::string>{"meeting-title-failed/lfm2.5-1.2b"});
  EXPECT_EQ(pass.state.attempted.size(), 1u);

  // The state moves from pass to pass. With a fresh one the meeting would count as new and be
  // asked for again.
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_EQ(chats(), 1u) << "an attempted meeting is not asked for again";

  // Same id, new transcript: the earlier mark no longer applies, so the meeting gets another
  // attempt.
  meeting("m1", "Untitled meeting", false, RecognitionCompleteness::complete, "We planned the launch again.");
  answer("Launch review");
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_EQ(title_of("m1"), "Launch review");
}

TEST_F(MeetingTitlePass, WithoutATitleModelTheNoticeComesOncePerSettingsKey) {
  // The host still lists the model as ready, so it is the missing file that leaves no model for
  // titles.
  fs::remove(model_.model_file());
  meeting("m1", "Untitled meeting");
  TitlePassResult pass = run_automatic_title_pass(services(), host_, {});
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  const std::vector<std::string> once = {
      "Automatic meeting titles skipped: no title-capable local text model is installed."};
  EXPECT_EQ(host_.lines, once);
  EXPECT_EQ(host_.events, std::vector<std::string>{"meeting-title-no-local-model/"});

  // Changes the settings key without making a title possible, so the notice is due once more and
  // the meeting keeps its placeholder.
  host_.state.ready_cleanup_models.push_back("qwen3-4b-instruct-2507");
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_EQ(host_.lines.size(), 2u) << "a new settings key gives the notice again";
  EXPECT_EQ(title_of("m1"), "Untitled meeting");
}

// Each obstacle is set, tested and cleared before the next, so a retry can be put down to one
// cause.
TEST_F(MeetingTitlePass, BusyStateGivesARetryAndChangedSettingsAWake) {
  meeting("m1", "Untitled meeting");
  host_.sections_busy = true;
  TitlePassResult pass = run_automatic_title_pass(services(), host_, {});
  EXPECT_TRUE(pass.retry) << "a section held elsewhere";
  host_.sections_busy = false;

  host_.blocker = "Wait for model installation or removal to finish.";
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_TRUE(pass.retry) << "background work in progress";
  host_.blocker.reset();

  ASSERT_TRUE(sandbox_.resources.admit_local_text_inference("cleanup", "other-model", "dictation cleanup"));
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_TRUE(pass.retry) << "busy local inference";
  // Being busy says nothing about the meeting. Marking it as attempted would keep it from being
  // titled once inference is free.
  EXPECT_TRUE(pass.state.attempted.empty());
  sandbox_.resources.release_local_inference();

  (void)library().titles->wake.take();
  // A wake left from before is taken just above, so the one found below comes from this pass. The
  // snapshot still names the old model, the held state names another, and the pass gives up
  // without a retry because the wake already brings a new one.
  host_.held_notes_model = "qwen3-4b-instruct-2507";
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_FALSE(pass.retry);
  EXPECT_TRUE(library().titles->wake.take()) << "a changed notes model wakes the loop for a new pass";
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(title_of("m1"), "Untitled meeting");
  EXPECT_TRUE(host_.lines.empty());

  host_.held_notes_model.reset();
  host_.state.dictation_state = "listening";
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_EQ(title_of("m1"), "Untitled meeting") << "dictation comes first";
}

TEST_F(MeetingTitlePass, ADictationStartCancelsTheTitleAndALaterPassNamesTheMeeting) {
  model_.install({{"routes", {{"POST /v1/chat/completions", nlohmann::json::array({{{"hang", true}}})}}}});
  meeting("m1", "Untitled meeting");
  // Cancels only after the request has arrived. An earlier cancel would find the slot empty and
  // leave the hanging request running.
  std::jthread dictation([&] {
    ASSERT_TRUE(vx::test::eventually([&] { return chats() == 1; }));
    // What the session start does before it begins.
    cancel_automatic_title(*library().titles);
  });
  TitlePassResult pass = run_automatic_title_pass(services(), host_, {});
  dictation.join();
  EXPECT_FALSE(pass.retry);
  EXPECT_TRUE(pass.state.attempted.empty()) << "a cancelled title is no failure";
  EXPECT_TRUE(host_.lines.empty());
  EXPECT_EQ(title_of("m1"), "Untitled meeting");

  // Replaces the hanging script. Since the cancelled attempt left no mark, the next pass takes the
  // meeting up again.
  answer("Launch review");
  pass = run_automatic_title_pass(services(), host_, std::move(pass.state));
  EXPECT_EQ(title_of("m1"), "Launch review");
}

// The first wait has no limit. Six busy passes then give waits of 30, 60, 120, 240, 300 and 300
// seconds, as doubling 240 would pass the cap of 300. The seventh pass succeeds, so the eighth
// wait is unlimited again, and one more busy pass starts over at 30 seconds.
TEST_F(MeetingTitlePass, TheLoopBacksOffWhileLocalInferenceIsBusyAndStartsOverAfterAGoodPass) {
  meeting("m1", "Untitled meeting");
  ASSERT_TRUE(sandbox_.resources.admit_local_text_inference("cleanup", "other-model", "dictation cleanup"));
  std::stop_source stop;
  std::vector<std::optional<std::chrono::milliseconds>> waits;
  TitleLoopTiming timing;
  // Neither hook sleeps, so minutes of waiting pass at once and only the requested lengths are
  // recorded.
  timing.pause = [](const std::stop_token&) {};
  timing.wait = [&](const std::stop_token&, std::optional<std::chrono::milliseconds> timeout) {
    waits.push_back(timeout);
    if (waits.size() == 7) sandbox_.resources.release_local_inference();  // the next pass gets through
    if (waits.size() == 8) {
      EXPECT_EQ(title_of("m1"), "Weekly Sync");
      meeting("m2", "Untitled meeting");
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
      // has to return a bool.
      EXPECT_TRUE(sandbox_.resources.admit_local_text_inference("cleanup", "other-model", "dictation cleanup"));
    }
    if (waits.size() == 9) stop.request_stop();
    return true;
  };
  run_automatic_title_loop(stop.get_token(), services(), host_, timing);
  // The admission taken during the eighth wait is still held when the loop ends.
  sandbox_.resources.release_local_inference();
  using ms = std::chrono::milliseconds;
  const std::vector<std::optional<ms>> expected = {std::nullopt, ms(30'000), ms(60'000), ms(120'000), ms(240'000),
                                                   ms(300'000),  ms(300'000), std::nullopt, ms(30'000)};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(title_of("m2"), "Untitled meeting");
}

TEST_F(MeetingTitlePass, APassThatFailsInsideStopsTheLoopWithItsReason) {
  host_.throw_in_snapshot = true;
  // Stands for a job in progress. The slot gets a copy, and copies share their cancelled state, so
  // a cancel through the slot can be seen here.
  CancelToken running;
  {
    auto slot = library().titles->title_job.lock();
    ASSERT_TRUE(slot);
    **slot = running;
  }
  TitleLoopTiming timing;
  timing.pause = [](const std::stop_token&) {};
  int waits = 0;
  timing.wait = [&](const std::stop_token&, std::optional<std::chrono::milliseconds>) { return ++waits > 0; };
  ::testing::internal::CaptureStderr();
  // A default stop token can never be asked to stop, so the loop can return only because the pass
  // failed.
  run_automatic_title_loop(std::stop_token(), services(), host_, timing);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, 1) << "no restart";
  EXPECT_EQ(err, "Automatic meeting titles stopped: the snapshot broke\n");
  EXPECT_TRUE(running.cancelled());
}

TEST_F(MeetingTitlePass, AQuitEndsTheWaitAtOnce) {
  // The thread hands its own stop token to the function. The wait hook keeps its default, so the
  // real wait is what has to end.
  std::jthread loop([&](std::stop_token stop) {
    TitleLoopTiming timing;
    timing.pause = [](const std::stop_token&) {};
    run_automatic_title_loop(stop, services(), host_, timing);
  });
  // The first wait is for a wake only; the quit ends it.
  const auto began = std::chrono::steady_clock::now();
  // The stop may arrive before or after the thread reaches its wait. The loop must end either way.
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(host_.holds, 0);
}

TEST_F(MeetingTitlePass, AQuitDuringAGenerationEndsItAndLeavesThePlaceholder) {
  model_.install({{"routes", {{"POST /v1/chat/completions", nlohmann::json::array({{{"hang", true}}})}}}});
  meeting("m1", "Untitled meeting");
  std::jthread loop([&](std::stop_token stop) {
    TitleLoopTiming timing;
    timing.pause = [](const std::stop_token&) {};
    run_automatic_title_loop(stop, services(), host_, timing);
  });
  // Starts the one pass of this test. The wake may come before the loop is waiting, so it has to
  // be kept until then.
  library().titles->wake.wake();
  ASSERT_TRUE(vx::test::eventually([&] { return chats() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  loop.request_stop();
  // The loop's thread writes to the host without a lock, so it has to be finished before
  // host_.lines is read.
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(title_of("m1"), "Untitled meeting");
  EXPECT_TRUE(host_.lines.empty());
}

}  // namespace
}  // namespace vx::meetings

/*
 * Checks how published app states drive the meeting title loop: each is reduced to a digest of
 * what titling depends on, and the loop is woken only when that digest differs from the stored
 * one. The fixture's tests edit the live record, publish it on a bus, then look at the wake
 * signal, the digest slot and the job's cancel token, which a shared TitleContext holds.
 * Cancelling follows from the content of an event, not from a change. The last three tests work
 * without a bus.
 */
#include "app/app_state_listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using meetings::cancel_automatic_title;
using meetings::TitleContext;
using meetings::TitleDigest;
using meetings::WakeSignal;

const Model kReadyCleanup{"qwen3-4b-instruct-2507", "Qwen3 4B", ModelKind::Cleanup, true, "installed", "", 1, false, true};
const Model kListedCleanup{"lumenquill-mini-q4_k_m", "Lumenquill", ModelKind::Cleanup, false, "notInstalled", "", 1,
                           true, false};
const Model kReadySpeech{"moonshine-medium", "Moonshine", ModelKind::Asr, true, "installed", "", 1, false, true};

// The set-up's own listener on a real Runtime's publications, with a title job in progress.
class TitleDigestListener : public ::testing::Test {
 protected:
  TitleDigestListener() : context_(runtime_->meetings().titles) {
    register_title_listener(bus_, context_);
    // Taking the wake also empties the signal; left pending, it would make the first publish_woke
    // return true whatever its event did.
    EXPECT_TRUE(context_->wake.take()) << "registration wakes the loop once";
    start_title_job();
  }

  // The context's copy shares its cancelled state with job_, so a cancel made through the context
  // shows in job_. Calling this again after a cancel gives a token that is not yet cancelled.
  void start_title_job() {
    job_ = meetings::CancelToken{};
    **context_->title_job.lock() = job_;
  }

  // Changes the live record and publishes, as every change the user can see is published.
  template <typename Change>
  bool publish_woke(Change change) {
    // The temporary guard is released at the end of this statement, so main is unlocked before
    // publishing starts.
    change(**lock_runtime(runtime_->main));
    publish_app_state(*runtime_, bus_);
    return context_->wake.take();
  }

  // Needs an earlier event: value() throws while the slot is still empty.
  TitleDigest stored() { return context_->digest.lock().value()->value(); }

  test::TestRuntime runtime_;
  EventBus bus_;
  std::shared_ptr<TitleContext> context_;
  meetings::CancelToken job_;
};

TEST_F(TitleDigestListener, FirstEventFillsTheSlotAndWakesTheLoop) {
  EXPECT_FALSE(context_->digest.lock().value()->has_value());
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.models = {kReadyCleanup, kListedCleanup, kReadySpeech}; }));
  // Only the first model is both a cleanup model and ready, so the list holds one id; the leading
  // id comes from the settings, left untouched here.
  EXPECT_EQ(stored(), (TitleDigest{"qwen3-4b-instruct-2507", {"qwen3-4b-instruct-2507"}, true, true,
                                   store::TextAcceleration::Auto}));
  EXPECT_FALSE(job_.cancelled());
}

TEST_F(TitleDigestListener, ChangesOutsideTheDigestDoNotWakeTheLoop) {
  // The slot is still empty, so even an unchanged record wakes; this gives the later events a
  // digest to compare with.
  ASSERT_TRUE(publish_woke([](AppSnapshot&) {}));
  EXPECT_FALSE(publish_woke([](AppSnapshot& live) { live.audioLevel = 0.5F; }));
  EXPECT_FALSE(publish_woke([](AppSnapshot& live) { live.revision += 100; }));
  // Neither model is a ready cleanup model, so the digest's list does not change with the
  // record's.
  EXPECT_FALSE(publish_woke([](AppSnapshot& live) {
    live.models = {kListedCleanup, kReadySpeech};
    live.settings.hotkey = "Alt+X";
  }));
  EXPECT_FALSE(job_.cancelled());
}

TEST_F(TitleDigestListener, EveryDigestMemberWakesTheLoopWhenItChanges) {
  ASSERT_TRUE(publish_woke([](AppSnapshot&) {}));
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.settings.notesModel = "local-rules"; }));
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.models = {kReadyCleanup}; }));
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.settings.textAcceleration = store::TextAcceleration::Cpu; }));
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.meetingRecording = true; }));
  // Recording counts as not idle, so its end changes the digest back and wakes the loop once more.
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.meetingRecording = false; }));
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.settings.autoMeetingTitles = false; }));
}

TEST_F(TitleDigestListener, DictationCancelsTheTitleJobAndIdleReturns) {
  ASSERT_TRUE(publish_woke([](AppSnapshot&) {}));
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.state = DictationState::Loading; }));
  EXPECT_TRUE(job_.cancelled());
  EXPECT_FALSE(stored().idle);
  EXPECT_FALSE(publish_woke([](AppSnapshot& live) { live.state = DictationState::Listening; }));

  start_title_job();
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.state = DictationState::Idle; }));
  EXPECT_TRUE(stored().idle);
  EXPECT_FALSE(job_.cancelled());

  // A dictation that ends in error leaves the application idle for titling.
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.state = DictationState::Finishing; }));
  // Finishing cancelled the last token and made the digest not idle; a step straight from Idle to
  // Error would leave the digest equal and wake nothing.
  start_title_job();
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.state = DictationState::Error; }));
  EXPECT_TRUE(stored().idle);
  EXPECT_FALSE(job_.cancelled());
}

TEST_F(TitleDigestListener, TitlesSwitchedOffCancelAtEveryEventEvenWithoutAChange) {
  ASSERT_TRUE(publish_woke([](AppSnapshot& live) { live.settings.autoMeetingTitles = false; }));
  EXPECT_TRUE(job_.cancelled());
  start_title_job();
  EXPECT_FALSE(publish_woke([](AppSnapshot& live) { live.audioLevel = 0.2F; }));
  EXPECT_TRUE(job_.cancelled());
}

TEST_F(TitleDigestListener, MeetingRecordingCancelsTheTitleJob) {
  EXPECT_TRUE(publish_woke([](AppSnapshot& live) { live.meetingRecording = true; }));
  EXPECT_TRUE(job_.cancelled());
}

TEST_F(TitleDigestListener, ASecondRegistrationRegistersNothing) {
  register_title_listener(bus_, context_);
  EXPECT_FALSE(context_->wake.take());
  // One listener only: the single event below stores one digest and wakes once.
  EXPECT_TRUE(publish_woke([](AppSnapshot&) {}));
  EXPECT_FALSE(context_->wake.take());
}

TEST_F(TitleDigestListener, UnreadablePayloadsAreIgnored) {
  ASSERT_TRUE(publish_woke([](AppSnapshot&) {}));
  const TitleDigest before = stored();
  // An unknown state, a missing member, text after the object, a wrong type, a bare string and no
  // text at all. Acting on a loading state would cancel the job and clear idle.
  for (std::string_view payload : {R"({"state":"sleeping","meetingRecording":false,"settings":{},"models":[]})",
                                   R"({"state":"loading","meetingRecording":false,"settings":{}})",
                                   R"({"state":"loading","meetingRecording":false,"settings":{},"models":[]} x)",
                                   R"({"state":"loading","meetingRecording":"no","settings":{},"models":[]})",
                                   R"("app-state")", ""}) {
    ASSERT_TRUE(bus_.emit("app-state", payload));
    EXPECT_FALSE(context_->wake.take()) << payload;
    EXPECT_FALSE(job_.cancelled()) << payload;
  }
  EXPECT_EQ(stored(), before);
}

TEST(TitleDigestReading, ObjectInAnyOrderOrTheArrayOfTheFourMembers) {
  const TitleDigest expected{"notes-model", {"c1"}, false, false, store::TextAcceleration::Cpu};
  const std::string model = R"({"id":"c1","name":"C","kind":"cleanup","ready":true,"state":"installed",)"
                            R"("description":"","sizeBytes":1,"installable":false,"removable":true})";
  const std::string settings = R"({"notesModel":"notes-model","autoMeetingTitles":false,"textAcceleration":"cpu"})";
  for (const std::string& payload :
       {" {\"models\":[" + model + "],\"extra\":1,\"settings\":" + settings +
            ",\"meetingRecording\":false,\"state\":\"listening\"}\n",
        "[\"listening\",false," + settings + ",[" + model + "]]"}) {
    auto digest = read_title_digest(payload);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, expected);
  }
}

TEST(TitleWakeSignal, HoldsAtMostOnePendingWake) {
  WakeSignal signal;
  EXPECT_FALSE(signal.wait_for(0ms));
  // The two wakes merge into one, which wait_for uses up, so the take below finds none.
  signal.wake();
  signal.wake();
  EXPECT_TRUE(signal.wait_for(0ms));
  EXPECT_FALSE(signal.take());
  // The thread may wake before or after the wait begins; a pending wake is kept, so both orders
  // pass.
  std::jthread waker([&] { signal.wake(); });
  EXPECT_TRUE(signal.wait_for(10s));
}

TEST(TitleCancellation, CancelsOnlyAJobInProgress) {
  TitleContext context;
  cancel_automatic_title(context);
  meetings::CancelToken flag;
  **context.title_job.lock() = flag;
  cancel_automatic_title(context);
  EXPECT_TRUE(flag.cancelled());
}

}  // namespace
}  // namespace vx::app

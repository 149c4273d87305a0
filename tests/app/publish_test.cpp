/*
 * Follows a publication of the app state from the Runtime through the EventBus to three receivers:
 * web views, listeners and the tray tooltip. The fixture's callbacks write down what arrives, and
 * the tests compare order, payload and tooltip text. They also cover receivers that are absent or
 * fail, sections poisoned by an interrupted holder, and many threads publishing at once, where the
 * revision number in the payload shows whether a publication was lost.
 */
#include "app/publish.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"

namespace vx::app {
namespace {

// A Runtime with a bus whose web views, listener and tray record what reaches them.
class AppPublication : public ::testing::Test {
 protected:
  AppPublication() {
    bus_.listen("app-state", [this](std::string_view payload) {
      std::lock_guard lock(mutex_);
      log_.push_back("listener");
      payloads_.emplace_back(payload);
    });
  }

  // The answer is copied into the callback and returned for each event. The event is logged first,
  // so a failing window still shows that it was tried.
  void attach_windows(Result<> answer = {}) {
    bus_.attach_web_views([this, answer](std::string_view event, std::string_view) -> Result<> {
      std::lock_guard lock(mutex_);
      log_.push_back("web " + std::string(event));
      return answer;
    });
    bus_.attach_tray([this](std::string_view id, std::string_view text) -> Result<> {
      // Another id leaves tooltip_ unchanged, so a publication to the wrong icon shows up as a
      // missing tooltip.
      if (id != kTrayIconId) return fail("There is no tray icon.");
      std::lock_guard lock(mutex_);
      tooltip_ = text;
      return {};
    });
  }

  json::Value last_payload() {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(payloads_.empty());
    // EXPECT_FALSE only records a failure, so this return keeps back() from being called on an
    // empty vector.
    if (payloads_.empty()) return nullptr;
    return json::parse_strict(payloads_.back()).value();
  }

  test::TestRuntime runtime_;
  EventBus bus_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> payloads_;
  std::string tooltip_;
};

TEST_F(AppPublication, LaunchPublicationReachesWindowsListenersAndTray) {
  attach_windows();
  publish_app_state(*runtime_, bus_);
  // Order matters: web views come first, since their failure keeps the event from the listeners.
  EXPECT_EQ(log_, (std::vector<std::string>{"web app-state", "listener"}));
  EXPECT_EQ(tooltip_, "Voxtane \u00b7 Ctrl+Space \u00b7 Idle");
  const json::Value payload = last_payload();
  EXPECT_EQ(payload["revision"], 1);
  // Counts the top-level fields, so adding or removing one in the payload needs a new number here.
  EXPECT_EQ(payload.size(), 34U);
}

TEST_F(AppPublication, WithoutWindowsTheListenersStillHearEveryPublication) {
  publish_app_state(*runtime_, bus_);
  publish_app_state(*runtime_, bus_);
  EXPECT_EQ(log_, (std::vector<std::string>{"listener", "listener"}));
  EXPECT_EQ(last_payload()["revision"], 2);
}

TEST_F(AppPublication, FailedWindowsKeepTheListenersOutButTheTooltipIsRefreshed) {
  attach_windows(fail("The window is gone."));
  // The temporary lock ends with this statement, so main is free again before the publication.
  lock_runtime(runtime_->main).value()->state = DictationState::Listening;
  publish_app_state(*runtime_, bus_);
  EXPECT_EQ(log_, (std::vector<std::string>{"web app-state"}));
  EXPECT_EQ(tooltip_, "Voxtane \u00b7 Ctrl+Space \u00b7 Listening");
}

TEST_F(AppPublication, TooltipNamesTheShortcutAndTheStatus) {
  attach_windows();
  struct Case {
    DictationState state;
    bool meeting;
    const char* status;
  };
  // A meeting outranks the dictation state: Error alone reads Needs attention, Error during a
  // meeting reads Meeting recording.
  const Case cases[] = {
      {DictationState::Idle, false, "Idle"},
      {DictationState::Loading, false, "Preparing transcription"},
      {DictationState::Listening, false, "Listening"},
      {DictationState::Finishing, false, "Finishing"},
      {DictationState::Cleaning, false, "Cleaning up text"},
      {DictationState::Error, false, "Needs attention"},
      {DictationState::Error, true, "Meeting recording"},
      {DictationState::Idle, true, "Meeting recording"},
  };
  for (const Case& c : cases) {
    {
      auto live = lock_runtime(runtime_->main).value();
      live->state = c.state;
      live->meetingRecording = c.meeting;
      live->settings.hotkey = "Ctrl+Alt+D";
    }
    publish_app_state(*runtime_, bus_);
    EXPECT_EQ(tooltip_, std::string("Voxtane \u00b7 Ctrl+Alt+D \u00b7 ") + c.status) << c.status;
  }
}

TEST_F(AppPublication, PoisonedUpdateStateSendsNothingAndLeavesTheTooltip) {
  attach_windows();
  test::poison(runtime_->update);
  // Twice, because a publication that fails on the poisoned section must not clear it for the next
  // one.
  publish_app_state(*runtime_, bus_);
  publish_app_state(*runtime_, bus_);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(tooltip_, "");
}

TEST_F(AppPublication, PublishErrorShowsTheTextAndPublishes) {
  attach_windows();
  publish_error(*runtime_, bus_, "Could not open the microphone.");
  EXPECT_EQ(last_payload()["error"], "Could not open the microphone.");
  EXPECT_EQ(lock_runtime(runtime_->main).value()->error, "Could not open the microphone.");
  publish_error(*runtime_, bus_, "Second problem.");
  EXPECT_EQ(last_payload()["error"], "Second problem.");
}

TEST_F(AppPublication, PublishErrorWithAPoisonedMainLockDropsTheTextQuietly) {
  attach_windows();
  test::poison(runtime_->main);
  publish_error(*runtime_, bus_, "Lost.");
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(tooltip_, "");
}

TEST_F(AppPublication, ConcurrentPublicationsCarryDistinctRevisionsWithNoneLost) {
  constexpr int kThreads = 12;
  constexpr int kPublications = 150;
  attach_windows();
  {
    // Leaving the block joins the jthreads, so payloads_ can be read below without taking mutex_.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPublications; ++i) {
          // Some threads change the live record between publications, as real callers do.
          if (auto live = lock_runtime(runtime_->main)) (*live)->audioLevel = static_cast<float>(i) / kPublications;
          publish_app_state(*runtime_, bus_);
        }
      });
    }
  }
  std::vector<std::uint64_t> revisions;
  for (const std::string& payload : payloads_) {
    revisions.push_back(json::parse_strict(payload).value()["revision"].get<std::uint64_t>());
  }
  // Arrival order may differ from revision order, hence the sort. 12 threads with 150 publications
  // each give 1800 payloads, and the sorted revisions must run from 1 to 1800: a repeat or a gap
  // breaks the match at that index.
  std::sort(revisions.begin(), revisions.end());
  ASSERT_EQ(revisions.size(), static_cast<std::size_t>(kThreads * kPublications));
  for (std::size_t i = 0; i < revisions.size(); ++i) ASSERT_EQ(revisions[i], i + 1);
}

}  // namespace
}  // namespace vx::app

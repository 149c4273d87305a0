#include "reports/update_view.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "app/test_runtime.hpp"

namespace vx::reports {
namespace {

using models::BusyWork;
using models::describe_busy_work;
using models::restart_blocker;
using models::set_busy_work_probe;

// A resource state of the test's own, read the way its owner's probe reads the real one: one
// attempt at the lock, never a wait.
class ResourceStateProbe {
 public:
  ResourceStateProbe() {
    set_busy_work_probe([this]() -> std::optional<BusyWork> {
      std::unique_lock lock(mutex, std::try_to_lock);
      if (!lock.owns_lock() || poisoned) return std::nullopt;
      return work;
    });
  }
  ~ResourceStateProbe() { set_busy_work_probe(nullptr); }

  std::mutex mutex;
  BusyWork work;
  bool poisoned = false;
};

struct BusyCase {
  const char* name;
  BusyWork work;
  std::optional<std::string> reason;
};

const BusyCase kBusyCases[] = {
    {"nothing", {}, std::nullopt},
    {"restart", {.update_restart = true, .dictation = 1, .meetings = 1, .text_job_holds_inference = true},
     "Voxtane is restarting to install an update."},
    {"dictation", {.dictation = 2}, "Wait for dictation to finish."},
    {"dictation before meetings", {.dictation = 1, .meetings = 1}, "Wait for dictation to finish."},
    {"meetings", {.meetings = 1, .ai_work = 1}, "Wait for meeting recording or processing to finish."},
    {"ai", {.ai_work = 3, .model_installs = 1}, "Wait for AI work to finish."},
    {"installs", {.model_installs = 1, .media = 1}, "Wait for model installation or removal to finish."},
    {"media", {.media = 1, .speech_job_holds_inference = true}, "Wait for media support or import work to finish."},
    {"speech job", {.speech_job_holds_inference = true}, "Wait for local model work to finish."},
    {"text job", {.text_job_holds_inference = true}, "Wait for local model work to finish."},
};

TEST(UpdateRestartBlocker, DescribesTheFirstBusyActivity) {
  for (const BusyCase& c : kBusyCases) EXPECT_EQ(describe_busy_work(c.work), c.reason) << c.name;
}

TEST(UpdateRestartBlocker, ReadsTheResourceStateThroughItsProbe) {
  ResourceStateProbe resources;
  for (const BusyCase& c : kBusyCases) {
    resources.work = c.work;
    EXPECT_EQ(restart_blocker(), c.reason) << c.name;
  }
}

TEST(UpdateRestartBlocker, NeverWaitsForABusyOrPoisonedResourceState) {
  ResourceStateProbe resources;
  resources.work.dictation = 1;
  std::latch held(1);
  std::latch done(1);
  std::jthread holder([&] {
    std::lock_guard lock(resources.mutex);
    held.count_down();
    done.wait();
  });
  held.wait();
  EXPECT_EQ(restart_blocker(), "Voxtane cannot confirm that background work has finished.");
  done.count_down();
  holder.join();
  EXPECT_EQ(restart_blocker(), "Wait for dictation to finish.");

  resources.poisoned = true;
  EXPECT_EQ(restart_blocker(), "Voxtane cannot confirm that background work has finished.");
  set_busy_work_probe([]() -> std::optional<BusyWork> { throw std::runtime_error("broken"); });
  EXPECT_EQ(restart_blocker(), "Voxtane cannot confirm that background work has finished.");
}

TEST(UpdateRestartBlocker, NothingBlocksWhileNoResourceStateIsInstalled) {
  set_busy_work_probe(nullptr);
  EXPECT_EQ(restart_blocker(), std::nullopt);
}

TEST(UpdateViewBuild, CopiesThePhaseFlagAndBlocker) {
  ResourceStateProbe resources;
  resources.work.meetings = 1;
  UpdateStatus status;
  status.phase = UpdateReady{"0.29.0", "Notes"};
  status.installing = true;
  EXPECT_EQ(build_update_view(status, "0.28.8"),
            (UpdateView{"0.28.8", UpdateReady{"0.29.0", "Notes"}, "Wait for meeting recording or processing to finish.",
                        true, false}));
}

TEST(UpdateViewBuild, NoticeIsDismissedOnlyForTheVersionOnOffer) {
  struct Case {
    std::optional<std::string> offered;
    std::optional<std::string> dismissed;
    bool expected;
  };
  const Case cases[] = {
      {"0.29.0", "0.29.0", true},
      {"0.29.1", "0.29.0", false},
      {std::nullopt, "0.29.0", false},
      {"0.29.0", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    UpdateStatus status;
    status.offered_version = c.offered;
    status.dismissed_version = c.dismissed;
    EXPECT_EQ(build_update_view(status, "0.28.8").noticeDismissed, c.expected)
        << c.offered.value_or("-") << " / " << c.dismissed.value_or("-");
  }
}

TEST(UpdateViewBuild, PhaseTextsNameEveryVariant) {
  EXPECT_EQ(update_phase_text(UpdateIdle{}), "idle");
  EXPECT_EQ(update_phase_text(UpdateChecking{}), "checking");
  EXPECT_EQ(update_phase_text(UpdateAvailable{}), "available");
  EXPECT_EQ(update_phase_text(UpdateDownloading{}), "downloading");
  EXPECT_EQ(update_phase_text(UpdateReady{}), "ready");
  EXPECT_EQ(update_phase_text(UpdateError{}), "error");
}

TEST(UpdateStateLock, PoisonedSectionAnswersWithTheUpdatesSentence) {
  Guarded<UpdateStatus> section{"ignored"};
  ASSERT_TRUE(lock_update_state(section));
  app::test::poison(section);
  EXPECT_EQ(lock_update_state(section).error(), "Updates are unavailable. Try again later.");
  // The lock was released again: a second attempt answers the same instead of blocking.
  EXPECT_EQ(lock_update_state(section).error(), "Updates are unavailable. Try again later.");
}

}  // namespace
}  // namespace vx::reports

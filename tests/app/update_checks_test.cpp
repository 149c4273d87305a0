#include "app/update_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "models/resource_manager.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;

// The update loop on a real Runtime, with the application's own listener on its publications.
class UpdateLoop : public ::testing::Test {
 protected:
  UpdateLoop() {
    events_->listen(std::string(kAppStateEvent), [this](std::string_view payload) {
      const auto state = nlohmann::json::parse(payload);
      std::lock_guard lock(mutex_);
      const auto& reason = state["update"]["restartBlockedReason"];
      reasons_.push_back(reason.is_null() ? "" : reason.get<std::string>());
    });
  }

  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  bool published_within(std::size_t count, std::chrono::milliseconds limit) {
    return vx::test::wait_until([&] { return reasons().size() >= count; }, limit);
  }

  test::TestRuntime runtime_;
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

TEST_F(UpdateLoop, AChangedRestartBlockerIsPublishedOnceWithinAboutHalfASecond) {
  // No release feed: the loop never checks, only watches the blocker.
  ASSERT_TRUE(start_update_loop(runtime_.shared(), events_, std::nullopt));
  // Nothing changes while nothing is busy; two rounds pass without a publication.
  EXPECT_FALSE(published_within(1, 1'200ms));

  auto started = std::chrono::steady_clock::now();
  auto dictation = models::resource_manager().begin_tracked_operation(models::ActivityKind::Dictation);
  ASSERT_TRUE(dictation) << dictation.error();
  ASSERT_TRUE(published_within(1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1'500ms);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Wait for dictation to finish."});
  EXPECT_FALSE(published_within(2, 1'200ms)) << "one publication per change";

  started = std::chrono::steady_clock::now();
  dictation = fail(std::string("released"));
  ASSERT_TRUE(published_within(2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1'500ms);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Wait for dictation to finish.", ""}));
  // The Runtime's end ends the loop: it held the Runtime only weakly.
}

TEST_F(UpdateLoop, ARequestedCheckWithoutAReleaseFeedEndsInTheError) {
  auto host = update_check_host(runtime_.shared(), events_, std::nullopt);
  ASSERT_TRUE(reports::schedule_update_check(host));
  host.reset();
  ASSERT_TRUE(vx::test::wait_until(
      [&] { return std::holds_alternative<reports::UpdateError>((*runtime_->update.lock())->phase); }, 10s));
  EXPECT_EQ(std::get<reports::UpdateError>((*runtime_->update.lock())->phase).message,
            "Updates are unavailable. Try again later.");
  // "checking", then the error.
  ASSERT_TRUE(published_within(2, 10s));
}

}  // namespace
}  // namespace vx::app

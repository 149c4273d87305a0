/*
 * Tests the host that the title loop works through, and then the loop itself, on a real Runtime
 * whose clean-up model is a fake server with one fixed answer. The fixture writes the model files,
 * then sets the live settings. The first test reads those settings back through the host and holds
 * sections from two sides. The second saves meeting records under the data store lock and polls
 * the stored titles until the loop has written one.
 */
#include "app/title_loop.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/test_runtime.hpp"
#include "cleanup/fake_llama.hpp"
#include "cleanup/text_engine.hpp"
#include "meetings/library.hpp"
#include "meetings/record.hpp"
#include "models/resource_manager.hpp"
#include "store/runtime_flags.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real Runtime whose models folder holds the bundled clean-up model, served by the stand-in.
class TitleLoopRuntime : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the Runtime already exists when models() asks
  // it for its folder.
  TitleLoopRuntime() {
    store::cleanup_cpu_flag() = false;
    fs::create_directories(models() / "llama.cpp/models");
    vx::test::write_text_file(models() / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF");
    // The answer carries its own quotation marks, while the last test expects the title without
    // them, so it also covers their removal.
    vx::test::install_fake_llama_server(
        models() / "llama.cpp/runtime/linux-x64-cpu/llama-server",
        {{"routes", {{"POST /v1/chat/completions", nlohmann::json::array({{{"content", "\"Weekly Sync\""}}})}}}});
    runtime_.state([](AppSnapshot& live) {
      live.settings.notesModel = "lfm2.5-1.2b";
      live.settings.termsAcceptedVersion = 1;
      live.settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    });
  }
  // This body runs before the members are destroyed, so the server is shut down while the Runtime
  // still exists.
  ~TitleLoopRuntime() override {
    auto slot = cleanup::local_text_engine().lock_cleanup_server();
    if (slot && **slot) (void)cleanup::shutdown_text_server(models::resource_manager(), std::move(**slot));
  }

  fs::path models() const { return runtime_->models_dir(); }
  void save(const meetings::MeetingRecord& record) {
    auto data_store = store::lock_data_store(runtime_->store().data_store_lock());
    ASSERT_TRUE(data_store);
    ASSERT_TRUE(meetings::save_meeting_record(runtime_->meetings(), record));
  }
  static meetings::MeetingRecord untitled(std::string id, bool edited = false) {
    meetings::MeetingRecord r;
    r.detail.summary.id = std::move(id);
    r.detail.summary.title = "Untitled meeting";
    r.detail.summary.created_at = "2026-01-02T03:04:05Z";
    r.detail.summary.status = "transcribed";
    r.detail.summary.has_transcript = true;
    r.detail.transcript = "We planned the launch.";
    r.detail.source = "microphone";
    r.title_user_edited = edited;
    r.outages_recorded = true;
    return r;
  }
  // A failed load returns its error text, which matches no expected title: a polling caller simply
  // tries again.
  std::string title_of(std::string_view id) {
    auto loaded = meetings::load_meeting_locked(runtime_->meetings(), id);
    return loaded ? loaded->summary.title : loaded.error();
  }

  test::TestRuntime runtime_;
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
};

TEST_F(TitleLoopRuntime, TheHostReadsTheLiveStateAndGivesWayToAHeldSection) {
  const std::shared_ptr<meetings::TitleHost> host = make_title_host(runtime_.shared(), events_);
  auto snapshot = host->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->notes_model, "lfm2.5-1.2b");
  EXPECT_TRUE(snapshot->terms_accepted);
  EXPECT_EQ(snapshot->dictation_state, "idle");
  EXPECT_FALSE(snapshot->meeting_recording);

  auto held = host->try_hold();
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->dictation_job);
  EXPECT_FALSE(held->recording);
  EXPECT_TRUE(held->auto_meeting_titles);
  {
    std::promise<void> tried;
    std::jthread other([&] {
      // The sections stay held until the pass lets them go.
      EXPECT_FALSE(runtime_->active_recording.try_lock().has_value());
      tried.set_value();
    });
    tried.get_future().wait();
  }
  // The sections must be free before the recorder thread starts, or its lock() could not get the
  // one it needs.
  held.reset();

  // A recording section held elsewhere: the pass is told to retry.
  std::promise<void> holding;
  // Both promises are declared before the thread that uses them, so they are destroyed only after
  // it has been joined.
  std::promise<void> done;
  std::jthread recorder([&] {
    auto section = runtime_->active_recording.lock();
    holding.set_value();
    done.get_future().wait();
  });
  holding.get_future().wait();
  // This must not be an ASSERT: returning early would skip done.set_value(), and the join at the
  // end of the test would wait forever.
  EXPECT_FALSE(host->try_hold().has_value());
  done.set_value();
}

TEST_F(TitleLoopRuntime, ASaveLeadsToATitleWithinSeconds) {
  ASSERT_TRUE(start_title_loop(runtime_.shared(), events_));
  save(untitled("edited", true));
  save(untitled("m1"));
  EXPECT_TRUE(vx::test::eventually([&] { return title_of("m1") == "Weekly Sync"; }, 20s));
  // Checked only after m1 has its title, so the loop is known to have worked by then.
  EXPECT_EQ(title_of("edited"), "Untitled meeting");
}

}  // namespace
}  // namespace vx::app

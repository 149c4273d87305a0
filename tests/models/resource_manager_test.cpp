/*
 * Checks the bookkeeping of ResourceManager: which work is admitted, what blocks an update
 * restart, and how a model moves from reserved to resident to idle to unloaded. The fixture tests
 * drive a manager of their own with a fake machine and a manual clock, then read the state through
 * snapshot(). The generation counter shows whether a call really changed something. Other tests
 * poison or hold the state lock to see what the queries answer without it, and the last one uses
 * the manager shared by the whole process.
 */
#include "models/resource_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/threads.hpp"
#include "models/resource_support.hpp"
#include "reports/update_view.hpp"
#include "store/runtime_flags.hpp"

namespace vx::models {
namespace {

using namespace vx::models::test;

class ResourceStateTest : public ::testing::Test {
 protected:
  Machine machine;
  ManualClock clock;
  // Declared last because its options are built from machine and clock. GoogleTest makes a new
  // fixture object for each test, so no activity, job or generation carries over between them.
  ResourceManager manager{options_for(machine, clock)};
};

// Listed by hand, so a newly added kind is covered by the loops below only once it is entered
// here.
constexpr ActivityKind kAllKinds[] = {ActivityKind::Dictation, ActivityKind::Meeting, ActivityKind::AiWork,
                                      ActivityKind::ModelInstall, ActivityKind::MediaSupport};

TEST_F(ResourceStateTest, UpdateRestartRefusesEveryActivityUntilCleared) {
  {
    // The guard gives access to the locked state. The block ends before the next call, because
    // begin_tracked_operation needs the same lock and would wait for this thread.
    auto guard = manager.resource_state();
    ASSERT_TRUE(guard);
    (*guard)->update_restart = true;
  }
  for (ActivityKind kind : kAllKinds) {
    auto handle = manager.begin_tracked_operation(kind);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Voxtane is restarting to install an update.");
    // A refused start must not leave a count behind, or the kind would look busy with no handle
    // left to end it.
    EXPECT_EQ(snapshot(manager).activity_count(kind), 0u);
  }
  manager.clear_update_restart();
  for (ActivityKind kind : kAllKinds) {
    auto handle = manager.begin_tracked_operation(kind);
    ASSERT_TRUE(handle);
    // The handle dies at the end of each pass, so each kind is counted once while it is active and
    // is back at zero in the loop below.
    EXPECT_EQ(snapshot(manager).activity_count(kind), 1u);
  }
  for (ActivityKind kind : kAllKinds) EXPECT_EQ(snapshot(manager).activity_count(kind), 0u);
}

// Returns an error while a handle is alive. The handle is a local variable, so leaving the
// function ends the activity without an explicit call. If the start itself is refused, the macro
// returns that error first.
Result<> activity_that_fails(ResourceManager& manager) {
  VX_ASSIGN_OR_RETURN(ActivityHandle handle, manager.begin_tracked_operation(ActivityKind::Meeting));
  (void)handle;
  return fail("The meeting could not be transcribed.");
}

TEST_F(ResourceStateTest, HandlesCountLiveActivitiesAndDropOnEveryPath) {
  auto first = manager.begin_tracked_operation(ActivityKind::Meeting);
  auto second = manager.begin_tracked_operation(ActivityKind::Meeting);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::Meeting), 2u);
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::Dictation), 0u);

  EXPECT_FALSE(activity_that_fails(manager));
  // Still 2 and not 3: the failed activity was counted only while its function ran.
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::Meeting), 2u);

  // Moving passes the activity on without ending or duplicating it, so the count stays at 2
  // although three handle objects now exist.
  ActivityHandle moved = std::move(*first);
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::Meeting), 2u);
  *second = std::move(moved);  // the overwritten handle lets its activity go
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::Meeting), 1u);
  // Assigning over a live handle ends its meeting and takes over the AI activity, so one count
  // falls to 0 as the other rises to 1.
  second.value() = manager.begin_tracked_operation(ActivityKind::AiWork).value();
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::Meeting), 0u);
  EXPECT_EQ(snapshot(manager).activity_count(ActivityKind::AiWork), 1u);
}

// Goes through the reasons that refuse a restart, then an accepted one. begin_update_restart both
// checks and sets the flag, so a refusal must leave the flag unset.
TEST_F(ResourceStateTest, RestartCheckNamesTheFirstBusyWorkAndSetsTheFlagOnlyWhenIdle) {
  {
    auto install = manager.begin_tracked_operation(ActivityKind::ModelInstall);
    auto media = manager.begin_tracked_operation(ActivityKind::MediaSupport);
    EXPECT_EQ(manager.begin_update_restart().error(), "Wait for model installation or removal to finish.");
    // Started last but named first: the message follows a fixed order of kinds, not the order in
    // which the work began.
    auto ai = manager.begin_tracked_operation(ActivityKind::AiWork);
    EXPECT_EQ(manager.begin_update_restart().error(), "Wait for AI work to finish.");
    EXPECT_FALSE(snapshot(manager).update_restart);
  }
  // An admitted speech job blocks the restart too, though it has no handle. It lasts until
  // end_speech_job is called.
  ASSERT_TRUE(manager.admit_speech_inference("moonshine-medium", "dictation"));
  EXPECT_EQ(manager.begin_update_restart().error(), "Wait for local model work to finish.");
  manager.end_speech_job();

  ASSERT_TRUE(manager.begin_update_restart());
  EXPECT_TRUE(snapshot(manager).update_restart);
  // A second attempt is refused by the flag the first one set, so two callers cannot both believe
  // they started the restart.
  EXPECT_EQ(manager.begin_update_restart().error(), "Voxtane is restarting to install an update.");
  EXPECT_EQ(manager.try_describe_busy_work(), "Voxtane is restarting to install an update.");
  EXPECT_EQ(manager.admit_speech_inference("moonshine-medium", "dictation").error(),
            "Voxtane is restarting to install an update.");
  manager.clear_update_restart();
  EXPECT_EQ(manager.try_describe_busy_work(), std::nullopt);
}

// Walks the speech side through a full cycle. Admission reserves memory, residence turns the
// reservation into a loaded model, the end of the job starts the idle time, and a release request
// stays open until the model is used again or unloaded.
TEST_F(ResourceStateTest, SpeechSideTransitions) {
  ASSERT_TRUE(manager.admit_speech_inference("moonshine-medium", "dictation"));
  ResourceState s = snapshot(manager);
  EXPECT_EQ(s.speech_job, "moonshine-medium");
  // The expected amount, 838'860'800, is 800 times 1024 times 1024.
  EXPECT_EQ(s.speech_reservation, (Reservation{"moonshine-medium", 838'860'800, 0}));
  const auto admitted = s.generation;

  manager.note_speech_model_resident("moonshine-small");  // not the admitted model: nothing changes
  EXPECT_EQ(snapshot(manager).generation, admitted);
  manager.note_speech_model_resident("moonshine-medium");
  s = snapshot(manager);
  EXPECT_EQ(s.speech_loaded, "moonshine-medium");
  EXPECT_EQ(s.speech_reservation, Reservation{});
  // Loading the model and clearing its reservation count as one change, so the generation moves by
  // exactly one.
  EXPECT_EQ(s.generation, admitted + 1);

  // Unloaded while the job still runs: its memory is set aside again until it is resident.
  manager.note_speech_model_unloaded();
  s = snapshot(manager);
  EXPECT_EQ(s.speech_loaded, std::nullopt);
  EXPECT_EQ(s.speech_reservation, (Reservation{"moonshine-medium", 838'860'800, 0}));
  EXPECT_EQ(s.speech_idle_since, std::nullopt);
  manager.note_speech_model_resident("moonshine-medium");

  // Moves the clock before the job ends, so that the idle time checked below cannot be mistaken
  // for a stamp from the start of the test.
  clock.advance(std::chrono::seconds(5));
  manager.end_speech_job();
  s = snapshot(manager);
  EXPECT_EQ(s.speech_job, std::nullopt);
  EXPECT_EQ(s.speech_loaded, "moonshine-medium");  // stays resident until released
  EXPECT_EQ(s.speech_idle_since, clock.now());
  EXPECT_TRUE(manager.speech_model_loaded());

  manager.request_speech_release();
  EXPECT_TRUE(manager.release_pending());
  // New use of the speech model cancels the open release request and clears the idle time, so a
  // model just taken up again is not dropped because of an older request.
  manager.mark_model_busy(false);
  s = snapshot(manager);
  EXPECT_FALSE(s.speech_release_requested);
  EXPECT_EQ(s.speech_idle_since, std::nullopt);

  clock.advance(std::chrono::seconds(5));
  // No job is running this time, so unloading stamps the idle time. The earlier unload, during a
  // job, left it empty.
  manager.note_speech_model_unloaded();
  s = snapshot(manager);
  EXPECT_EQ(s.speech_loaded, std::nullopt);
  EXPECT_EQ(s.speech_idle_since, clock.now());
  EXPECT_FALSE(manager.speech_model_loaded());

  manager.request_speech_release();  // nothing resident: no request
  EXPECT_FALSE(manager.release_pending());

  ASSERT_TRUE(manager.admit_speech_inference("whisper-small", "meeting transcription"));
  // Giving up a load returns the reserved memory but does not end the job, which its caller still
  // has to do.
  manager.note_speech_load_abandoned();
  EXPECT_EQ(snapshot(manager).speech_reservation, Reservation{});
  EXPECT_EQ(snapshot(manager).speech_job, "whisper-small");
}

TEST_F(ResourceStateTest, TextSideTransitions) {
  const auto start = snapshot(manager).generation;
  manager.release_local_inference();  // no job: still stamps the idle time
  EXPECT_EQ(snapshot(manager).text_idle_since, clock.now());
  // Even without a job to end, the new idle stamp counts as a change of state.
  EXPECT_EQ(snapshot(manager).generation, start + 1);

  ASSERT_TRUE(manager.admit_local_text_inference("cleanup", "lfm2.5-1.2b", "dictation cleanup"));
  ResourceState s = snapshot(manager);
  EXPECT_EQ(s.text_reservation, (Reservation{"lfm2.5-1.2b", 2'254'438'400, 2'306'867'200}));
  EXPECT_EQ(s.text_idle_since, std::nullopt);
  // Names a model other than the admitted one. Neither the generation nor the loaded model may
  // change, and the reservation waits for the right id.
  manager.note_local_model_use("qwen3-4b-instruct-2507");
  EXPECT_EQ(snapshot(manager).generation, s.generation);
  EXPECT_EQ(snapshot(manager).text_loaded, std::nullopt);
  manager.note_local_model_use("lfm2.5-1.2b");
  s = snapshot(manager);
  EXPECT_EQ(s.text_loaded, "lfm2.5-1.2b");
  EXPECT_EQ(s.text_reservation, Reservation{});
  // The first value says whether a job is using the model, the second whether it is loaded.
  // Releasing the job below gives (false, true), and forgetting the model gives (false, false).
  EXPECT_EQ(manager.model_in_resource_use("lfm2.5-1.2b"), std::pair(true, true));
  EXPECT_TRUE(manager.local_inference_busy());
  EXPECT_EQ(manager.resident_model_ids(), std::vector<std::string>{"lfm2.5-1.2b"});

  manager.release_local_inference();
  EXPECT_EQ(manager.model_in_resource_use("lfm2.5-1.2b"), std::pair(false, true));
  EXPECT_FALSE(manager.local_inference_busy());
  manager.forget_local_model_use();
  s = snapshot(manager);
  EXPECT_EQ(s.text_loaded, std::nullopt);
  EXPECT_EQ(s.text_idle_since, std::nullopt);
  EXPECT_EQ(manager.model_in_resource_use("lfm2.5-1.2b"), std::pair(false, false));
}

TEST_F(ResourceStateTest, ForgettingARemovedModelClearsEveryMentionOfIt) {
  ASSERT_TRUE(manager.admit_speech_inference("whisper-tiny", "dictation"));
  manager.note_speech_model_resident("whisper-tiny");
  manager.end_speech_job();
  manager.request_speech_release();
  // Uses the same id on the text side, so that a single call below has to clear both a loaded
  // speech model and a text reservation.
  ASSERT_TRUE(manager.admit_local_text_inference("notes", "whisper-tiny", "meeting notes"));

  const auto before = snapshot(manager).generation;
  // An id that is mentioned nowhere leaves the generation alone.
  manager.forget_removed_model("other-model");
  EXPECT_EQ(snapshot(manager).generation, before);
  manager.forget_removed_model("whisper-tiny");
  const ResourceState s = snapshot(manager);
  EXPECT_EQ(s.speech_loaded, std::nullopt);
  EXPECT_FALSE(s.speech_release_requested);
  EXPECT_EQ(s.speech_idle_since, std::nullopt);
  EXPECT_EQ(s.text_reservation, Reservation{});
  EXPECT_EQ(s.text_job, "whisper-tiny");  // the job itself belongs to its caller
  // Several fields were cleared, yet the generation moves once for the whole call.
  EXPECT_EQ(s.generation, before + 1);
}

TEST_F(ResourceStateTest, SettingsAreMirroredAndStartTheIdleThreadOnce) {
  store::Settings settings = store::default_settings();
  settings.memoryMode = store::MemoryMode::Sequential;
  settings.modelRetention = store::ModelRetention::ThirtyMinutes;
  settings.doNotSaveDictations = true;
  // Kept to show that applying settings is not counted as a change of the resource state.
  const auto generation = snapshot(manager).generation;
  EXPECT_FALSE(manager.idle_thread_started());
  manager.apply_resource_settings(settings);
  EXPECT_TRUE(manager.idle_thread_started());
  EXPECT_TRUE(manager.text_engine_flag());
  EXPECT_TRUE(manager.local_inference_unavailable());
  // This flag is reached through a free function and not through the manager, so it outlives the
  // fixture. Applying the default settings at the end also sets it back for the tests that follow.
  EXPECT_TRUE(store::do_not_save_dictations_flag().load());
  EXPECT_EQ(manager.retention_mirror(), store::ModelRetention::ThirtyMinutes);
  EXPECT_EQ(snapshot(manager).retention, store::ModelRetention::ThirtyMinutes);
  EXPECT_EQ(snapshot(manager).generation, generation);

  // The thread carries its name.
  int named = 0;
  // On Linux this folder has one entry per thread of the process, and each entry's comm file holds
  // the thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == thread_names::kResourceIdle.os_name()) ++named;
  }
  // A name does not tell which manager a thread belongs to, so the check asks for at least one and
  // not for exactly one.
  EXPECT_GE(named, 1);

  manager.apply_resource_settings(store::default_settings());
  EXPECT_FALSE(manager.text_engine_flag());
  EXPECT_FALSE(manager.local_inference_unavailable());
  EXPECT_FALSE(store::do_not_save_dictations_flag().load());
  EXPECT_EQ(manager.retention_mirror(), store::ModelRetention::TenMinutes);
}

// Sets up a loaded model with an open release request and then poisons the lock. Calls that return
// a Result report the failure, while plain queries fall back to fixed answers that do not depend
// on the state set up here.
TEST_F(ResourceStateTest, APoisonedLockAnswersTheSafeSide) {
  ASSERT_TRUE(manager.admit_speech_inference("moonshine-medium", "dictation"));
  manager.note_speech_model_resident("moonshine-medium");
  manager.request_speech_release();
  poison(manager);

  EXPECT_EQ(manager.resource_state().error(), "Resource state lock failed.");
  EXPECT_EQ(manager.begin_tracked_operation(ActivityKind::Dictation).error(), "Resource state lock failed.");
  EXPECT_EQ(manager.admit_local_text_inference("cleanup", "lfm2.5-1.2b", "cleanup").error(),
            "Resource state lock failed.");
  EXPECT_EQ(manager.begin_update_restart().error(), "Resource state lock failed.");
  // Queries about use answer that the model is busy, even for an id that does not exist, so
  // callers do not treat something as free when that cannot be confirmed.
  EXPECT_TRUE(manager.local_inference_busy());
  EXPECT_TRUE(manager.speech_model_loaded());
  EXPECT_EQ(manager.model_in_resource_use("anything"), std::pair(true, true));
  EXPECT_EQ(manager.resource_generation(), 0u);
  // The request made above is still open, but without the state it is reported as absent, so
  // nothing is released on a guess.
  EXPECT_FALSE(manager.release_pending());
  EXPECT_FALSE(manager.text_engine_flag());
  EXPECT_FALSE(manager.text_model_in_use_state("moonshine-medium"));
  EXPECT_TRUE(manager.local_inference_unavailable());
  EXPECT_TRUE(manager.resident_model_ids().empty());
  EXPECT_EQ(manager.try_describe_busy_work(), "Voxtane cannot confirm that background work has finished.");
  // Transitions do nothing and never throw; idle release skips its pass.
  manager.end_speech_job();
  manager.release_local_inference();
  manager.release_idle_models();
  manager.release_expired_models();
  manager.apply_resource_settings(store::default_settings());
  // Starting the idle thread does not depend on the state lock, so it happens even now.
  EXPECT_TRUE(manager.idle_thread_started());
}

// These queries must not block behind a long holder of the lock. The setup makes the normal
// answers differ from the fallback ones, so the test cannot pass by reading the real state.
TEST_F(ResourceStateTest, NonWaitingQueriesAnswerAtOnceWhileTheLockIsHeld) {
  ASSERT_TRUE(manager.admit_speech_inference("moonshine-medium", "dictation"));
  manager.note_speech_model_resident("moonshine-medium");
  manager.end_speech_job();
  manager.request_speech_release();
  {
    store::Settings settings = store::default_settings();
    settings.memoryMode = store::MemoryMode::Sequential;
    manager.apply_resource_settings(settings);
  }
  // With the lock free, these four queries answer true, true, false and not empty. With the lock
  // held, the expected answers are false, false, true and a size of 0.
  ASSERT_TRUE(manager.release_pending());
  ASSERT_TRUE(manager.text_engine_flag());
  ASSERT_FALSE(manager.local_inference_unavailable());
  ASSERT_FALSE(manager.resident_model_ids().empty());

  auto held = manager.resource_state();
  ASSERT_TRUE(held);
  // Asks from a second thread, because the lock belongs to this one and a query that did wait
  // could not be timed from here.
  auto answers = std::async(std::launch::async, [this] {
    return std::tuple(manager.release_pending(), manager.text_engine_flag(), manager.local_inference_unavailable(),
                      manager.resident_model_ids().size(), manager.try_describe_busy_work());
  });
  // The limit is generous for slow machines. The queries should return at once, and what matters
  // is that they finish while held is still alive.
  ASSERT_EQ(answers.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answers.get(), std::tuple(false, false, true, std::size_t{0},
                                      std::optional<std::string>(std::string("Voxtane cannot confirm that background work has finished."))));
}

}  // namespace
}  // namespace vx::models

namespace vx::models {
namespace {

// restart_blocker takes no manager, so it can only see the process-wide one. That is why this test
// uses resource_manager() instead of the fixture's own.
TEST(ResourceManagerProcess, TheUpdateViewSeesTheProcessWideActivities) {
  ResourceManager& manager = resource_manager();
  // Requires the shared manager to be idle at the start, so a test that uses it must not leave an
  // activity behind.
  EXPECT_EQ(models::restart_blocker(), std::nullopt);
  {
    auto handle = manager.begin_tracked_operation(ActivityKind::Meeting);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(models::restart_blocker(), "Wait for meeting recording or processing to finish.");
  }
  // The handle went out of scope with the block, and that alone must lift the blocker.
  EXPECT_EQ(models::restart_blocker(), std::nullopt);
}

}  // namespace
}  // namespace vx::models

/*
 * Exercises how an AI operation claims a slot, counts as work in the resource manager and gives
 * both back, along with the settings load and the marked wait for a local model. A begin call puts
 * a fresh shared cancel flag in the slot and raises the AiWork count; cancelling raises whatever
 * flag the slot holds; dropping the guard lowers the count and empties the slot if it still holds
 * that guard's flag. One resource manager serves every slot in a test, so counts add up across
 * slots. The marked-wait test writes the manager's state directly, under its lock, before it calls
 * in.
 */
#include "ai/operations.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ai/settings.hpp"
#include "models/resource_support.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using models::ActivityKind;

class AiOperationsTest : public ::testing::Test {
 protected:
  // Takes a new snapshot at each call, so it has to be called again after every step that may
  // change the count.
  std::uint64_t ai_work() { return models::test::snapshot(resources_).activity_count(ActivityKind::AiWork); }
  // A slot whose lock is refused counts as not empty, so an unusable slot cannot pass for a free
  // one. The first star reaches the lock's holder and the second the shared flag pointer.
  bool slot_empty(AiOperationSlot& slot) {
    auto held = slot.lock();
    return held && !**held;
  }

  models::test::Machine machine_;
  models::test::ManualClock clock_;
  // Built from machine_ and clock_, so it must stay declared after them: members are initialised
  // in declaration order and destroyed in reverse.
  models::ResourceManager resources_{models::test::options_for(machine_, clock_)};
  AiOperationSlot slot_{std::string(store::kOperationInterrupted)};
};

TEST_F(AiOperationsTest, OneOperationOfAKindRunsAtATimeAndEachGetsAFreshFlag) {
  auto first = begin_ai_operation(slot_, resources_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ai_work(), 1u);
  EXPECT_FALSE(first->cancelled().load());

  EXPECT_EQ(begin_ai_operation(slot_, resources_), fail(std::string("This operation is already running. Wait for it to finish or cancel it.")));
  EXPECT_EQ(ai_work(), 1u) << "a refused start gives its count back";

  // The other kind's slot is its own.
  AiOperationSlot other{std::string(store::kOperationInterrupted)};
  auto beside = begin_ai_operation(other, resources_);
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(ai_work(), 2u);

  // Only the flag stored in slot_ goes up; the operation in the other slot runs on.
  cancel_ai_operation(slot_);
  EXPECT_TRUE(first->cancelled().load());
  EXPECT_FALSE(beside->cancelled().load());
  // Holding the old flag past the release keeps its address in use, so the pointer comparison at
  // the end really proves a new object.
  const std::shared_ptr<std::atomic<bool>> old_flag = first->flag();
  first->release();
  EXPECT_TRUE(slot_empty(slot_));
  EXPECT_EQ(ai_work(), 1u);

  auto again = begin_ai_operation(slot_, resources_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->cancelled().load()) << "a new operation never inherits a raised flag";
  EXPECT_NE(again->flag(), old_flag);
}

// A release clears the slot only when the slot's flag is the guard's own.
TEST_F(AiOperationsTest, ReleaseLeavesASlotThatAnotherOperationHasTaken) {
  auto guard = begin_ai_operation(slot_, resources_);
  ASSERT_TRUE(guard);
  // Stands for a later operation's flag. It is put in by hand because a second begin is refused
  // while the first holds the slot.
  auto newer = std::make_shared<std::atomic<bool>>(false);
  {
    // The inner scope gives the slot lock back before the guard is dropped, since the release has
    // to look into the slot too.
    auto held = slot_.lock();
    ASSERT_TRUE(held);
    **held = newer;
  }
  // Moved, then dropped: one release, and it keeps the newer flag.
  { AiOperationGuard moved = std::move(*guard); }
  auto held = slot_.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, newer);
  // The count falls although the slot was kept: a release gives back its own work whatever the
  // slot now holds.
  EXPECT_EQ(ai_work(), 0u);
}

TEST_F(AiOperationsTest, RefusalsLeaveTheSlotAndTheCounterAsTheyWere) {
  // A pending restart refuses new AI work. It is cleared below so that the next refusal can come
  // from the slot alone.
  ASSERT_TRUE(resources_.begin_update_restart());
  EXPECT_EQ(begin_ai_operation(slot_, resources_), fail(std::string("Voxtane is restarting to install an update.")));
  EXPECT_TRUE(slot_empty(slot_));
  resources_.clear_update_restart();

  // An exception that unwinds through a held lock leaves the slot unusable, and later begins are
  // refused with the interruption text.
  try {
    auto held = slot_.lock();
    if (held) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(begin_ai_operation(slot_, resources_),
            fail("An operation was interrupted. Restart Voxtane before continuing."));
  EXPECT_EQ(ai_work(), 0u);
  cancel_ai_operation(slot_);  // an unusable slot is left alone
}

// One data folder goes through three stages: no files, two good files, then an AI settings file
// whose content is refused.
TEST(AiContext, BothFilesAreReadUnderTheDataStoreLock) {
  test::TempDir dir;
  const store::StoreContext store = store::StoreContext::create(fs::canonical(dir.path()));

  auto defaults = load_ai_context(store);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->openrouter_model, "");
  // Compared with a default-built Settings rather than a literal, so a new default model does not
  // break the test.
  EXPECT_EQ(defaults->notes_model, store::Settings{}.notesModel);
  EXPECT_FALSE(defaults->notes_use_openrouter);
  EXPECT_FALSE(defaults->text_cpu);

  // The store settings supply the notes model and the CPU choice; ai-settings.json supplies the
  // OpenRouter model and the backend.
  store::Settings settings;
  settings.notesModel = "lfm2.5-1.2b";
  settings.textAcceleration = store::TextAcceleration::Cpu;
  ASSERT_TRUE(store::store_settings(store, settings));
  test::write_text_file(dir / "ai-settings.json", R"({"backend": "openrouter", "model": "vendor/model"})");
  auto chosen = load_ai_context(store);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->openrouter_model, "vendor/model");
  EXPECT_EQ(chosen->notes_model, "lfm2.5-1.2b");
  EXPECT_TRUE(chosen->notes_use_openrouter);
  EXPECT_TRUE(chosen->text_cpu);

  test::write_text_file(dir / "ai-settings.json", R"({"backend": "cloud", "model": ""})");
  auto broken = load_ai_context(store);
  ASSERT_FALSE(broken);
  // Compared with the plain reader's own error, so the message must pass through unchanged.
  EXPECT_EQ(broken.error(), read_ai_settings_file(store.data_dir()).error());
  // The lock was given back on the failure path.
  EXPECT_TRUE(store::lock_data_store(store.data_store_lock()));
}

// The marked wait as the reviews use it: a failed wait gives back only what this caller took.
TEST_F(AiOperationsTest, AFailedMarkedWaitKeepsTheOtherJobsAdmissionAndReturnsItsIdleStamp) {
  // Passed for both flag parameters and never raised, so neither flag can end the wait.
  const std::atomic<bool> never{false};
  const models::ResourceClock::time_point idle_since = clock_.now();
  struct Case {
    const char* what;
    std::optional<std::string> other_job;  // a text job admitted before the wait
    bool one_stage_speech;                 // speech holds local inference in one-stage mode
    // The stamp expected after the failed wait: none while another job uses the model, the
    // original one when the model was idle.
    std::optional<models::ResourceClock::time_point> idle_after;
  };
  const Case cases[] = {
      {"another text job holds the admission", "m", false, std::nullopt},
      {"an idle resident model that speech keeps from being admitted", std::nullopt, true, idle_since},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto state = resources_.resource_state();
      ASSERT_TRUE(state);
      models::ResourceState& s = **state;
      s.text_job = c.other_job;
      s.text_loaded = "m";
      s.text_idle_since = c.other_job ? std::nullopt : std::optional(idle_since);
      s.one_stage = c.one_stage_speech;
      s.speech_loaded = c.one_stage_speech ? std::optional<std::string>("speech") : std::nullopt;
    }
    // A plain attempt first proves that this state refuses, and gives the reason that the wait's
    // message must end with.
    const Result<> refused = resources_.admit_local_text_inference("notes", "m", "vocabulary review");
    ASSERT_FALSE(refused);
    EXPECT_EQ(wait_for_marked_local_text_model(resources_, "notes", "m", "vocabulary review", 0, &never, &never),
              fail("Local text inference stayed busy while waiting (notes/m). " + refused.error()));
    const models::ResourceState after = models::test::snapshot(resources_);
    // In the first case the other job has the same name, "m", as the model waited for, so a wait
    // that gave back the admission by name alone would be caught here.
    EXPECT_EQ(after.text_job, c.other_job);
    EXPECT_EQ(after.text_idle_since, c.idle_after);
  }

  // An admitted wait keeps its mark and holds the admission.
  {
    auto state = resources_.resource_state();
    ASSERT_TRUE(state);
    (*state)->one_stage = false;
    (*state)->text_idle_since = idle_since;
  }
  ASSERT_TRUE(wait_for_marked_local_text_model(resources_, "notes", "m", "vocabulary review", 0, &never, &never));
  const models::ResourceState admitted = models::test::snapshot(resources_);
  // The speech model from the second case is still loaded; turning one-stage mode off was enough
  // to let the text model in. Admission sets the job and clears the idle stamp.
  EXPECT_EQ(admitted.text_job, "m");
  EXPECT_EQ(admitted.text_idle_since, std::nullopt);
}

}  // namespace
}  // namespace vx::ai

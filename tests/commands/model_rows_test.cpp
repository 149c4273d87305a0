// The install, cancel and removal rows over a models folder of their own: the refusals of a start
// in their order, the cancel's queue step before anything else, and the onboarding's start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/row_sets.hpp"
#include "models/install_state.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;

// Reduces a result to one string, so that success and the refusal texts can be compared in the
// same way.
std::string outcome(const Result<Answer>& r) { return r ? "ok" : r.error(); }

// Holds the state that the rows ask for through callbacks. The callbacks capture this and read the
// members when called, so a test changes state between calls and the next call sees it.
struct ModelRowsRig {
  test::TempDir tmp;
  ModelChangeState state;
  std::vector<std::string> dequeued;
  Result<> dequeue_result;
  ModelBodies bodies;

  // Starts from a state that passes the checks: terms accepted, dictation idle, no recording set
  // here. A test then breaks just the condition it is about.
  ModelRowsRig() {
    state.settings = store::default_settings();
    state.settings.termsAcceptedVersion = 1;
    state.settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    state.dictation_state = "idle";
    bodies.models_dir = tmp / "models";
    fs::create_directories(bodies.models_dir);
    bodies.settings = [this]() -> Result<store::Settings> { return state.settings; };
    bodies.change_state = [this]() -> Result<ModelChangeState> { return state; };
    // The id is noted before the prepared result is returned, so a failing dequeue is recorded
    // too.
    bodies.dequeue_setup_download = [this](std::string_view id) -> Result<> {
      dequeued.emplace_back(id);
      return dequeue_result;
    };
  }
  Result<Answer> call(std::string_view name, std::string id, std::optional<bool> confirmed = std::nullopt) {
    auto rows = RowTable::create(model_rows(bodies));
    EXPECT_TRUE(rows);
    Arguments args;
    args.add("id", std::move(id));
    // Left out when the caller gives no value, so the row sees a missing argument and not false.
    if (confirmed) args.add("confirmed", *confirmed);
    return run_body(rows->find(name), args, Caller{});
  }
};

TEST(CommandsModelRows, StartRefusesInTheOrderOfItsSteps) {
  ModelRowsRig rig;
  struct Case {
    bool recording;
    std::string dictation;
    bool terms;
    std::string id;
    std::string expected;
  };
  const std::string recording = "Finish recording before changing models.";
  // The first row breaks the recording, terms and id conditions together and must report the
  // recording. Later rows drop one cause at a time, until the last is left with nothing but an id
  // that cannot be installed.
  const std::vector<Case> cases = {
      {true, "idle", false, "local-rules", recording},
      {false, "listening", false, "local-rules", recording},
      {false, "idle", false, "local-rules", "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."},
      {false, "idle", true, "lfm2.5-1.2b", "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review "},
      {false, "idle", true, "local-rules", "Unknown or not installable model: local-rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    rig.state.meeting_recording = c.recording;
    rig.state.dictation_state = c.dictation;
    // Version 0 alone makes the terms count as not accepted; the acceptance time set by the rig
    // stays in place.
    rig.state.settings.termsAcceptedVersion = c.terms ? 1 : 0;
    const std::string got = outcome(rig.call("start_model_install", c.id));
    // Compared as a prefix because the licence refusal goes on after "Review "; the other rows
    // give their full text.
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // The install state is process-wide, so a refused start that had claimed it would also block
  // later tests.
  EXPECT_FALSE(models::model_install_active());
}

TEST(CommandsModelRows, CancelTakesTheIdOutOfTheQueueFirst) {
  ModelRowsRig rig;
  // No install was started for this id, yet the cancel succeeds and answers with the library.
  const auto library = rig.call("cancel_model_install", "whisper-base");
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(rig.dequeued, std::vector<std::string>{"whisper-base"});
  EXPECT_TRUE(library->value().contains("models"));
  // When the queue step fails, its error becomes the row's answer in place of the library.
  rig.dequeue_result = fail("Cannot save the setup progress.");
  EXPECT_EQ(outcome(rig.call("cancel_model_install", "whisper-base")), "Cannot save the setup progress.");
}

TEST(CommandsModelRows, RemovalAndTheOnboardingStartShareTheRecordingCheck) {
  ModelRowsRig rig;
  EXPECT_EQ(outcome(rig.call("remove_model", "whisper-base", false)),
            "Confirm removal in Setup before deleting model files. Nothing was deleted.");
  // The models folder is empty here, so a confirmed removal of a model that is not on disk still
  // counts as done.
  EXPECT_EQ(outcome(rig.call("remove_model", "whisper-base", true)), "ok");
  rig.state.meeting_recording = true;
  // Confirmed is true, so the missing confirmation cannot be what refuses.
  EXPECT_EQ(outcome(rig.call("remove_model", "whisper-base", true)), "Finish recording before changing models.");
  EXPECT_EQ(outcome(onboarding_model_install(rig.bodies, "local-rules", false)),
            "Finish recording before changing models.");
  // A queued id only answers with the library.
  EXPECT_EQ(outcome(onboarding_model_install(rig.bodies, "local-rules", true)), "ok");
  // With the recording over, the same unqueued call gets past that check and fails on the id
  // instead.
  rig.state.meeting_recording = false;
  EXPECT_EQ(outcome(onboarding_model_install(rig.bodies, "local-rules", false)),
            "Unknown or not installable model: local-rules");
}

}  // namespace
}  // namespace vx::commands

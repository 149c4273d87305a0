// Removal of downloaded models: the refusals in their order, the busy entry while it deletes, and
// each family's own conditions (a resident speech model, a running live preview, the text server
// stopped before its model goes, a folder already gone).
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/install_removal.hpp"
#include "models/install_state.hpp"
#include "models/live_previews.hpp"
#include "models/models_folder.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"
#include "resource_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace vx::models::test;

// Turns a result into text, so that a failed comparison prints the refusal that came and not just
// that there was one.
std::string outcome(const Result<>& r) { return r ? "ok" : r.error(); }

// Runs removals against a temporary models folder, with an install tracker and a resource manager
// that belong to the one test. Nothing is being installed or loaded unless the test arranges it.
class ModelsRemoval : public ::testing::Test {
 protected:
  // These selections decide which refusals can be reached: moonshine-medium is chosen for asr and
  // for meetingSpeech, while whisper-tiny is chosen nowhere until a test selects it.
  ModelsRemoval() {
    settings_.asrModel = "moonshine-medium";
    settings_.cleanupModel = "local-rules";
    settings_.notesModel = "qwen3-4b-instruct-2507";
    settings_.meetingAsrModel = "moonshine-medium";
    fs::create_directories(models_);
  }
  // The punctuation models lie in a folder of their own below the models folder. With a wrong path
  // here, the checks that a folder is gone would pass without proving anything.
  fs::path folder_of(std::string_view id) const {
    if (id.starts_with("voxtane-punct")) return models_ / "punctuation" / std::string(id);
    return optional_model_dir(models_, id);
  }
  void lay_out(std::string_view id) const {
    fs::create_directories(folder_of(id));
    vx::test::write_text_file(folder_of(id) / "weights.bin", "weights");
  }
  // The removal gets the fixture's own tracker, manager and preview count, so a test steers each
  // refusal by changing those members.
  Result<> remove(std::string_view id, bool confirmed = true) {
    RemovalSources sources;
    sources.installs = &installs_;
    sources.resources = &resources_;
    sources.live_previews = [this] { return live_previews_; };
    sources.release_punctuation_worker = [this] {
      ++punctuation_releases_;
      // This hook is called in the middle of a removal. It is the one point where a test can see
      // the entry that stands during the deletion, since it is gone again when the call returns.
      entry_while_deleting_ = installs_.install_entry_snapshot("voxtane-punct-v1");
    };
    // The settings are handed over as a function, so a selection changed between two calls counts
    // for the next one.
    return remove_model_files(models_, id, confirmed, [this]() -> Result<store::Settings> { return settings_; },
                              sources);
  }
  // Leaves the model loaded but without a job. That is refused with another message than a model
  // whose job is still running.
  void resident_speech(std::string_view id) {
    ASSERT_TRUE(resources_.admit_speech_inference(id, "dictation"));
    resources_.note_speech_model_resident(id);
    resources_.end_speech_job();
  }
  bool no_entries() { return (**installs_.lock_install_state()).empty(); }

  // The order of declaration matters: models_ is built from tmp_, and resources_ takes its options
  // from machine_ and clock_.
  vx::test::TempDir tmp_;
  fs::path models_ = tmp_ / "models";
  store::Settings settings_ = store::default_settings();
  Machine machine_;
  ManualClock clock_;
  InstallTracker installs_;
  ResourceManager resources_{options_for(machine_, clock_)};
  std::uint64_t live_previews_ = 0;
  int punctuation_releases_ = 0;
  std::optional<InstallSnapshot> entry_while_deleting_;
};

// A file is laid out for whisper-tiny, so every refusal has something it could have deleted. Each
// step sets up one obstacle and clears it again before the next one.
TEST_F(ModelsRemoval, RefusalsComeInOrderAndDeleteNothing) {
  lay_out("whisper-tiny");
  const std::string not_removable = "This model cannot be removed: it is bundled, rules-only, or not installable.";
  // local-rules is also selected for cleanup and cannot be removed at all, yet the missing
  // confirmation is what gets reported, so it is checked before those.
  EXPECT_EQ(outcome(remove("local-rules", false)), std::string("Confirm removal in Setup before deleting model files. Nothing was deleted."));
  {
    // Holding this value counts as an install in progress. It is given back at the end of the
    // block, or the refusals below could not be reached.
    auto held = installs_.ensure_no_install_running();
    ASSERT_TRUE(held);
    EXPECT_EQ(outcome(remove("whisper-tiny")), std::string("A model is being installed. Cancel the install before removing it."));
  }
  // Selected in two places, to show that one message names them all.
  settings_.cleanupModel = "whisper-tiny";
  settings_.meetingAsrModel = "whisper-tiny";
  EXPECT_EQ(outcome(remove("whisper-tiny")),
            "This model is still selected for cleanup, meetingSpeech. Select a replacement in Setup before removing it; "
            "Voxtane never switches models silently.");
  settings_.cleanupModel = "qwen3-4b-instruct-2507";
  settings_.meetingAsrModel = "moonshine-medium";
  EXPECT_EQ(outcome(remove("moonshine-medium")),
            "This model is still selected for asr, meetingSpeech. Select a replacement in Setup before removing it; "
            "Voxtane never switches models silently.");
  {
    // The entry belongs to whisper-base, but it holds back the removal of whisper-tiny too. The
    // block gives the lock back before the removal, which has to look at the same entries.
    auto state = installs_.lock_install_state();
    InstallEntry other;
    other.status = InstallStatus::Verifying;
    (**state)["whisper-base"] = other;
  }
  EXPECT_EQ(outcome(remove("whisper-tiny")), std::string("A model is being installed. Cancel the install before removing it."));
  // The refused removal must leave the other model's entry as it was.
  EXPECT_EQ(installs_.install_entry_snapshot("whisper-base")->status, InstallStatus::Verifying);
  (**installs_.lock_install_state()).clear();
  ASSERT_TRUE(resources_.begin_update_restart());
  EXPECT_EQ(outcome(remove("whisper-tiny")), "Voxtane is restarting to install an update.");
  resources_.clear_update_restart();
  // The job is left open here, unlike in resident_speech, so the model counts as running and not
  // merely as loaded.
  ASSERT_TRUE(resources_.admit_speech_inference("whisper-tiny", "dictation"));
  EXPECT_EQ(outcome(remove("whisper-tiny")), "This model is running now. Stop dictation or notes, then try again.");
  resources_.end_speech_job();
  // By now cleanup has moved away from local-rules, so its selection no longer stands in the way
  // and this refusal can be seen.
  for (const char* id : {"local-rules", "moonshine-small", "no-such-model"}) EXPECT_EQ(outcome(remove(id)), not_removable);
  EXPECT_TRUE(fs::exists(folder_of("whisper-tiny") / "weights.bin"));
  // A refusal must not leave a busy entry behind.
  EXPECT_TRUE(no_entries());
}

// Every id is made resident through the same speech calls, the speaker labels and the punctuation
// model included. What differs by family is the wording of the refusal. Each model is then noted
// as unloaded and removed, which shows that residence was the only obstacle.
TEST_F(ModelsRemoval, ResidentModelsAndLivePreviewsWaitTheirTurn) {
  struct Case {
    std::string id;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"whisper-tiny", "This speech model is still loaded. Wait for idle release, then try again."},
      {"parakeet-tdt-0.6b-v2", "This speech model is still loaded. Wait for idle release, then try again."},
      {"whisper-tiny-fp32-cuda", "This GPU speech model is still loaded. Wait for idle release, then try again."},
      {"qwen3-asr-1.7b-q4-cpu", "This GPU speech model is still loaded. Wait for idle release, then try again."},
      {"nemotron-3-diarization", "Speaker labels are still running. Wait for transcription to finish, then try again."},
      {"granite-speech-4.1-2b-nar-q8",
       "Granite is still running. Wait for meeting transcription to finish, then try again."},
      {"voxtane-punct-v1", "Punctuation may still be running. Wait for dictation or notes to finish, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    lay_out(c.id);
    resident_speech(c.id);
    EXPECT_EQ(outcome(remove(c.id)), c.refusal);
    EXPECT_TRUE(fs::exists(folder_of(c.id)));
    EXPECT_TRUE(no_entries());
    // Once released, the same call removes it.
    resources_.note_speech_model_unloaded();
    EXPECT_EQ(outcome(remove(c.id)), "ok");
    EXPECT_FALSE(fs::exists(folder_of(c.id)));
  }
  // The punctuation model was removed twice, once refused and once done. A count of one shows that
  // the refused call did not release the worker, and that removing the other models does not do so
  // either.
  EXPECT_EQ(punctuation_releases_, 1);
  ASSERT_TRUE(entry_while_deleting_.has_value());
  EXPECT_EQ(entry_while_deleting_->status, InstallStatus::Busy);

  lay_out("moonshine-tiny-streaming");
  live_previews_ = 1;
  EXPECT_EQ(outcome(remove("moonshine-tiny-streaming")), "Live preview is running. Finish dictating, then try again.");
  EXPECT_TRUE(fs::exists(folder_of("moonshine-tiny-streaming")));
  live_previews_ = 0;
  EXPECT_EQ(outcome(remove("moonshine-tiny-streaming")), "ok");
  EXPECT_FALSE(fs::exists(folder_of("moonshine-tiny-streaming")));
  EXPECT_TRUE(no_entries());
}

// When no preview source is given, the removal falls back on a counter shared by the whole
// process.
TEST_F(ModelsRemoval, WithoutItsOwnSourceThePreviewCheckReadsTheRunningPreviews) {
  lay_out("moonshine-tiny-streaming");
  RemovalSources sources;
  sources.installs = &installs_;
  sources.resources = &resources_;
  const auto settings = [this]() -> Result<store::Settings> { return settings_; };
  running_live_previews().fetch_add(1);
  const Result<> refused = remove_model_files(models_, "moonshine-tiny-streaming", true, settings, sources);
  // Taken back right after the call, because the counter outlives this test: the second removal
  // and the tests that follow must find no preview running.
  running_live_previews().fetch_sub(1);
  EXPECT_EQ(outcome(refused), "Live preview is running. Finish dictating, then try again.");
  EXPECT_TRUE(fs::exists(folder_of("moonshine-tiny-streaming")));
  EXPECT_EQ(outcome(remove_model_files(models_, "moonshine-tiny-streaming", true, settings, sources)), "ok");
}

// Nothing is laid out here, not even the punctuation folder. Removing a model that is not there
// succeeds and leaves no entry.
TEST_F(ModelsRemoval, AFolderAlreadyGoneCountsAsRemoved) {
  EXPECT_EQ(outcome(remove("whisper-base")), "ok");
  EXPECT_EQ(outcome(remove("voxtane-punct-v2")), "ok");
  EXPECT_TRUE(no_entries());
}

// The server works from the model's file, so it has to end first. A real child process is used, to
// show that it is gone once the removal returns.
TEST_F(ModelsRemoval, TheTextServerOfTheModelIsStoppedBeforeItsFileGoes) {
  const std::string id = "lfm2.5-1.2b";
  lay_out(id);
  platform::ProcessCommand command;
  command.program = fs::path(VX_TOOLS_DIR) / "probe_text_server";
  command.stdout_mode = platform::Stdio::pipe;
  auto child = platform::start_process(command);
  ASSERT_TRUE(child) << child.error().message;
  // Read before the child is moved into the server object, as the test looks for the process by
  // this number afterwards.
  const int pid = child->pid();
  auto record = std::make_shared<TextServerRecord>("The text server record failed.");
  **record->lock() = std::make_unique<ProcessTextServer>(std::move(*child), tmp_ / "server-temp");
  resources_.set_text_server_record(record);
  **resources_.lock_server_status() =
      ServerStatus{id, "cpu", std::nullopt, std::nullopt, std::nullopt, static_cast<std::uint32_t>(pid), false};
  // These three calls leave the model loaded with no job open. With the job still open, the
  // removal would be refused because the model is running.
  ASSERT_TRUE(resources_.admit_local_text_inference("cleanup", id, "test"));
  resources_.note_local_model_use(id);
  resources_.release_local_inference();

  // Another model's removal leaves the server running.
  lay_out("lfm2.5-2.6b");
  // Only the server of the model being removed may be stopped. The status set above names
  // lfm2.5-1.2b, so removing lfm2.5-2.6b leaves the process alone.
  EXPECT_EQ(outcome(remove("lfm2.5-2.6b")), "ok");
  EXPECT_TRUE(platform::process_is_alive(pid));

  EXPECT_EQ(outcome(remove(id)), "ok");
  EXPECT_FALSE(platform::process_is_alive(pid));
  EXPECT_EQ(**record->lock(), nullptr);
  EXPECT_FALSE(fs::exists(folder_of(id)));
  // Taken last because the guard keeps the state locked until the test ends, and a removal needs
  // that state.
  auto state = resources_.resource_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((**state).text_loaded, std::nullopt);
}

}  // namespace
}  // namespace vx::models

// Applying a setup profile over a scripted application: what is stored, what is refused and in
// which order, and that setup is completed afterwards.
#include "setup/profile_apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

using store::SetupProfile;

std::string outcome(const Result<>& r) { return r ? "ok" : r.error(); }

// A scripted application: a test sets the fields, makes the call and then reads what the callbacks
// recorded. The host holds pointers to the two locks and lambdas that capture this, so a rig has
// to stay where it was built; a copy would still act on the original.
struct ApplyRig {
  PoisonableLock settings_change{"An operation was interrupted. Restart Voxtane before continuing."};
  Guarded<dictation::DictationControl> operation{"An operation was interrupted. Restart Voxtane before continuing."};
  // What the snapshot hands out. replace_settings writes back into it, so after a success it shows
  // the settings now in force.
  ProfileFacts facts;
  // Speech model states by id. An id without an entry counts as Missing, so a rig starts with no
  // speech model installed.
  std::map<std::string, models::VerifyOutcome> ready;
  bool installing = false;
  bool inference = false;
  // The answer complete_setup gives; it is a success unless a test replaces it.
  Result<> completed = {};
  std::vector<store::Settings> stored;
  std::vector<store::Settings> applied;
  int completions = 0;
  int publishes = 0;
  std::vector<std::string> errors;
  ProfileApplyHost host;

  ApplyRig() {
    facts.settings = store::default_settings();
    facts.settings.termsAcceptedVersion = 1;
    facts.settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    facts.dictation_state = "idle";
    host.settings_change_lock = &settings_change;
    host.operation = &operation;
    // Returns a copy, so changes made to the snapshot stay invisible here until replace_settings
    // is called.
    host.snapshot = [this]() -> Result<ProfileFacts> { return facts; };
    host.hardware = [] {
      // The three profiles differ in their speech model alone, which is why the tests tell them
      // apart by asrModel.
      HardwareProfile profile;
      profile.accurate = {"qwen3-asr-1.7b-q4-cpu", "local-rules", "qwen3-4b-instruct-2507", {}};
      profile.balanced = {"parakeet-tdt-0.6b-v2", "local-rules", "qwen3-4b-instruct-2507", {}};
      profile.light = {"moonshine-medium", "local-rules", "qwen3-4b-instruct-2507", {}};
      return profile;
    };
    host.install_active = [this] { return installing; };
    // While inference is set the work is not run at all, so nothing that was meant to happen
    // inside it can show up in the recorded fields.
    host.with_idle_inference = [this](const std::function<Result<>()>& work) -> Result<> {
      if (inference) return fail(std::string("Local inference is busy. Wait for dictation or notes to finish before changing models."));
      return work();
    };
    host.speech_model_state = [this](std::string_view id) {
      const auto it = ready.find(std::string(id));
      return it == ready.end() ? models::VerifyOutcome::Missing : it->second;
    };
    host.model_choices = [] { return std::vector<ModelChoice>{}; };
    // Only records the write and leaves the facts alone. A test can thus tell storing from
    // replacing the settings in use.
    host.store_settings = [this](const store::Settings& s) -> Result<> {
      stored.push_back(s);
      return {};
    };
    host.replace_settings = [this](const store::Settings& s, std::vector<ModelChoice>) -> Result<> {
      facts.settings = s;
      return {};
    };
    host.apply_resource_settings = [this](const store::Settings& s) { applied.push_back(s); };
    // Counts before answering, so a completion that fails is counted as well.
    host.complete_setup = [this]() -> Result<> {
      ++completions;
      return completed;
    };
    host.publish = [this] { ++publishes; };
    host.publish_error = [this](std::string e) { errors.push_back(std::move(e)); };
  }
};

TEST(SetupProfileApply, ARefusalStoresNothingAndCompletesNothing) {
  const std::string recording = "Finish recording before changing models.";
  struct Case {
    std::string name;
    // Empty means that no profile has been applied yet, as on a fresh install.
    std::optional<SetupProfile> stored_profile;
    std::string speech;  // the stored speech model
    SetupProfile profile;
    bool meeting;
    std::string dictation;
    bool installing;
    bool inference;
    bool speech_ready;
    std::string expected;
  };
  // Some cases raise several obstacles at once, and the expected text shows which is met first.
  // With a meeting, an install and inference together the recording text wins; with an install and
  // inference the install text wins. The first case has no earlier profile, so "custom" still
  // needs the stored speech model to be ready.
  const std::vector<Case> cases = {
      {"custom on a fresh install", std::nullopt, "parakeet-tdt-0.6b-v2", SetupProfile::Custom, false, "idle", false,
       false, false, "Install the speech model before finishing setup."},
      {"a profile whose speech model is not installed", SetupProfile::Balanced, "parakeet-tdt-0.6b-v2",
       SetupProfile::Light, false, "idle", false, false, false, "Install the speech model before finishing setup."},
      {"a meeting records", SetupProfile::Balanced, "parakeet-tdt-0.6b-v2", SetupProfile::Custom, true, "idle", true,
       true, true, recording},
      // The same models skip the busy checks, but a running dictation still refuses.
      {"the same profile while dictating", SetupProfile::Balanced, "parakeet-tdt-0.6b-v2", SetupProfile::Balanced,
       false, "listening", false, false, true, recording},
      {"new models during an install", SetupProfile::Balanced, "parakeet-tdt-0.6b-v2", SetupProfile::Light, false,
       "idle", true, true, true, "A model is being installed. Wait for it to finish before changing models."},
      {"new models during local inference", SetupProfile::Balanced, "parakeet-tdt-0.6b-v2", SetupProfile::Light,
       false, "idle", false, true, true,
       "Local inference is busy. Wait for dictation or notes to finish before changing models."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRig rig;
    rig.facts.settings.setupProfile = c.stored_profile;
    rig.facts.settings.asrModel = c.speech;
    rig.facts.meeting_recording = c.meeting;
    rig.facts.dictation_state = c.dictation;
    rig.installing = c.installing;
    rig.inference = c.inference;
    // Otherwise both stay without an entry and count as Missing.
    if (c.speech_ready) rig.ready["moonshine-medium"] = rig.ready["parakeet-tdt-0.6b-v2"] = models::VerifyOutcome::Ready;
    EXPECT_EQ(outcome(apply_setup_profile(rig.host, c.profile)), c.expected);
    // A refusal has to come before the first side effect: nothing stored, no resources applied, no
    // completion and no publish.
    EXPECT_TRUE(rig.stored.empty());
    EXPECT_TRUE(rig.applied.empty());
    EXPECT_EQ(rig.completions, 0);
    EXPECT_EQ(rig.publishes, 0);
  }
}

TEST(SetupProfileApply, StoresTheProfileAndItsModelsThenCompletesSetup) {
  struct Case {
    std::string name;
    std::optional<SetupProfile> stored_profile;
    SetupProfile profile;
    bool busy;  // an install and local inference under way
    std::string speech;
    // Expected value of both punctuation acknowledgements. They turn true when a first profile
    // brings its models, and stay false when the models are left as they were.
    bool punctuation_flags;
  };
  // With busy set, an install and inference are both under way. These cases still succeed because
  // the models stay the same, whereas a change from balanced to light is refused in the test
  // above.
  const std::vector<Case> cases = {
      {"a first light", std::nullopt, SetupProfile::Light, false, "moonshine-medium", true},
      {"balanced again while busy: the models stay", SetupProfile::Balanced, SetupProfile::Balanced, true,
       "parakeet-tdt-0.6b-v2", false},
      // No speech check and no model change: a speech model still being checked does not matter.
      {"custom after a profile", SetupProfile::Accurate, SetupProfile::Custom, true, "parakeet-tdt-0.6b-v2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRig rig;
    rig.facts.settings.setupProfile = c.stored_profile;
    rig.facts.settings.asrModel = "parakeet-tdt-0.6b-v2";
    rig.installing = rig.inference = c.busy;
    rig.ready["moonshine-medium"] = models::VerifyOutcome::Ready;
    // For "custom" the stored speech model is still being checked. A readiness check would refuse
    // it, so the "ok" below shows that an earlier profile makes that check unnecessary.
    rig.ready["parakeet-tdt-0.6b-v2"] =
        c.profile == SetupProfile::Custom ? models::VerifyOutcome::Checking : models::VerifyOutcome::Ready;
    EXPECT_EQ(outcome(apply_setup_profile(rig.host, c.profile)), "ok");
    ASSERT_EQ(rig.stored.size(), 1u);
    const store::Settings& s = rig.stored[0];
    EXPECT_EQ(s.setupProfile, c.profile);
    EXPECT_EQ(s.asrModel, c.speech);
    // For "custom" this and the notes model are not set by a profile; the values expected are
    // those the default settings already hold.
    EXPECT_EQ(s.cleanupModel, "local-rules");
    EXPECT_EQ(s.notesModel, "qwen3-4b-instruct-2507");
    EXPECT_EQ(s.punctuationRecommendationAcknowledged, c.punctuation_flags);
    EXPECT_EQ(s.punctuationV2RecommendationAcknowledged, c.punctuation_flags);
    // The same settings must reach all three places: the store, the settings in use and the
    // resource settings. A difference would leave the running application out of step with what is
    // stored.
    EXPECT_EQ(rig.facts.settings, s);
    ASSERT_EQ(rig.applied.size(), 1u);
    EXPECT_EQ(rig.applied[0], s);
    EXPECT_EQ(rig.completions, 1);
    EXPECT_EQ(rig.publishes, 1);
    EXPECT_TRUE(rig.errors.empty());
  }
}

TEST(SetupProfileApply, AFailedCompletionIsPublishedNotReturned) {
  ApplyRig rig;
  rig.ready["moonshine-medium"] = models::VerifyOutcome::Ready;
  // The settings are already stored when completion runs, so its failure cannot undo the choice.
  // The call answers "ok", the text goes out through publish_error, and the normal publish still
  // happens once.
  rig.completed = fail(std::string("TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."));
  EXPECT_EQ(outcome(apply_setup_profile(rig.host, SetupProfile::Light)), "ok");
  EXPECT_EQ(rig.errors,
            std::vector<std::string>{"TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."});
  EXPECT_EQ(rig.stored.size(), 1u);
  EXPECT_EQ(rig.publishes, 1);
}

// Adds what confirming a profile needs on top of applying one: a data folder for the progress
// file, the microphone slot, the license gate and the switch to local AI. Both speech models used
// here start out ready.
struct ConfirmRig : ApplyRig {
  test::TempDir tmp;
  // Members are initialised in the order they are declared, so the folder has to come before this
  // path, and this path before the file. The canonical form resolves symbolic links in the
  // temporary path.
  std::filesystem::path data = std::filesystem::canonical(tmp.path());
  std::filesystem::path file = data / "setup-seen.json";
  MicrophoneCheckSlot microphone{"An operation was interrupted. Restart Voxtane before continuing."};
  // One entry per call of the license gate, holding the ids it was asked about.
  std::vector<std::vector<std::string>> gated;
  int ai_switches = 0;
  ProfileConfirmHost confirm;

  ConfirmRig() {
    ready["moonshine-medium"] = ready["parakeet-tdt-0.6b-v2"] = models::VerifyOutcome::Ready;
    // Copies the host after the base has filled it in. The copied lambdas still point at this rig,
    // so its fields and counters keep working, but a later change to host itself would not reach
    // the copy.
    confirm.apply = host;
    confirm.data_dir = data;
    confirm.microphone = &microphone;
    confirm.license_gate = [this](const std::vector<std::string>& ids) -> Result<> {
      gated.push_back(ids);
      return {};
    };
    confirm.use_local_ai = [this]() -> Result<> {
      ++ai_switches;
      return {};
    };
  }
  // "absent" stands for a file that does not exist, so a test can compare both situations as text.
  std::string file_text() const { return std::filesystem::exists(file) ? test::read_text_file(file) : "absent"; }
  std::string run(SetupProfile profile, std::vector<std::string> skip = {}) {
    return outcome(confirm_onboarding_profile(confirm, profile, skip));
  }
};

TEST(SetupProfileConfirm, AFirstChoiceRecordsTheProfileAndItsDownloadsInTheProgressFile) {
  ConfirmRig rig;
  // Busy work does not hold up a first choice, and a running microphone check is stopped.
  rig.installing = rig.inference = true;
  (*rig.operation.lock())->microphone_check = 7;
  // The old queue mixes an unknown "x" with two models that belong to no profile here. The unknown
  // one is dropped, and the other two are carried over behind the new downloads.
  test::write_text_file(rig.file, R"({"seen":false,"downloads":["x","moonshine-tiny-streaming","nemotron-3-diarization"]})");
  EXPECT_EQ(rig.run(SetupProfile::Light, {"voxtane-punct-v2"}), "ok");
  EXPECT_FALSE((*rig.operation.lock())->microphone_check.has_value());
  // The gate sees just the downloads this choice adds. The skipped punctuation model and the two
  // carried over are not among them.
  EXPECT_EQ(rig.gated, (std::vector<std::vector<std::string>>{{"moonshine-medium", "qwen3-4b-instruct-2507"}}));
  EXPECT_EQ(rig.file_text(), R"({"seen":false,"profile":"light","downloads":["moonshine-medium",)"
                             R"("qwen3-4b-instruct-2507","moonshine-tiny-streaming","nemotron-3-diarization"]})");
  ASSERT_EQ(rig.stored.size(), 1u);
  // On a first choice the settings take the profile's models but not its name, which waits in the
  // progress file. The next test shows that a later choice does store the name.
  EXPECT_EQ(rig.stored[0].setupProfile, std::nullopt);
  EXPECT_EQ(rig.stored[0].asrModel, "moonshine-medium");
  EXPECT_TRUE(rig.stored[0].punctuationRecommendationAcknowledged);
  EXPECT_TRUE(rig.stored[0].punctuationV2RecommendationAcknowledged);
  EXPECT_EQ(rig.ai_switches, 1);
  EXPECT_EQ(rig.publishes, 1);
}

TEST(SetupProfileConfirm, ALaterChoiceKeepsSeenAndRefusesWhileBusy) {
  ConfirmRig rig;
  // A stored profile makes this a later choice, and then a change of models has to wait until
  // local inference is idle.
  rig.facts.settings.setupProfile = SetupProfile::Balanced;
  rig.facts.settings.asrModel = "parakeet-tdt-0.6b-v2";
  test::write_text_file(rig.file, R"({"seen":true,"profile":"balanced","downloads":[]})");
  rig.inference = true;
  EXPECT_EQ(rig.run(SetupProfile::Light), "Local inference is busy. Wait for dictation or notes to finish before changing models.");
  // The file keeps its exact text, so the busy check comes before the progress file is written.
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":"balanced","downloads":[]})");
  EXPECT_TRUE(rig.stored.empty());
  EXPECT_EQ(rig.ai_switches, 0);
  // "custom" changes no models and keeps the AI settings.
  EXPECT_EQ(rig.run(SetupProfile::Custom), "ok");
  // Inference is still busy, but nothing changes hands. The queue is built from the models already
  // in the settings, in the order speech, punctuation, notes, and seen stays true, so setup does
  // not start over.
  EXPECT_EQ(rig.file_text(),
            R"({"seen":true,"profile":"custom","downloads":["parakeet-tdt-0.6b-v2","voxtane-punct-v2","qwen3-4b-instruct-2507"]})");
  ASSERT_EQ(rig.stored.size(), 1u);
  EXPECT_EQ(rig.stored[0].setupProfile, SetupProfile::Custom);
  EXPECT_EQ(rig.ai_switches, 0);

  // The terms and a running recording refuse before anything is read.
  rig.facts.dictation_state = "listening";
  EXPECT_EQ(rig.run(SetupProfile::Light), "Finish recording before locating models or the converter.");
  // Dictation is still listening, so two refusals apply at once and the terms text is the one
  // returned: the terms are checked before the recording.
  rig.facts.settings.termsAcceptedVersion = 0;
  EXPECT_EQ(rig.run(SetupProfile::Light), "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.");
  EXPECT_EQ(rig.stored.size(), 1u);
}

}  // namespace
}  // namespace vx::setup

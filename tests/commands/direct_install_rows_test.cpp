// The direct install rows of both channels against a local HTTPS stand-in: the gate before any
// task, the text model installed and then only confirmed, the refusals of the task, the busy lock
// of a removal, and the refreshed model list and setup status in the answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "models/estimates.hpp"
#include "models/install_state.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "models/text_model_install.hpp"
#include "models/install_site.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;

// The rig dereferences find_local_text_model(kTextModel) without a check, so this must be an id
// the local text model list knows. The same id goes into the pin table and into
// optional_model_dir.
constexpr std::string_view kTextModel = "qwen3-4b-instruct-2507";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
// The whole served file. Its 18 bytes and their SHA-256 decide below whether the model on disk
// counts as installed.
constexpr std::string_view kWeights = "text-model-weights";

// Folds success into "ok", so that a table of cases can compare one string and a refusal shows its
// exact text.
std::string outcome(const Result<Answer>& r) { return r ? "ok" : r.error(); }

// The bodies capture this rig and hold pointers to its members, so it must stay at its address and
// outlive them. Member order matters too: models is initialised from site.tmp, and pool comes
// after the trackers, so it is destroyed before them.
struct DirectRig {
  models::test_support::InstallSite site;
  fs::path models = site.tmp / "models";
  store::Settings settings = store::default_settings();
  // table, pins and readiness are optional because they can be built only once the constructor has
  // described the served file to the site.
  std::optional<models::PinTable> table;
  std::optional<models::PinTables> pins;
  models::ModelVerifier verifier;
  std::optional<models::ModelReadiness> readiness;
  models::InstallTracker installs;
  models::ResourceManager resources;
  TaskPool pool{2};
  std::vector<std::vector<setup::ModelChoice>> refreshed;
  int statuses = 0;

  DirectRig() {
    fs::create_directories(models);
    // Terms start as accepted, so a test meets the terms refusal only after it lowers this version
    // itself.
    settings.termsAcceptedVersion = 1;
    settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    const std::string file(models::find_local_text_model(kTextModel)->file.name);
    // The hub entry comes before site.table(), because the pins and the readiness are derived from
    // that table in turn.
    site.hub(models::pin_family::kLocalText, kTextModel, file, "Qwen/text", kRevision, file, kWeights);
    table = site.table();
    pins = models::pin_tables_from(*table);
    readiness.emplace(*pins, verifier);
  }
  fs::path text_file() const {
    return models::optional_model_dir(models, kTextModel) / std::string(models::find_local_text_model(kTextModel)->file.name);
  }
  // Each call gets a new set of bodies, but the closures write to the same rig, so refreshed,
  // statuses and the server's request list add up over a test.
  DirectInstallBodies bodies() {
    DirectInstallBodies b;
    b.models_dir = models;
    // Settings are read when the body runs, so a change to the rig's settings between two calls
    // takes effect on the second.
    b.settings = [this]() -> Result<store::Settings> { return settings; };
    b.refresh_models = [this](const std::vector<setup::ModelChoice>& choices) -> Result<> {
      refreshed.push_back(choices);
      return {};
    };
    b.setup_status = [this]() -> Result<setup::SetupStatus> {
      ++statuses;
      setup::SetupStatus status;
      // The one field set here; finding this path in the answer proves that the answer came from
      // this callback.
      status.modelsPath = models.string();
      return status;
    };
    b.pool = &pool;
    models::InstallSources s;
    s.readiness = &*readiness;
    s.installs = &installs;
    s.resources = &resources;
    s.table = &*table;
    s.endpoints = site.endpoints();
    s.pool = &pool;
    // Compares the real bytes on disk with the expected size and hash. A different id, a mismatch
    // and a failed comparison are reported alike as Missing.
    s.text_model_file = [this](const fs::path&, std::string_view id) {
      if (id != kTextModel) return models::VerifyOutcome::Missing;
      auto same = models::file_matches_pin(text_file(), kWeights.size(), models::test_support::sha256_of(kWeights));
      return same && *same ? models::VerifyOutcome::Ready : models::VerifyOutcome::Missing;
    };
    b.sources = s;
    return b;
  }
  // Commands of both channels go through here and differ only in the row name. The table is built
  // anew per call, so nothing carries over except what the rig holds.
  Result<Answer> call(std::string_view name, std::string id) {
    auto rows = RowTable::create(direct_install_rows(bodies()));
    EXPECT_TRUE(rows);
    Arguments args;
    args.add("id", std::move(id));
    return run_body(rows->find(name), args, Caller{});
  }
};

TEST(CommandsDirectInstallRows, TheTextModelIsInstalledOnceAndTheAnswerIsTheSetupStatus) {
  DirectRig rig;
  const auto first = rig.call("consent_install_text_model", std::string(kTextModel));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(test::read_text_file(rig.text_file()), kWeights);
  // The keys are compared as a list, so their order counts: "microphone" before "cleanup" shows
  // that the answer does not sort them.
  std::vector<std::string> keys;
  for (const auto& [key, unused] : first->value().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"microphone", "speech", "shortcut", "cleanup", "mediaImport", "modelsPath"}));
  EXPECT_EQ(first->value()["modelsPath"], rig.models.string());
  EXPECT_EQ(first->page_json(), first->value().dump());
  ASSERT_EQ(rig.refreshed.size(), 1u);
  EXPECT_TRUE(setup::is_text_choice(rig.refreshed[0], kTextModel));
  EXPECT_EQ(rig.site.server.requests().size(), 1u);

  // Verified in place: nothing is fetched, and the state is still refreshed.
  ASSERT_TRUE(rig.call("install_text_model", std::string(kTextModel)));
  EXPECT_EQ(rig.site.server.requests().size(), 1u);
  EXPECT_EQ(rig.refreshed.size(), 2u);
  EXPECT_EQ(rig.statuses, 2);
  std::error_code ec;
  // No working folder may stay behind beside the installed model. The error_code overloads end the
  // loop where the others would throw.
  for (fs::directory_iterator it(rig.models / "optional", ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".install-"));
  }
  // An install that forgot to end its activity would leave a count above 0 here.
  auto state = rig.resources.resource_state();
  EXPECT_EQ((**state).activity_count(models::ActivityKind::ModelInstall), 0u);
}

TEST(CommandsDirectInstallRows, RefusalsOfTheGateAndOfTheTasks) {
  DirectRig rig;
  struct Case {
    std::string command;
    std::string id;
    bool terms;
    std::string expected;
  };
  // The two cases without accepted terms name fitting models, so the terms alone can refuse them.
  // The others have terms and fail on the id, such as whisper-base given to the text command.
  const std::vector<Case> cases = {
      {"install_text_model", std::string(kTextModel), false,
       "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."},
      {"consent_install_asr_model", "parakeet-tdt-0.6b-v2", false,
       "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."},
      {"install_text_model", "local-rules", true, "Choose a downloadable text model."},
      {"consent_install_text_model", "whisper-base", true, "Choose a downloadable text model."},
      {"install_asr_model", "moonshine-tiny-streaming", true, "Choose a downloadable speech model."},
      // The gate holds CUDA speech models while their runtime's downloads are paused.
      {"consent_install_asr_model", "whisper-small-fp32-cuda", true,
       "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries is "
       "available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.id);
    // Only the version changes; the acceptance time stays set, so version 0 by itself is enough to
    // refuse.
    rig.settings.termsAcceptedVersion = c.terms ? 1 : 0;
    EXPECT_EQ(outcome(rig.call(c.command, c.id)), c.expected);
  }
  // A refusal must come before the side effects: no model list refreshed, no status read, no
  // request sent.
  EXPECT_TRUE(rig.refreshed.empty());
  EXPECT_EQ(rig.statuses, 0);
  EXPECT_TRUE(rig.site.server.requests().empty());
}

TEST(CommandsDirectInstallRows, AnInstallLockHeldByARemovalRefusesBothKindsAtOnce) {
  DirectRig rig;
  // The result stays in a variable for the whole test, so that the lock is still held while both
  // commands run. One tracker covers text and speech models.
  auto removal = rig.installs.ensure_no_install_running();
  ASSERT_TRUE(removal);
  for (const auto& [command, id] : std::vector<std::pair<std::string, std::string>>{
           {"install_text_model", std::string(kTextModel)}, {"consent_install_asr_model", "parakeet-tdt-0.6b-v2"}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(outcome(rig.call(command, id)),
              "A model is being installed. Wait for it to finish before changing models.");
  }
  // The refusal comes early enough that not even the target folder is created.
  EXPECT_FALSE(fs::exists(models::optional_model_dir(rig.models, kTextModel)));
  EXPECT_TRUE(rig.site.server.requests().empty());
}

// Calls the install step directly, because a call through the row would find the file ready and
// confirm it without reaching this step.
TEST(CommandsDirectInstallRows, AModelInstalledMeanwhileKeepsItsCopyAndTheDownloadGoes) {
  DirectRig rig;
  models::ResolvedInstallSources sources = models::resolve_install_sources(*rig.bodies().sources);
  const models::LocalTextModel& row = *models::find_local_text_model(kTextModel);
  const fs::path target = models::optional_model_dir(rig.models, kTextModel);
  // Another path finished the same model while this download ran.
  fs::create_directories(target);
  test::write_text_file(rig.text_file(), kWeights);
  const auto staging = models::create_model_staging_folder(rig.models, rig.models / "optional", kTextModel);
  ASSERT_TRUE(staging);
  const auto installed = models::install_text_model_file(*staging, row, target, rig.models, sources);
  EXPECT_EQ(installed ? "ok" : installed.error(), "This text model is already installed.");
  EXPECT_EQ(test::read_text_file(rig.text_file()), kWeights);
  // The refusal leaves the finished download in the staging folder; this step does not remove it
  // itself.
  EXPECT_TRUE(fs::exists(*staging / row.file.name));
}

}  // namespace
}  // namespace vx::commands

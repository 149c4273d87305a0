// The direct install of a CPU speech model against a local HTTPS stand-in: the choice by the model
// tables, the install-busy lock, a CPU sherpa model with the shared runtime built from the real npm
// libraries, the runtime alone brought back without fetching the model again, and a damaged file.
#include "engines/speech_model_install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/task_pool.hpp"
#include "engines/model_tables.hpp"
#include "models/install_state.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "models/install_site.hpp"

namespace vx::engines {
namespace {

namespace fs = std::filesystem;
using models::VerifyOutcome;

constexpr std::string_view kParakeet = "parakeet-tdt-0.6b-v2";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

using models::test_support::outcome;

// Wires a models folder, a local server and the install services together for one test. The
// constructor publishes the files first and only then takes the pin table from the site; pins and
// readiness are built from it in turn, which is why these three are optional. Member order matters
// as well, since models needs site to exist. sources() hands out pointers into the rig, which must
// therefore outlive the install.
struct SpeechRig {
  models::test_support::InstallSite site;
  fs::path models = site.tmp / "models";
  std::optional<models::PinTable> table;
  std::optional<models::PinTables> pins;
  models::ModelVerifier verifier;
  std::optional<models::ModelReadiness> readiness;
  models::InstallTracker installs;
  models::ResourceManager resources;
  TaskPool pool{1};
  std::vector<std::string> files;

  // Publishes the runtime and one short text per Parakeet file. A file named in damaged stays
  // pinned with its right bytes but is served as question marks of the same length, so the size
  // agrees and only the checksum can reveal it.
  explicit SpeechRig(std::string_view damaged = {}) {
    fs::create_directories(models);
    site.publish_real_cpu_runtime();
    for (const ModelFile& file : find_sherpa_cpu_model(kParakeet)->files) {
      const std::string name(file.local_name);
      files.push_back(name);
      const std::string bytes = "parakeet " + name;
      site.hub(models::pin_family::kCpuSherpa, kParakeet, name, "nvidia/parakeet", kRevision, name, bytes);
      if (name == damaged) {
        site.serve(fmt::format("nvidia/parakeet/resolve/{}/{}", kRevision, name), std::string(bytes.size(), '?'));
      }
    }
    table = site.table();
    pins = models::pin_tables_from(*table);
    readiness.emplace(*pins, verifier);
  }
  models::ResolvedInstallSources sources() {
    models::InstallSources s;
    s.readiness = &*readiness;
    s.installs = &installs;
    s.resources = &resources;
    s.table = &*table;
    s.endpoints = site.endpoints();
    s.pool = &pool;
    // Reports no figure, and the installs below succeed without one.
    s.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return models::resolve_install_sources(s);
  }
  Result<> install(std::string_view id, const models::RuntimeProgress& progress = {}) {
    return install_speech_model(models, id, progress, sources());
  }
  // Matches any part of the request path; tests compare the counts before and after an install.
  std::size_t requests_for(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& seen : site.server.requests()) n += seen.path.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The recognition side holds an engine.
  void load_engine() {
    auto state = resources.resource_state();
    ASSERT_TRUE(state);
    (**state).speech_loaded = "moonshine-medium";
  }
  // A state that cannot be had reads as no request.
  bool release_requested() {
    auto state = resources.resource_state();
    return state && (**state).speech_release_requested;
  }
  // Looks for leftover .install- entries directly under optional. A folder that is missing or
  // cannot be read sets ec and counts as nothing left.
  bool staging_left() const {
    std::error_code ec;
    for (fs::directory_iterator it(models / "optional", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".install-")) return true;
    }
    return false;
  }
};

// The loaded engine and the removed models folder are there to expose side effects: a refusal must
// not ask for a release, bring the folder back, send a request or leave an activity counted.
TEST(EnginesSpeechModelInstall, IdsOutsideTheCpuTablesAreRefusedBeforeAnythingIsWritten) {
  SpeechRig rig;
  rig.load_engine();
  fs::remove_all(rig.models);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"whisper-small-fp32-cuda", "GPU model whisper-small-fp32-cuda uses the CUDA installer; not a CPU install."},
      {"moonshine-medium", "Choose a downloadable speech model."},
      {"qwen3-asr-1.7b-q4-cpu", "Choose a downloadable speech model."},
      {"", "Choose a downloadable speech model."},
      // A CPU Whisper model goes to its own installer, which needs the shared runtime first.
      {"whisper-tiny",
       "Install an existing optional speech model first so the verified CPU runtime is present; Whisper reuses that "
       "runtime."},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outcome(rig.install(id)), expected);
  }
  EXPECT_FALSE(fs::exists(rig.models));
  EXPECT_TRUE(rig.site.server.requests().empty());
  EXPECT_FALSE(rig.release_requested());
  auto state = rig.resources.resource_state();
  EXPECT_EQ((**state).activity_count(models::ActivityKind::ModelInstall), 0u);
}

// The held value keeps the lock for the whole test, and the install returns an error instead of
// waiting. Starting the update restart while the lock is still held changes the message, so the
// restart takes precedence over the lock.
TEST(EnginesSpeechModelInstall, AnotherHolderOfTheInstallLockRefusesAtOnce) {
  SpeechRig rig;
  auto held = rig.installs.ensure_no_install_running();
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(rig.install(kParakeet)), "A model is being installed. Wait for it to finish before changing models.");
  ASSERT_TRUE(rig.resources.begin_update_restart());
  EXPECT_EQ(outcome(rig.install(kParakeet)), "Voxtane is restarting to install an update.");
  EXPECT_TRUE(rig.site.server.requests().empty());
}

TEST(EnginesSpeechModelInstall, ACpuSherpaModelBringsTheRuntimeAndOnlyWhatIsMissing) {
  SpeechRig rig;
  // The recognition side has an engine loaded, which the install asks it to release.
  rig.load_engine();
  // Protects the list in case progress is reported from a pool thread.
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const auto record = [&](std::uint64_t value, std::uint64_t total) {
    std::lock_guard guard(lock);
    reports.emplace_back(value, total);
  };
  ASSERT_EQ(outcome(rig.install(kParakeet, record)), "ok");
  EXPECT_EQ(rig.readiness->optional_cpu_model_state(rig.models, kParakeet, true), VerifyOutcome::Ready);
  EXPECT_EQ(rig.readiness->sherpa_runtime_state(rig.models, true), VerifyOutcome::Ready);
  EXPECT_TRUE(rig.release_requested());
  EXPECT_FALSE(rig.staging_left());
  ASSERT_FALSE(reports.empty());
  // The last report has to reach its total, and values may repeat but not drop: 3, 3, 5 passes, 5,
  // 4 does not.
  EXPECT_EQ(reports.back().first, reports.back().second);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
  const std::size_t model_requests = rig.requests_for("nvidia/parakeet");
  // One request per file, so nothing is fetched twice.
  EXPECT_EQ(model_requests, rig.files.size());

  // Only the runtime missing: it comes back and the complete model is not fetched again.
  fs::remove_all(models::sherpa_runtime_dir(rig.models));
  // Taken before the second install, because the first one has already downloaded the runtime;
  // only growth beyond this count shows a new download.
  const std::size_t runtime_requests = rig.requests_for("sherpa-onnx/releases");
  ASSERT_EQ(outcome(rig.install(kParakeet)), "ok");
  EXPECT_EQ(rig.readiness->sherpa_runtime_state(rig.models, true), VerifyOutcome::Ready);
  EXPECT_EQ(rig.requests_for("nvidia/parakeet"), model_requests);
  EXPECT_GT(rig.requests_for("sherpa-onnx/releases"), runtime_requests);

  // Ready: nothing at all is fetched.
  const std::size_t all = rig.site.server.requests().size();
  ASSERT_EQ(outcome(rig.install(kParakeet)), "ok");
  // An unchanged total covers model and runtime alike.
  EXPECT_EQ(rig.site.server.requests().size(), all);
}

TEST(EnginesSpeechModelInstall, ADamagedFileLeavesNoModelFolderAndNoStaging) {
  SpeechRig probe;
  // The first rig is used only for its file list, since the name to damage has to be known before
  // the second one is built.
  const std::string damaged = probe.files.back();
  SpeechRig rig(damaged);
  rig.load_engine();
  EXPECT_EQ(outcome(rig.install(kParakeet)),
            "The downloaded speech model file did not match its pinned checksum. Nothing was installed.");
  EXPECT_FALSE(fs::exists(models::optional_model_dir(rig.models, kParakeet)));
  EXPECT_FALSE(rig.staging_left());
  // Unlike the successful install above, a failed download does not ask for the loaded engine to
  // be released.
  EXPECT_FALSE(rig.release_requested());
  // The runtime it brought first stays.
  EXPECT_EQ(rig.readiness->sherpa_runtime_state(rig.models, true), VerifyOutcome::Ready);
}

}  // namespace
}  // namespace vx::engines

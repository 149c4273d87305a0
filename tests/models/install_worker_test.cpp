// Installs from the model library against a local HTTPS stand-in: the plan of every family, the
// refusals of a start in their order, the worker's end states (done, failed, cancelled, a fault
// inside), the planned and punctuation steps, the disk-space rules and the clean-up of leftovers.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/embedded.hpp"
#include "common/task_pool.hpp"
#include "models/catalog.hpp"
#include "models/estimates.hpp"
#include "models/granite_package.hpp"
#include "models/install_plan.hpp"
#include "models/install_worker.hpp"
#include "models/library.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/names.hpp"
#include "support/pulse_daemon.hpp"
#include "install_site.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kTextModel = "qwen3-4b-instruct-2507";

using test_support::outcome;

using test_support::entries_named;

// A models folder, the stand-in publishing its files, and every service an install reads.
struct Rig {
  // Declared first because models is initialised from its temporary folder, and members are built
  // in declaration order.
  test_support::InstallSite site;
  fs::path models = site.tmp / "models";
  std::optional<PinTable> table;
  std::optional<PinTables> pins;
  ModelVerifier verifier;
  std::optional<ModelReadiness> readiness;
  // The process's own: the pinned downloads report into it.
  InstallTracker& installs = install_tracker();
  ResourceManager resources;
  // No value means the free-space query failed, and then no disk rule applies. Tests of those
  // rules put their own answer here.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free = [](const fs::path&) {
    return std::optional<std::uint64_t>();
  };
  std::function<Result<>(const fs::path&, std::string_view, const CancelFlag&, std::uint64_t, std::uint64_t)> punctuation;
  // The answer to each question about a punctuation package, whatever its folder holds; the rig
  // does not look at the disk for it.
  VerifyOutcome punctuation_state = VerifyOutcome::Missing;
  // Declared last, so that its tasks end before anything they use goes.
  TaskPool pool{4};

  // The tracker is shared by the whole process, so entries or stages of an earlier test have to go
  // first; a leftover active entry would make begin() refuse.
  Rig() {
    fs::create_directories(models);
    forget_installs();
  }
  // Waits for the workers before clearing: emptying the maps under a running install would take
  // away the entry it reports into.
  ~Rig() {
    pool.drain(std::chrono::steady_clock::now() + 30s);
    forget_installs();
  }
  // Locks one map after the other, not both at once; a map whose lock is refused is left as it is.
  void forget_installs() {
    if (auto state = installs.lock_install_state()) (**state).clear();
    if (auto stages = installs.lock_install_stages()) (**stages).clear();
  }

  // Takes the file name from the catalog, so kTextModel has to be listed there: the lookup is
  // dereferenced without a check.
  std::string text_file() const { return std::string(find_local_text_model(kTextModel)->file.name); }
  void publish_text_model(std::string_view bytes) {
    site.hub(pin_family::kLocalText, kTextModel, text_file(), "Qwen/text", kRevision, text_file(), bytes);
  }
  void pin_cpu_runtime() { site.pin_cpu_runtime(); }
  void lay_out_cpu_runtime() const { test_support::InstallSite::lay_out_cpu_runtime(models); }
  // Has to follow the last publish or pin and come before sources(): rows added later do not reach
  // the table, and sources() dereferences what is set here. The steps depend on each other, since
  // the pins come from the table and the readiness is built over the pins.
  void finish() {
    table = site.table();
    pins = pin_tables_from(*table);
    readiness.emplace(*pins, verifier);
  }
  // Hands out pointers into the rig, which must therefore outlive the sources. The free-space and
  // punctuation-state answers are looked up in the rig at each call, so a test can change them
  // later; the punctuation installer is taken as it stands now.
  InstallSources sources() {
    InstallSources s;
    s.readiness = &*readiness;
    s.installs = &installs;
    s.resources = &resources;
    s.table = &*table;
    s.endpoints = site.endpoints();
    s.pool = &pool;
    s.free_space = [this](const fs::path& folder) { return free(folder); };
    // Answers Ready when the catalog knows the id, the table pins its file and the bytes on disk
    // match the pinned size and digest. An unknown id, a missing pin, a failed read and a mismatch
    // all count as Missing, which is what lets a damaged model be installed again.
    s.text_model_file = [this](const fs::path& root, std::string_view id) {
      const LocalTextModel* row = find_local_text_model(id);
      const PinRow* pin = row != nullptr ? table->find(pin_family::kLocalText, id, row->file.name) : nullptr;
      if (pin == nullptr) return VerifyOutcome::Missing;
      auto same = file_matches_pin(optional_model_dir(root, id) / row->file.name, *pin->bytes, *pin->sha256);
      return same && *same ? VerifyOutcome::Ready : VerifyOutcome::Missing;
    };
    s.punctuation_state = [this](const fs::path&, std::string_view) { return punctuation_state; };
    s.install_punctuation_package = punctuation;
    return s;
  }
  ResolvedInstallSources resolved() { return resolve_install_sources(sources()); }

  Result<> begin(std::string_view id) { return begin_model_install(models, id, sources()); }
  std::optional<InstallSnapshot> entry(std::string_view id) { return installs.install_entry_snapshot(id); }
  // Waits for the install to leave the active states; its final entry, none once it succeeded.
  std::optional<InstallSnapshot> wait_final(std::string_view id) {
    // A missing entry ends the wait as well, because a successful install removes its own. An id
    // that was not started therefore looks like a success, so callers first check that begin()
    // returned ok.
    EXPECT_TRUE(test::wait_until(
        [&] {
          const auto e = entry(id);
          return !e || !install_status_active(e->status);
        },
        60s));
    return entry(id);
  }
  // 99 stands for a lock that was refused, so a test expecting 0 fails instead of passing on an
  // unreadable state.
  std::uint64_t install_activities() {
    auto state = resources.resource_state();
    return state ? (**state).activity_count(ActivityKind::ModelInstall) : 99;
  }
};

// One model id and either the exact refusal or the plan expected for it; the fields after refusal
// are compared only when that text is empty.
struct PlanCase {
  std::string id;
  std::string refusal;       // empty: planned
  std::string target = {};  // relative to the models folder
  std::size_t downloads = 0;
  bool shared_runtime = false;
};

// Plans against a table that pins a few families and leaves the others out, so both the plans and
// the refusal texts come from the same sources. Nothing is downloaded.
TEST(ModelsInstallPlan, EveryFamilyPlansOrRefusesInItsOwnWords) {
  Rig rig;
  rig.publish_text_model("text-model-weights");
  // Each file's content is its own name, so sizes can be read off the names: model.int8.onnx is 15
  // bytes.
  for (const char* name : {"model.int8.onnx", "tokens.txt", "encoder.int8.onnx", "decoder.int8.onnx"}) {
    rig.site.hub(pin_family::kCpuSherpa, "parakeet-tdt-0.6b-v2", name, "nvidia/parakeet", kRevision, name, name);
  }
  for (const char* name : {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"}) {
    rig.site.hub(pin_family::kDiarization, "nemotron-3-diarization", name, "nvidia/diar", kRevision, name, name);
  }
  // Pinned but not served, which is enough because planning reads just the table. The two rows are
  // 5 and 3 bytes, the 8 expected as this model's total below.
  rig.site.pin(pin_family::kCpuWhisper, "whisper-tiny", "tokens.txt", "tokens.txt", "12345", "w/tiny", kRevision);
  rig.site.pin(pin_family::kCpuWhisper, "whisper-tiny", "encoder.int8.onnx", "e.onnx", "123", "w/tiny", kRevision);
  rig.finish();
  const std::string unknown = "Unknown or not installable model: ";
  const std::string unpinned = "The model download is unavailable: its pinned checksum is not recorded.";
  // Local rules and an unknown id share one text, models for other hardware name the machine they
  // need, and the rest lack a pin or are not published. The last five rows are planned.
  const std::vector<PlanCase> cases = {
      {"local-rules", unknown + "local-rules"},
      // This machine's card decides first; then the rig's table, which pins neither package.
      {"granite-speech-4.1-2b-nar-q8",
       granite_gpu_problem().value_or("The Granite download is unavailable: its pinned checksum is not recorded.")},
      {"ternary-bonsai-2-27b", "The PrismML Bonsai runtime download is unavailable: its pinned checksum is not recorded."},
      {"no-such-model", unknown + "no-such-model"},
      {"qwen3-asr-1.7b-q8-metal", "This speech model requires an Apple Silicon Mac."},
      {"whisper-small-metal", "This model requires an Apple Silicon Mac."},
      {"voxtane-punct-v2", "Voxtane Punctuation v2 is not published yet. Its download is unavailable until the upload "
                           "is complete."},
      {"lumenquill-mini-q4_k_m", unpinned},
      {"qwen3-asr-1.7b", unpinned},
      {"qwen3-asr-1.7b-q4-cpu", unpinned},
      {"moonshine-tiny-streaming", unpinned},
      {std::string(kTextModel), "", "optional/qwen3-4b-instruct-2507", 1, false},
      {"parakeet-tdt-0.6b-v2", "", "optional/parakeet-tdt-0.6b-v2", 4, true},
      {"nemotron-3-diarization", "", "optional/nemotron-3-diarization", 4, true},
      {"whisper-tiny", "", "optional/whisper-tiny", 0, true},
      {"whisper-tiny-fp32-cuda", "", "optional/whisper-tiny-fp32-cuda", 0, false},
  };
  const ResolvedInstallSources sources = rig.resolved();
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.id);
    const auto plan = plan_model_install(rig.models, c.id, sources);
    if (!c.refusal.empty()) {
      // A plan that unexpectedly succeeds is compared as the word "planned", so the failure names
      // the case instead of reading an error that is not there.
      EXPECT_EQ(plan ? "planned" : plan.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->target, rig.models / c.target);
    EXPECT_EQ(plan->parent, rig.models / "optional");
    EXPECT_EQ(plan->downloads.size(), c.downloads);
    EXPECT_EQ(plan->shared_runtime, c.shared_runtime);
  }
  // Totals: the downloads, plus the CPU runtime where a model brings it, or the pinned rows alone.
  EXPECT_EQ(plan_model_install(rig.models, kTextModel, sources)->total_bytes, 18u);
  // Files of 22 + 15 + 13 + 7 = 57 bytes, plus the download size of the CPU runtime, which is not
  // in the models folder.
  EXPECT_EQ(plan_model_install(rig.models, "nemotron-3-diarization", sources)->total_bytes,
            22 + 15 + 13 + 7 + rig.pins->cpu_runtime_download_bytes);
  // The plan is marked as sharing the runtime, yet its total is the two pinned rows alone: 5 + 3 =
  // 8.
  EXPECT_EQ(plan_model_install(rig.models, "whisper-tiny", sources)->total_bytes, 8u);
  // No CUDA rows are pinned here; the figure comes from the estimate for this id.
  EXPECT_EQ(plan_model_install(rig.models, "whisper-tiny-fp32-cuda", sources)->total_bytes,
            cuda_model_download_bytes("whisper-tiny-fp32-cuda"));
  const auto text = plan_model_install(rig.models, kTextModel, sources);
  EXPECT_EQ(text->downloads[0].url, fmt::format("https://huggingface.co/Qwen/text/resolve/{}/{}", kRevision,
                                                rig.text_file()));
}

// Punctuation packages get a parent of their own beside "optional". With its three files pinned
// the package plans, for 15 + 14 + 17 = 46 bytes plus the CPU runtime, which is missing here.
TEST(ModelsInstallPlan, PunctuationPlansIntoItsOwnFolderOncePublished) {
  Rig rig;
  for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
    rig.site.hub(pin_family::kPunctuation, "voxtane-punct-v1", name, "Voxtane/voxtane-punct-v1", kRevision, name, name);
  }
  rig.finish();
  const auto plan = plan_model_install(rig.models, "voxtane-punct-v1", rig.resolved());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->target, rig.models / "punctuation" / "voxtane-punct-v1");
  EXPECT_EQ(plan->parent, rig.models / "punctuation");
  EXPECT_EQ(plan->downloads.size(), 3u);
  EXPECT_EQ(plan->total_bytes, 15 + 14 + 17 + rig.pins->cpu_runtime_download_bytes);
}

// The disk need starts from the download size, takes out the kCudaSpeechRuntimeBytes share and
// adds a fixed 1,428,532,766 bytes in its place. A model that is not a CUDA one has no such
// figure.
TEST(ModelsInstallPlan, CudaDiskNeedIsTheModelsFilesAndTheAllowance) {
  const std::string id = "whisper-tiny-fp32-cuda";
  EXPECT_EQ(cuda_model_disk_bytes(id), *cuda_model_download_bytes(id) - kCudaSpeechRuntimeBytes + 1'428'532'766);
  EXPECT_EQ(cuda_model_disk_bytes("whisper-tiny"), std::nullopt);
}

TEST(ModelsInstallPlan, FreeSpaceRulesRefuseOnlyOnAnAnswerShortOfTheNeed) {
  Rig rig;
  rig.finish();
  std::optional<std::uint64_t> free;
  // Reads the local by reference, so the loop changes the answer by assigning to it, without
  // building the sources again.
  rig.free = [&free](const fs::path&) { return free; };
  const ResolvedInstallSources sources = rig.resolved();
  constexpr std::uint64_t need = 5'000'000;
  // The exact boundary: need plus the allowance passes, one byte less refuses.
  const std::uint64_t enough = need + kFreeSpaceAllowance;
  struct Case {
    std::optional<std::uint64_t> free;
    std::string_view refusal;
    std::string expected;
  };
  // The default text names both amounts. A refusal text passed by the caller replaces it whole, as
  // the punctuation rows show.
  const std::string short_text = fmt::format(fmt::runtime(kNotEnoughDisk), format_bytes(enough), format_bytes(enough - 1));
  const std::vector<Case> cases = {
      {enough, "", "ok"},
      {enough - 1, "", short_text},
      {std::nullopt, "", "ok"},
      {enough, kNotEnoughDiskPunctuation, "ok"},
      {enough - 1, kNotEnoughDiskPunctuation, std::string(kNotEnoughDiskPunctuation)},
      {std::nullopt, kNotEnoughDiskPunctuation, "ok"},
  };
  for (const Case& c : cases) {
    free = c.free;
    EXPECT_EQ(outcome(ensure_free_space_or(sources, rig.models, need, c.refusal)), c.expected);
  }
  // The real query of a folder not made yet fails, and then no rule applies.
  EXPECT_EQ(free_disk_bytes(rig.models / "optional" / "not-yet"), std::nullopt);
  // Neither "optional" nor the folders under it exist yet, so the search climbs to the models
  // folder, which the rig created.
  EXPECT_EQ(nearest_existing_folder(rig.models / "optional" / "a" / "b"), rig.models);
}

// Sets up several reasons to refuse at once and checks which one is reported. The paused CUDA
// runtime is named ahead of both a running install and an update restart.
TEST(ModelsBeginInstall, RefusalsComeInTheirOrderAndLeaveNoEntry) {
  Rig rig;
  rig.publish_text_model("text-model-weights");
  rig.finish();
  const std::string cuda_paused =
      "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries is "
      "available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime.";
  {
    SCOPED_TRACE("another install running");
    // Holds the install lock itself with no entry in the map, so this refusal comes from the lock;
    // the loop below covers the opposite case, an active entry with the lock free.
    auto held = rig.installs.ensure_no_install_running();
    ASSERT_TRUE(held);
    EXPECT_EQ(outcome(rig.begin(kTextModel)), "A model is already being installed.");
    EXPECT_EQ(outcome(rig.begin("whisper-tiny-fp32-cuda")), cuda_paused);
  }
  for (const InstallStatus other : {InstallStatus::Downloading, InstallStatus::Verifying, InstallStatus::Busy}) {
    SCOPED_TRACE(static_cast<int>(other));
    {
      // The inner block releases the state lock before begin() runs, which has to read the same
      // map.
      auto state = rig.installs.lock_install_state();
      InstallEntry e;
      e.status = other;
      (**state)["whisper-base"] = e;
    }
    EXPECT_EQ(outcome(rig.begin(kTextModel)), "A model is already being installed.");
    (**rig.installs.lock_install_state()).clear();
  }
  EXPECT_EQ(outcome(rig.begin("local-rules")), "Unknown or not installable model: local-rules");
  EXPECT_EQ(outcome(rig.begin("lumenquill-mini-q4_k_m")),
            "The model download is unavailable: its pinned checksum is not recorded.");
  {
    SCOPED_TRACE("update restart");
    // With the restart pending, an id that would otherwise install is refused. The mark is cleared
    // again so the closing checks see the resources at rest.
    ASSERT_TRUE(rig.resources.begin_update_restart());
    EXPECT_EQ(outcome(rig.begin(kTextModel)), "Voxtane is restarting to install an update.");
    EXPECT_EQ(outcome(rig.begin("whisper-tiny-fp32-cuda")), cuda_paused);
    rig.resources.clear_update_restart();
  }
  // None of the refusals above may leave an entry or a counted activity, or the library would show
  // an install that is not running.
  EXPECT_TRUE((**rig.installs.lock_install_state()).empty());
  EXPECT_EQ(rig.install_activities(), 0u);
}

// A whole successful install: the old failed entry is replaced, the entry disappears at the end,
// the file stands in its target and the staging folder is gone. A second start is then refused
// without creating an entry.
TEST(ModelsBeginInstall, PlannedTextModelInstallsThenCountsAsInstalled) {
  Rig rig;
  rig.publish_text_model("text-model-weights");
  rig.finish();
  // A failed earlier attempt is replaced by the new entry.
  rig.installs.lock_install_state().value()->emplace(std::string(kTextModel),
                                                     InstallEntry{"Earlier failure.", {}, 0, 0, InstallStatus::Failed});
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  EXPECT_FALSE(rig.wait_final(kTextModel).has_value());
  const fs::path target = optional_model_dir(rig.models, kTextModel);
  EXPECT_EQ(test::read_text_file(target / rig.text_file()), "text-model-weights");
  EXPECT_TRUE(entries_named(rig.models / "optional", ".install-").empty());
  // Waited for rather than checked once, because the activity may still be counted for a moment
  // after the entry has gone.
  EXPECT_TRUE(test::wait_until([&] { return rig.install_activities() == 0; }, 10s));

  EXPECT_EQ(outcome(rig.begin(kTextModel)), "This model is already installed.");
  EXPECT_FALSE(rig.entry(kTextModel).has_value());
}

TEST(ModelsBeginInstall, CancelDuringADownloadEndsCancelledWithNothingLeft) {
  Rig rig;
  // 400,000 bytes at 40,000 a second take about ten seconds, which leaves time to see partial
  // progress and cancel in the middle.
  const std::string weights(400'000, 'w');
  rig.publish_text_model(weights);
  test::ScriptedReply slow;
  slow.body = weights;
  slow.headers = {{"Content-Type", "application/octet-stream"}};
  slow.bytes_per_second = 40'000;
  // Takes the place of the plain reply served under this path. The body is the pinned one, so a
  // slow transfer is the only difference.
  rig.site.server.script(fmt::format("/Qwen/text/resolve/{}/{}", kRevision, rig.text_file()), slow);
  rig.finish();
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  // Cancelling waits for the first bytes, so the stop lands inside the transfer and not before it.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto e = rig.entry(kTextModel);
        return e && e->downloaded > 0;
      },
      30s));
  EXPECT_EQ(outcome(rig.begin("whisper-base")), "A model is already being installed.");
  (*rig.installs.install_cancel_flag(kTextModel))->store(true);
  const auto end = rig.wait_final(kTextModel);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, InstallStatus::Failed);
  EXPECT_EQ(end->message, std::string("Install cancelled."));
  // A cancelled install is stored as Failed with the cancel text, and the view turns that pair
  // into "cancelled" with the last progress and no error text.
  EXPECT_EQ(install_view_state(rig.installs, rig.resources, kTextModel, false),
            (LibraryViewState{"cancelled", end->downloaded, end->total, std::nullopt}));
  // Neither the target nor a staging folder may remain, so a later start finds the model simply
  // absent.
  EXPECT_FALSE(path_exists(optional_model_dir(rig.models, kTextModel)));
  EXPECT_TRUE(entries_named(rig.models / "optional", ".install-").empty());
}

// An exception thrown inside the worker has to end as a failed entry with a general text, and it
// must release the install lock and the activity. The second start proves that: it would be
// refused if either the lock or an active entry were left behind.
TEST(ModelsBeginInstall, AFaultInsideTheWorkerLeavesAFailedEntryAndTheNextStartWorks) {
  Rig rig;
  rig.publish_text_model("text-model-weights");
  rig.finish();
  bool fault = true;
  // begin() still returns ok while this throws, so the disk is asked after the start has been
  // accepted. The exception's own text does not reach the entry.
  rig.free = [&fault](const fs::path&) -> std::optional<std::uint64_t> {
    if (fault) throw std::runtime_error("disk query fault");
    return std::nullopt;
  };
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  const auto end = rig.wait_final(kTextModel);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, InstallStatus::Failed);
  EXPECT_EQ(end->message, std::string("The model install stopped unexpectedly. Try again."));
  EXPECT_FALSE(rig.installs.model_install_active());
  EXPECT_TRUE(test::wait_until([&] { return rig.install_activities() == 0; }, 10s));

  fault = false;
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  EXPECT_FALSE(rig.wait_final(kTextModel).has_value());
}

// The shortage shows up as the entry's message and not as a refusal from begin(), because the
// worker makes the disk check. The need is the 18 bytes of the file plus the allowance, against
// 1000 found.
TEST(ModelsBeginInstall, ShortDiskRefusesInsideTheWorker) {
  Rig rig;
  rig.publish_text_model("text-model-weights");
  rig.finish();
  rig.free = [](const fs::path&) -> std::optional<std::uint64_t> { return 1000; };
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  const auto end = rig.wait_final(kTextModel);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message, fmt::format("Not enough disk space: need about {} free, found {}. Free space and try again.",
                                      format_bytes(18 + kFreeSpaceAllowance), format_bytes(1000)));
}

TEST(ModelsBeginInstall, SpeakerLabelsStageTheRuntimeFirstThenTheModelFiles) {
  Rig rig;
  // Pins the runtime but puts nothing in the models folder, so the first start has to fetch the
  // archive before the model.
  rig.pin_cpu_runtime();
  const std::string model(200'000, 'm');
  for (const char* name : {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"}) {
    rig.site.hub(pin_family::kDiarization, "nemotron-3-diarization", name, "nvidia/diar", kRevision, name,
                 std::string_view(name) == "model.int8.onnx" ? std::string_view(model) : std::string_view(name));
  }
  // At 20,000 bytes a second the 300,000 byte archive takes about 15 seconds and the 200,000 byte
  // model about 10, long enough to observe each stage. Both bodies equal what was pinned.
  test::ScriptedReply slow;
  slow.bytes_per_second = 20'000;
  slow.body = std::string(300'000, 'r');
  rig.site.server.script("/k2-fsa/sherpa-onnx/releases/download/v1/runtime.tar.bz2", slow);
  slow.body = model;
  rig.site.server.script(fmt::format("/nvidia/diar/resolve/{}/model.int8.onnx", kRevision), slow);
  rig.finish();
  const std::string id = "nemotron-3-diarization";
  // Copies the stage text while the lock is held, and gives an empty text when the id has none, as
  // after the install has ended.
  const auto stage = [&]() -> std::string {
    auto stages = rig.installs.lock_install_stages();
    const auto it = (*stages)->find(id);
    return it == (*stages)->end() ? "" : it->second;
  };

  // The runtime is fetched first, its share of the total only.
  ASSERT_EQ(outcome(rig.begin(id)), "ok");
  ASSERT_TRUE(test::wait_until([&] { return rig.entry(id) && rig.entry(id)->downloaded > 0; }, 30s));
  EXPECT_EQ(stage(), "speech runtime");
  const auto during = rig.entry(id);
  // The total already covers both parts, the runtime and the 200,000 + 22 + 13 + 7 bytes of the
  // model, while the progress cannot pass the runtime's share during this stage.
  EXPECT_LE(during->downloaded, rig.pins->cpu_runtime_download_bytes);
  EXPECT_EQ(during->total, rig.pins->cpu_runtime_download_bytes + model.size() + 22 + 13 + 7);
  // No request has named the model's repository yet, which shows the order on the wire and not
  // just in the stage text.
  for (const auto& seen : rig.site.server.requests()) EXPECT_EQ(seen.path.find("nvidia/diar"), std::string::npos);
  (*rig.installs.install_cancel_flag(id))->store(true);
  EXPECT_EQ(rig.wait_final(id)->message, std::string("Install cancelled."));
  EXPECT_TRUE(entries_named(rig.models / "optional", ".install-sherpa-runtime-").empty());

  // With the runtime in place, the model's files follow under their own stage.
  rig.lay_out_cpu_runtime();
  // The same id starts again over its cancelled entry. The runtime now matches its pins, so the
  // stage goes on to the model files.
  ASSERT_EQ(outcome(rig.begin(id)), "ok");
  ASSERT_TRUE(test::wait_until([&] { return stage() == "model files"; }, 30s));
  EXPECT_FALSE(rig.wait_final(id).has_value());
  EXPECT_EQ(test::read_text_file(diarization_model_dir(rig.models) / "model.int8.onnx"), model);
}

// Runs the install step directly, without begin(), over a target that already exists: once
// refusing to replace it and once replacing it.
TEST(ModelsPlannedInstall, ReplacingGoesThroughTheStagedActivationAndMakesSubFolders) {
  Rig rig;
  // The local name has two folders in it and differs from the remote name, so the step has to
  // create the subfolders and store the file under its local path.
  rig.site.hub(pin_family::kLocalText, kTextModel, "nested/deeper/weights.bin", "Qwen/text", kRevision, "w.bin", "new");
  rig.finish();
  const ResolvedInstallSources sources = rig.resolved();
  const fs::path parent = rig.models / "optional";
  const fs::path target = parent / "model";
  fs::create_directories(target);
  test::write_text_file(target / "old.bin", "old");
  const auto download = planned_download(*rig.table, rig.site.endpoints(), PinSource::Hub, pin_family::kLocalText,
                                         kTextModel, "nested/deeper/weights.bin", "model");
  ASSERT_TRUE(download) << download.error();
  std::atomic<bool> cancel = false;
  // The refusing round comes first and has to leave the old folder standing, so that the second
  // round has something to replace.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    // A staging folder per round, since a successful activation moves it to the target.
    const auto staging = create_model_staging_folder(rig.models, parent, kTextModel);
    ASSERT_TRUE(staging) << staging.error();
    // The 3 is the size of the single file, "new". The last value decides whether an existing
    // target is replaced or refused.
    const PlannedInstall install{std::string(kTextModel), *staging, target, parent, {*download}, 3, cancel, false,
                                 rig.models, replace};
    EXPECT_EQ(outcome(install_planned_model(install, sources)), replace ? "ok" : std::string("This model is already installed."));
    fs::remove_all(*staging);
  }
  EXPECT_EQ(test::read_text_file(target / "nested" / "deeper" / "weights.bin"), "new");
  EXPECT_FALSE(fs::exists(target / "old.bin"));
  // The old copy went with the activation; nothing of it is left beside the target.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(parent)) left.push_back(entry.path().filename().string());
  // Also rules out a leftover staging folder or backup: the parent must hold the target and
  // nothing else.
  EXPECT_EQ(left, std::vector<std::string>{"model"});
}

// A damaged folder (one byte flipped) is not "already installed": the install replaces it, and the
// model is ready after; an intact one still refuses.
TEST(ModelsBeginInstall, ADamagedModelIsReinstalledAndReadyAfter) {
  Rig rig;
  const std::string weights = "text-model-weights, all of them";
  rig.publish_text_model(weights);
  rig.finish();
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  ASSERT_FALSE(rig.wait_final(kTextModel).has_value());
  const fs::path file = optional_model_dir(rig.models, kTextModel) / rig.text_file();
  // The same question the install's sources answer, so the test and the start judge the folder
  // alike.
  const auto ready = [&] { return rig.sources().text_model_file(rig.models, kTextModel); };
  ASSERT_EQ(ready(), VerifyOutcome::Ready);

  std::string damaged = weights;
  // Flips one bit of the fifth character and keeps the length, so the pinned size still matches
  // and the digest alone shows the damage.
  damaged[4] ^= 0x20;
  test::write_text_file(file, damaged);
  ASSERT_EQ(ready(), VerifyOutcome::Missing);
  ASSERT_EQ(outcome(rig.begin(kTextModel)), "ok");
  EXPECT_FALSE(rig.wait_final(kTextModel).has_value());
  EXPECT_EQ(test::read_text_file(file), weights);
  EXPECT_EQ(ready(), VerifyOutcome::Ready);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(rig.models / "optional")) left.push_back(entry.path().filename().string());
  // The damaged copy must not stay behind under a backup name; the model's own folder is the one
  // entry left.
  EXPECT_EQ(left, std::vector<std::string>{std::string(kTextModel)});

  EXPECT_EQ(outcome(rig.begin(kTextModel)), "This model is already installed.");
}

// What the start-up sweep does with each kind of entry an earlier process may have left.
TEST(ModelsInstallSweep, PutsBackACopyWhoseTargetIsMissingThenRemovesTheRest) {
  test::TempDir tmp;
  const fs::path models = tmp / "models";
  const fs::path optional = models / "optional";
  const fs::path punctuation = models / "punctuation";
  const std::string uuid = "0a1b2c3d-0000-4000-8000-000000000000";
  const auto folder = [](const fs::path& path, std::string_view marker) {
    fs::create_directories(path);
    test::write_text_file(path / "marker", marker);
  };
  // No folder stands under the plain name, so this backup is the sole copy and must be moved back,
  // not removed.
  folder(optional / "sherpa-runtime.backup-0123abcd", "previous runtime");
  folder(optional / "whisper-tiny", "current");
  // Its target exists with the marker "current", so this copy is spent and goes.
  folder(optional / "whisper-tiny.backup-89abcdef", "replaced");
  // The older naming puts the id between a prefix and a UUID. The id contains hyphens itself, so
  // it cannot be cut at the first one; the folder must come back as the whole
  // qwen3-4b-instruct-2507.
  folder(optional / fmt::format(".replaced-{}-{}", kTextModel, uuid), "earlier version's copy");
  folder(punctuation / "voxtane-punct-v1.backup-aaaaaaaa", "previous package");
  folder(optional / ".install-whisper-tiny-1", "staging");
  folder(optional / ".install-sherpa-runtime-2", "staging");
  folder(optional / ".gpu-runtime-3", "staging");
  folder(optional / ".bonsai-runtime-4", "staging");
  folder(punctuation / ".install-voxtane-punct-v2-5", "staging");
  // Names that only look like a kept copy are the user's.
  folder(optional / "notes.backup-final", "the user's");
  // Seven hex digits where the real backups above have eight, and "final" is not hex at all; a
  // looser match would delete folders of the user.
  folder(optional / "notes.backup-0123abc", "the user's");

  sweep_install_leftovers(models);

  // Expected state by path: a marker names the copy that must be there, no marker means the folder
  // must be gone.
  const struct {
    fs::path path;
    std::optional<std::string> marker;  // none: gone
  } cases[] = {
      {optional / "sherpa-runtime", "previous runtime"},
      {optional / "sherpa-runtime.backup-0123abcd", std::nullopt},
      {optional / "whisper-tiny", "current"},
      {optional / "whisper-tiny.backup-89abcdef", std::nullopt},
      {optional / std::string(kTextModel), "earlier version's copy"},
      {punctuation / "voxtane-punct-v1", "previous package"},
      {optional / ".install-whisper-tiny-1", std::nullopt},
      {optional / ".install-sherpa-runtime-2", std::nullopt},
      {optional / ".gpu-runtime-3", std::nullopt},
      {optional / ".bonsai-runtime-4", std::nullopt},
      {punctuation / ".install-voxtane-punct-v2-5", std::nullopt},
      {optional / "notes.backup-final", "the user's"},
      {optional / "notes.backup-0123abc", "the user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    if (c.marker) {
      EXPECT_EQ(test::read_text_file(c.path / "marker"), *c.marker);
    } else {
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  EXPECT_EQ(entries_named(optional, ".replaced-").size(), 0u);
  // Nothing to do the second time.
  sweep_install_leftovers(models);
  // The restored folder now stands under its own name, so a second sweep has to leave it alone.
  EXPECT_EQ(test::read_text_file(optional / "sherpa-runtime" / "marker"), "previous runtime");
}

// A process killed between an activation's two renames leaves the previous runtime under its
// backup name and nothing at its own; the next start puts it back, and it still loads.
TEST(ModelsInstallSweep, AKillBetweenTheTwoRenamesLosesNothing) {
  namespace names = platform::names;
  // No server and no pool: the child forked below is this thread alone.
  test::TempDir tmp;
  const fs::path models = tmp / "models";
  const fs::path third_party = VX_THIRD_PARTY_DIR;
  const std::string onnx = test::read_text_file(third_party / "sherpa-onnx-linux-x64" / names::kOnnxRuntimeLibrary);
  const std::string c_api = test::read_text_file(third_party / "sherpa-onnx-linux-x64" / names::kSherpaCApiLibrary);
  const std::string detector = "vad-weights";
  // Writes a pin row by hand because there is no site here: eight tab-separated columns with the
  // remote path, repository and revision left empty, since nothing is downloaded.
  const auto row = [](std::string_view family, std::string_view id, std::string_view name, const std::string& bytes) {
    return fmt::format("{}\t{}\t{}\t\t{}\t{}\t\t\n", family, id, name, bytes.size(), test_support::sha256_of(bytes));
  };
  test::write_text_file(tmp / "test-pins.tsv",
                        fmt::format("{}\n", kPinTableHeader) +
                            row(pin_family::kCpuSpeechRuntime, "sherpa-runtime", names::kOnnxRuntimeLibrary, onnx) +
                            row(pin_family::kCpuSpeechRuntime, "sherpa-runtime", names::kSherpaCApiLibrary, c_api) +
                            row(pin_family::kSpeechDetector, "silero-vad", kVoiceDetectorFile, detector));
  const auto table = PinTable::read_file(tmp / "test-pins.tsv");
  ASSERT_TRUE(table) << table.error();
  const PinTables pins = pin_tables_from(*table);
  const fs::path runtime = sherpa_runtime_dir(models);
  fs::create_directories(runtime);
  test::write_text_file(runtime / names::kOnnxRuntimeLibrary, onnx);
  test::write_text_file(runtime / names::kSherpaCApiLibrary, c_api);
  test::write_text_file(runtime / kVoiceDetectorFile, detector);
  {
    // A verifier of its own, dropped with this block; the check after the sweep uses a new one, so
    // it cannot lean on anything remembered from before the crash.
    ModelVerifier verifier;
    ASSERT_EQ(ModelReadiness(pins, verifier).sherpa_runtime_state(models, true), VerifyOutcome::Ready);
  }
  // The new runtime waiting to be activated. It stays incomplete on purpose of the check: were it
  // to land under the runtime's name, the digests would not match.
  const fs::path staging = models / "optional" / cpu_runtime_staging_name();
  fs::create_directories(staging);
  test::write_text_file(staging / "partial", "a runtime that never arrived whole");

  // The child dies by SIGKILL at the second rename, the moment after the first.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The statement runs in a forked child, but its renames happen on the real disk, so the parent
  // finds the folders as the killed process left them.
  EXPECT_EXIT(
      {
        StagingFs dying = real_staging_fs();
        int renames = 0;
        dying.rename = [&renames](const fs::path& from, const fs::path& to) {
          // The first rename goes through and moves the runtime aside. The second call kills the
          // process before the real rename runs, so the target name stays empty. If the kill did
          // not happen, _Exit(0) would end the child normally and fail the expectation.
          if (++renames == 2) ::raise(SIGKILL);
          return real_staging_fs().rename(from, to);
        };
        (void)activate_staged_folder(models, staging, runtime, "shared CPU runtime", dying);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGKILL), "");
  // Confirms the crash happened at the intended point: nothing under the runtime's name and
  // exactly one backup. Otherwise the sweep would have nothing to repair.
  ASSERT_FALSE(fs::exists(runtime));
  ASSERT_EQ(entries_named(models / "optional", "sherpa-runtime.backup-").size(), 1u);

  // The next start.
  sweep_install_leftovers(models);
  EXPECT_TRUE(entries_named(models / "optional", "sherpa-runtime.backup-").empty());
  EXPECT_FALSE(fs::exists(staging));
  ModelVerifier restarted;
  EXPECT_EQ(ModelReadiness(pins, restarted).sherpa_runtime_state(models, true), VerifyOutcome::Ready);
  // Beyond matching digests, the restored library has to open through the platform loader.
  auto loaded = platform::DynamicLibrary::open(runtime / names::kOnnxRuntimeLibrary);
  EXPECT_TRUE(loaded) << loaded.error();
}

// A punctuation package whose files are published and whose shared runtime is in place.
struct PunctuationRig : Rig {
  // The pins have to be complete before finish() reads them into the table. The runtime files laid
  // out afterwards match those pins, so an install skips the runtime download.
  PunctuationRig() {
    pin_cpu_runtime();
    for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
      site.hub(pin_family::kPunctuation, "voxtane-punct-v1", name, "Voxtane/voxtane-punct-v1", kRevision, name, name);
    }
    finish();
    lay_out_cpu_runtime();
    // Takes the place of the package download: it makes the folder the attribution files are
    // written into, notes the progress range it was given and fetches nothing.
    punctuation = [this](const fs::path& root, std::string_view id, const CancelFlag&, std::uint64_t base,
                         std::uint64_t total) -> Result<> {
      fs::create_directories(root / "punctuation" / std::string(id));
      package_progress = {base, total};
      return {};
    };
  }
  fs::path package() const { return models / "punctuation" / "voxtane-punct-v1"; }
  // The base and total the package step was given.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> package_progress;
};

// Runs a start whose package step downloads nothing, so the licence and notice found afterwards
// were written by the install itself.
TEST(ModelsPunctuationInstall, AttributionFilesAreWrittenLicenceFirstAndCompleteTheProgress) {
  PunctuationRig rig;
  ASSERT_EQ(outcome(rig.begin("voxtane-punct-v1")), "ok");
  EXPECT_FALSE(rig.wait_final("voxtane-punct-v1").has_value());
  // The runtime is in place, so the package's files are the whole total.
  EXPECT_EQ(rig.package_progress, std::make_pair(std::uint64_t{0}, std::uint64_t{15 + 14 + 17}));
  const std::string licence = test::read_text_file(rig.package() / "LICENSE-CC-BY-SA-4.0.txt");
  // The exact length shows that the licence text was written whole; the opening words alone would
  // also fit a shortened copy.
  EXPECT_EQ(licence.size(), 20'138u);
  EXPECT_TRUE(licence.starts_with("Attribution-ShareAlike 4.0 International"));
  const std::string notice = test::read_text_file(rig.package() / "NOTICE");
  EXPECT_TRUE(notice.starts_with("Voxtane Punctuation v1\n")) << notice;
  // The notice names the revision that was pinned, so a reader can tell which upload the package
  // came from.
  EXPECT_NE(notice.find(std::string(kRevision)), std::string::npos);
  EXPECT_NE(notice.find("The full terms accompany this notice in LICENSE-CC-BY-SA-4.0.txt."), std::string::npos);
  EXPECT_NE(notice.find("does not claim that ordinary inference outputs"), std::string::npos);
}

// The licence is written before the notice. With something other than a regular file at the
// notice's path the install fails there, so the licence is already present while the entry ends as
// failed.
TEST(ModelsPunctuationInstall, ANoticeThatIsAFolderOrALinkIsRefusedAfterTheLicence) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link);
    // A new rig per round gives an empty models folder, so the folder of the first round is not in
    // the way of the link in the second.
    PunctuationRig rig;
    fs::create_directories(rig.package());
    if (link) {
      // A link that stays inside the models folder passes the containment check; the link rule stops it.
      test::write_text_file(rig.models / "elsewhere", "kept");
      fs::create_symlink(rig.models / "elsewhere", rig.package() / "NOTICE");
    } else {
      fs::create_directories(rig.package() / "NOTICE");
    }
    ASSERT_EQ(outcome(rig.begin("voxtane-punct-v1")), "ok");
    const auto end = rig.wait_final("voxtane-punct-v1");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->message, std::string("Cannot write model attribution over a linked or non-file path."));
    // One byte short: only the attribution files complete a punctuation install.
    EXPECT_EQ(end->downloaded, end->total - 1);
    EXPECT_TRUE(fs::is_regular_file(rig.package() / "LICENSE-CC-BY-SA-4.0.txt"));
    if (link) {
      // Writing through the link would have replaced this file's text, so its old content shows
      // that the link was not followed.
      EXPECT_EQ(test::read_text_file(rig.models / "elsewhere"), "kept");
    }
  }
}

// Uses the plain rig because the runtime must be missing: the text speaks of punctuation and its
// CPU runtime. One free byte is short of the need, and the fixed text appears in place of the one
// with amounts.
TEST(ModelsPunctuationInstall, AShortDiskRefusesWithThePunctuationText) {
  Rig rig;
  rig.pin_cpu_runtime();
  for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
    rig.site.hub(pin_family::kPunctuation, "voxtane-punct-v1", name, "Voxtane/voxtane-punct-v1", kRevision, name, name);
  }
  rig.finish();
  rig.free = [](const fs::path&) -> std::optional<std::uint64_t> { return 1; };
  ASSERT_EQ(outcome(rig.begin("voxtane-punct-v1")), "ok");
  EXPECT_EQ(rig.wait_final("voxtane-punct-v1")->message, std::string("Not enough disk space for punctuation and its CPU runtime. Free space and try again."));
}

}  // namespace
}  // namespace vx::models

namespace vx::models {
namespace {

// Calls the installers directly and fixes the order of their checks: the wrong kind of model comes
// first, then a cancelled flag, then the missing runtime. The site serves files, yet no request
// may reach it.
TEST(ModelsOptionalInstallers, RefuseBeforeAnyDownloadInTheirOwnWords) {
  Rig rig;
  rig.pin_cpu_runtime();
  rig.finish();
  const ResolvedInstallSources sources = rig.resolved();
  // The two flags are passed in as they stand: one lets a call go on, the other is already
  // cancelled when the call begins.
  std::atomic<bool> idle = false;
  std::atomic<bool> cancelled = true;
  const std::string no_runtime =
      "Install an existing optional speech model first so the verified CPU runtime is present; Whisper reuses that "
      "runtime.";
  EXPECT_EQ(outcome(install_cpu_whisper_model(rig.models, "whisper-tiny-fp32-cuda", idle, {}, sources)),
            "GPU model whisper-tiny-fp32-cuda uses the CUDA installer; not a CPU Whisper install.");
  EXPECT_EQ(outcome(install_cpu_whisper_model(rig.models, "moonshine-medium", idle, {}, sources)),
            "Choose a downloadable Whisper model.");
  // The runtime is missing here as well, so this answer shows that the cancel flag is checked
  // first; the next call, with the idle flag, gets as far as the runtime.
  EXPECT_EQ(outcome(install_cpu_whisper_model(rig.models, "whisper-tiny", cancelled, {}, sources)),
            "Transcription cancelled.");
  EXPECT_EQ(outcome(install_cpu_whisper_model(rig.models, "whisper-tiny", idle, {}, sources)), no_runtime);
  EXPECT_EQ(outcome(install_gpu_speech_model(rig.models, "whisper-tiny", idle, {}, sources)),
            "Choose a downloadable GPU speech model.");
  EXPECT_EQ(outcome(install_gpu_speech_model(rig.models, "whisper-tiny-fp32-cuda", cancelled, {}, sources)),
            "Transcription cancelled.");
  // The same cancelled flag yields the install text here, not the transcription text the two model
  // installers give.
  EXPECT_EQ(outcome(prepare_optional_staging(rig.models, cancelled, {}, sources)), std::string("Install cancelled."));
  // A verified runtime is enough: nothing is fetched.
  rig.lay_out_cpu_runtime();
  EXPECT_EQ(outcome(prepare_optional_staging(rig.models, idle, {}, sources)), "ok");
  // Covers the whole test: the refusals above and the passing call together made no request.
  EXPECT_TRUE(rig.site.server.requests().empty());
  EXPECT_TRUE(entries_named(rig.models / "optional", ".install-").empty());
  // The error is a fixed opening followed by the system's own message for the code.
  EXPECT_EQ(optional_folder_error(std::make_error_code(std::errc::permission_denied)).error(),
            "Cannot create the optional models folder: Permission denied");
}

}  // namespace
}  // namespace vx::models

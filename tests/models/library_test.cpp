/*
 * Checks how the model library view is assembled from the catalogue, the files on disk, the
 * install tracker, the resource manager and the memory probes, and how it is written as JSON. Each
 * test makes a fixture with its own temporary folder, changes one of those inputs, then builds the
 * library again and compares the entries. Small fake files are pinned by their real size and
 * digest, so verification runs for real without a download. Time comes from a clock the tests
 * advance by hand, which lets cache ages be tested exactly and without waiting.
 */
#include "models/library.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "models/catalog.hpp"
#include "models/digest.hpp"
#include "models/estimates.hpp"
#include "models/granite_package.hpp"
#include "models/install_state.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using test_support::sha256_of;
using V = VerifyOutcome;
using namespace std::chrono_literals;

// Writes a fixture file, creating its folders.
void put(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  vx::test::write_text_file(path, content);
}

// The pin's size and digest are computed from the same text that lay_out writes, "content of "
// plus the name. Both places must keep that text identical, or every laid-out file would fail
// verification.
PinnedFile pin_of(std::string name) {
  const std::string content = "content of " + name;
  return PinnedFile{name, content.size(), sha256_of(content)};
}

void lay_out(const fs::path& folder, const std::vector<PinnedFile>& files) {
  for (const PinnedFile& f : files) put(folder / f.name, "content of " + f.name);
}

// A temporary models folder with pin tables of its own (a CPU runtime, Whisper Tiny, the speaker
// model and the CUDA runtime), a resource manager over fixed machine figures, a tracker and a
// VRAM cache on a clock the test moves.
class Library {
 public:
  // Members are initialised before this body runs, so readiness is constructed while the pin
  // tables are still empty. The tests rely on it seeing the tables as they are filled here.
  Library() {
    pins.cpu_speech_runtime = {pin_of("libonnxruntime.so"), pin_of("libsherpa-onnx-c-api.so"),
                               pin_of("silero_vad.onnx")};
    pins.onnx_runtime = pins.cpu_speech_runtime[0];
    // whisper-tiny is the sole CPU Whisper row, which is why install_whisper can take its files
    // from index 0.
    pins.cpu_whisper = {{"whisper-tiny", {pin_of("encoder.int8.onnx"), pin_of("tokens.txt")}}};
    pins.cuda_speech_runtime = {pin_of("libcuda-runtime.so")};
    pins.cuda_voice_detector = pin_of("silero_vad.onnx");
    pins.diarization = {pin_of("model.int8.onnx")};
    pins.cpu_runtime_download_bytes = 8'179'934;
    // Dictation and meetings name the same model on purpose: the first test expects one entry to
    // list both uses.
    settings.asrModel = "whisper-tiny";
    settings.meetingAsrModel = "whisper-tiny";
    settings.cleanupModel = "local-rules";
  }

  // The result points into this fixture, so it must not outlive it. The memory figures are fixed
  // at 16 GiB in total with 9 GiB available, and Granite is always reported as having no device. A
  // test that needs another input changes the returned copy and calls build_model_library itself.
  LibrarySources sources() {
    LibrarySources s;
    s.readiness = &readiness;
    s.installs = &installs;
    s.resources = &resources;
    s.vram = &vram;
    s.memory = [] { return test::ram(16 * test::kGiB, 9 * test::kGiB); };
    s.granite_problem = [] { return std::optional<std::string>(kGraniteNoDevice); };
    s.pins = &no_pins;
    return s;
  }
  ModelLibrary build() { return build_model_library(models, settings, sources()); }
  // Builds the whole library again on every call, so a lookup has the side effects of a build: it
  // can start a background check, refresh a cache or run the VRAM probe. The loop is valid because
  // binding to a member of the temporary keeps the whole temporary alive until the loop ends. An
  // unknown id records a failure and returns an empty entry, so the calling test carries on.
  LibraryEntry entry(std::string_view id) {
    for (LibraryEntry& e : build().models) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return {};
  }

  void install_runtime() { lay_out(sherpa_runtime_dir(models), pins.cpu_speech_runtime); }
  void install_whisper() { lay_out(optional_model_dir(models, "whisper-tiny"), pins.cpu_whisper[0].files); }
  // Receipts for everything laid out, so background checks answer at once.
  void verify_now() { (void)readiness.whisper_cpu_model_state(models, "whisper-tiny", true); }

  // Declaration order matters from here on. models is read from dir, readiness needs pins and
  // verifier, and resources needs machine and clock, so each must come after what it uses.
  // Destruction runs in reverse, so readiness goes before the verifier and the folder is removed
  // last.
  vx::test::TempDir dir;
  fs::path models = dir.path();
  PinTables pins;
  PinTable no_pins;
  ModelVerifier verifier;
  ModelReadiness readiness{pins, verifier};
  test::ManualClock clock;
  test::Machine machine;
  ResourceManager resources{test::options_for(machine, clock)};
  InstallTracker installs{[this] { return clock.now(); }};
  // Counts real runs of the probe, which is how a test tells a cached answer from a fresh one.
  int vram_probes = 0;
  // Empty by default, meaning the probe finds no graphics memory; the hardware figures are then
  // absent rather than zero.
  std::optional<GpuMemory> vram_answer;
  VramProbeCache vram{[this] {
                        ++vram_probes;
                        return vram_answer;
                      },
                      [this] { return clock.now(); }};
  store::Settings settings;
};

TEST(ModelLibraryTest, AnEmptyFolderShowsEveryGroupNotInstalled) {
  Library lib;
  const ModelLibrary library = lib.build();
  ASSERT_EQ(library.models.size(), kCatalogSize);
  EXPECT_FALSE(library.hardware.unifiedMemory);
  EXPECT_EQ(library.hardware.totalRamBytes, 16 * test::kGiB);
  EXPECT_EQ(library.hardware.dedicatedVramBytes, std::nullopt);
  EXPECT_EQ(library.hardware.availableVramBytes, std::nullopt);

  // disk is the size of the model itself, while total is what an install would have to fetch, so
  // total can be larger when something else must come with the model.
  struct Case {
    std::string_view id;
    std::string_view state;
    std::uint64_t disk;
    std::uint64_t total;
    bool installable;
    bool removable;
  };
  // Whether this model can be installed follows its published flag in the catalogue, so the row
  // holds for either value.
  const bool punct_published = find_catalog_entry("voxtane-punct-v1")->published;
  // The speaker and punctuation rows include the missing CPU runtime in their totals: 103'871'648
  // + 8'179'934 = 112'051'582 for the first. The added figure is the cpu_runtime_download_bytes
  // set in the fixture. local-rules has no files, so it counts as installed at zero bytes and
  // cannot be removed.
  const Case cases[] = {
      {"moonshine-medium", "not-installed", 269'141'623, 269'141'623, true, false},
      {"moonshine-tiny-streaming", "not-installed", 45'233'659, 45'233'659, true, false},
      {"parakeet-tdt-0.6b-v2", "not-installed", 661'190'513, 661'190'513, true, false},
      {"qwen3-asr-1.7b-q8-metal", "unavailable", 2'520'744'288, 2'520'744'288, false, false},
      {"qwen3-asr-1.7b-q4-metal", "unavailable", 1'638'144'896, 1'638'144'896, false, false},
      {"granite-speech-4.1-2b-nar-q8", "unavailable", 2'498'105'472, 3'267'212'309, false, false},
      {"nemotron-3-diarization", "not-installed", 103'871'648, 112'051'582, true, false},
      {"voxtane-punct-v1", "not-installed", 302'708'257, 302'708'257 + 8'179'934, punct_published, false},
      {"lfm2.5-1.2b", "not-installed", 730'895'168, 730'895'168, true, false},
      {"local-rules", "installed", 0, 0, false, false},
      {"whisper-tiny", "not-installed", 103'609'903, 103'609'903, true, false},
      {"whisper-tiny-fp32-cuda", "not-installed", 152'969'611, 1'475'811'533, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const auto it = std::find_if(library.models.begin(), library.models.end(),
                                 [&](const LibraryEntry& e) { return e.id == c.id; });
    // Fatal, because the checks below dereference the iterator.
    ASSERT_NE(it, library.models.end());
    EXPECT_EQ(it->state, c.state);
    EXPECT_EQ(it->diskBytes, c.disk);
    EXPECT_EQ(it->downloadedBytes, 0u);
    EXPECT_EQ(it->totalBytes, c.total);
    EXPECT_EQ(it->installable, c.installable);
    EXPECT_EQ(it->removable, c.removable);
    EXPECT_EQ(it->supported, c.state != "unavailable");
    EXPECT_EQ(it->error, std::nullopt);
    EXPECT_EQ(it->stage, std::nullopt);
  }
  // Covers each CUDA entry in the catalogue, not just the one in the table above.
  for (const LibraryEntry& e : library.models) {
    if (!is_cuda_catalog_model(e.id)) continue;
    EXPECT_TRUE(e.deprecated) << e.id;
    EXPECT_FALSE(e.installable) << e.id;
    EXPECT_EQ(e.guidance, catalog_texts().cuda_paused) << e.id;
  }
  // The entries below are picked by position, so they depend on the catalogue's order. Adding or
  // moving a model means updating these indexes, and those in the serialisation test too.
  const auto& granite = library.models[10];
  EXPECT_EQ(granite.compatibility, "Granite meetings need an NVIDIA graphics card and its CUDA driver. No usable NVIDIA device was detected.");
  const auto& speakers = library.models[11];
  EXPECT_EQ(speakers.ramMinBytes, std::nullopt);
  EXPECT_EQ(speakers.vramMaxBytes, 0u);
  EXPECT_EQ(library.models[12].ramMinBytes, 400'000'000u);
  EXPECT_EQ(library.models[19].ramMaxBytes, std::nullopt);
  // One id in two roles; the preview, speaker and punctuation entries never show a role.
  const auto& tiny = library.models[20];
  EXPECT_EQ(tiny.usedBy, (std::vector<std::string>{"asr", "meetingSpeech"}));
  EXPECT_EQ(library.models[19].usedBy, std::vector<std::string>{"cleanup"});
  EXPECT_TRUE(library.models[2].usedBy.empty());
}

// One model through the states an install, the background check and the resource state give it.
TEST(ModelLibraryTest, StatesOfOneModel) {
  Library lib;
  lib.install_runtime();
  lib.install_whisper();
  // 28 + 21 = 49 bytes. Once the model is installed, the sizes come from the files on disk and no
  // longer from the catalogue's 103'609'903.
  const std::uint64_t installed_bytes = std::string("content of encoder.int8.onnx").size() +
                                        std::string("content of tokens.txt").size();

  // Files without receipts: checking, and the background pass settles it.
  auto checking = lib.entry("whisper-tiny");
  // This first build also queues the check that wait_idle waits for below; without the wait the
  // next lookup could still say "checking".
  EXPECT_EQ(checking.state, "checking");
  EXPECT_FALSE(checking.removable);
  ASSERT_TRUE(lib.verifier.wait_idle(60s));
  auto installed = lib.entry("whisper-tiny");
  EXPECT_EQ(installed.state, "installed");
  EXPECT_EQ(installed.diskBytes, installed_bytes);
  EXPECT_EQ(installed.downloadedBytes, installed_bytes);
  EXPECT_EQ(installed.totalBytes, installed_bytes);
  EXPECT_TRUE(installed.removable);

  // The job's model is busy; once the job ends the resident model is ready.
  ASSERT_TRUE(lib.resources.admit_speech_inference("whisper-tiny", "dictation"));
  EXPECT_EQ(lib.entry("whisper-tiny").state, "busy");
  // Residency is recorded while the job is still running, so the model goes straight from busy to
  // ready when the job ends.
  lib.resources.note_speech_model_resident("whisper-tiny");
  lib.resources.end_speech_job();
  EXPECT_EQ(lib.entry("whisper-tiny").state, "ready");

  // While another thread holds the resource state the model shows as installed.
  {
    // held makes sure the other thread owns the state before the lookup starts, and release keeps
    // it owned until the lookup has returned. A build that waited for the state would hang here,
    // since release is set only afterwards. The check in between is non-fatal so that the thread
    // is joined even when it fails; destroying a joinable std::thread ends the process.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
      auto guard = lib.resources.resource_state();
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(lib.entry("whisper-tiny").state, "installed");
    release.set_value();
    holder.join();
  }

  struct InstallCase {
    InstallStatus status;
    std::optional<std::string> message;
    std::string_view state;
    std::optional<std::string_view> error;
    std::optional<std::string_view> stage;
  };
  // A failed install whose message is one of the cancel wordings becomes "cancelled" and carries
  // no error. Done gives way to the model's ordinary state, which is "ready" because the model is
  // still resident from the steps above.
  const InstallCase installs[] = {
      {InstallStatus::Downloading, std::nullopt, "downloading", std::nullopt, "model files"},
      {InstallStatus::Verifying, std::nullopt, "verifying", std::nullopt, "model files"},
      {InstallStatus::Busy, std::nullopt, "busy", std::nullopt, std::nullopt},
      {InstallStatus::Failed, "The download stopped early. Nothing was installed.", "failed",
       "The download stopped early. Nothing was installed.", std::nullopt},
      {InstallStatus::Failed, "Install cancelled.", "cancelled", std::nullopt, std::nullopt},
      // The CPU Whisper and CUDA installers' own wording of a cancel.
      {InstallStatus::Failed, "Transcription cancelled.", "cancelled", std::nullopt, std::nullopt},
      {InstallStatus::Done, std::nullopt, "ready", std::nullopt, std::nullopt},
  };
  for (const InstallCase& c : installs) {
    SCOPED_TRACE(std::string(c.state));
    {
      // The inner scope gives the lock back before the tracker is used again.
      auto state = lib.installs.lock_install_state();
      ASSERT_TRUE(state);
      InstallEntry entry;
      entry.status = c.status;
      entry.message = c.message;
      // 5 of 40 cannot be confused with the 49 bytes on disk, so the checks below prove that the
      // figures come from the tracker.
      entry.downloaded = 5;
      entry.total = 40;
      (**state)["whisper-tiny"] = entry;
    }
    // Set for every row, so the rows that expect no stage show that it is left out unless the
    // install is downloading or verifying.
    lib.installs.set_install_stage("whisper-tiny", kStageModelFiles);
    const auto e = lib.entry("whisper-tiny");
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.error, c.error ? std::optional<std::string>(*c.error) : std::nullopt);
    EXPECT_EQ(e.stage, c.stage ? std::optional<std::string>(*c.stage) : std::nullopt);
    if (c.status != InstallStatus::Done) {
      EXPECT_EQ(e.downloadedBytes, 5u);
      EXPECT_EQ(e.totalBytes, 40u);
    }
  }

  // A model that is not installed and has a failed install shows the failure, not "not-installed".
  fs::remove_all(optional_model_dir(lib.models, "whisper-tiny"));
  lib.installs.set_install_status("whisper-tiny", InstallStatus::Failed, "Disk full.");
  EXPECT_EQ(lib.entry("whisper-tiny").state, "failed");
}

TEST(ModelLibraryTest, InstalledSizesCountDirectRegularFilesAndAreCachedTenSeconds) {
  Library lib;
  lib.install_runtime();
  lib.install_whisper();
  lib.verify_now();
  const fs::path folder = optional_model_dir(lib.models, "whisper-tiny");
  // Neither this 1000-byte nested file nor the link may add to the size, which stays at 28 + 21 =
  // 49.
  put(folder / "sub" / "nested.bin", std::string(1000, 'x'));
  fs::create_symlink(folder / "tokens.txt", folder / "tokens-link.txt");
  const std::uint64_t direct = fs::file_size(folder / "encoder.int8.onnx") + fs::file_size(folder / "tokens.txt");
  EXPECT_EQ(lib.entry("whisper-tiny").diskBytes, direct);

  put(folder / "extra.bin", "12345");
  // At 9 seconds the cached 49 is still served. One second later its age is exactly ten seconds,
  // which already counts as expired, and the 5 new bytes appear.
  lib.clock.advance(9s);
  EXPECT_EQ(lib.entry("whisper-tiny").diskBytes, direct);
  lib.clock.advance(1s);
  EXPECT_EQ(lib.entry("whisper-tiny").diskBytes, direct + 5);
  // An install status change empties the cache at once.
  put(folder / "more.bin", "123");
  EXPECT_EQ(lib.entry("whisper-tiny").diskBytes, direct + 5);
  {
    auto state = lib.installs.lock_install_state();
    (**state)["whisper-tiny"] = InstallEntry{};
  }
  // The clock has not moved since the last measurement, so only the status change can explain the
  // 3 further bytes: 49 + 5 + 3 = 57.
  lib.installs.set_install_status("whisper-tiny", InstallStatus::Done, std::nullopt);
  EXPECT_EQ(lib.entry("whisper-tiny").diskBytes, direct + 8);
}

// The first build must answer "checking" and leave the hashing to the background. The total is
// read again only after wait_idle, when it can no longer move, so any hashing by the three later
// builds would show as a difference.
TEST(ModelLibraryTest, BuildingNeverHashes) {
  Library lib;
  lib.install_runtime();
  lib.install_whisper();
  const std::uint64_t before = lib.verifier.bytes_hashed();
  EXPECT_EQ(lib.entry("whisper-tiny").state, "checking");
  ASSERT_TRUE(lib.verifier.wait_idle(60s));
  const std::uint64_t after_background = lib.verifier.bytes_hashed();
  EXPECT_GT(after_background, before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lib.entry("whisper-tiny").state, "installed");
    EXPECT_EQ(lib.verifier.bytes_hashed(), after_background);
  }
  EXPECT_EQ(lib.verifier.queued_jobs(), 0u);
}

TEST(ModelLibraryTest, VramProbeIsReusedForFiveSeconds) {
  Library lib;
  lib.vram_answer = GpuMemory{8 * test::kGiB, 6 * test::kGiB};
  auto first = lib.build();
  EXPECT_EQ(first.hardware.dedicatedVramBytes, 8 * test::kGiB);
  EXPECT_EQ(first.hardware.availableVramBytes, 6 * test::kGiB);
  // The answer is withdrawn straight away, so the 8 GiB seen at 4 seconds can come only from the
  // cache. At 5 seconds the probe runs again and finds nothing.
  lib.vram_answer.reset();
  lib.clock.advance(4s);
  EXPECT_EQ(lib.build().hardware.dedicatedVramBytes, 8 * test::kGiB);
  EXPECT_EQ(lib.vram_probes, 1);
  lib.clock.advance(1s);
  const auto later = lib.build();
  EXPECT_EQ(later.hardware.dedicatedVramBytes, std::nullopt);
  EXPECT_EQ(later.hardware.availableVramBytes, std::nullopt);
  EXPECT_EQ(lib.vram_probes, 2);
  // A probe that found nothing is reused like any other.
  lib.clock.advance(4s);
  (void)lib.build();
  EXPECT_EQ(lib.vram_probes, 2);
}

TEST(ModelLibraryTest, GuidanceForTheSelectedSetup) {
  const std::string lead = fmt::format("This computer has {} RAM; about {} is available now. Your selected dictation "
                                       "setup is estimated to use ",
                                       format_bytes(16 * test::kGiB), format_bytes(9 * test::kGiB));
  const std::string tail =
      " while active. Leave room for your other apps. Estimates are provisional (weights + engine/context "
      "assumptions documented per model); disk size is real and separate. Text models run on CPU, or NVIDIA CUDA "
      "when that runtime is present. AMD graphics are not supported.";
  // Each estimate is a low and high pair; value() throws if the model has none, which stops the
  // test before any comparison.
  const auto speech = model_ram_estimate("moonshine-medium").value();
  const auto text = model_ram_estimate("lfm2.5-1.2b").value();
  // 256 MiB, added once to both ends of the range in either memory mode.
  constexpr std::uint64_t allowance = 268'435'456;
  // Equal ends are written as one figure, without the dash.
  const auto range = [](std::uint64_t low, std::uint64_t high) {
    return low == high ? format_bytes(low) : format_bytes(low) + "\u2013" + format_bytes(high);
  };
  struct Case {
    std::string_view name;
    std::string cleanup;
    store::MemoryMode mode;
    std::string estimate;
  };
  const Case cases[] = {
      // The host rules are estimated at nothing; an id no table knows has no estimate at all.
      {"rules count as nothing", "local-rules", store::MemoryMode::Overlap,
       range(speech.first + allowance, speech.second + allowance)},
      {"no estimate", "retired-text-model", store::MemoryMode::Overlap, "an unmeasured amount"},
      {"overlap adds both", "lfm2.5-1.2b", store::MemoryMode::Overlap,
       range(speech.first + text.first + allowance, speech.second + text.second + allowance)},
      {"sequential takes the larger", "lfm2.5-1.2b", store::MemoryMode::Sequential,
       range(std::max(speech.first, text.first) + allowance, std::max(speech.second, text.second) + allowance)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Library lib;
    lib.settings.asrModel = "moonshine-medium";
    lib.settings.cleanupModel = c.cleanup;
    lib.settings.memoryMode = c.mode;
    // The resource manager and the builder are given the same settings, so the two cannot disagree
    // about the memory mode.
    lib.resources.apply_resource_settings(lib.settings);
    EXPECT_EQ(lib.build().guidance, lead + c.estimate + tail);
  }
  // Unknown memory figures are written as unknown.
  Library lib;
  // build() makes fresh sources each time, so the changed memory function has to be passed to the
  // builder directly.
  auto sources = lib.sources();
  sources.memory = [] { return test::ram(std::nullopt, std::nullopt); };
  EXPECT_TRUE(build_model_library(lib.models, lib.settings, sources)
                  .guidance.starts_with("This computer has unknown RAM; about unknown is available now."));
}

TEST(ModelLibraryTest, SerializedWithEveryKeyInOrder) {
  Library lib;
  const std::string text = serialize_model_library(lib.build());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // 17179869184 and 9663676416 are 16 and 9 GiB in bytes. Missing VRAM figures are written as
  // null, and their keys stay.
  EXPECT_TRUE(text.starts_with("{\"hardware\":{\"unifiedMemory\":false,\"totalRamBytes\":17179869184,"
                               "\"availableRamBytes\":9663676416,\"dedicatedVramBytes\":null,"
                               "\"availableVramBytes\":null},\"models\":[{\"id\":\"moonshine-medium\","))
      << text.substr(0, 300);
  // ordered_json keeps the keys as they appear in the text; the default json type sorts them and
  // would hide a wrong order.
  const auto value = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "models", "guidance"}));
  const std::vector<std::string> entry_keys = {
      "id", "name", "kind", "roles", "family", "languages", "older", "deprecated", "diskBytes", "ramMinBytes",
      "ramMaxBytes", "vramMinBytes", "vramMaxBytes", "memoryBasis", "guidance", "evidence", "backend",
      "compatibility", "state", "downloadedBytes", "totalBytes", "error", "installable", "removable", "usedBy",
      "revision", "quantization", "contextTokens", "supported", "stage"};
  ASSERT_EQ(value["models"].size(), kCatalogSize);
  // Each entry must have the full key list, including those whose values are null, so a reader
  // never has to handle an absent key.
  for (const auto& entry : value["models"]) {
    std::vector<std::string> names;
    for (const auto& [key, _] : entry.items()) names.push_back(key);
    EXPECT_EQ(names, entry_keys) << entry["id"];
  }
  EXPECT_TRUE(value["models"][19]["ramMinBytes"].is_null());
  EXPECT_EQ(value["models"][10]["contextTokens"], 4096);
}

}  // namespace
}  // namespace vx::models

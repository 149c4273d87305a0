/*
 * Exercises the bookkeeping behind model installs: entries, stages and cancel flags in the
 * tracker, the lock that admits one install, the folder size caches, and the checks on recording,
 * runtimes, download size and free space. The tracker tests first put an entry into the locked
 * map, because reports do not create one, and then read a snapshot back. The cache tests run on a
 * clock variable they advance by hand, so ages are exact without sleeping. The runtime tests write
 * small files, pin the digests computed from the same bytes and ask a readiness built over those
 * pins.
 */
#include "models/install_state.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/digest.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "platform/names.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = InstallStatus;
using test::TempDir;
using test::write_text_file;

// Assigns a whole entry under the state lock, so an earlier entry with the same id loses its
// progress and message. The total of 100 is what a case still sees when no progress report has
// replaced it. The guard ends with this function, which leaves the lock free for the reporters
// called next.
void add_entry(InstallTracker& tracker, const std::string& id, InstallStatus status, std::uint64_t total = 100) {
  auto state = tracker.lock_install_state();
  ASSERT_TRUE(state);
  InstallEntry entry;
  entry.status = status;
  entry.total = total;
  (**state)[id] = entry;
}


// One tracker serves the whole table; add_entry resets "m" before each report, so a case does not
// inherit the downloaded count or message of the one before.
TEST(ModelsInstallState, ReportersChangeOnlyEntriesThatExist) {
  InstallTracker tracker;
  struct Case {
    const char* what;
    InstallStatus start;
    std::function<void(InstallTracker&)> report;
    InstallStatus status;
    std::uint64_t downloaded;
    std::uint64_t total;
    std::optional<std::string> message;
  };
  // Progress below the total pulls a verifying entry back to Downloading (5 of 10), while the full
  // total leaves it at Verifying (10 of 10). A status report leaves the numbers alone, so those
  // cases keep 0 downloaded and the seeded total of 100.
  const Case cases[] = {
      {"a report below the total while verifying", S::Verifying, [](auto& t) { t.set_install_progress("m", 5, 10); },
       S::Downloading, 5, 10, {}},
      {"a report of the whole total while verifying", S::Verifying, [](auto& t) { t.set_install_progress("m", 10, 10); },
       S::Verifying, 10, 10, {}},
      {"a report while downloading", S::Downloading, [](auto& t) { t.set_install_progress("m", 7, 10); },
       S::Downloading, 7, 10, {}},
      {"a failure with its message", S::Downloading,
       [](auto& t) { t.set_install_status("m", S::Failed, "Install cancelled."); }, S::Failed, 0, 100,
       "Install cancelled."},
      {"a new status drops the old message", S::Downloading,
       [](auto& t) {
         // Both reports run on the same entry: the second one carries no message and has to erase
         // "first", or a retry would still show the earlier failure.
         t.set_install_status("m", S::Failed, "first");
         t.set_install_status("m", S::Verifying, std::nullopt);
       },
       S::Verifying, 0, 100, {}},
      {"reports for another id", S::Downloading,
       [](auto& t) {
         // No entry exists for "other", and neither report may create one; "m" must come out as it
         // was seeded.
         t.set_install_progress("other", 1, 2);
         t.set_install_status("other", S::Failed, "x");
       },
       S::Downloading, 0, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add_entry(tracker, "m", c.start);
    c.report(tracker);
    const auto snapshot = tracker.install_entry_snapshot("m");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, c.status);
    EXPECT_EQ(snapshot->downloaded, c.downloaded);
    EXPECT_EQ(snapshot->total, c.total);
    EXPECT_EQ(snapshot->message, c.message);
    EXPECT_FALSE(tracker.install_entry_snapshot("other"));
  }
}

// The statuses are applied in turn to one entry. The stage is set again in each round because
// Failed and Done remove it, and the folder is measured again because each status report empties
// the size cache.
TEST(ModelsInstallState, AFinalStatusClearsTheStageAndEveryStatusTheSizeCache) {
  TempDir tmp;
  write_text_file(tmp / "a.bin", "12345");
  InstallTracker tracker;
  add_entry(tracker, "m", S::Downloading);
  for (const InstallStatus status : {S::Downloading, S::Verifying, S::Busy, S::Failed, S::Done}) {
    tracker.set_install_stage("m", kStageModelFiles);
    (void)tracker.folder_sizes().folder_bytes(tmp.path());
    // Proves there is a cached size to lose; without it the zero after the status report would
    // hold even if nothing were cleared.
    ASSERT_EQ(tracker.folder_sizes().size(), 1u);
    tracker.set_install_status("m", status, std::nullopt);
    EXPECT_EQ(tracker.folder_sizes().size(), 0u);
    auto stages = tracker.lock_install_stages();
    ASSERT_TRUE(stages);
    // Downloading, Verifying and Busy keep the stage, so the count is 1; Failed and Done drop it,
    // so the count is 0.
    EXPECT_EQ((*stages)->count("m"), install_status_final(status) ? 0u : 1u) << static_cast<int>(status);
  }
  // Reporting no stage takes the id out of the map instead of storing an empty text under it.
  tracker.set_install_stage("m", kStageSpeechDetector);
  tracker.set_install_stage("m", std::nullopt);
  EXPECT_TRUE((*tracker.lock_install_stages())->empty());
}

TEST(ModelsInstallState, ActiveInstallsAndTheCancelFlag) {
  struct Case {
    InstallStatus status;
    bool active;
  };
  for (const Case c : {Case{S::Downloading, true}, Case{S::Verifying, true}, Case{S::Busy, true},
                       Case{S::Failed, false}, Case{S::Done, false}}) {
    // A fresh tracker per case lets the empty state be checked as inactive before the entry goes
    // in, so the answer afterwards comes from that single status.
    InstallTracker tracker;
    EXPECT_FALSE(tracker.model_install_active());
    add_entry(tracker, "m", c.status);
    EXPECT_EQ(tracker.model_install_active(), c.active) << static_cast<int>(c.status);
  }
  InstallTracker tracker;
  add_entry(tracker, "m", S::Downloading);
  // The result holds a handle to the flag, hence the two dereferences below: one for the result,
  // one for the handle.
  const auto flag = tracker.install_cancel_flag("m");
  ASSERT_TRUE(flag);
  EXPECT_TRUE(check_install_cancelled(**flag));
  (*flag)->store(true);
  // The flag is fetched again rather than reused: the store made through the first handle has to
  // show through the second, which is how a cancel request reaches a worker holding its own
  // handle.
  EXPECT_EQ(check_install_cancelled(**tracker.install_cancel_flag("m")).error(), "Install cancelled.");
  EXPECT_FALSE(tracker.install_cancel_flag("absent"));
}

// The guard is a temporary of the expression that calls at(), so the exception passes through
// while the lock is held, and that marks the state as poisoned. From then on locking returns an
// error, reports change nothing and the queries answer as if there were no install.
TEST(ModelsInstallState, APoisonedStateMakesEveryReportANoOp) {
  InstallTracker tracker;
  add_entry(tracker, "m", S::Downloading);
  try {
    (void)tracker.lock_install_state().value()->at("missing");
  } catch (const std::out_of_range&) {
  }
  const auto locked = tracker.lock_install_state();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Install state lock failed.");
  tracker.set_install_progress("m", 1, 2);
  tracker.set_install_status("m", S::Failed, "x");
  EXPECT_FALSE(tracker.model_install_active());
  EXPECT_FALSE(tracker.install_entry_snapshot("m"));
  EXPECT_FALSE(tracker.install_cancel_flag("m"));
}

// The two atomics order the threads: the first try starts after the holder reports that it has the
// lock, and the holder keeps it until release is set.
TEST(ModelsInstallState, TheInstallBusyLockIsOnlyEverTried) {
  InstallTracker tracker;
  std::atomic<bool> held = false;
  std::atomic<bool> release = false;
  std::jthread holder([&] {
    auto guard = tracker.ensure_no_install_running();
    ASSERT_TRUE(guard);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  auto refused = tracker.ensure_no_install_running();
  // The holder lets go only after this check, so a call that waited for the lock would not return
  // at all; the bound also rules out a try with a noticeable timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A model is being installed. Wait for it to finish before changing models.");
  release = true;
  // Joining makes sure the holder's guard is gone before the next try, which is expected to
  // succeed.
  holder.join();
  {
    auto guard = tracker.ensure_no_install_running();
    EXPECT_TRUE(guard);
  }
  // A holder that failed inside leaves the lock refusing for good.
  try {
    // The guard is destroyed while the exception unwinds, unlike the normal release in the block
    // above. The later refusal carries the same text as a lock that is merely busy.
    auto guard = tracker.ensure_no_install_running();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(tracker.ensure_no_install_running().error(),
            "A model is being installed. Wait for it to finish before changing models.");
}

TEST(ModelsInstallState, FolderSizesAreCachedForTenWholeSecondsOnTheClock) {
  TempDir tmp;
  const fs::path folder = tmp / "model";
  fs::create_directories(folder / "sub");
  write_text_file(folder / "a.bin", std::string(1000, 'a'));
  write_text_file(folder / "b.bin", std::string(234, 'b'));
  write_text_file(folder / "sub/deep.bin", std::string(5000, 'd'));  // not a direct child
  fs::create_symlink(folder / "a.bin", folder / "link.bin");         // a link adds nothing

  // The cache reads this variable through the lambda's reference, so adding to it ages the stored
  // sizes by exactly that much.
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  FolderSizeCache cache([&now] { return now; });
  // 1000 + 234 = 1234: the 5000 bytes in the subfolder and the linked copy of a.bin stay out of
  // the sum.
  EXPECT_EQ(cache.folder_bytes(folder), 1234u);
  write_text_file(folder / "c.bin", std::string(66, 'c'));
  now += 9999ms;
  EXPECT_EQ(cache.folder_bytes(folder), 1234u);  // 9 whole seconds: still fresh
  now += 1ms;
  EXPECT_EQ(cache.folder_bytes(folder), 1300u);  // 10 whole seconds: measured again
  write_text_file(folder / "d.bin", "d");
  // No time has passed since the last measurement, so the new byte stays hidden until clear()
  // drops the stored size; then 1300 + 1 = 1301.
  EXPECT_EQ(cache.folder_bytes(folder), 1300u);
  cache.clear();
  EXPECT_EQ(cache.folder_bytes(folder), 1301u);
  // A missing folder measures 0 and that answer is stored too, which the filling below relies on:
  // with this entry and the model folder already held, 126 absent names bring the cache to 128.
  EXPECT_EQ(cache.folder_bytes(tmp / "absent"), 0u);

  // A full cache is emptied before the next insert.
  for (int i = 0; cache.size() < 128; ++i) (void)cache.folder_bytes(tmp / fmt::format("none-{}", i));
  EXPECT_EQ(cache.size(), 128u);
  (void)cache.folder_bytes(folder);
  EXPECT_EQ(cache.size(), 128u);  // a fresh entry is answered without an insert
  // Ten seconds make the folder's entry stale, so it is measured and inserted again; the cache is
  // full, so it is emptied first and the new entry is left alone in it.
  now += 10s;
  (void)cache.folder_bytes(folder);
  EXPECT_EQ(cache.size(), 1u);
}

// The tracker's model_sizes cache differs from FolderSizeCache as built above: it descends into
// subfolders, and it measures again as soon as an entry is older than nine seconds. At 9.001 s the
// other cache, which counts whole seconds up to ten, would still give its old answer.
TEST(ModelsInstallState, ModelListSizesWalkTheWholeFolder) {
  test::TempDir tmp;
  const fs::path folder = tmp / "model";
  fs::create_directories(folder / "sub/deep");
  fs::create_directories(tmp / "outside");
  write_text_file(folder / "a.bin", std::string(1000, 'a'));
  write_text_file(folder / "sub/deep/b.bin", std::string(234, 'b'));
  write_text_file(tmp / "outside/c.bin", std::string(5000, 'c'));
  fs::create_symlink(folder / "a.bin", folder / "link.bin");                  // not counted twice
  fs::create_directory_symlink(tmp / "outside", folder / "sub" / "outside");  // not followed

  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  InstallTracker tracker([&now] { return now; });
  FolderSizeCache& sizes = tracker.model_sizes();
  // 1000 + 234 = 1234 with the nested file included; following the folder link would add 5000 and
  // the file link another 1000.
  EXPECT_EQ(sizes.folder_bytes(folder), 1234u);
  write_text_file(folder / "sub/d.bin", std::string(66, 'd'));
  now += 9s;
  EXPECT_EQ(sizes.folder_bytes(folder), 1234u);  // 9 s old: still shown
  now += 1ms;
  EXPECT_EQ(sizes.folder_bytes(folder), 1300u);  // older than 9 s: measured again
  write_text_file(folder / "e.bin", "e");
  EXPECT_EQ(sizes.folder_bytes(folder), 1300u);
  // A finished install empties both caches.
  tracker.set_install_status("any", InstallStatus::Done, std::nullopt);
  // The status was reported for an id that has no entry and still emptied this cache, so the extra
  // byte shows without the clock moving.
  EXPECT_EQ(sizes.folder_bytes(folder), 1301u);
  EXPECT_EQ(sizes.folder_bytes(tmp / "absent"), 0u);
}

TEST(ModelsInstallState, RecordingAndLocalInferenceRefuseModelChanges) {
  ResourceManager resources;
  struct Case {
    bool meeting;
    std::string_view state;
    std::optional<std::string> error;
  };
  const std::string recording = "Finish recording before changing models.";
  // A meeting refuses even when the state is idle. Without one, idle and error let the change go
  // on, and the four working states refuse with the recording text.
  const Case cases[] = {
      {true, "idle", recording},       {false, "loading", recording}, {false, "listening", recording},
      {false, "finishing", recording}, {false, "cleaning", recording}, {false, "idle", {}},
      {false, "error", {}},
  };
  for (const Case& c : cases) {
    auto checked = ensure_no_recording_or_inference(c.meeting, c.state, resources);
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.error) << c.state;
  }
  (*resources.resource_state())->text_job = "lfm2.5-1.2b";
  EXPECT_EQ(ensure_no_recording_or_inference(false, "idle", resources).error(),
            "Local inference is busy. Wait for it to finish before changing models.");
  // The text job set above is still there, so both reasons apply; the recording text wins, which
  // fixes the order of the two checks.
  EXPECT_EQ(ensure_no_recording_or_inference(false, "listening", resources).error(), recording);
}

// Pin tables over fixture files whose digests are computed here.
struct PinnedFolder {
  TempDir tmp;
  fs::path models = tmp / "models";
  // A readiness built over these pins reads them in place: LlamaInstallBytes empties a list
  // afterwards and gets a new answer. The table and the verifier therefore have to outlive it.
  PinTables pins;
  ModelVerifier verifier;

  // Writes the file and derives its pin from the same bytes, so the two agree until a test changes
  // the file. The pin keeps just the file name; the folder it is looked up in depends on the pin
  // list it is put in.
  PinnedFile put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    write_text_file(path, bytes);
    return PinnedFile{path.filename().string(), bytes.size(), test_support::sha256_of(bytes)};
  }
};

// Despite the name, a true result means the install may go on. For a CUDA model that takes the
// pinned runtime files and the voice detector in place; removing the detector alone brings the
// refusal, while whisper-tiny passes either way.
TEST(ModelsInstallState, PausedCudaRuntimeDownloads) {
  PinnedFolder f;
  f.pins.cuda_speech = {ModelPins{"whisper-tiny-fp32-cuda", {}, true}};
  const fs::path runtime = gpu_runtime_dir(f.models);
  f.pins.cuda_speech_runtime = {f.put(runtime / "libcuda-part.so", "cuda")};
  f.pins.cuda_voice_detector = f.put(runtime / "silero_vad.onnx", "vad");
  const ModelReadiness readiness(f.pins, f.verifier);
  EXPECT_TRUE(cuda_runtime_download_paused(readiness, f.models, "whisper-tiny-fp32-cuda"));
  EXPECT_TRUE(cuda_runtime_download_paused(readiness, f.models, "whisper-tiny"));
  fs::remove(runtime / "silero_vad.onnx");
  EXPECT_EQ(cuda_runtime_download_paused(readiness, f.models, "whisper-tiny-fp32-cuda").error(),
            "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries "
            "is available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime.");
  EXPECT_TRUE(cuda_runtime_download_paused(readiness, f.models, "whisper-tiny"));
}

TEST(ModelsInstallState, MoonshineRuntimeCheck) {
  PinnedFolder f;
  const fs::path lib = f.models / platform::names::kMoonshineRuntimeLibDir;
  const PinnedFile library = f.put(lib / platform::names::kMoonshineLibrary, "moonshine library");
  const PinnedFile onnx = f.put(lib / "libonnxruntime.so", "onnx runtime");
  // Doubled braces are literal JSON braces to fmt, and the single pairs take the names, sizes and
  // digests that put() computed.
  auto identities = BundledIdentities::parse(fmt::format(
      R"({{"schemaVersion":1,"platform":"linux-x86_64","trust":{{}},"groups":[{{"id":"moonshine-runtime","directory":"d","files":[
         {{"name":"{}","bytes":{},"sha256":"{}"}},{{"name":"{}","bytes":{},"sha256":"{}"}}]}}]}})",
      library.name, *library.bytes, *library.sha256, onnx.name, *onnx.bytes, *onnx.sha256));
  ASSERT_TRUE(identities) << identities.error();
  // A plain pointer into the local result, so identities has to stay alive as long as the
  // readiness is asked.
  f.pins.identities = &*identities;
  const ModelReadiness readiness(f.pins, f.verifier);
  EXPECT_TRUE(moonshine_runtime_check(readiness, f.models));

  const std::string damaged =
      "Moonshine's speech runtime is missing or damaged. Repair Voxtane or choose a complete models folder in "
      "Setup, then retry.";
  // One letter changes case and the length stays the same, so the size still matches and the
  // digest has to catch it.
  write_text_file(lib / "libonnxruntime.so", "onnx runtimE");
  EXPECT_EQ(moonshine_runtime_check(readiness, f.models).error(), damaged);
  // The list's library entry is checked wherever the library was found, under its other name too.
  write_text_file(lib / "libonnxruntime.so", "onnx runtime");
  fs::rename(lib / platform::names::kMoonshineLibrary, lib / platform::names::kMoonshineVoiceLibrary);
  EXPECT_TRUE(moonshine_runtime_check(readiness, f.models));
  fs::remove(lib / platform::names::kMoonshineVoiceLibrary);
  EXPECT_EQ(moonshine_runtime_check(readiness, f.models).error(), damaged);
  // The built-in list has not recorded the Linux runtime's digests: never confirmed.
  EXPECT_EQ(moonshine_runtime_check(f.models).error(), damaged);
}

// The expected size is the sum of what is missing: the model's two files and the runtime of its
// variant. The files are written once to compute their pins and then removed, so the first answers
// count them in full.
TEST(ModelsInstallState, LlamaInstallBytes) {
  PinnedFolder f;
  const fs::path cpu_model = optional_model_dir(f.models, "cpu-llama");
  const PinnedFile decoder = f.put(cpu_model / "model.gguf", "decoder bytes");
  const PinnedFile encoder = f.put(cpu_model / "mmproj-model.gguf", "encoder");
  fs::remove_all(cpu_model);
  f.pins.llama_speech = {{ModelPins{"cpu-llama", {decoder, encoder}, true}, LlamaVariant::Cpu},
                         {ModelPins{"metal-llama", {decoder, encoder}, true}, LlamaVariant::Metal}};
  // This file is not written anywhere in the test, so the CPU runtime counts as missing until the
  // list is emptied near the end.
  f.pins.cpu_speech_runtime = {PinnedFile{"absent.so", 1, std::string(64, '0')}};
  f.pins.speech_vad_runtime = {};
  f.pins.speech_vad_voice_detector = PinnedFile{"silero_vad.onnx", std::nullopt, std::nullopt};
  f.pins.cpu_runtime_download_bytes = 8'179'934;
  const ModelReadiness readiness(f.pins, f.verifier);
  // 13 + 7 = 20 bytes, so the CPU model needs 8,179,934 + 20 = 8,179,954 while nothing is in
  // place.
  const std::uint64_t files = *decoder.bytes + *encoder.bytes;

  // A model outside the llama list gets no figure at all, which differs from the 0 a fully
  // installed one gets at the end.
  EXPECT_EQ(llama_install_bytes(readiness, f.models, "whisper-tiny", true), std::nullopt);
  EXPECT_EQ(llama_install_bytes(readiness, f.models, "cpu-llama", true), 8'179'934u + files);
  // The same two files under the Metal variant: the runtime share is a different figure and does
  // not come from cpu_runtime_download_bytes.
  EXPECT_EQ(llama_install_bytes(readiness, f.models, "metal-llama", true), 32'737'821u + files);
  (void)f.put(cpu_model / "model.gguf", "decoder bytes");
  (void)f.put(cpu_model / "mmproj-model.gguf", "encoder");
  EXPECT_EQ(llama_install_bytes(readiness, f.models, "cpu-llama", true), 8'179'934u);
  f.pins.cpu_speech_runtime = {};
  // With no runtime files pinned there is nothing left to fetch. The readiness was not rebuilt, so
  // it sees the emptied list.
  EXPECT_EQ(llama_install_bytes(readiness, f.models, "cpu-llama", true), 0u);
}

TEST(ModelsInstallState, PathsAndFreeSpace) {
  TempDir tmp;
  write_text_file(tmp / "file", "x");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_TRUE(path_exists(tmp / "file"));
  EXPECT_TRUE(path_exists(tmp / "link"));
  EXPECT_TRUE(path_exists(tmp.path()));
  // Existence is judged by what a link leads to: a link to a file exists, one whose target is gone
  // does not.
  EXPECT_FALSE(path_exists(tmp / "dangling"));
  EXPECT_FALSE(path_exists(tmp / "gone"));

  const auto free = free_disk_bytes(tmp.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // A failed query gives no value instead of 0, so it cannot be mistaken for a full disk.
  EXPECT_EQ(free_disk_bytes(tmp / "gone"), std::nullopt);
}

}  // namespace
}  // namespace vx::models

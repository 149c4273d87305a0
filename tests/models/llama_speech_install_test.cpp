// The llama.cpp speech installer against a local HTTPS stand-in and presence-only llama-server
// files at their default paths: its refusals before any download, the model already in place,
// the disk rule, a cancel during the shared runtime step, a damaged decoder, and the install from
// the model library through the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/task_pool.hpp"
#include "models/estimates.hpp"
#include "models/install_worker.hpp"
#include "models/llama_speech_install.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "support/pulse_daemon.hpp"
#include "install_site.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes into the rig's pins and also into the address the damaged decoder test serves over, so the
// two stay in step.
constexpr std::string_view kRevision = "36a678687ba7d07a74ca70ccb0e36902e005fb80";
constexpr std::string_view kCudaId = "qwen3-asr-1.7b-q8-cuda";
constexpr std::string_view kCpuId = "qwen3-asr-0.6b-q8-cpu";
constexpr std::string_view kDecoder = "Qwen3-ASR-1.7B-Q8_0.gguf";
constexpr std::string_view kEncoder = "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf";

using test_support::outcome;

// Holds everything one installer run needs. A test first changes what the site serves or pins,
// then calls finish(), and after that sources() or install(), which read the tables finish()
// built. installs is a reference to the tracker from install_tracker(), not a copy, so its entries
// would outlive the rig and are cleared at both ends of its life.
struct LlamaRig {
  test_support::InstallSite site;
  fs::path models = site.tmp / "models";
  std::optional<PinTable> table;
  std::optional<PinTables> pins;
  ModelVerifier verifier;
  std::optional<ModelReadiness> readiness;
  InstallTracker& installs = install_tracker();
  ResourceManager resources;
  // The default answer is unknown, which the installer accepts, so tests that are not about disk
  // space do not depend on the machine's disk. sources() calls through this member, so a test may
  // replace it later.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free = [](const fs::path&) {
    return std::optional<std::uint64_t>();
  };
  TaskPool pool{2};
  std::atomic<bool> cancel = false;
  // With the encoder's 2000 bytes the 1.7B CUDA model totals 5000; the different letters make a
  // swapped pair of files show up.
  const std::string decoder = std::string(3000, 'd');
  const std::string encoder = std::string(2000, 'e');

  LlamaRig() {
    fs::create_directories(models);
    forget();
    site.pin_cpu_runtime();
    // The 1.7B CUDA row and the 0.6B CPU row, both with their two files published.
    site.hub(pin_family::kLlamaSpeech, kCudaId, kDecoder, "ggml-org/Qwen3-ASR-1.7B-GGUF", kRevision, kDecoder, decoder);
    site.hub(pin_family::kLlamaSpeech, kCudaId, kEncoder, "ggml-org/Qwen3-ASR-1.7B-GGUF", kRevision, kEncoder, encoder);
    site.hub(pin_family::kLlamaSpeech, kCpuId, "Qwen3-ASR-0.6B-Q8_0.gguf", "ggml-org/Qwen3-ASR-0.6B-GGUF", kRevision,
             "Qwen3-ASR-0.6B-Q8_0.gguf", "small-decoder");
    site.hub(pin_family::kLlamaSpeech, kCpuId, "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf", "ggml-org/Qwen3-ASR-0.6B-GGUF",
             kRevision, "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf", "small-encoder");
  }
  // Gives the pool work up to 30 seconds first, since a worker still running could write tracker
  // entries after they were cleared.
  ~LlamaRig() {
    pool.drain(std::chrono::steady_clock::now() + 30s);
    forget();
  }
  // Each map is locked, cleared and released before the next is touched, so the two locks are not
  // held together here. A lock that cannot be had is passed over without failing the test.
  void forget() {
    if (auto state = installs.lock_install_state()) (**state).clear();
    if (auto stages = installs.lock_install_stages()) (**stages).clear();
  }
  // Takes a snapshot of the site's pins, so a row pinned afterwards is not seen. The order
  // matters: the pin tables come from table, and readiness is built on the pin tables.
  void finish() {
    table = site.table();
    pins = pin_tables_from(*table);
    readiness.emplace(*pins, verifier);
  }
  // A file where the app's llama-server build would be; only its presence counts here.
  void provision_server(LlamaVariant variant) const {
    const fs::path server = llama_server_path(variant, models);
    fs::create_directories(server.parent_path());
    test::write_text_file(server, "#!/bin/sh\n");
  }
  // Hands out pointers into the rig, so the rig must outlive the install; table and readiness are
  // empty until finish() has run.
  InstallSources sources() {
    InstallSources s;
    s.readiness = &*readiness;
    s.installs = &installs;
    s.resources = &resources;
    s.table = &*table;
    s.endpoints = site.endpoints();
    s.pool = &pool;
    s.free_space = [this](const fs::path& folder) { return free(folder); };
    return s;
  }
  // The installer run directly, with an install-state entry to report into.
  Result<> install(std::string_view id, LlamaInstallProgress& progress) {
    // emplace leaves an entry that is already there as it is, so a second run of the same model in
    // one test calls forget() first. The lock is a temporary that ends with this statement,
    // leaving the tracker free for the installer.
    installs.lock_install_state().value()->emplace(std::string(id), InstallEntry{});
    return install_llama_speech_model(models, id, cancel, progress, resolve_install_sources(sources()));
  }
  std::optional<InstallSnapshot> entry(std::string_view id) { return installs.install_entry_snapshot(id); }
  std::uint64_t downloads() const { return site.server.requests().size(); }
};

TEST(ModelsLlamaSpeechInstall, RefusalsComeBeforeAnyDownloadOrFolder) {
  LlamaRig rig;
  rig.finish();
  // Removes the folder the rig made, so that its absence at the end proves the refusals did not
  // create it.
  fs::remove_all(rig.models);
  struct Case {
    std::string id;
    bool cancelled;
    std::string expected;
  };
  // The same Metal model gives the cancel message when cancelled and the platform message when
  // not, so the cancel is looked at before the platform. The last two rows reach the runtime
  // check, and fail it because no llama-server file was provisioned.
  const std::vector<Case> cases = {
      {"no-such-model", false, "Choose a downloadable llama.cpp speech model."},
      {"qwen3-asr-1.7b-q8-metal", true, "Install cancelled."},
      {"qwen3-asr-1.7b-q8-metal", false, "This speech model requires an Apple Silicon Mac."},
      {"qwen3-asr-1.7b-q4-metal", false, "This speech model requires an Apple Silicon Mac."},
      {std::string(kCudaId), false,
       "The bundled llama.cpp CUDA 13.3 runtime is missing. Restore the app's speech runtime before installing this "
       "model."},
      {std::string(kCpuId), false,
       "The bundled llama.cpp CPU runtime is missing. Restore the app's speech runtime before installing this model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    rig.cancel = c.cancelled;
    LlamaInstallProgress progress{c.id, 0, 0};
    EXPECT_EQ(outcome(rig.install(c.id, progress)), c.expected);
  }
  // Nothing was created and nothing was asked of the network.
  EXPECT_FALSE(fs::exists(rig.models));
  EXPECT_EQ(rig.downloads(), 0u);
}

TEST(ModelsLlamaSpeechInstall, AModelAlreadyInPlaceSucceedsAtOnceWithItsTotalDone) {
  LlamaRig rig;
  rig.finish();
  // The server file and the shared runtime have to be there as well, or the run would refuse or
  // start a download.
  rig.provision_server(LlamaVariant::Cuda);
  rig.site.lay_out_cpu_runtime(rig.models);
  const fs::path folder = optional_model_dir(rig.models, kCudaId);
  fs::create_directories(folder);
  // The contents equal the pinned bodies, so the two files pass as the finished model.
  test::write_text_file(folder / kDecoder, rig.decoder);
  test::write_text_file(folder / kEncoder, rig.encoder);
  // Even a full disk does not matter when nothing is to be fetched.
  rig.free = [](const fs::path&) -> std::optional<std::uint64_t> { return 0; };
  LlamaInstallProgress progress{std::string(kCudaId), 0, 0};
  ASSERT_EQ(outcome(rig.install(kCudaId, progress)), "ok");
  EXPECT_EQ(rig.downloads(), 0u);
  const auto entry = rig.entry(kCudaId);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->downloaded, entry->total);
  EXPECT_EQ(entry->total, progress.total);
}

TEST(ModelsLlamaSpeechInstall, DiskSpaceIsAskedOfTheNearestExistingFolderAndOnlyAnAnswerRefuses) {
  LlamaRig rig;
  rig.finish();
  rig.provision_server(LlamaVariant::Cuda);
  rig.site.lay_out_cpu_runtime(rig.models);
  const std::uint64_t total = rig.decoder.size() + rig.encoder.size();
  // 5000 bytes of model plus the fixed allowance; the shared runtime is already laid out and adds
  // nothing.
  const std::uint64_t need = total + kFreeSpaceAllowance;
  std::vector<fs::path> asked;
  // 100 MiB, or 104,857,600 bytes, below the need. The arithmetic is unsigned, so the need has to
  // be at least that large for the value not to wrap.
  std::optional<std::uint64_t> answer = need - 100 * 1024 * 1024;
  // Captures answer by reference, so changing the variable later changes the reply of the same
  // function.
  rig.free = [&](const fs::path& folder) {
    asked.push_back(folder);
    return answer;
  };
  LlamaInstallProgress progress{std::string(kCudaId), 0, 0};
  EXPECT_EQ(outcome(rig.install(kCudaId, progress)),
            fmt::format("Not enough disk space: need about {} free, found {}. Free space and try again.",
                        format_bytes(need), format_bytes(need - 100 * 1024 * 1024)));
  ASSERT_EQ(asked.size(), 1u);
  // The model's own folder does not exist yet, so the question went to a folder above it, and just
  // once.
  EXPECT_EQ(asked[0], rig.models);
  EXPECT_EQ(rig.downloads(), 0u);

  // A folder whose space cannot be queried does not stop the install.
  answer = std::nullopt;
  // Drops the entry of the refused run, which emplace in install() would otherwise keep.
  rig.forget();
  LlamaInstallProgress again{std::string(kCudaId), 0, 0};
  ASSERT_EQ(outcome(rig.install(kCudaId, again)), "ok");
  const fs::path folder = optional_model_dir(rig.models, kCudaId);
  EXPECT_EQ(test::read_text_file(folder / kDecoder), rig.decoder);
  EXPECT_EQ(test::read_text_file(folder / kEncoder), rig.encoder);
  EXPECT_EQ(again.total, total);
  // The entry is still there after a direct run; the worker test sees it gone once the install has
  // succeeded.
  EXPECT_EQ(rig.entry(kCudaId)->downloaded, total);
  EXPECT_TRUE(test_support::entries_named(rig.models / "optional", ".install-").empty());
}

TEST(ModelsLlamaSpeechInstall, ACancelDuringTheRuntimeStepEndsCancelled) {
  LlamaRig rig;
  test::ScriptedReply stalled;
  stalled.body = std::string(300'000, 'r');
  stalled.headers = {{"Content-Type", "application/octet-stream"}};
  // Sends 1000 of the 300,000 bytes and then holds back the rest, so the runtime step cannot
  // finish before the cancel arrives.
  stalled.stall_after_bytes = 1000;
  rig.site.server.script("/k2-fsa/sherpa-onnx/releases/download/v1/runtime.tar.bz2", stalled);
  rig.finish();
  // The server check comes before the runtime download, so without this file the run would end
  // with the missing runtime message.
  rig.provision_server(LlamaVariant::Cpu);
  // Declared after the rig, so it is stopped and joined before the rig goes. The stop check ends
  // the loop if the install returns without having made a request.
  std::jthread canceller([&rig](std::stop_token stop) {
    // Once the runtime's archive has been asked for, the user cancels.
    while (!stop.stop_requested() && rig.downloads() == 0) std::this_thread::sleep_for(5ms);
    rig.cancel = true;
  });
  LlamaInstallProgress progress{std::string(kCpuId), 0, 0};
  EXPECT_EQ(outcome(rig.install(kCpuId, progress)), "Install cancelled.");
  // The stage said what was fetched, and the model's own files were never asked for.
  for (const auto& seen : rig.site.server.requests()) EXPECT_EQ(seen.path.find("Qwen3-ASR"), std::string::npos);
  // The total already covers the two model files that were not asked for: the runtime's archive
  // plus 13 bytes each for small-decoder and small-encoder.
  EXPECT_EQ(progress.total, rig.pins->cpu_runtime_download_bytes + 13 + 13);
  EXPECT_TRUE(test_support::entries_named(rig.models / "optional", ".install-").empty());
  EXPECT_FALSE(fs::exists(optional_model_dir(rig.models, kCpuId)));
}

// The decoder is replaced under its address while the pin still describes the original 3000 bytes;
// with the size unchanged, the checksum is what tells them apart.
TEST(ModelsLlamaSpeechInstall, ADamagedDecoderIsRefusedAndLeavesNoStagingFolder) {
  LlamaRig rig;
  // The same size as pinned, other bytes.
  rig.site.serve(fmt::format("ggml-org/Qwen3-ASR-1.7B-GGUF/resolve/{}/{}", kRevision, kDecoder),
                 std::string(rig.decoder.size(), 'x'));
  rig.finish();
  rig.provision_server(LlamaVariant::Cuda);
  rig.site.lay_out_cpu_runtime(rig.models);
  LlamaInstallProgress progress{std::string(kCudaId), 0, 0};
  EXPECT_EQ(outcome(rig.install(kCudaId, progress)),
            "The downloaded speech model file did not match its pinned checksum. Nothing was installed.");
  EXPECT_TRUE(test_support::entries_named(rig.models / "optional", ".install-").empty());
  EXPECT_FALSE(fs::exists(optional_model_dir(rig.models, kCudaId)));
  // The encoder was never fetched after the decoder failed.
  for (const auto& seen : rig.site.server.requests()) EXPECT_EQ(seen.path.find("mmproj"), std::string::npos);
}

TEST(ModelsLlamaSpeechInstall, TheModelLibraryInstallsItThroughTheWorker) {
  LlamaRig rig;
  rig.finish();
  rig.provision_server(LlamaVariant::Cuda);
  rig.site.lay_out_cpu_runtime(rig.models);
  // Returns once the work is handed over; the install itself goes on in the background, hence the
  // wait below.
  ASSERT_EQ(outcome(begin_model_install(rig.models, kCudaId, rig.sources())), "ok");
  ASSERT_TRUE(test::wait_until(
      [&] {
        // A missing entry means success, and an entry with an inactive status means the install
        // ended some other way; either one stops the wait.
        const auto e = rig.entry(kCudaId);
        return !e || !install_status_active(e->status);
      },
      60s));
  const auto end = rig.entry(kCudaId);
  // If the entry is still there, its message is printed as the reason.
  EXPECT_FALSE(end.has_value()) << (end ? end->message.value_or("") : "");
  EXPECT_EQ(rig.readiness->llama_asr_model_state(rig.models, kCudaId, true), VerifyOutcome::Ready);
  // Both refusals come straight back from begin_model_install, without waiting for the worker.
  EXPECT_EQ(outcome(begin_model_install(rig.models, kCudaId, rig.sources())), "This model is already installed.");
  EXPECT_EQ(outcome(begin_model_install(rig.models, "qwen3-asr-1.7b-q8-metal", rig.sources())),
            "This speech model requires an Apple Silicon Mac.");
}

}  // namespace
}  // namespace vx::models

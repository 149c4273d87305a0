/*
 * Runs the CPU and GPU model file set installers against files published by a test site, then
 * checks the target folder, the progress values and the message each run leaves. A test publishes
 * its files first, takes the pin table from the site, and only then builds an install from the
 * table, the endpoints, a staging folder and a target. The byte counter given to an install
 * belongs to the test and is advanced by it, so it can be read afterwards. A successful install is
 * recognised by the text "ok", a refused one by its exact message.
 */
#include "models/model_file_sets.hpp"
#include "vx_test_paths.h"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/install_site.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/staging.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;
using test_support::InstallSite;

const fs::path kThirdParty = VX_THIRD_PARTY_DIR;
// The hub entries and the path served in Refusals both use this value. They must agree, or the
// replaced decoder would sit at a path the installer does not ask for.
constexpr std::string_view kRevision = "65176e2deb88badc814a94058666cadccc29b61c";

using test_support::outcome;

struct FileSetSite : InstallSite {
  fs::path models = tmp / "models";
  // Grows with each publish call. One call adds 3000 + 5000 + 8 = 8008 bytes, and a second call on
  // the same site would add to that.
  std::uint64_t model_bytes = 0;

  // A model of three files, one of them in sub-folders of the model folder.
  void publish(std::string_view family, std::string_view id, std::string_view repository) {
    const std::pair<std::string_view, std::string> files[] = {
        {"encoder.int8.onnx", std::string(3000, 'e')},
        {"decoder.int8.onnx", std::string(5000, 'd')},
        {"assets/lang/tokens.txt", "a 1\nb 2\n"},
    };
    for (const auto& [name, bytes] : files) {
      // The remote name is built from the last path component alone, so assets/lang/tokens.txt is
      // served as remote-tokens.txt. The installer therefore has to map remote names back to local
      // paths, sub-folders included.
      hub(family, id, name, repository, kRevision, fmt::format("remote-{}", fs::path(name).filename().string()), bytes);
      model_bytes += bytes.size();
    }
  }
  fs::path staging() const {
    const fs::path folder = models / "optional" / model_staging_name("m");
    // Created on each call, so every install starts with an existing folder whatever the one
    // before did with its own.
    fs::create_directories(folder);
    return folder;
  }
};

struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  RuntimeProgress callable() {
    // The callback holds a pointer to this object, so the Progress must stay in place and outlive
    // the install that uses it.
    return [this](std::uint64_t v, std::uint64_t t) { seen.emplace_back(v, t); };
  }
};

// The shared CPU runtime from the npm packages, as a provisioned machine has it.
void provision_cpu_runtime(const fs::path& models) {
  const fs::path runtime = sherpa_runtime_dir(models);
  fs::create_directories(runtime);
  for (const NpmRuntimeFile& file : npm_runtime_files()) {
    if (file.package_dir == "onnxruntime-node") continue;
    // Files land flat in the runtime folder under their pinned name, whatever their path in the
    // package. Overwriting makes a repeated call harmless.
    fs::copy_file(kThirdParty / file.package_dir / file.path_in_package, runtime / file.pin.name,
                  fs::copy_options::overwrite_existing);
  }
}

TEST(ModelsFileSets, CpuWhisperFilesAndAReadyTarget) {
  FileSetSite site;
  site.publish("cpu-whisper", "whisper-tiny", "csukuangfj/sherpa-onnx-whisper-tiny");
  const PinTable table = site.table();
  const PinTables pins = pin_tables_from(table);
  ModelVerifier verifier;
  const ModelReadiness readiness(pins, verifier);
  provision_cpu_runtime(site.models);
  const fs::path target = optional_model_dir(site.models, "whisper-tiny");
  const DownloadEndpoints endpoints = site.endpoints();
  std::atomic<bool> cancel = false;
  const std::uint64_t total = site.model_bytes + 1000;  // the install total may count more than the files

  // Starting at 500 stands for work already counted. The counter must end at 500 + 8008 = 8508,
  // while the last progress report still reaches the full total of 9008.
  std::uint64_t done = 500;
  Progress progress;
  ModelFileSetInstall install{endpoints, table, "whisper-tiny", cancel, site.staging(), site.models, target,
                              progress.callable(), done, total, 0};
  ASSERT_EQ(outcome(install_cpu_whisper_files(install, readiness)), "ok");
  EXPECT_EQ(read_text_file(target / "assets/lang/tokens.txt"), "a 1\nb 2\n");
  EXPECT_EQ(readiness.whisper_cpu_model_state(site.models, "whisper-tiny", true), VerifyOutcome::Ready);
  EXPECT_EQ(done, 500 + site.model_bytes);
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_GE(progress.seen.front().first, 500u);
  EXPECT_EQ(progress.seen.back(), std::make_pair(total, total));

  // A second install over the ready model activates nothing.
  write_text_file(target / "marker", "kept");
  done = 0;
  ModelFileSetInstall again{endpoints, table, "whisper-tiny", cancel, site.staging(), site.models, target, {},
                            done, site.model_bytes, 0};
  EXPECT_EQ(outcome(install_cpu_whisper_files(again, readiness)), "This speech model is already installed.");
  // The marker is not part of the model, so it does not make the model unready, and its survival
  // shows that the folder was left in place.
  EXPECT_EQ(read_text_file(target / "marker"), "kept");

  // A damaged copy is replaced.
  write_text_file(target / "decoder.int8.onnx", "damaged");
  ModelFileSetInstall repair{endpoints, table, "whisper-tiny", cancel, site.staging(), site.models, target, {},
                             done, site.model_bytes, 0};
  EXPECT_EQ(outcome(install_cpu_whisper_files(repair, readiness)), "ok");
  // Only the decoder was damaged, yet the marker is gone too: a repair swaps the whole folder
  // instead of patching one file.
  EXPECT_FALSE(fs::exists(target / "marker"));
  EXPECT_EQ(readiness.whisper_cpu_model_state(site.models, "whisper-tiny", true), VerifyOutcome::Ready);
}

TEST(ModelsFileSets, GpuFilesCountAfterTheRuntimeShare) {
  FileSetSite site;
  site.publish("cuda-speech", "whisper-tiny-fp32-cuda", "csukuangfj/sherpa-onnx-whisper-tiny");
  const PinTable table = site.table();
  const fs::path target = optional_model_dir(site.models, "whisper-tiny-fp32-cuda");
  fs::create_directories(target);
  write_text_file(target / "old", "an earlier copy");
  const DownloadEndpoints endpoints = site.endpoints();
  std::atomic<bool> cancel = false;
  const std::uint64_t total = kCudaRuntimeShareBytes + site.model_bytes;

  std::uint64_t done = 0;
  Progress progress;
  // The last value is the model's own share of the total. Here the total is the runtime share plus
  // 8008 bytes.
  ModelFileSetInstall install{endpoints, table, "whisper-tiny-fp32-cuda", cancel, site.staging(), site.models, target,
                              progress.callable(), done, total, site.model_bytes};
  ASSERT_EQ(outcome(install_gpu_model_files(install)), "ok");
  ASSERT_FALSE(progress.seen.empty());
  // The counter starts at 0, but the first report already stands at the runtime share, so the bar
  // does not fall back when the model files begin.
  EXPECT_EQ(progress.seen.front(), std::make_pair(kCudaRuntimeShareBytes, total));
  EXPECT_EQ(progress.seen.back(), std::make_pair(total, total));
  for (const auto& [value, t] : progress.seen) EXPECT_GE(value, kCudaRuntimeShareBytes);
  // Always replaced, whatever stood there.
  EXPECT_FALSE(fs::exists(target / "old"));
  EXPECT_EQ(read_text_file(target / "encoder.int8.onnx"), std::string(3000, 'e'));
}

TEST(ModelsFileSets, Refusals) {
  FileSetSite site;
  site.publish("cpu-whisper", "whisper-base", "csukuangfj/sherpa-onnx-whisper-base");
  // The served decoder differs from its pin.
  site.serve(fmt::format("csukuangfj/sherpa-onnx-whisper-base/resolve/{}/remote-decoder.int8.onnx", kRevision),
             std::string(5000, 'x'));
  const PinTable table = site.table();
  const PinTables pins = pin_tables_from(table);
  ModelVerifier verifier;
  const ModelReadiness readiness(pins, verifier);
  const DownloadEndpoints endpoints = site.endpoints();
  const fs::path target = optional_model_dir(site.models, "whisper-base");
  std::uint64_t done = 0;
  // The counter is shared by all runs, while the cancel flag is local to each and lives until the
  // installer returns. The gpu argument selects the installer; both results go through outcome,
  // which makes the messages comparable.
  const auto run = [&](std::string_view id, bool cancelled, bool gpu) {
    std::atomic<bool> cancel = cancelled;
    ModelFileSetInstall install{endpoints, table, id, cancel, site.staging(), site.models, target, {}, done,
                                site.model_bytes, site.model_bytes};
    return outcome(gpu ? install_gpu_model_files(install) : install_cpu_whisper_files(install, readiness));
  };
  EXPECT_EQ(run("whisper-base", true, false), "Transcription cancelled.");
  EXPECT_EQ(run("whisper-base", false, false),
            "The downloaded speech model file did not match its pinned checksum. Nothing was installed.");
  // Neither this id nor the next was published, so the table holds no pin for them and the two
  // installers refuse, each with its own wording.
  EXPECT_EQ(run("whisper-small", false, false),
            "The speech model download is unavailable: its pinned checksum is not recorded.");
  EXPECT_EQ(run("whisper-small-fp32-cuda", false, true),
            "The GPU model download is unavailable: its pinned checksum is not recorded.");
  // Checked after all the runs, so neither the cancelled install nor the one with the wrong
  // checksum may leave a target folder behind.
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace vx::models

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "models/downloads.hpp"
#include "models/pin_table.hpp"
#include "models/readiness.hpp"
#include "models/speech_runtimes.hpp"

// Models published as a repository at a pinned revision and a list of pinned files (CPU Whisper,
// the CUDA speech models): every file fetched into the staging folder at its local name, the set
// checked again, and the folder activated as the model's folder. The caller creates the staging
// folder and removes it whatever the outcome.
namespace vx::models {

// The CUDA runtime's share of every CUDA model's install total, which the model's own progress
// counts on from.
inline constexpr std::uint64_t kCudaRuntimeShareBytes = 1'322'841'922;

struct ModelFileSetInstall {
  const DownloadEndpoints& endpoints;
  // The model's rows: repository, revision, and per file its remote path, local name and pin.
  const PinTable& table;
  std::string_view model_id;
  const std::atomic<bool>& cancel;
  std::filesystem::path staging;
  std::filesystem::path models_root;
  std::filesystem::path target;
  RuntimeProgress progress;
  // Bytes done so far, carried on by the installer.
  std::uint64_t& done;
  std::uint64_t install_total = 0;
  // The CUDA model's own bytes, the cap of its progress.
  std::uint64_t model_bytes = 0;
};

// The cpu-whisper rows: "Transcription cancelled.", "Cannot prepare {}: {}", the download's and
// the check's sentences, "This speech model is already installed." when the target is there and
// `readiness` finds the model ready; activated as "speech model"; reports (total, total).
[[nodiscard]] Result<> install_cpu_whisper_files(const ModelFileSetInstall& install, const ModelReadiness& readiness);

// The cuda-speech rows: progress after the CUDA runtime's share; the target always replaced
// ("GPU speech model"); the final report left to the caller.
[[nodiscard]] Result<> install_gpu_model_files(const ModelFileSetInstall& install);

}  // namespace vx::models

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "models/downloads.hpp"
#include "models/install_plan.hpp"

// The Ternary Bonsai 2 text model, which runs only on PrismML's own llama-server build: one
// install fetches that build's two release archives, unpacks them into one runtime folder and
// activates it, then fetches the model file and activates the model's folder.
namespace vx::models {

inline constexpr std::string_view kBonsaiModelId = "ternary-bonsai-2-27b";
// The pin rows of the runtime archives: family "bonsai-runtime", this runtime id.
inline constexpr std::string_view kBonsaiRuntimeId = "bonsai-prism-runtime";
inline constexpr std::string_view kBonsaiRuntimeArchive = "runtime.zip";
inline constexpr std::string_view kBonsaiCudaArchive = "cuda-runtime.zip";
// Room for the unpacked runtime beside its archives (512 MiB).
inline constexpr std::uint64_t kBonsaiUnpackAllowance = 536'870'912;

// The three pinned downloads of one install, in the order they are fetched.
struct BonsaiDownloads {
  PlannedDownload runtime;
  PlannedDownload cuda;
  PlannedDownload model;

  // Both archives and the model.
  std::uint64_t progress_total() const;
  // The progress total plus the unpack allowance.
  std::uint64_t disk_need() const;
};

// The downloads from the pin rows, or the download's "not recorded" sentence with the file's label.
[[nodiscard]] Result<BonsaiDownloads> bonsai_downloads(const PinTable& table, const DownloadEndpoints& endpoints);

// Called with the staged model file between its download and its second full check, so that a
// test can change it there.
using StagedModelHook = std::function<void(const std::filesystem::path& staged_model)>;

// The whole install of `id`, its status and progress set in the sources' install state; the
// runtime staging folder is removed whatever the outcome.
[[nodiscard]] Result<> install_bonsai_model(const std::filesystem::path& models_dir, std::string_view id,
                                            const std::atomic<bool>& cancel, const ResolvedInstallSources& sources,
                                            const StagedModelHook& after_model_download = {});

}  // namespace vx::models

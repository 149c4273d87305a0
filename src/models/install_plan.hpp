#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/downloads.hpp"
#include "models/install_state.hpp"
#include "models/library.hpp"
#include "models/pin_table.hpp"
#include "models/speech_runtimes.hpp"

namespace vx {
class TaskPool;
}

// What an install from the model library will do for one model id: the folder it fills, the
// pinned files it fetches and the bytes it expects; the disk-space rules installs are held to;
// and the services an install reads, each replaceable by a test.
namespace vx::models {

class HardwareProber;

inline constexpr std::string_view kUnknownModel = "Unknown or not installable model: {}";
inline constexpr std::string_view kAlreadyInstalled = "This model is already installed.";
inline constexpr std::string_view kNotEnoughDisk = "Not enough disk space: need about {} free, found {}. Free space and try again.";
inline constexpr std::string_view kNotEnoughDiskPunctuation =
    "Not enough disk space for punctuation and its CPU runtime. Free space and try again.";
// What a CUDA model needs on disk beyond its own files.
inline constexpr std::uint64_t kCudaDiskAllowance = 1'428'532'766;

struct InstallPlan {
  std::string id;
  std::filesystem::path target;
  std::filesystem::path parent;
  std::vector<PlannedDownload> downloads;
  std::uint64_t total_bytes = 0;
  bool shared_runtime = false;
};

// Installs a punctuation package (its download, manifest and activation) into the models folder;
// its progress is recorded for the install `id` as `base` plus the package bytes done, held below
// `total`.
using PunctuationPackageInstaller =
    std::function<Result<>(const std::filesystem::path& models_dir, std::string_view id, const CancelFlag& cancel,
                           std::uint64_t base, std::uint64_t total)>;

// What installs read; an empty member takes the process's own.
struct InstallSources {
  const ModelReadiness* readiness = nullptr;
  InstallTracker* installs = nullptr;
  ResourceManager* resources = nullptr;
  const PinTable* table = nullptr;
  std::optional<DownloadEndpoints> endpoints;
  TaskPool* pool = nullptr;
  // Free bytes on a folder's volume; none when the query fails.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_space;
  // The checks of the subsystems above this one, asked in the foreground; empty: Missing.
  ModelCheck text_engine_files;
  ModelCheck text_model_file;
  ModelCheck punctuation_state;
  // Empty: punctuation installs refuse as not installable.
  PunctuationPackageInstaller install_punctuation_package;
  // The NVIDIA probe behind the Granite requirement.
  HardwareProber* prober = nullptr;
  // Called on the install's worker once it has ended, whichever way.
  std::function<void()> finished;
};

// The sources with every empty member resolved.
struct ResolvedInstallSources {
  const ModelReadiness& readiness;
  InstallTracker& installs;
  ResourceManager& resources;
  const PinTable& table;
  DownloadEndpoints endpoints;
  TaskPool& pool;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  ModelCheck text_engine_files;
  ModelCheck text_model_file;
  ModelCheck punctuation_state;
  PunctuationPackageInstaller install_punctuation_package;
  HardwareProber& prober;

  VerifyOutcome check(const ModelCheck& fn, const std::filesystem::path& models_dir, std::string_view id) const {
    return fn ? fn(models_dir, id) : VerifyOutcome::Missing;
  }
};
ResolvedInstallSources resolve_install_sources(const InstallSources& sources);

// The plan by family, or its refusal; pins that are not recorded refuse with the download's
// "not recorded" sentence (label "model").
[[nodiscard]] Result<InstallPlan> plan_model_install(const std::filesystem::path& models_dir, std::string_view id,
                                                     const ResolvedInstallSources& sources);

// The sum of a CUDA model's pinned files and its disk allowance; none for any other id.
std::optional<std::uint64_t> cuda_model_disk_bytes(std::string_view id);

// The nearest folder of `path` that exists (the path itself or an ancestor).
std::filesystem::path nearest_existing_folder(const std::filesystem::path& path);

// Refuses with `refusal` when the query of `folder` succeeds and finds fewer than need + the
// allowance free; a failed query never refuses.
[[nodiscard]] Result<> ensure_free_space(const ResolvedInstallSources& sources, const std::filesystem::path& folder,
                                         std::uint64_t need);
[[nodiscard]] Result<> ensure_free_space_or(const ResolvedInstallSources& sources, const std::filesystem::path& folder,
                                            std::uint64_t need, std::string_view refusal);

}  // namespace vx::models

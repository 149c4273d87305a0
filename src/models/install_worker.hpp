#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "models/install_plan.hpp"
#include "models/resource_manager.hpp"

// Installs started from the model library: the start checks and the one worker that runs the
// install by family and records its end in the install state; the installers of the optional
// models and shared runtimes it dispatches to; and the clean-up of what earlier installs left.
namespace vx::models {

inline constexpr std::string_view kInstallStoppedUnexpectedly = "The model install stopped unexpectedly. Try again.";
inline constexpr std::string_view kAlreadyBeingInstalled = "A model is already being installed.";
inline constexpr std::string_view kLinkedAttribution = "Cannot write model attribution over a linked or non-file path.";
inline constexpr std::string_view kLicenseFileName = "LICENSE-CC-BY-SA-4.0.txt";
inline constexpr std::string_view kNoticeFileName = "NOTICE";

// Success passed through; a failure becomes "Cannot create the optional models folder: {}".
[[nodiscard]] Result<> optional_folder_error(std::error_code created);
// Creates models folder/"optional" with its parents and checks that it stays inside the models folder.
[[nodiscard]] Result<> make_optional_folder(const std::filesystem::path& models_dir);

// The shared CPU speech runtime verified, or installed now from a fresh staging folder.
[[nodiscard]] Result<> prepare_optional_staging(const std::filesystem::path& models_dir, const std::atomic<bool>& cancel,
                                                const RuntimeProgress& progress, const ResolvedInstallSources& sources);

// A CPU Whisper model on the shared CPU runtime, which it never installs itself.
[[nodiscard]] Result<> install_cpu_whisper_model(const std::filesystem::path& models_dir, std::string_view id,
                                                 const std::atomic<bool>& cancel, const RuntimeProgress& progress,
                                                 const ResolvedInstallSources& sources);

// A CUDA speech model: the shared CUDA runtime when it is not ready, then the model's files.
[[nodiscard]] Result<> install_gpu_speech_model(const std::filesystem::path& models_dir, std::string_view id,
                                                const std::atomic<bool>& cancel, const RuntimeProgress& progress,
                                                const ResolvedInstallSources& sources);

// What the dispatch hands install_planned_model.
struct PlannedInstall {
  std::string id;
  std::filesystem::path staging;  // created
  std::filesystem::path target;
  std::filesystem::path parent;
  std::vector<PlannedDownload> downloads;
  std::uint64_t total = 0;
  const std::atomic<bool>& cancel;
  bool moonshine = false;
  std::filesystem::path models_dir;
  bool replace = false;
};

// Fetches every planned file into the staging folder, checks each against its pin and moves the
// folder into place; with `replace` an existing target is replaced through the staged activation.
[[nodiscard]] Result<> install_planned_model(const PlannedInstall& install, const ResolvedInstallSources& sources);

// Writes the licence text, then the package's notice, into the punctuation package's folder.
[[nodiscard]] Result<> write_punctuation_attribution(const std::filesystem::path& models_dir, std::string_view id,
                                                     const ResolvedInstallSources& sources);

// Checks that the install may start, records its entry (downloading) and starts its worker on the
// sources' pool; the worker ends with the entry removed (done) or failed with the message.
[[nodiscard]] Result<> begin_model_install(const std::filesystem::path& models_dir, std::string_view id,
                                           const InstallSources& sources = {});

// The worker's body: the install by family, recorded in the install state; never throws.
void run_model_install(const std::filesystem::path& models_dir, const std::string& id, CancelFlag cancel,
                       ActivityHandle activity, const InstallSources& sources);

// At start-up, while no install runs: in the optional and punctuation folders, a copy an
// activation set aside (".backup-", or ".replaced-" of earlier versions) goes back to its name
// when nothing stands there (the process ended between the two renames); then the remaining
// copies and the ".install-" and runtime staging folders are removed.
void sweep_install_leftovers(const std::filesystem::path& models_dir);

}  // namespace vx::models

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"

// The process-wide record of running and failed model installs, which every installer reports
// into and the model library reads; the guards that model changes share; the folder-size cache
// that every install change empties; and the disk facts installs plan with.
namespace vx::models {

class ModelReadiness;
class ResourceManager;

// Stored as these numbers.
enum class InstallStatus : std::uint8_t { Downloading = 0, Verifying = 1, Failed = 2, Done = 3, Busy = 4 };

// Downloading, verifying and busy.
bool install_status_active(InstallStatus status);
// Failed and done.
bool install_status_final(InstallStatus status);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct InstallEntry {
  std::optional<std::string> message;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  InstallStatus status = InstallStatus::Downloading;
};

using InstallState = std::map<std::string, InstallEntry, std::less<>>;
using InstallStages = std::map<std::string, std::string, std::less<>>;

// The fixed stage labels.
inline constexpr std::string_view kStageSpeechRuntime = "speech runtime";
inline constexpr std::string_view kStageModelFiles = "model files";
inline constexpr std::string_view kStageSpeechDetector = "speech detector";

inline constexpr std::string_view kInstallCancelled = "Install cancelled.";
inline constexpr std::string_view kInstallStateLockFailed = "Install state lock failed.";
inline constexpr std::string_view kInstallRunning =
    "A model is being installed. Wait for it to finish before changing models.";

// Added to every disk-space need (256 MiB).
inline constexpr std::uint64_t kFreeSpaceAllowance = 268'435'456;
// The Apple speech detector download of the Metal llama.cpp rows.
inline constexpr std::uint64_t kAppleSpeechDetectorBytes = 32'737'821;

struct InstallSnapshot {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  InstallStatus status = InstallStatus::Downloading;
  std::optional<std::string> message;
};

// How a folder's size is measured: its direct entries (the model library), or every file below it
// (the snapshot's model list).
enum class FolderWalk { DirectEntries, Recursive };

// Folder sizes measured at most once per 10 s (direct entries) or 9 s (recursive) per path, at
// most 128 paths.
class FolderSizeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FolderSizeCache(Clock clock = {}, FolderWalk walk = FolderWalk::DirectEntries);

  // The summed size of the files that are neither folders nor links (by lstat): the folder's
  // direct entries, or every file below it without following links; from the cache while younger
  // than the walk's age; 0 for a folder that cannot be read.
  std::uint64_t folder_bytes(const std::filesystem::path& folder);
  // Empties the cache (a poisoned lock is ignored).
  void clear();
  // Paths held now.
  std::size_t size();

 private:
  struct Measured {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes = 0;
  };
  Clock clock_;
  FolderWalk walk_;
  Guarded<std::map<std::filesystem::path, Measured>> entries_;
};

// The install state, the stage map, the folder-size cache and the install-busy lock of one
// process (install_tracker()); a test makes its own.
class InstallTracker {
 public:
  explicit InstallTracker(FolderSizeCache::Clock clock = {});

  // The locked state, or kInstallStateLockFailed when a holder failed inside.
  [[nodiscard]] Result<Guarded<InstallState>::Guard> lock_install_state();
  // The locked stage map (read by the model library).
  [[nodiscard]] Result<Guarded<InstallStages>::Guard> lock_install_stages();

  // Empties the size cache; a final status drops the stage label; then sets the entry's status
  // and replaces its message. No entry or a poisoned lock: nothing.
  void set_install_status(std::string_view id, InstallStatus status, std::optional<std::string> message);
  // Stores both numbers; a report below the total while verifying goes back to downloading.
  void set_install_progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total);
  // Sets or (none) removes the id's stage label.
  void set_install_stage(std::string_view id, std::optional<std::string_view> label);
  std::optional<InstallSnapshot> install_entry_snapshot(std::string_view id);
  std::optional<CancelFlag> install_cancel_flag(std::string_view id);
  // Any entry downloading, verifying or busy; no when the lock is poisoned.
  bool model_install_active();

  // The held install-busy lock, or kInstallRunning at once when it is held elsewhere or poisoned.
  [[nodiscard]] Result<PoisonableLock::Guard> ensure_no_install_running();

  FolderSizeCache& folder_sizes() { return folder_sizes_; }
  // The recursive sizes of the snapshot's model list, emptied with folder_sizes().
  FolderSizeCache& model_sizes() { return model_sizes_; }

 private:
  Guarded<InstallState> state_;
  Guarded<InstallStages> stages_;
  PoisonableLock busy_;
  FolderSizeCache folder_sizes_;
  FolderSizeCache model_sizes_;
};

// The process's tracker, created on first use and kept until exit.
InstallTracker& install_tracker();

// install_tracker() shorthands.
[[nodiscard]] Result<Guarded<InstallState>::Guard> lock_install_state();
[[nodiscard]] Result<Guarded<InstallStages>::Guard> lock_install_stages();
void set_install_status(std::string_view id, InstallStatus status, std::optional<std::string> message = {});
void set_install_progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total);
void set_install_stage(std::string_view id, std::optional<std::string_view> label);
std::optional<InstallSnapshot> install_entry_snapshot(std::string_view id);
std::optional<CancelFlag> install_cancel_flag(std::string_view id);
bool model_install_active();
[[nodiscard]] Result<PoisonableLock::Guard> ensure_no_install_running();
void clear_folder_size_cache();
std::uint64_t cached_folder_bytes(const std::filesystem::path& folder);
// The recursive size of a folder as the model list shows it (0 when it cannot be read).
std::uint64_t cached_model_state(const std::filesystem::path& folder);

// Success, or kInstallCancelled when the flag is raised.
[[nodiscard]] Result<> check_install_cancelled(const std::atomic<bool>& cancel);

// "Finish recording before changing models." while a meeting records or dictation is "loading",
// "listening", "finishing" or "cleaning"; else "Local inference is busy. ..." while local inference
// runs; else success.
[[nodiscard]] Result<> ensure_no_recording_or_inference(bool meeting_recording, std::string_view dictation_state,
                                                        ResourceManager& resources);
// The same with the process's resource manager.
[[nodiscard]] Result<> ensure_no_recording_or_inference(bool meeting_recording, std::string_view dictation_state);

// The paused-runtime text for a CUDA speech model whose CUDA runtime is not Ready (foreground).
[[nodiscard]] Result<> cuda_runtime_download_paused(const ModelReadiness& readiness,
                                                    const std::filesystem::path& models_dir, std::string_view id);
[[nodiscard]] Result<> cuda_runtime_download_paused(const std::filesystem::path& models_dir, std::string_view id);

// Every pinned file of the Moonshine runtime confirmed at the located library's folder; else the
// damaged-runtime text.
[[nodiscard]] Result<> moonshine_runtime_check(const ModelReadiness& readiness, const std::filesystem::path& models_dir);
[[nodiscard]] Result<> moonshine_runtime_check(const std::filesystem::path& models_dir);

// The bytes an install of a llama.cpp speech model fetches (runtime, then the two model files when
// not both Ready); none for any other id.
std::optional<std::uint64_t> llama_install_bytes(const ModelReadiness& readiness,
                                                 const std::filesystem::path& models_dir, std::string_view id,
                                                 bool foreground);

// The path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

// Bytes available to this user on the folder's volume; none when the query fails.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder);

}  // namespace vx::models

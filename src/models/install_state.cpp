/*
 * Keeps the shared record of model installs and answers the checks made around them.
 * InstallTracker guards the install entries, the stage labels and the running-install lock
 * separately, and owns two caches of folder sizes that each status change empties. Status and
 * progress reports change only an entry that exists, so one must first be put in the map through
 * lock_install_state. The free functions pass their calls to a single tracker for the process. The
 * later checks compare runtimes and model files with their pins, either to refuse an operation or
 * to work out how much is left to download.
 */
#include "models/install_state.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "common/saturating.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFolderCacheLimit = 128;
constexpr auto kFolderCacheAge = 10s;
constexpr auto kModelSizeCacheAge = 9s;

// Links are not followed: a link can neither count a file twice nor lead out of the folder.
std::uint64_t measure_tree(const fs::path& folder) {
  // A folder that cannot be opened measures 0. Subfolders closed to this user are skipped, and an
  // error further on ends the walk with the sum so far, so the result may be too low but the call
  // does not fail.
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::uint64_t bytes = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto meta = platform::file_metadata(it->path(), false);
    // A file whose metadata cannot be read, for instance because it vanished after being listed,
    // is left out.
    if (!meta || meta->kind == platform::FileKind::Directory || meta->kind == platform::FileKind::Symlink) continue;
    bytes = saturating_add(bytes, meta->size);
  }
  return bytes;
}

// Counts only files directly in the folder. With a 100 byte file there and a 50 byte file in a
// subfolder, this gives 100 and measure_tree gives 150.
std::uint64_t measure_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t bytes = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto meta = platform::file_metadata(it->path(), false);
    if (!meta || meta->kind == platform::FileKind::Directory || meta->kind == platform::FileKind::Symlink) continue;
    bytes = saturating_add(bytes, meta->size);
  }
  return bytes;
}

}  // namespace

// Busy is included because remove_model_files sets it during a delete, so a removal in progress
// counts as activity too.
bool install_status_active(InstallStatus status) {
  return status == InstallStatus::Downloading || status == InstallStatus::Verifying || status == InstallStatus::Busy;
}

// set_install_status uses this to decide when the stage label is dropped.
bool install_status_final(InstallStatus status) {
  return status == InstallStatus::Failed || status == InstallStatus::Done;
}

// An empty clock is replaced by the steady clock, which changes to the system time do not affect,
// so cached sizes age evenly.
FolderSizeCache::FolderSizeCache(Clock clock, FolderWalk walk)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      walk_(walk),
      entries_("Folder size cache lock failed.") {}

// The lock is let go while the disk is read, so a slow walk does not hold up other lookups. Two
// threads may therefore measure the same folder at once, and the later store wins. If the lock
// cannot be had, the folder is simply measured without caching.
std::uint64_t FolderSizeCache::folder_bytes(const fs::path& folder) {
  {
    auto guard = entries_.lock();
    if (guard) {
      auto it = (*guard)->find(folder);
      // Direct entries count whole seconds (an entry measured 9.9 s ago is still fresh); the model
      // list's sizes are measured again once older than 9 s.
      if (it != (*guard)->end()) {
        const auto age = clock_() - it->second.at;
        // Direct entries go stale at a full 10 seconds. A model size of exactly 9 seconds is still
        // served, and one of 9.1 seconds is measured again.
        const bool fresh = walk_ == FolderWalk::DirectEntries
                               ? std::chrono::duration_cast<std::chrono::seconds>(age) < kFolderCacheAge
                               : age <= kModelSizeCacheAge;
        if (fresh) return it->second.bytes;
      }
    }
  }
  const std::uint64_t bytes = walk_ == FolderWalk::DirectEntries ? measure_folder(folder) : measure_tree(folder);
  auto guard = entries_.lock();
  if (guard) {
    // A full cache is emptied, not trimmed: with 128 folders held, the next store leaves only its
    // own entry, even if that folder was already among them.
    if ((*guard)->size() >= kFolderCacheLimit) (*guard)->clear();
    (**guard)[folder] = Measured{clock_(), bytes};
  }
  return bytes;
}

void FolderSizeCache::clear() {
  if (auto guard = entries_.lock()) (*guard)->clear();
}

// A lock that cannot be had reads as an empty cache.
std::size_t FolderSizeCache::size() {
  auto guard = entries_.lock();
  return guard ? (*guard)->size() : 0;
}

// The clock is copied into the first cache and moved into the second. Members are built in the
// order they are declared, so folder_sizes_ must be declared before model_sizes_, or it would
// receive a clock that was already moved from.
InstallTracker::InstallTracker(FolderSizeCache::Clock clock)
    : state_(std::string(kInstallStateLockFailed)),
      stages_("Install stage lock failed."),
      busy_(std::string(kInstallRunning)),
      folder_sizes_(clock),
      model_sizes_(std::move(clock), FolderWalk::Recursive) {}

// The caller holds the lock for as long as it keeps the guard, so it must drop it before calling a
// method that takes the same lock, such as set_install_status.
Result<Guarded<InstallState>::Guard> InstallTracker::lock_install_state() { return state_.lock(); }
Result<Guarded<InstallStages>::Guard> InstallTracker::lock_install_stages() { return stages_.lock(); }

void InstallTracker::set_install_status(std::string_view id, InstallStatus status,
                                        std::optional<std::string> message) {
  // The cache and the stage map are let go before the state lock is taken: never two at once.
  folder_sizes_.clear();
  model_sizes_.clear();
  // Happens whether or not the id has an entry, so a label does not outlive a failed or finished
  // install.
  if (install_status_final(status)) set_install_stage(id, std::nullopt);
  auto guard = state_.lock();
  if (!guard) return;
  auto it = (*guard)->find(id);
  // A late report for an entry that has been erased does not bring it back.
  if (it == (*guard)->end()) return;
  it->second.status = status;
  // A call without a message also removes the previous one.
  it->second.message = std::move(message);
}

// Leaves the size caches and the stage label alone, unlike set_install_status.
void InstallTracker::set_install_progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total) {
  auto guard = state_.lock();
  if (!guard) return;
  auto it = (*guard)->find(id);
  if (it == (*guard)->end()) return;
  it->second.downloaded = downloaded;
  it->second.total = total;
  // Verifying falls back to Downloading when bytes are still due: 40 of 100 switches it back, 100
  // of 100 leaves it. Other states, such as Failed or Busy, are not changed by progress.
  if (downloaded < total && it->second.status == InstallStatus::Verifying) it->second.status = InstallStatus::Downloading;
}

// No label means removal, and removing one that is not there does nothing. A label can be stored
// for an id that has no install entry.
void InstallTracker::set_install_stage(std::string_view id, std::optional<std::string_view> label) {
  auto guard = stages_.lock();
  if (!guard) return;
  if (label) {
    (**guard)[std::string(id)] = std::string(*label);
  } else if (auto it = (*guard)->find(id); it != (*guard)->end()) {
    (*guard)->erase(it);
  }
}

// Copies the fields under the lock, so the caller can read them without holding it. An empty
// result covers both an unknown id and a lock that could not be had.
std::optional<InstallSnapshot> InstallTracker::install_entry_snapshot(std::string_view id) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(id);
  if (it == (*guard)->end()) return std::nullopt;
  return InstallSnapshot{it->second.downloaded, it->second.total, it->second.status, it->second.message};
}

std::optional<CancelFlag> InstallTracker::install_cancel_flag(std::string_view id) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(id);
  if (it == (*guard)->end()) return std::nullopt;
  return it->second.cancel;
}

bool InstallTracker::model_install_active() {
  auto guard = state_.lock();
  if (!guard) return false;
  return std::any_of((*guard)->begin(), (*guard)->end(),
                     [](const auto& entry) { return install_status_active(entry.second.status); });
}

// Does not wait: it either takes the lock or fails at once. The returned guard is what keeps
// installs out, so a caller that drops it straight away has learned only that none was running at
// that moment.
Result<PoisonableLock::Guard> InstallTracker::ensure_no_install_running() {
  auto attempt = busy_.try_lock();
  if (!attempt) return fail(std::string(kInstallRunning));
  return std::move(*attempt);
}

// Built on first use, and the language makes that first use thread-safe.
InstallTracker& install_tracker() {
  static InstallTracker tracker;
  return tracker;
}

// These act on the process's tracker. Code that was handed an InstallTracker of its own must call
// that object instead, or its entries and these would be two separate records.
Result<Guarded<InstallState>::Guard> lock_install_state() { return install_tracker().lock_install_state(); }
Result<Guarded<InstallStages>::Guard> lock_install_stages() { return install_tracker().lock_install_stages(); }
void set_install_status(std::string_view id, InstallStatus status, std::optional<std::string> message) {
  install_tracker().set_install_status(id, status, std::move(message));
}
void set_install_progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total) {
  install_tracker().set_install_progress(id, downloaded, total);
}
void set_install_stage(std::string_view id, std::optional<std::string_view> label) {
  install_tracker().set_install_stage(id, label);
}
std::optional<InstallSnapshot> install_entry_snapshot(std::string_view id) {
  return install_tracker().install_entry_snapshot(id);
}
std::optional<CancelFlag> install_cancel_flag(std::string_view id) { return install_tracker().install_cancel_flag(id); }
bool model_install_active() { return install_tracker().model_install_active(); }
Result<PoisonableLock::Guard> ensure_no_install_running() { return install_tracker().ensure_no_install_running(); }
void clear_folder_size_cache() {
  install_tracker().folder_sizes().clear();
  install_tracker().model_sizes().clear();
}
std::uint64_t cached_folder_bytes(const fs::path& folder) { return install_tracker().folder_sizes().folder_bytes(folder); }
// Returns a byte count despite its name: the size of the whole tree, where cached_folder_bytes
// counts direct files only.
std::uint64_t cached_model_state(const fs::path& folder) { return install_tracker().model_sizes().folder_bytes(folder); }

Result<> check_install_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(std::string(kInstallCancelled));
  return {};
}

Result<> ensure_no_recording_or_inference(bool meeting_recording, std::string_view dictation_state,
                                          ResourceManager& resources) {
  // The state is compared as exact text, so any other word, or an empty one, counts as not
  // recording.
  static constexpr std::array<std::string_view, 4> kRecording = {"loading", "listening", "finishing", "cleaning"};
  if (meeting_recording || std::find(kRecording.begin(), kRecording.end(), dictation_state) != kRecording.end()) {
    return fail("Finish recording before changing models.");
  }
  if (resources.local_inference_busy()) return fail("Local inference is busy. Wait for it to finish before changing models.");
  return {};
}

Result<> ensure_no_recording_or_inference(bool meeting_recording, std::string_view dictation_state) {
  return ensure_no_recording_or_inference(meeting_recording, dictation_state, resource_manager());
}

Result<> cuda_runtime_download_paused(const ModelReadiness& readiness, const fs::path& models_dir,
                                      std::string_view id) {
  const auto& cuda = readiness.pins().cuda_speech;
  const bool cuda_model =
      std::any_of(cuda.begin(), cuda.end(), [id](const ModelPins& row) { return row.id == id; });
  // An id outside the CUDA list passes without the runtime being looked at, and a CUDA model
  // passes when its runtime is already in place.
  if (cuda_model && readiness.cuda_sherpa_runtime_state(models_dir, true) != VerifyOutcome::Ready) {
    return fail(
        "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries is "
        "available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime.");
  }
  return {};
}

Result<> cuda_runtime_download_paused(const fs::path& models_dir, std::string_view id) {
  return cuda_runtime_download_paused(model_readiness(), models_dir, id);
}

// Every failure gives the same message, since the user's remedy is the same. The check stops at
// the first file that fails.
Result<> moonshine_runtime_check(const ModelReadiness& readiness, const fs::path& models_dir) {
  const auto damaged = [] {
    return fail(
        "Moonshine's speech runtime is missing or damaged. Repair Voxtane or choose a complete models folder in "
        "Setup, then retry.");
  };
  const fs::path library = moonshine_runtime_files(models_dir);
  const fs::path folder = library.parent_path();
  if (folder.empty()) return damaged();
  const auto files = readiness.moonshine_file_list("moonshine-runtime");
  if (!files) return damaged();
  for (const PinnedFile& file : *files) {
    // Size and checksum are read from their optionals below, so an entry lacking its pin has to be
    // turned away first.
    if (!file.pinned()) return damaged();
    // The list's library entry stands for whichever library was located.
    const fs::path path = file.name == platform::names::kMoonshineLibrary ? library : folder / file.name;
    auto matches = file_matches_pin(path, *file.bytes, *file.sha256);
    // A file that could not be checked and one that differs from its pin are treated alike.
    if (!matches || !*matches) return damaged();
  }
  return {};
}

Result<> moonshine_runtime_check(const fs::path& models_dir) { return moonshine_runtime_check(model_readiness(), models_dir); }

// No value means the id has no Llama row, while 0 means there is nothing left to fetch. With a
// runtime of 40 bytes missing and model files of 100 and 20 not verified, the result is 160; once
// the model is ready it is 40.
std::optional<std::uint64_t> llama_install_bytes(const ModelReadiness& readiness, const fs::path& models_dir,
                                                 std::string_view id, bool foreground) {
  const auto& rows = readiness.pins().llama_speech;
  const auto row = std::find_if(rows.begin(), rows.end(), [id](const LlamaSpeechPins& r) { return r.model.id == id; });
  if (row == rows.end()) return std::nullopt;
  std::uint64_t bytes = 0;
  // Metal rows need only the speech detector runtime; the other variants need the CPU runtime from
  // the pins.
  if (row->variant == LlamaVariant::Metal) {
    if (readiness.speech_vad_runtime_state(models_dir, false) != VerifyOutcome::Ready) bytes = kAppleSpeechDetectorBytes;
  } else if (readiness.sherpa_runtime_state(models_dir, false) != VerifyOutcome::Ready) {
    bytes = readiness.pins().cpu_runtime_download_bytes;
  }
  const fs::path folder = optional_model_dir(models_dir, id);
  // The model counts all or nothing: one file that does not verify adds the size of every file. A
  // row not marked complete is counted even when its listed files verify.
  if (readiness.verify_file_list(row->model.files, folder, models_dir, foreground) != VerifyOutcome::Ready ||
      !row->model.complete) {
    for (const PinnedFile& file : row->model.files) bytes = saturating_add(bytes, file.bytes.value_or(0));
  }
  return bytes;
}

// Follows links, unlike the folder walks, so a link whose target is gone counts as absent.
bool path_exists(const fs::path& path) { return platform::file_metadata(path, true).has_value(); }

std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) {
  std::error_code ec;
  // statvfs: the blocks available to unprivileged users times the fragment size.
  const fs::space_info space = fs::space(folder, ec);
  // The library marks an unknown amount with the largest value, which would otherwise read as
  // endless free space. With no value returned, ensure_free_space lets the install go on.
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

}  // namespace vx::models

/*
 * Installs one CPU speech model and returns only when that has succeeded or failed. The public
 * entry point takes an activity handle and then the install lock, and picks the installer by which
 * model table knows the id. Whisper models go to a shared installer. Sherpa models are planned
 * from the pin table, fetched into a staging folder, checked again there and moved into place.
 * Errors travel back as results, and a release of the loaded speech engine is requested only after
 * a success, once both handles are gone.
 */
#include "engines/speech_model_install.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "engines/model_tables.hpp"
#include "models/install_worker.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/files.hpp"

namespace vx::engines {

namespace fs = std::filesystem;
using models::VerifyOutcome;

namespace {

constexpr std::string_view kLabel = "speech model";

// An empty callback is skipped here, so the code below can report without testing it.
void report(const models::RuntimeProgress& progress, std::uint64_t value, std::uint64_t total) {
  if (progress) progress(value, total);
}

// The model's pinned files fetched into `staging` in table order, every one checked, and the
// folder moved into place.
Result<> download_and_activate(const fs::path& models_dir, std::string_view id, const fs::path& staging,
                               const std::vector<models::PlannedDownload>& files,
                               const models::RuntimeProgress& progress, const models::ResolvedInstallSources& sources) {
  const std::atomic<bool>& cancel = speech_install_cancel_flag();
  std::uint64_t total = 0;
  // The saturating sum stops at the largest value instead of wrapping to a small total.
  for (const models::PlannedDownload& file : files) total = saturating_add(total, file.bytes);
  std::uint64_t done = 0;
  for (const models::PlannedDownload& file : files) {
    const fs::path destination = staging / file.name;
    std::error_code ec;
    // A pinned name may contain subfolders, so the file's own parent is created, not just the
    // staging root. A folder that already exists is no error.
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(fmt::format("Cannot prepare {}: {}", file.name, ec.message()));
    VX_RETURN_IF_ERROR(models::download_optional_asr_file(
        sources.endpoints, file.url, destination, file.bytes, file.sha256, false, kLabel, cancel,
        [&](std::uint64_t received, std::uint64_t) {
          // Clipping to the pinned size keeps one file from counting beyond its share. With files
          // of 100 and 50 bytes, the second starts at done = 100, and even 60 received bytes
          // report 150 of 150.
          report(progress, saturating_add(done, std::min(received, file.bytes)), total);
        }));
    done = saturating_add(done, file.bytes);
    // Reported only between files. With files of 100 and 50 bytes this reports 100 after the
    // first. After the second, done equals total, and the closing report waits until the folder is
    // activated.
    if (done < total) report(progress, done, total);
  }
  // All staged files are compared with their pins once more before any is moved, so a mismatch in
  // the last file still leaves the target folder as it was.
  for (const models::PlannedDownload& file : files) {
    VX_ASSIGN_OR_RETURN(const bool same, models::file_matches_pin(staging / file.name, file.bytes, file.sha256));
    if (!same) {
      return fail(fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", file.name));
    }
  }
  const fs::path target = models::optional_model_dir(models_dir, id);
  // Looked up again after the downloads, which can take long: a target that is present and ready
  // by now is kept and the staged copy refused. A target that is present but not ready goes on to
  // activation.
  if (platform::file_metadata(target, false).has_value() &&
      sources.readiness.optional_cpu_model_state(models_dir, id, true) == VerifyOutcome::Ready) {
    return fail(std::string(kSpeechModelAlreadyInstalled));
  }
  VX_RETURN_IF_ERROR(models::activate_staged_folder(models_dir, staging, target, kLabel));
  report(progress, total, total);
  return {};
}

// Plans every download first, then touches the disk: the optional folder, the staging preparation,
// and at last the model's own staging folder. A missing pin or address therefore fails before a
// folder is made.
Result<> install_optional_cpu_model(const fs::path& models_dir, std::string_view id,
                                    const models::RuntimeProgress& progress,
                                    const models::ResolvedInstallSources& sources) {
  const models::PinTables& pins = sources.readiness.pins();
  const auto row = std::find_if(pins.cpu_sherpa.begin(), pins.cpu_sherpa.end(),
                                [id](const models::ModelPins& p) { return p.id == id; });
  // Every file's address and pin is known before anything is fetched, the runtime included.
  std::vector<models::PlannedDownload> files;
  // The end iterator must be tested first, since the other two conditions dereference the row. An
  // incomplete or empty row is refused like an unknown id.
  if (row == pins.cpu_sherpa.end() || !row->complete || row->files.empty()) {
    return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", kLabel));
  }
  for (const models::PinnedFile& file : row->files) {
    VX_ASSIGN_OR_RETURN(models::PlannedDownload d,
                        models::planned_download(sources.table, sources.endpoints, models::PinSource::Hub,
                                                 models::pin_family::kCpuSherpa, id, file.name, kLabel));
    files.push_back(std::move(d));
  }
  VX_RETURN_IF_ERROR(models::make_optional_folder(models_dir));
  VX_RETURN_IF_ERROR(models::prepare_optional_staging(models_dir, speech_install_cancel_flag(), {}, sources));
  // When only the shared runtime was missing, the model is complete now: nothing more to fetch.
  if (sources.readiness.optional_cpu_model_state(models_dir, id, true) == VerifyOutcome::Ready) return {};
  const fs::path staging = models_dir / "optional" / models::model_staging_name(id);
  VX_RETURN_IF_ERROR(models::staging_folder_error(models::real_staging_fs().create_folder(staging)));
  // The result is kept instead of returned at once, because a failure must first pass through the
  // clean-up below.
  Result<> installed = download_and_activate(models_dir, id, staging, files, progress, sources);
  if (!installed) {
    std::error_code ignored;
    // An error while deleting is dropped so that the caller sees why the install failed.
    fs::remove_all(staging, ignored);
  }
  return installed;
}

// Chooses the installer by table. GPU ids are tested first to get their own message, and an id in
// none of the tables is refused. A sherpa model that is already ready counts as success without
// any download.
Result<> install_by_table(const fs::path& models_dir, std::string_view id, const models::RuntimeProgress& progress,
                          const models::ResolvedInstallSources& sources) {
  if (find_gpu_speech_model(id) != nullptr) {
    return fail(fmt::format("GPU model {} uses the CUDA installer; not a CPU install.", id));
  }
  if (find_cpu_whisper_model(id) != nullptr) {
    return models::install_cpu_whisper_model(models_dir, id, speech_install_cancel_flag(), progress, sources);
  }
  if (find_sherpa_cpu_model(id) == nullptr) return fail(std::string(kChooseSpeechModel));
  if (sources.readiness.optional_cpu_model_state(models_dir, id, true) == VerifyOutcome::Ready) return {};
  return install_optional_cpu_model(models_dir, id, progress, sources);
}

}  // namespace

const std::atomic<bool>& speech_install_cancel_flag() {
  // A function-local static lives until the program ends, so installers may hold the reference for
  // as long as they run.
  static const std::atomic<bool> never{false};
  return never;
}

Result<> install_speech_model(const fs::path& models_dir, std::string_view id, const models::RuntimeProgress& progress,
                              const models::ResolvedInstallSources& sources) {
  Result<> installed;
  {
    // Both handles live in this inner block. If either is refused, the macro returns from the
    // whole function before any install work begins.
    VX_ASSIGN_OR_RETURN(const models::ActivityHandle activity,
                        sources.resources.begin_tracked_operation(models::ActivityKind::ModelInstall));
    // Released before the operation handle, as the scopes end.
    VX_ASSIGN_OR_RETURN(const auto busy, sources.installs.ensure_no_install_running());
    // Stored, not returned, so that the block ends and frees both handles before the result is
    // examined.
    installed = install_by_table(models_dir, id, progress, sources);
  }
  // A failed install leaves the loaded engine alone. A model that was already ready returns
  // success too, so it also leads to the release request.
  VX_RETURN_IF_ERROR(installed);
  // The recognition thread unloads its engine so the next dictation loads the installed files.
  sources.resources.request_speech_release();
  return {};
}

}  // namespace vx::engines

/*
 * Installs one speech model in two steps: first the shared runtime with the speech detector, then
 * the model's own files, which are staged and moved into place as a folder. A single progress
 * count runs through both steps, so the second starts where the detector's share ended. Readiness
 * is asked before each step, and the install ends early once the model is ready. Cancellation is
 * checked between the steps and around each file.
 */
#include "models/llama_speech_install.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "models/install_worker.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/staging.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

namespace {

constexpr std::string_view kActivationLabel = "llama.cpp speech model";
constexpr std::string_view kDownloadLabel = "speech model";

// Returns a pointer into the pin table, which must outlive its use, or null for an id without a
// row.
const LlamaSpeechPins* find_row(const PinTables& pins, std::string_view id) {
  const auto it = std::find_if(pins.llama_speech.begin(), pins.llama_speech.end(),
                               [id](const LlamaSpeechPins& row) { return row.model.id == id; });
  return it == pins.llama_speech.end() ? nullptr : &*it;
}

// Clamped, so a count that runs over never shows more than the total.
void report(const ResolvedInstallSources& sources, const LlamaInstallProgress& progress, std::uint64_t value) {
  sources.installs.set_install_progress(progress.install_id, std::min(value, progress.total), progress.total);
}

}  // namespace

Result<> install_llama_speech_model(const fs::path& models_dir, std::string_view id, const std::atomic<bool>& cancel,
                                    LlamaInstallProgress& progress, const ResolvedInstallSources& sources) {
  const ModelReadiness& readiness = sources.readiness;
  const LlamaSpeechPins* row = find_row(readiness.pins(), id);
  if (row == nullptr) return fail(std::string(kChooseLlamaSpeechModel));
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  if (row->variant == LlamaVariant::Metal) return fail(std::string(kAppleSiliconSpeechModel));
  // Checked before any download, since this install cannot supply the server program itself.
  if (!llama_server_present(row->variant, models_dir)) {
    return fail(fmt::format(fmt::runtime(kLlamaRuntimeMissing), row->variant == LlamaVariant::Cuda ? "CUDA 13.3" : "CPU"));
  }
  // An unknown size becomes 0. The space check then asks for 0 bytes and the clamp in report keeps
  // the shown progress at 0.
  progress.total = llama_install_bytes(readiness, models_dir, id, true).value_or(0);
  // The runtime's download counts towards the progress only if it is not ready yet; otherwise its
  // share is 0 and the model files start the count.
  const std::uint64_t detector_share =
      readiness.sherpa_runtime_state(models_dir, true) == V::Ready ? 0 : readiness.pins().cpu_runtime_download_bytes;
  if (readiness.llama_asr_model_state(models_dir, id, true) == V::Ready) {
    report(sources, progress, progress.total);
    return {};
  }
  VX_RETURN_IF_ERROR(ensure_free_space(sources, nearest_existing_folder(models_dir), progress.total));
  report(sources, progress, progress.done);

  if (detector_share != 0) sources.installs.set_install_stage(progress.install_id, kStageSpeechDetector);
  const std::uint64_t base = progress.done;
  // The runtime step reports its own byte count, which is capped at the detector's share so that
  // it cannot run into the model's part. With a share of 30, a reported 40 shows as 30.
  Result<> runtime = prepare_optional_staging(
      models_dir, cancel,
      [&](std::uint64_t value, std::uint64_t) {
        report(sources, progress, std::min(saturating_add(base, value), detector_share));
      },
      sources);
  if (!runtime) {
    // Whatever the step's own failure, a cancel raised meanwhile is what the user asked for.
    if (cancel.load()) return fail(std::string(kInstallCancelled));
    return runtime;
  }
  progress.done = saturating_add(progress.done, detector_share);
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  // Asked again because the runtime step can take long and the model may have become ready
  // meanwhile.
  if (readiness.llama_asr_model_state(models_dir, id, true) == V::Ready) {
    report(sources, progress, progress.total);
    return {};
  }

  sources.installs.set_install_stage(progress.install_id, kStageModelFiles);
  VX_RETURN_IF_ERROR(make_optional_folder(models_dir));
  const fs::path target = optional_model_dir(models_dir, id);
  // The target is checked before the staging folder is created, so a refused path leaves no
  // staging folder behind.
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, target));
  const fs::path staging = models_dir / "optional" / model_staging_name(id);
  VX_RETURN_IF_ERROR(staging_folder_error(real_staging_fs().create_folder(staging)));
  Result<> installed = download_llama_speech_files(models_dir, id, staging, target, cancel, progress, sources);
  // Success has moved the staging folder to its target, so it is removed only after a failure. A
  // removal error is ignored to keep the install's own error.
  if (!installed) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  return installed;
}

Result<> download_llama_speech_files(const fs::path& models_dir, std::string_view id, const fs::path& staging,
                                     const fs::path& target, const std::atomic<bool>& cancel,
                                     LlamaInstallProgress& progress, const ResolvedInstallSources& sources) {
  const LlamaSpeechPins* row = find_row(sources.readiness.pins(), id);
  if (row == nullptr) return fail(std::string(kChooseLlamaSpeechModel));
  // The decoder, then the audio encoder when the row has one.
  for (const PinnedFile& file : row->model.files) {
    VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    VX_ASSIGN_OR_RETURN(const PlannedDownload d, planned_download(sources.table, sources.endpoints, PinSource::Hub,
                                                                  pin_family::kLlamaSpeech, id, file.name,
                                                                  kDownloadLabel));
    const fs::path staged = staging / d.name;
    const std::uint64_t before = progress.done;
    // Downloads stop one byte short of the total, because full progress is kept for the activated
    // folder. With a total of 1000 the last file shows at most 999; a total of 0 must not wrap
    // around.
    const std::uint64_t cap = progress.total == 0 ? 0 : progress.total - 1;
    VX_RETURN_IF_ERROR(download_pinned_file(sources.endpoints, d.url, staged, d.bytes, d.sha256, cancel,
                                            [&](std::uint64_t received, std::uint64_t) {
                                              // The bytes of finished files plus this file's,
                                              // which count no further than its pinned size: 300
                                              // done and 250 received of 200 gives 500.
                                              const std::uint64_t value =
                                                  saturating_add(before, std::min(received, d.bytes));
                                              report(sources, progress, std::min(value, cap));
                                            }));
    progress.done = saturating_add(progress.done, d.bytes);
    VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    // The staged file is compared with its pin once more, so activation depends on what is on
    // disk.
    VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(staged, d.bytes, d.sha256));
    if (!same) {
      return fail(fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", d.name));
    }
  }
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  // Activation comes last, so the target never receives a folder with a file that is absent or
  // failed its check.
  VX_RETURN_IF_ERROR(activate_staged_folder(models_dir, staging, target, kActivationLabel));
  report(sources, progress, progress.total);
  return {};
}

}  // namespace vx::models

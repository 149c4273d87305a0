/*
 * Installs a multi-file model in four stages: plan the whole set from the pin table, download it
 * into staging, check it on disk again, then activate the folder. An error in one stage returns at
 * once, so activation is reached only with a complete, matching set. Both model kinds share the
 * stages, and Member selects where they differ. The running byte count lives with the caller and
 * is advanced through a reference.
 */
#include "models/model_file_sets.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "models/archive_unpack.hpp"
#include "models/staging.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptionCancelled = "Transcription cancelled.";

// Relaxed order is enough because the flag only asks the work to stop; no other data is read on
// the strength of it.
bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

void report(const RuntimeProgress& progress, std::uint64_t value, std::uint64_t total) {
  if (progress) progress(value, total);
}

// Selects the pin family, the wording, the downloader, the progress arithmetic and whether
// verification can be cancelled.
enum class Member { CpuWhisper, Gpu };

// Every file's address and pin, in table order, before any network work.
Result<std::vector<PlannedDownload>> planned_set(const ModelFileSetInstall& in, Member member) {
  const std::string_view family = member == Member::Gpu ? pin_family::kCudaSpeech : pin_family::kCpuWhisper;
  const std::string_view label = member == Member::Gpu ? "GPU model" : "speech model";
  const std::vector<const PinRow*> rows = in.table.model_rows(family, in.model_id);
  // Without this check an empty set would pass both later loops and an empty result would go on to
  // activation.
  if (rows.empty()) return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", label));
  std::vector<PlannedDownload> files;
  for (const PinRow* row : rows) {
    VX_ASSIGN_OR_RETURN(PlannedDownload file, planned_download(in.table, in.endpoints, PinSource::Hub, family,
                                                               in.model_id, row->local_name, label));
    files.push_back(std::move(file));
  }
  return files;
}

Result<> fetch_set(const ModelFileSetInstall& in, Member member, const std::vector<PlannedDownload>& files) {
  const std::uint64_t total = in.install_total;
  for (const PlannedDownload& file : files) {
    if (cancelled(in.cancel)) return fail(std::string(kTranscriptionCancelled));
    const fs::path staged = in.staging / file.name;
    // Done per file because a local name may include subfolders.
    if (auto made = create_folders(staged.parent_path()); !made) {
      return fail(fmt::format("Cannot prepare {}: {}", file.name, made.error()));
    }
    // The base for this file's reports; in.done moves only once the file has completed.
    const std::uint64_t before = in.done;
    if (member == Member::CpuWhisper) {
      VX_RETURN_IF_ERROR(download_pinned_file(
          in.endpoints, file.url, staged, file.bytes, file.sha256, in.cancel, [&](std::uint64_t received, std::uint64_t) {
            // With 300 bytes done before and a 100-byte file, receiving 120 still reports 400.
            report(in.progress, saturating_add(before, std::min(received, file.bytes)), total);
          }));
      in.done = saturating_add(in.done, file.bytes);
      // Silent once the total is reached; the closing report follows activation.
      if (in.done < total) report(in.progress, in.done, total);
    } else {
      VX_RETURN_IF_ERROR(download_gpu_model_file(
          in.endpoints, file.url, staged, file.bytes, file.sha256, in.cancel, [&](std::uint64_t received, std::uint64_t) {
            // With nothing done before and 40 bytes received, own is 40 and the report is
            // 1,322,841,962, unless the total is lower.
            const std::uint64_t own = std::min(saturating_add(before, std::min(received, file.bytes)), in.model_bytes);
            report(in.progress, std::min(saturating_add(own, kCudaRuntimeShareBytes), total), total);
          }));
      in.done = std::min(saturating_add(in.done, file.bytes), in.model_bytes);
      report(in.progress, std::min(saturating_add(in.done, kCudaRuntimeShareBytes), total), total);
    }
  }
  return {};
}

Result<> verify_set(const ModelFileSetInstall& in, Member member, const std::vector<PlannedDownload>& files) {
  for (const PlannedDownload& file : files) {
    // A GPU set, once fetched, is checked to the end even if cancel is set.
    if (member == Member::CpuWhisper && cancelled(in.cancel)) return fail(std::string(kTranscriptionCancelled));
    VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(in.staging / file.name, file.bytes, file.sha256));
    if (!same) {
      return fail(fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", file.name));
    }
  }
  return {};
}

}  // namespace

Result<> install_cpu_whisper_files(const ModelFileSetInstall& in, const ModelReadiness& readiness) {
  VX_ASSIGN_OR_RETURN(const std::vector<PlannedDownload> files, planned_set(in, Member::CpuWhisper));
  VX_RETURN_IF_ERROR(fetch_set(in, Member::CpuWhisper, files));
  VX_RETURN_IF_ERROR(verify_set(in, Member::CpuWhisper, files));
  if (cancelled(in.cancel)) return fail(std::string(kTranscriptionCancelled));
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present; a lookup error counts as
  // absent.
  const bool target_exists = fs::symlink_status(in.target, ec).type() != fs::file_type::not_found && !ec;
  // A target that exists but is not ready falls through to activation.
  if (target_exists && readiness.whisper_cpu_model_state(in.models_root, in.model_id, true) == VerifyOutcome::Ready) {
    return fail("This speech model is already installed.");
  }
  VX_RETURN_IF_ERROR(activate_staged_folder(in.models_root, in.staging, in.target, "speech model"));
  report(in.progress, in.install_total, in.install_total);
  return {};
}

Result<> install_gpu_model_files(const ModelFileSetInstall& in) {
  VX_ASSIGN_OR_RETURN(const std::vector<PlannedDownload> files, planned_set(in, Member::Gpu));
  VX_RETURN_IF_ERROR(fetch_set(in, Member::Gpu, files));
  VX_RETURN_IF_ERROR(verify_set(in, Member::Gpu, files));
  return activate_staged_folder(in.models_root, in.staging, in.target, "GPU speech model");
}

}  // namespace vx::models

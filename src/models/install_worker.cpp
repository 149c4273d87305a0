/*
 * Carries a model install from the start request to its recorded outcome, and clears up after
 * interrupted ones. begin_model_install refuses what cannot start, records a Downloading entry and
 * queues the work; on the pool thread run_model_install picks the installer by id and catalog
 * group, then erases the entry on success or keeps it as Failed with the message. The tracker
 * entry is the state both sides share: progress and status go into it, and its cancel flag is
 * polled between steps. Downloads go to a staging folder that is removed whether the install
 * succeeds or fails. sweep_install_leftovers must run while no install is active.
 */
#include "models/install_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <exception>
#include <limits>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "common/embedded.hpp"
#include "common/saturating.hpp"
#include "common/task_pool.hpp"
#include "common/threads.hpp"
#include "models/bonsai_install.hpp"
#include "models/catalog.hpp"
#include "models/granite_install.hpp"
#include "models/llama_speech_install.hpp"
#include "models/model_file_sets.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/staging.hpp"
#include "platform/files.hpp"
#include "store/uuids.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

namespace {

constexpr std::string_view kTranscriptionCancelled = "Transcription cancelled.";
constexpr std::string_view kCpuRuntimeMissing =
    "The speech runtime is not installed. Install one speech model via Setup once to fetch the runtime, then retry "
    "this install.";

// One byte under the total, so a running install does not look complete before its last step: 100
// gives 99. Zero stays 0, as the unsigned subtraction would otherwise wrap to a huge number.
std::uint64_t short_of(std::uint64_t total) { return total == 0 ? 0 : total - 1; }

// Calling an empty std::function throws, so a caller that wants no progress may pass an empty
// callback here.
void report(const RuntimeProgress& progress, std::uint64_t value, std::uint64_t total) {
  if (progress) progress(value, total);
}

// Removes a file or a whole folder tree. A path that is already gone is no error to remove_all, so
// this can follow a successful activation, and a failed removal does not replace the result of the
// install itself.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Looks at the entry itself, not at what a link points to, so a dangling link still counts as
// occupying the place. path_exists follows links and would call the same place free.
bool entry_exists(const fs::path& path) { return platform::file_metadata(path, false).has_value(); }

// The kernel keeps 15 bytes of a thread's name.
void name_this_thread(std::string_view name) {
  // pthread_setname_np rejects a longer name instead of cutting it, so the cut happens here, into
  // a string that ends in a null. "model-install-" is 14 bytes, which leaves one character of the
  // model id in the thread's name.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

// The model's readiness in the foreground, by family, once its folder exists.
VerifyOutcome installed_model_state(const fs::path& models_dir, std::string_view id, const InstallPlan& plan,
                                    const ResolvedInstallSources& sources) {
  const CatalogEntry* entry = find_catalog_entry(id);
  // An id without a catalog entry is treated as group Rules and reaches the default branch below,
  // where the plan decides how it is checked.
  const CatalogGroup group = entry != nullptr ? entry->group : CatalogGroup::Rules;
  const ModelReadiness& r = sources.readiness;
  switch (group) {
    case CatalogGroup::Moonshine:
    case CatalogGroup::Preview: return r.model_files_state(models_dir, id, true);
    case CatalogGroup::Granite: return granite_model_state(r, models_dir, true, sources.table);
    case CatalogGroup::Diarization: return r.diarization_model_state(models_dir, true);
    case CatalogGroup::Punctuation: return sources.check(sources.punctuation_state, models_dir, id);
    case CatalogGroup::Cuda: return r.gpu_model_install_state(models_dir, id, true);
    case CatalogGroup::WhisperCpu: return r.whisper_cpu_model_state(models_dir, id, true);
    case CatalogGroup::Llama: return r.llama_asr_model_state(models_dir, id, true);
    default:
      // What is left are the models that need the shared CPU runtime and those that do not. For
      // the latter, either of the two checks being Ready is enough; the second runs only when the
      // first is not.
      if (plan.shared_runtime) return r.optional_cpu_model_state(models_dir, id, true);
      if (sources.check(sources.text_engine_files, models_dir, id) == V::Ready ||
          sources.check(sources.text_model_file, models_dir, id) == V::Ready) {
        return V::Ready;
      }
      return V::Missing;
  }
}

// The planned-install step: Moonshine, the speaker-labelling model, local text and CPU sherpa models.
Result<> planned_step(const fs::path& models_dir, const std::string& id, const std::atomic<bool>& cancel,
                      const ResolvedInstallSources& sources) {
  VX_ASSIGN_OR_RETURN(InstallPlan plan, plan_model_install(models_dir, id, sources));
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  const CatalogEntry* entry = find_catalog_entry(id);
  const bool moonshine = entry != nullptr && (entry->group == CatalogGroup::Moonshine || entry->group == CatalogGroup::Preview);
  const bool diarization = entry != nullptr && entry->group == CatalogGroup::Diarization;
  InstallTracker& installs = sources.installs;
  if (moonshine) {
    // A copy that already verifies ends the step with success before the runtime is looked at or
    // anything is written. Past this point a Moonshine target is known not to be Ready, which is
    // why replace can be true for it without another check.
    if (sources.readiness.model_files_state(models_dir, id, true) == V::Ready) return {};
    VX_RETURN_IF_ERROR(moonshine_runtime_check(sources.readiness, models_dir));
  }
  // This step does not fetch the shared runtime for ordinary CPU models, so they stop here when it
  // is not Ready. Speaker labelling is exempt because it installs the runtime itself further down.
  if (!diarization && plan.shared_runtime && sources.readiness.sherpa_runtime_state(models_dir, true) != V::Ready) {
    return fail(std::string(kCpuRuntimeMissing));
  }
  // Space is checked before the first folder is created, so a full disk leaves nothing behind.
  VX_RETURN_IF_ERROR(ensure_free_space(sources, plan.parent, plan.total_bytes));
  {
    std::error_code ec;
    fs::create_directories(plan.parent, ec);
    VX_RETURN_IF_ERROR(optional_folder_error(ec));
  }
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, plan.parent));
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, plan.target));
  if (moonshine) VX_RETURN_IF_ERROR(check_inside_models_folder(plan.parent, plan.target));

  // A folder that does not verify is damaged: it is replaced through the same staged activation.
  bool replace = moonshine || (entry_exists(plan.target) && installed_model_state(models_dir, id, plan, sources) != V::Ready);
  const std::uint64_t total = plan.total_bytes;
  if (diarization) {
    installs.set_install_status(id, InstallStatus::Downloading, std::nullopt);
    installs.set_install_progress(id, 0, total);
    installs.set_install_stage(id, kStageSpeechRuntime);
    std::uint64_t files = 0;
    for (const PlannedDownload& d : plan.downloads) files = saturating_add(files, d.bytes);
    // The part of the total that is not model files belongs to the runtime. With a total of 120
    // and files of 100 the share is 20, and runtime progress is capped there so that the files
    // continue from 20. The min keeps the subtraction from wrapping if the files sum to more than
    // the total.
    const std::uint64_t runtime_share = total - std::min(total, files);
    VX_RETURN_IF_ERROR(prepare_optional_staging(
        models_dir, cancel,
        [&](std::uint64_t value, std::uint64_t) { installs.set_install_progress(id, std::min(value, runtime_share), total); },
        sources));
    installs.set_install_stage(id, kStageModelFiles);
    VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    // The runtime step can take long, so the model is checked again after it. If it is Ready now,
    // the bar goes to full and no model file is fetched; otherwise whatever stands at the target
    // is to be replaced.
    if (sources.readiness.diarization_model_state(models_dir, true) == V::Ready) {
      installs.set_install_progress(id, total, total);
      return {};
    }
    replace = true;
  }
  if (entry_exists(plan.target) && !replace) return fail(std::string(kAlreadyInstalled));
  VX_ASSIGN_OR_RETURN(const fs::path staging, create_model_staging_folder(models_dir, plan.parent, id));
  const PlannedInstall install{id,    staging, plan.target, plan.parent, std::move(plan.downloads),
                               total, cancel,  moonshine,   models_dir,  replace};
  Result<> installed = install_planned_model(install, sources);
  // Runs on success and failure alike, so the result is held in a variable and returned only after
  // the staging folder is gone. An early return between creating the folder and this line would
  // leave it on disk.
  remove_quietly(staging);
  if (installed) installs.set_install_progress(id, total, total);
  return installed;
}

// The punctuation step: the shared runtime when its ONNX Runtime is not ready, the package, then
// its attribution files; progress stays one byte short until the last of those is written.
Result<> punctuation_step(const fs::path& models_dir, const std::string& id, const CancelFlag& cancel,
                          const ResolvedInstallSources& sources) {
  InstallTracker& installs = sources.installs;
  installs.set_install_status(id, InstallStatus::Downloading, std::nullopt);
  VX_RETURN_IF_ERROR(check_install_cancelled(*cancel));
  VX_ASSIGN_OR_RETURN(const InstallPlan plan, plan_model_install(models_dir, id, sources));
  std::uint64_t package = 0;
  for (const PlannedDownload& d : plan.downloads) package = saturating_add(package, d.bytes);
  const std::uint64_t runtime = sources.readiness.punctuation_runtime_download_bytes(models_dir, true);
  // The runtime takes the first part of the bar and the package the rest. With a runtime of 30 and
  // a package of 70 the total is 100: runtime reports stop at 30, the package installer is handed
  // 30 and 100 to continue from, and record does not go above 99.
  const std::uint64_t total = saturating_add(package, runtime);
  VX_RETURN_IF_ERROR(ensure_free_space_or(sources, nearest_existing_folder(models_dir), total, kNotEnoughDiskPunctuation));
  installs.set_install_progress(id, 0, total);
  const auto record = [&installs, &id, total](std::uint64_t done) {
    installs.set_install_progress(id, std::min(done, short_of(total)), total);
  };
  if (runtime > 0) {
    VX_RETURN_IF_ERROR(check_install_cancelled(*cancel));
    // The need is measured again just before the download. If the runtime has become usable since
    // the total was worked out, the download is skipped but the total keeps its share, so the bar
    // jumps over that part.
    if (sources.readiness.punctuation_runtime_download_bytes(models_dir, true) != 0) {
      VX_RETURN_IF_ERROR(prepare_optional_staging(
          models_dir, *cancel, [&](std::uint64_t value, std::uint64_t) { record(std::min(value, runtime)); }, sources));
    }
  }
  VX_RETURN_IF_ERROR(check_install_cancelled(*cancel));
  // Checked even when no runtime download was needed, because the package is of no use without a
  // verified ONNX Runtime.
  if (sources.readiness.onnx_runtime_verified(models_dir, true) != V::Ready) {
    return fail("The shared ONNX Runtime is missing or damaged. Retry the punctuation installation.");
  }
  // A package that is already Ready is not fetched again, but its attribution files are still
  // rewritten below. Repeating the install therefore restores a lost licence or notice without a
  // new download.
  if (sources.check(sources.punctuation_state, models_dir, id) != V::Ready) {
    if (!sources.install_punctuation_package) return fail(fmt::format(fmt::runtime(kUnknownModel), id));
    VX_RETURN_IF_ERROR(sources.install_punctuation_package(models_dir, id, cancel, runtime, total));
  }
  installs.set_install_progress(id, short_of(total), total);
  VX_RETURN_IF_ERROR(write_punctuation_attribution(models_dir, id, sources));
  // Completes the bar against the total held in the entry, not the one computed here, so the two
  // numbers stored are equal whatever total was reported last. If the entry is gone there is
  // nothing to complete.
  if (const auto entry = installs.install_entry_snapshot(id)) installs.set_install_progress(id, entry->total, entry->total);
  return {};
}

Result<> dispatch(const fs::path& models_dir, const std::string& id, const CancelFlag& cancel,
                  const ResolvedInstallSources& sources) {
  InstallTracker& installs = sources.installs;
  // Drops a stage label left by an earlier attempt at the same id, so that it is not shown for a
  // family that sets none.
  installs.set_install_stage(id, std::nullopt);
  VX_RETURN_IF_ERROR(check_install_cancelled(*cancel));
  const CatalogEntry* entry = find_catalog_entry(id);
  const CatalogGroup group = entry != nullptr ? entry->group : CatalogGroup::Rules;
  // The order of these tests matters: the Granite id is matched before any group, and the Bonsai
  // id only after the groups with an installer of their own. Everything else, ids outside the
  // catalog included, goes to planned_step, where plan_model_install accepts or refuses them.
  if (id == kGraniteModelId) return install_granite_package(models_dir, *cancel, sources);
  if (group == CatalogGroup::Punctuation) return punctuation_step(models_dir, id, cancel, sources);
  if (group == CatalogGroup::Cuda) {
    VX_RETURN_IF_ERROR(check_install_cancelled(*cancel));
    const fs::path optional = models_dir / "optional";
    const auto disk = cuda_model_disk_bytes(id);
    VX_RETURN_IF_ERROR(ensure_free_space(sources, optional, disk.value_or(0)));
    installs.set_install_status(id, InstallStatus::Downloading, std::nullopt);
    const std::uint64_t total = cuda_model_download_bytes(id).value_or(0);
    installs.set_install_progress(id, 0, total);
    VX_RETURN_IF_ERROR(install_gpu_speech_model(
        models_dir, id, *cancel,
        [&installs, &id, total](std::uint64_t value, std::uint64_t) {
          // The total reported by the installer is ignored in favour of the one already shown, and
          // the value is capped to it, so the bar keeps one scale over both the runtime and the
          // model files.
          installs.set_install_progress(id, std::min(value, total), total);
        },
        sources));
    installs.set_install_progress(id, total, total);
    return {};
  }
  if (group == CatalogGroup::WhisperCpu) {
    VX_RETURN_IF_ERROR(check_install_cancelled(*cancel));
    installs.set_install_status(id, InstallStatus::Downloading, std::nullopt);
    std::uint64_t total = 0;
    for (const PinRow* row : sources.table.model_rows(pin_family::kCpuWhisper, id)) {
      total = saturating_add(total, row->bytes.value_or(0));
    }
    installs.set_install_progress(id, 0, total);
    VX_RETURN_IF_ERROR(install_cpu_whisper_model(
        models_dir, id, *cancel,
        [&installs, &id](std::uint64_t value, std::uint64_t of) { installs.set_install_progress(id, value, of); },
        sources));
    // The installer returns success without a single report when the model is already Ready, so
    // the full bar is set here and not left to its callbacks.
    installs.set_install_progress(id, total, total);
    return {};
  }
  if (group == CatalogGroup::Llama) {
    installs.set_install_status(id, InstallStatus::Downloading, std::nullopt);
    LlamaInstallProgress progress{id, 0, 0};
    return install_llama_speech_model(models_dir, id, *cancel, progress, sources);
  }
  if (id == kBonsaiModelId) return install_bonsai_model(models_dir, id, *cancel, sources);
  return planned_step(models_dir, id, *cancel, sources);
}

}  // namespace

Result<> optional_folder_error(std::error_code created) {
  if (created) return fail(fmt::format("Cannot create the optional models folder: {}", created.message()));
  return {};
}

Result<> make_optional_folder(const fs::path& models_dir) {
  std::error_code ec;
  fs::create_directories(models_dir / "optional", ec);
  VX_RETURN_IF_ERROR(optional_folder_error(ec));
  return check_inside_models_folder(models_dir, models_dir / "optional");
}

// Makes the shared CPU runtime Ready, or does nothing when it already is, so callers may call it
// without checking first. In that case the progress callback is not called, and a caller that
// needs the runtime's share on its bar has to set it itself.
Result<> prepare_optional_staging(const fs::path& models_dir, const std::atomic<bool>& cancel,
                                  const RuntimeProgress& progress, const ResolvedInstallSources& sources) {
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  if (sources.readiness.sherpa_runtime_state(models_dir, true) == V::Ready) return {};
  VX_RETURN_IF_ERROR(make_optional_folder(models_dir));
  const fs::path runtime = sherpa_runtime_dir(models_dir);
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, runtime));
  const fs::path staging = models_dir / "optional" / cpu_runtime_staging_name();
  VX_RETURN_IF_ERROR(staging_folder_error(real_staging_fs().create_folder(staging)));
  Result<> installed = install_cpu_speech_runtime(RuntimeInstall{sources.endpoints, sources.table,
                                                                 sources.readiness.pins(), staging, models_dir, runtime,
                                                                 cancel, progress});
  // The outcome is kept until the staging folder has been removed, as in planned_step.
  remove_quietly(staging);
  return installed;
}

Result<> install_cpu_whisper_model(const fs::path& models_dir, std::string_view id, const std::atomic<bool>& cancel,
                                   const RuntimeProgress& progress, const ResolvedInstallSources& sources) {
  // GPU ids are turned away first so that they get a message naming the right installer and not
  // the general one below.
  if (is_cuda_catalog_model(id)) {
    return fail(fmt::format("GPU model {} uses the CUDA installer; not a CPU Whisper install.", id));
  }
  const CatalogEntry* entry = find_catalog_entry(id);
  if (entry == nullptr || entry->group != CatalogGroup::WhisperCpu) return fail("Choose a downloadable Whisper model.");
  if (cancel.load()) return fail(std::string(kTranscriptionCancelled));
  // Whisper reuses the shared CPU runtime and does not fetch it, so a missing runtime is an error
  // here and not a first download step. It is tested before the model's own state, so even
  // complete model files do not succeed without it.
  if (sources.readiness.sherpa_runtime_state(models_dir, true) != V::Ready) {
    return fail(
        "Install an existing optional speech model first so the verified CPU runtime is present; Whisper reuses "
        "that runtime.");
  }
  if (sources.readiness.whisper_cpu_model_state(models_dir, id, true) == V::Ready) return {};
  std::uint64_t total = 0;
  for (const PinRow* row : sources.table.model_rows(pin_family::kCpuWhisper, id)) {
    total = saturating_add(total, row->bytes.value_or(0));
  }
  report(progress, 0, total);
  VX_RETURN_IF_ERROR(make_optional_folder(models_dir));
  const fs::path target = optional_model_dir(models_dir, id);
  VX_ASSIGN_OR_RETURN(const fs::path staging, create_model_staging_folder(models_dir, models_dir / "optional", id));
  std::uint64_t done = 0;
  Result<> installed = install_cpu_whisper_files(
      ModelFileSetInstall{sources.endpoints, sources.table, id, cancel, staging, models_dir, target, progress, done, total, 0},
      sources.readiness);
  remove_quietly(staging);
  return installed;
}

// Installs the CUDA runtime if needed and then the model's files, on one progress scale of d
// bytes. The runtime covers the range from 0 to share and the files the rest. Each half is skipped
// when it is already Ready, with the bar moved past it.
Result<> install_gpu_speech_model(const fs::path& models_dir, std::string_view id, const std::atomic<bool>& cancel,
                                  const RuntimeProgress& progress, const ResolvedInstallSources& sources) {
  const auto download = cuda_model_download_bytes(id);
  if (!download) return fail("Choose a downloadable GPU speech model.");
  if (cancel.load()) return fail(std::string(kTranscriptionCancelled));
  const std::uint64_t d = *download;
  // The two parts add up to d for any d. With a runtime share of 300, a download of 1000 splits
  // into 300 and 700, while one of 200 gives 200 to the runtime and 0 to the files instead of
  // wrapping below zero.
  const std::uint64_t files = d - std::min(d, kCudaRuntimeShareBytes);
  const std::uint64_t share = std::min(d, kCudaRuntimeShareBytes);
  const auto runtime_ready = [&] { return sources.readiness.cuda_sherpa_runtime_state(models_dir, true) == V::Ready; };
  // One Ready answer out of two is enough to skip the runtime download; the second check runs only
  // when the first did not say Ready.
  if (!runtime_ready() && !runtime_ready()) {
    if (cancel.load()) return fail(std::string(kTranscriptionCancelled));
    VX_RETURN_IF_ERROR(make_optional_folder(models_dir));
    const fs::path staging = models_dir / "optional" / gpu_runtime_staging_name();
    VX_RETURN_IF_ERROR(staging_folder_error(real_staging_fs().create_folder(staging)));
    Result<> installed = install_cuda_speech_runtime(RuntimeInstall{
        sources.endpoints, sources.table, sources.readiness.pins(), staging, models_dir, gpu_runtime_dir(models_dir),
        cancel, [&](std::uint64_t value, std::uint64_t) { report(progress, std::min(value, share), d); }});
    remove_quietly(staging);
    VX_RETURN_IF_ERROR(installed);
  } else {
    report(progress, share, d);
  }
  // Asked only after the runtime step, so a model whose files are complete but whose runtime was
  // missing ends here without fetching the files again.
  if (sources.readiness.gpu_model_install_state(models_dir, id, true) == V::Ready) {
    report(progress, d, d);
    return {};
  }
  report(progress, share, d);
  VX_RETURN_IF_ERROR(make_optional_folder(models_dir));
  const fs::path target = optional_model_dir(models_dir, id);
  VX_ASSIGN_OR_RETURN(const fs::path staging, create_model_staging_folder(models_dir, models_dir / "optional", id));
  std::uint64_t done = 0;
  Result<> installed = install_gpu_model_files(
      ModelFileSetInstall{sources.endpoints, sources.table, id, cancel, staging, models_dir, target, progress, done, d, files});
  remove_quietly(staging);
  return installed;
}

Result<> install_planned_model(const PlannedInstall& in, const ResolvedInstallSources& sources) {
  InstallTracker& installs = sources.installs;
  std::uint64_t items = 0;
  for (const PlannedDownload& d : in.downloads) items = saturating_add(items, d.bytes);
  // Starts at whatever the files do not account for, which is the runtime's share when there is
  // one. With a total of 120 and files of 60 and 40 it starts at 20, then reports 80, then 119 and
  // not 120: the last byte is left to the caller, after activation.
  std::uint64_t done = in.total - std::min(in.total, items);
  for (const PlannedDownload& d : in.downloads) {
    VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
    installs.set_install_status(in.id, InstallStatus::Downloading, std::nullopt);
    const fs::path staged = in.staging / d.name;
    std::error_code ec;
    // A planned name may contain folders, so the parent of each staged file is created, not just
    // the staging folder.
    fs::create_directories(staged.parent_path(), ec);
    if (ec) return fail(fmt::format("Cannot prepare {}: {}", d.name, ec.message()));
    VX_RETURN_IF_ERROR(download_model_file(sources.endpoints, d.url, staged, d.bytes, d.sha256, false, "model", done,
                                           in.total, in.id, in.cancel));
    done = saturating_add(done, d.bytes);
    installs.set_install_progress(in.id, std::min(done, short_of(in.total)), in.total);
  }
  VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
  // Set only after the last progress report, because a report below the total puts a verifying
  // entry back to Downloading. For the same reason the loop below reports no progress.
  installs.set_install_status(in.id, InstallStatus::Verifying, std::nullopt);
  for (const PlannedDownload& d : in.downloads) {
    VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
    // The complete set is compared with its pins once more before the target is touched. One
    // mismatch ends the install with only the staging folder written, which is what lets the
    // message say that nothing was installed.
    VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(in.staging / d.name, d.bytes, d.sha256));
    if (!same) {
      return fail(fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", d.name));
    }
  }
  VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
  // The runtime and the folders were checked before a download that may have taken long, so they
  // are checked again right before the swap. The cancel check comes last because activation is not
  // given the flag: from there on a cancel has no effect.
  if (in.moonshine) {
    VX_RETURN_IF_ERROR(moonshine_runtime_check(sources.readiness, in.models_dir));
    VX_RETURN_IF_ERROR(check_inside_models_folder(in.models_dir, in.parent));
    VX_RETURN_IF_ERROR(check_inside_models_folder(in.parent, in.target));
    VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
  }
  // Catches a target that appeared while the files were downloading. It is overwritten only if the
  // caller had already decided to replace.
  if (entry_exists(in.target) && !in.replace) return fail(std::string(kAlreadyInstalled));
  return activate_staged_folder(in.models_dir, in.staging, in.target, "model");
}

Result<> write_punctuation_attribution(const fs::path& models_dir, std::string_view id,
                                       const ResolvedInstallSources& sources) {
  const fs::path package = models_dir / "punctuation" / std::string(id);
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, package));
  const std::optional<std::string_view> license = embedded_document("models/LICENSE-CC-BY-SA-4.0.txt");
  const std::optional<std::string_view> notice = embedded_document(fmt::format("models/NOTICE-{}.txt", id));
  std::string revision;
  // The revision in the notice comes from the pin row of this id; with no such row it stays empty.
  for (const PunctuationPins& p : sources.readiness.pins().punctuation) {
    if (p.id == id) revision = p.revision;
  }
  const std::string notice_text =
      fill_template(notice.value_or(""), {{"revision", revision}, {"hub", sources.endpoints.hub_host}});
  const std::pair<std::string_view, std::string_view> files[] = {{kLicenseFileName, license.value_or("")},
                                                                 {kNoticeFileName, notice_text}};
  for (const auto& [name, text] : files) {
    const fs::path path = package / std::string(name);
    VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, path));
    // The check looks at the link itself. Opening a linked name for writing would truncate and
    // fill the file it points to, which may lie outside the package, so a link is refused, and so
    // is a folder. Any other existing file is overwritten.
    if (const auto meta = platform::file_metadata(path, false);
        meta && (meta->kind == platform::FileKind::Directory || meta->kind == platform::FileKind::Symlink)) {
      return fail(std::string(kLinkedAttribution));
    }
    auto file = platform::File::create_or_truncate(path, 0644);
    platform::OsResult<> written;
    if (!file) {
      written = std::unexpected(file.error());
    } else {
      written = file->write_all(text);
      // Close runs only after a full write, and its error counts as a failed write, since some
      // file systems report a write error only at that point.
      if (written) written = file->close();
    }
    if (!written) return fail(fmt::format("Cannot retain punctuation model {}: {}", name, written.error().text()));
  }
  return {};
}

Result<> begin_model_install(const fs::path& models_dir, std::string_view id, const InstallSources& given) {
  // These resolved sources serve this call only. The worker gets a copy of the given sources and
  // resolves them again on its own thread, so whatever that copy points to, such as a tracker,
  // must live until the task ends.
  const ResolvedInstallSources sources = resolve_install_sources(given);
  InstallTracker& installs = sources.installs;
  VX_RETURN_IF_ERROR(cuda_runtime_download_paused(sources.readiness, models_dir, id));
  VX_ASSIGN_OR_RETURN(ActivityHandle activity, sources.resources.begin_tracked_operation(ActivityKind::ModelInstall));
  // The guard is held until this function returns, so two starts cannot both find no active entry.
  // It does not cover the install itself: once it is released, the Downloading entry recorded
  // below is what turns later starts away.
  auto busy = installs.ensure_no_install_running();
  if (!busy) return fail(std::string(kAlreadyBeingInstalled));
  {
    VX_ASSIGN_OR_RETURN(auto state, installs.lock_install_state());
    for (const auto& [unused, entry] : *state) {
      if (install_status_active(entry.status)) return fail(std::string(kAlreadyBeingInstalled));
    }
  }
  // Planned before an entry is recorded, so an id that cannot be planned fails without leaving a
  // Downloading entry that would block other installs. The state lock is not held during this work
  // or the readiness checks below, so progress readers are not kept waiting.
  VX_ASSIGN_OR_RETURN(const InstallPlan plan, plan_model_install(models_dir, id, sources));
  const CatalogEntry* entry = find_catalog_entry(id);
  const CatalogGroup group = entry != nullptr ? entry->group : CatalogGroup::Rules;
  const bool moonshine = group == CatalogGroup::Moonshine || group == CatalogGroup::Preview;
  if (moonshine) {
    if (sources.readiness.model_files_state(models_dir, id, true) == V::Ready) return fail(std::string(kAlreadyInstalled));
    VX_RETURN_IF_ERROR(moonshine_runtime_check(sources.readiness, models_dir));
  }
  // Only a target that verifies is refused. A damaged folder passes, and the worker replaces it.
  if (path_exists(plan.target) && installed_model_state(models_dir, id, plan, sources) == V::Ready) {
    return fail(std::string(kAlreadyInstalled));
  }
  {
    VX_ASSIGN_OR_RETURN(auto state, installs.lock_install_state());
    // A fresh entry starts as Downloading with a lowered cancel flag, and it replaces a Failed
    // entry of the same id, so neither the old message nor a raised flag carries over to the
    // retry.
    InstallEntry fresh;
    fresh.total = plan.total_bytes;
    (*state)[std::string(id)] = std::move(fresh);
  }
  CancelFlag cancel;
  {
    auto state = installs.lock_install_state();
    if (!state) return fail("Install state was lost.");
    const auto it = (*state)->find(id);
    if (it == (*state)->end()) return fail("Install state was lost.");
    // Taken from the stored entry so that the worker polls the same atomic that
    // install_cancel_flag hands to others. A separate flag would never see a cancel request.
    cancel = it->second.cancel;
  }
  const std::string name = fmt::format("model-install-{}", id);
  // The shared holder is captured by the task, which moves the handle out when it runs. If the
  // pool refuses the task, the handle is released once the last copy of the holder is gone.
  auto work = std::make_shared<ActivityHandle>(std::move(activity));
  Result<> started = sources.pool.submit(
      name, [models_dir, id = std::string(id), cancel, work, given, name](std::stop_token stop) mutable {
        name_this_thread(name);
        // The pool drains at quit: the install ends at its next cancel check.
        std::stop_callback on_stop(stop, [&cancel] { cancel->store(true); });
        // The flag is passed as a copy, not moved: on_stop refers to this variable and may fire at
        // any time during the install, and a moved-from pointer would be null then.
        run_model_install(models_dir, id, cancel, std::move(*work), given);
        // Called after run_model_install has returned, so the outcome is recorded and the activity
        // handle released by the time the callback runs. What it throws is dropped, so that the
        // thread still gets its ordinary name back below.
        if (given.finished) {
          try {
            given.finished();
          } catch (...) {
          }
        }
        name_this_thread(thread_names::kWorker.os_name());
      });
  if (!started) {
    const std::string message = fmt::format("Cannot start the install worker: {}", started.error());
    // Without this the entry would stay Downloading with no worker behind it, and every later
    // install would be refused as already running.
    installs.set_install_status(id, InstallStatus::Failed, message);
    return fail(message);
  }
  return {};
}

void run_model_install(const fs::path& models_dir, const std::string& id, CancelFlag cancel, ActivityHandle activity,
                       const InstallSources& given) {
  // The handle and the flag go with this frame, whatever ends it.
  const ActivityHandle held = std::move(activity);
  const CancelFlag flag = std::move(cancel);
  // Found outside the try block so that the outcome can still be recorded when resolving the
  // sources is what throws.
  InstallTracker& installs = given.installs != nullptr ? *given.installs : install_tracker();
  Result<> outcome;
  try {
    const ResolvedInstallSources sources = resolve_install_sources(given);
    outcome = dispatch(models_dir, id, flag, sources);
  } catch (...) {
    // An install that fails in an unforeseen way must not stay "downloading" and block every later one.
    outcome = fail(std::string(kInstallStoppedUnexpectedly));
  }
  if (outcome) {
    // Done is set before the erase because setting a final status is also what drops the stage
    // label and empties the folder-size caches; erasing alone would do neither. A failed entry is
    // kept so that its message can be read, and a new start of the same id overwrites it.
    installs.set_install_status(id, InstallStatus::Done, std::nullopt);
    if (auto state = installs.lock_install_state()) (*state)->erase(id);
  } else {
    installs.set_install_status(id, InstallStatus::Failed, outcome.error());
  }
}

namespace {

// Accepts lower-case digits only. Empty text passes, so the caller has to check the length first,
// as kept_copy_target does.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The target a copy kept aside by an activation belongs to: "{name}.backup-{8 hex}" beside it,
// or, from earlier versions, ".replaced-{id}-{uuid}"; none for any other name.
std::optional<std::string> kept_copy_target(const std::string& name) {
  constexpr std::string_view kReplaced = ".replaced-";
  constexpr std::size_t kUuid = 36;
  // For the id "abc" the name has 10 + 3 + 1 + 36 = 50 characters, over the minimum of 47, with
  // the dash before the uuid at index 13, and the substring from 10 of length 3 gives "abc". The
  // uuid's own characters are not checked.
  if (name.starts_with(kReplaced) && name.size() > kReplaced.size() + kUuid + 1 &&
      name[name.size() - kUuid - 1] == '-') {
    return name.substr(kReplaced.size(), name.size() - kReplaced.size() - kUuid - 1);
  }
  constexpr std::string_view kBackup = ".backup-";
  // Searched from the end, so a target whose own name contains the marker is still split at the
  // last one. "small.backup-0a1b2c3d" has the marker at 5 and 5 + 8 + 8 = 21 characters, which
  // gives "small". A marker at 0 would leave an empty target and is refused.
  const std::size_t at = name.rfind(kBackup);
  if (at == std::string::npos || at == 0 || name.size() != at + kBackup.size() + 8) return std::nullopt;
  if (!is_hex(std::string_view(name).substr(at + kBackup.size()))) return std::nullopt;
  return name.substr(0, at);
}

bool is_staging_name(const std::string& name) {
  return name.starts_with(".install-") || name.starts_with(".gpu-runtime-") || name.starts_with(".bonsai-runtime-");
}

}  // namespace

// Puts back or removes what interrupted installs left in the two model folders. Staging folders
// are recognised by name alone and removed without asking whether an install still uses them, so
// no install may be running during the sweep.
void sweep_install_leftovers(const fs::path& models_dir) {
  for (const char* folder : {"optional", "punctuation"}) {
    const fs::path parent = models_dir / folder;
    std::vector<std::pair<fs::path, std::string>> copies;
    std::vector<fs::path> staging;
    std::error_code ec;
    // Entries are only collected here and changed afterwards, as renaming or removing while
    // iterating could make the iterator skip or repeat some. A parent folder that does not exist
    // sets ec and leaves both lists empty.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (auto target = kept_copy_target(name)) {
        copies.emplace_back(it->path(), std::move(*target));
      } else if (is_staging_name(name)) {
        staging.push_back(it->path());
      }
    }
    // A process that ended between an activation's two renames left the previous copy aside and
    // nothing in its place: that copy goes back first. Of several, the one set aside last.
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
      std::error_code ignored;
      // A time that cannot be read comes back as the smallest possible value, so such a copy sorts
      // behind all the others.
      return fs::last_write_time(a.first, ignored) > fs::last_write_time(b.first, ignored);
    });
    for (const auto& [copy, target] : copies) {
      const fs::path place = parent / target;
      // A copy goes back only to a free place directly in this folder. Because the newest come
      // first, the first one restored for a target occupies the place, and older copies of the
      // same target are passed over here.
      if (target.empty() || target.find('/') != std::string::npos || entry_exists(place)) continue;
      if (!check_inside_models_folder(models_dir, place)) continue;
      std::error_code moved;
      fs::rename(copy, place, moved);
    }
    for (const auto& [copy, target] : copies) {
      if (entry_exists(copy)) remove_quietly(copy);
    }
    for (const fs::path& folder_left : staging) remove_quietly(folder_left);
  }
}

}  // namespace vx::models

/*
 * Installs a punctuation package from its pins. The pin table gives the file list, a staging
 * folder is made under the models folder, and write_punctuation_manifest then downloads into it,
 * checks what landed, writes the manifest and activates the folder. The order matters: activation
 * moves the package into place, so the checks on its files and manifest come before it. Steps
 * return at the first error, and a shared cancel flag is polled between them. Downloading is a
 * callback, a role download_punctuation_file can fill, so the install steps do not depend on where
 * the bytes come from.
 */
#include "punctuation/package_install.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "models/models_folder.hpp"
#include "models/staging.hpp"
#include "platform/files.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "punctuation model";

Result<> punctuation_stage_error(std::error_code error) {
  if (!error) return {};
  return fail(fmt::format("Cannot stage punctuation: {}", error.message()));
}

// The staging folder is fresh, so the manifest is normally new; one left there is replaced.
Result<> save_manifest(const fs::path& path, std::string_view text) {
  const auto save_error = [](const platform::OsError& error) {
    return fail(fmt::format("Cannot save the punctuation manifest: {}", error.text()));
  };
  // An absent manifest is the expected case, so not_found passes; other removal errors end the
  // save.
  if (auto removed = platform::remove_file(path); !removed && !removed.error().not_found()) {
    return save_error(removed.error());
  }
  auto file = platform::File::create_new(path);
  if (!file) return save_error(file.error());
  if (auto written = file->write_all(text); !written) return save_error(written.error());
  // The close is checked because a late write error may surface only there.
  if (auto closed = file->close(); !closed) return save_error(closed.error());
  return {};
}

}  // namespace

// The pointer leads into `pins`, so it is valid only while that table stands unchanged.
const models::PunctuationPins* punctuation_package_pins(const models::PinTables& pins, PunctuationModelId id) {
  const auto it = std::find_if(pins.punctuation.begin(), pins.punctuation.end(), [id](const auto& package) {
    return package.id == punctuation_model_id_text(id);
  });
  return it == pins.punctuation.end() ? nullptr : &*it;
}

Result<std::string> punctuation_download_url(PunctuationModelId id, std::string_view file_name) {
  const models::PunctuationPins* package = punctuation_package_pins(models::builtin_pins(), id);
  // An unlisted package is passed on with an empty revision, which leaves the wording of the
  // refusal to the three-argument overload.
  return punctuation_download_url(id, package != nullptr ? std::string_view(package->revision) : "", file_name);
}

Result<std::vector<PackageFilePin>> punctuation_install_files(const models::PinTables& pins, PunctuationModelId id) {
  const models::PunctuationPins* package = punctuation_package_pins(pins, id);
  const std::string_view revision = package != nullptr ? std::string_view(package->revision) : "";
  // An unpublished package is said so before anything about its files.
  VX_RETURN_IF_ERROR(punctuation_download_url(id, revision, kModelFile));
  if (package == nullptr || package->files.empty()) {
    return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", kLabel));
  }
  std::vector<PackageFilePin> files;
  for (const models::PinnedFile& pin : package->files) {
    // One file without a pin refuses the whole package. The test must stay ahead of the two
    // dereferences below, which need a recorded size and digest.
    if (!pin.pinned()) {
      return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", kLabel));
    }
    files.push_back({pin.name, *pin.bytes, *pin.sha256});
  }
  return files;
}

Result<fs::path> stage_punctuation_package(const fs::path& models_root, PunctuationModelId id) {
  const fs::path folder = models_root / kPunctuationFolder;
  // Containment is checked before create_directories, so that no folder is created for a path that
  // fails it, and again for the staging path before that is made.
  VX_RETURN_IF_ERROR(models::check_inside_models_folder(models_root, folder));
  std::error_code error;
  fs::create_directories(folder, error);
  VX_RETURN_IF_ERROR(punctuation_stage_error(error));
  const fs::path staging = folder / models::model_staging_name(punctuation_model_id_text(id));
  VX_RETURN_IF_ERROR(models::check_inside_models_folder(models_root, staging));
  VX_RETURN_IF_ERROR(punctuation_stage_error(models::real_staging_fs().create_folder(staging)));
  return staging;
}

// `step.cancel` and `step.download` must be set; `downloads_finished` may be empty. The cancel
// flag is read before each file and before the later stages up to the activation; once that has
// begun, a cancel has no effect here.
Result<> write_punctuation_manifest(const PunctuationPackageStep& step, const models::ModelReadiness& readiness) {
  const std::atomic<bool>& cancel = *step.cancel;
  std::uint64_t done = 0;
  for (const PackageFilePin& file : step.files) {
    VX_RETURN_IF_ERROR(models::check_install_cancelled(cancel));
    VX_RETURN_IF_ERROR(step.download(file, step.staging / file.name, done));
    // Adds the pinned size, not a measured one: files of 100, 40 and 10 bytes are handed `done` as
    // 0, 100 and 140.
    done += file.bytes;
  }
  VX_RETURN_IF_ERROR(models::check_install_cancelled(cancel));
  if (step.downloads_finished) step.downloads_finished();

  // The downloads checked their bytes as they arrived; this is the look at what stands on disk now.
  for (const PackageFilePin& file : step.files) {
    VX_RETURN_IF_ERROR(models::check_install_cancelled(cancel));
    VX_ASSIGN_OR_RETURN(const bool matches,
                        models::file_matches_pin(step.staging / file.name, file.bytes, file.sha256));
    if (!matches) {
      return fail(
          fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", file.name));
    }
  }

  VX_RETURN_IF_ERROR(models::check_install_cancelled(cancel));
  // The manifest repeats the names, sizes and digests of `step.files` in their order, which the
  // loop above has just matched against the disk.
  Manifest manifest{1, std::string(punctuation_model_id_text(step.id)), {}};
  for (const PackageFilePin& file : step.files) manifest.files.push_back({file.name, file.bytes, file.sha256});
  std::string text;
  try {
    text = write_punctuation_manifest_text(manifest);
  } catch (const std::exception& error) {
    return fail(fmt::format("Cannot prepare the punctuation manifest: {}", error.what()));
  }
  // What is written must be what the verification will accept.
  if (!parse_punctuation_manifest(text)) return fail("The punctuation package has an invalid manifest.");
  // Written into staging once the files have matched, so the manifest moves into place together
  // with them.
  VX_RETURN_IF_ERROR(save_manifest(step.staging / kManifestFile, text));

  VX_RETURN_IF_ERROR(models::check_install_cancelled(cancel));
  // Containment is tested again right before the activation, since the path on disk may have
  // changed while the downloads ran.
  VX_RETURN_IF_ERROR(models::check_inside_models_folder(step.models_root, step.punctuation_folder));
  VX_RETURN_IF_ERROR(models::activate_staged_folder(step.models_root, step.staging, step.package_folder, kLabel));

  // Receipts for the activated files, so that the next readiness check need not hash them again.
  std::vector<models::PinnedFile> pins;
  // The result of the receipt step is dropped: the package is already in place by then, so a
  // failure to record receipts does not fail the install.
  for (const PackageFilePin& file : step.files) pins.push_back({file.name, file.bytes, file.sha256});
  (void)readiness.verify_file_list(pins, step.package_folder, step.models_root, true);
  return {};
}

Result<> download_punctuation_file(const PunctuationDownloads& downloads, const PackageFilePin& file,
                                   const fs::path& destination, std::uint64_t done) {
  VX_ASSIGN_OR_RETURN(const std::string url, punctuation_download_url(downloads.id, downloads.revision, file.name));
  // The progress callback captures copies, so it does not depend on the lifetime of `downloads`.
  const std::string install_id = downloads.install_id;
  const std::uint64_t total = downloads.progress_total;
  const models::DownloadProgress progress = [install_id, total, done](std::uint64_t received, std::uint64_t) {
    // Capped so that progress does not pass its total: with `done` 100, `total` 150 and 60 bytes
    // received it reports 150, not 160.
    models::set_install_progress(install_id, std::min(done + received, total), total);
  };
  return models::download_optional_asr_file(downloads.endpoints, url, destination, file.bytes, file.sha256, false,
                                            kLabel, *downloads.cancel, progress);
}

void mark_punctuation_downloaded(std::string_view install_id) {
  // The files have arrived but are still to be checked and activated, so the install is not yet
  // shown as finished.
  models::set_install_status(install_id, models::InstallStatus::Verifying, std::nullopt);
}

}  // namespace vx::punctuation

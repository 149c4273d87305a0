/*
 * Installs one local text model within the calling thread. The outer function registers the
 * activity, takes the install lock, returns early when the model already checks as ready, and
 * creates the staging folder. The inner one downloads into that folder, verifies the file and
 * moves the folder into place; it leaves cleanup to its caller, so whoever calls it must delete
 * the staging folder on failure.
 */
#include "models/text_model_install.hpp"

#include <system_error>

#include <fmt/format.h>

#include "models/install_worker.hpp"
#include "models/models_folder.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/files.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

Result<> install_text_model_directly(const fs::path& models_dir, std::string_view id,
                                     const ResolvedInstallSources& sources, std::stop_token stop) {
  // Declared outside the block below, so the activity still counts when the install lock is
  // released.
  VX_ASSIGN_OR_RETURN(const ActivityHandle activity, sources.resources.begin_tracked_operation(ActivityKind::ModelInstall));
  Result<> installed;
  {
    // Only tried: a removal or another install holding it refuses this one at once.
    VX_ASSIGN_OR_RETURN(const auto busy, sources.installs.ensure_no_install_running());
    const LocalTextModel* row = find_local_text_model(id);
    if (row == nullptr) return fail(std::string(kChooseTextModel));
    if (sources.check(sources.text_model_file, models_dir, id) == V::Ready) return {};
    VX_RETURN_IF_ERROR(make_optional_folder(models_dir));
    const fs::path model_folder = optional_model_dir(models_dir, id);
    const fs::path staging = models_dir / "optional" / model_staging_name(id);
    VX_RETURN_IF_ERROR(staging_folder_error(real_staging_fs().create_folder(staging)));
    installed = install_text_model_file(staging, *row, model_folder, models_dir, sources, std::move(stop));
    if (!installed) {
      // Runs while the install lock is still held. The error code overload keeps a failed cleanup
      // from throwing or hiding the install error.
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    }
  }
  return installed;
}

Result<> install_text_model_file(const fs::path& staging, const LocalTextModel& row, const fs::path& model_folder,
                                 const fs::path& models_dir, const ResolvedInstallSources& sources,
                                 std::stop_token stop) {
  const std::string name(row.file.name);
  const fs::path staged = staging / name;
  std::error_code ec;
  // The pinned name may contain folders: "a/b.bin" needs staging/a to exist before the download
  // starts.
  fs::create_directories(staged.parent_path(), ec);
  if (ec) return fail(fmt::format("Cannot prepare {}: {}", name, ec.message()));
  VX_ASSIGN_OR_RETURN(const PlannedDownload d, planned_download(sources.table, sources.endpoints, PinSource::Hub,
                                                                pin_family::kLocalText, row.id, name, "text model"));
  VX_RETURN_IF_ERROR(download_text_model_file(sources.endpoints, d.url, staged, d.bytes, d.sha256, std::move(stop)));
  VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(staged, d.bytes, d.sha256));
  if (!same) return fail(fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", name));
  // Another path may have installed the same model meanwhile; its copy stays.
  if (platform::file_metadata(model_folder, false).has_value() &&
      sources.check(sources.text_model_file, models_dir, row.id) == V::Ready) {
    // Returned as a failure so that install_text_model_directly deletes the unused staging folder.
    return fail(std::string(kTextModelAlreadyInstalled));
  }
  // A model folder that exists but is not ready gets this far; activation renames it aside and
  // puts it back if the move fails.
  return activate_staged_folder(models_dir, staging, model_folder, "text model");
}

}  // namespace vx::models

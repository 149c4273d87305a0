/*
 * Names staging folders, swaps a finished one into its final place and checks files against a
 * pinned size and SHA-256. Folder operations go through a StagingFs table of callables, so the
 * swap logic is not tied to the real file system. Activation looks at paths and not at contents,
 * so callers must check the files first. It keeps the previous copy as a backup until the new one
 * is in place.
 */
#include "models/staging.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "models/file_stamp.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "store/uuids.hpp"

namespace vx::models {

namespace fs = std::filesystem;

// The fresh UUID gives each install its own folder, so a leftover from an earlier run does not get
// in the way.
std::string model_staging_name(std::string_view model_id) {
  return fmt::format(".install-{}-{}", model_id, store::new_hyphenated_uuid());
}
std::string cpu_runtime_staging_name() { return fmt::format(".install-sherpa-runtime-{}", store::new_hyphenated_uuid()); }
std::string gpu_runtime_staging_name() { return fmt::format(".gpu-runtime-{}", store::new_hyphenated_uuid()); }
std::string bonsai_runtime_staging_name() { return fmt::format(".bonsai-runtime-{}", store::new_hyphenated_uuid()); }
std::string media_staging_name() { return fmt::format(".media-install-{}", store::new_hyphenated_uuid()); }

Result<> staging_folder_error(std::error_code created) {
  if (!created) return {};
  return fail(fmt::format("Cannot create a staging folder: {}", created.message()));
}

// A function-local static is initialised once, even with several threads, and the returned
// reference stays valid afterwards.
const StagingFs& real_staging_fs() {
  static const StagingFs real{
      [](const fs::path& path) {
        std::error_code ec;
        // An existing folder gives false without an error; reporting file_exists keeps two
        // installs from sharing one folder.
        if (!fs::create_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
        return ec;
      },
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      },
      [](const fs::path& path) {
        std::error_code ec;
        // The error is dropped, so a failed removal leaves files behind without failing the
        // install.
        fs::remove_all(path, ec);
      },
      [](const fs::path& path) { return platform::file_metadata(path, false).has_value(); },
  };
  return real;
}

// The parameter `fs` hides the namespace alias only for member calls: fs::path still names the
// namespace, while fs.create_folder uses the table.
Result<fs::path> create_model_staging_folder(const fs::path& models_root, const fs::path& parent,
                                             std::string_view model_id, const StagingFs& fs) {
  const fs::path staging = parent / model_staging_name(model_id);
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_root, staging));
  VX_RETURN_IF_ERROR(staging_folder_error(fs.create_folder(staging)));
  return staging;
}

Result<> activate_staged_folder(const fs::path& models_root, const fs::path& staging, const fs::path& target,
                                std::string_view label, const StagingFs& fs) {
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_root, staging));
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_root, target));

  if (!fs.entry_exists(target)) {
    if (const std::error_code ec = fs.rename(staging, target)) {
      return fail(fmt::format("Cannot activate the downloaded {}: {}", label, ec.message()));
    }
    // Recorded after the rename, since the files are now found under target.
    record_streamed_receipts(models_root, target);
    return {};
  }

  const fs::path parent = target.parent_path();
  const fs::path name = target.filename();
  // A path ending in a slash has an empty filename, which would give a backup without the folder's
  // name.
  if (parent.empty() || name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.native())) {
    return fail("The model path is not valid.");
  }
  // The backup sits beside the target, for example "cpu.backup-1a2b3c4d", so moving it there and
  // back is a plain rename.
  const fs::path backup = parent / fmt::format("{}.backup-{}", name.native(), store::new_hyphenated_uuid().substr(0, 8));
  if (const std::error_code ec = fs.rename(target, backup)) {
    return fail(fmt::format("Cannot back up the existing {}: {}", label, ec.message()));
  }
  if (const std::error_code ec = fs.rename(staging, target)) {
    // The previous copy goes back under its own name; should that fail too, it stays as the backup.
    (void)fs.rename(backup, target);
    return fail(fmt::format("Cannot activate the downloaded {}: {}", label, ec.message()));
  }
  fs.remove_all(backup);
  record_streamed_receipts(models_root, target);
  return {};
}

Result<bool> file_matches_pin(const fs::path& path, std::uint64_t pinned_bytes, std::string_view pinned_sha256) {
  const std::optional<ReceiptStamp> before = file_identity(path);
  // Comparing sizes first rejects a truncated file without reading it.
  if (!before || before->bytes != pinned_bytes) return false;
  // The digest a download took of this very file, unchanged since, is as good as reading it again.
  if (auto known = streamed_digest(*before)) return text::equals_ascii_ci(*known, pinned_sha256);
  VX_ASSIGN_OR_RETURN(const std::string digest, hash_model_file(path, pinned_bytes, true));
  if (!text::equals_ascii_ci(digest, pinned_sha256)) return false;
  // Taken again after hashing, so a file changed during the read is not accepted on a digest of
  // its older content.
  const std::optional<ReceiptStamp> after = file_identity(path);
  // A time present in only one of the two snapshots counts as a change, as a different one does.
  return after.has_value() && *after == *before;
}

}  // namespace vx::models

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

// Installs build a complete folder beside their target and move it into place in one rename,
// keeping the previous copy until the new one stands; and a file on disk is checked against its
// pin before and after that move.
namespace vx::models {

// ".install-{id}-{uuid}": the staging folder of a model install.
std::string model_staging_name(std::string_view model_id);
// ".install-sherpa-runtime-{uuid}", ".gpu-runtime-{uuid}", ".bonsai-runtime-{uuid}" and
// ".media-install-{uuid}": the staging folders of the shared runtimes and the media converter.
std::string cpu_runtime_staging_name();
std::string gpu_runtime_staging_name();
std::string bonsai_runtime_staging_name();
std::string media_staging_name();

// Success passed through; a failure to create the staging folder becomes
// "Cannot create a staging folder: {}" with the system's text.
[[nodiscard]] Result<> staging_folder_error(std::error_code created);

// The file-system calls of staging and activation, replaceable so that a test can make one fail.
struct StagingFs {
  // Creates one folder level; an existing entry of that name is an error.
  std::function<std::error_code(const std::filesystem::path&)> create_folder;
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Removes a tree; its failure is ignored by every caller.
  std::function<void(const std::filesystem::path&)> remove_all;
  // The entry itself (links not followed) can be read.
  std::function<bool(const std::filesystem::path&)> entry_exists;
};
const StagingFs& real_staging_fs();

// Creates `parent`/".install-{id}-{uuid}" after checking that the parent stays inside the models
// folder; the containment text or "Cannot create a staging folder: {}".
[[nodiscard]] Result<std::filesystem::path> create_model_staging_folder(const std::filesystem::path& models_root,
                                                                         const std::filesystem::path& parent,
                                                                         std::string_view model_id,
                                                                         const StagingFs& fs = real_staging_fs());

// Moves the finished `staging` folder to `target`, an existing target first renamed aside to
// "{name}.backup-{8 hex}" and put back when the move fails: "The model path is not valid.",
// "Cannot back up the existing {label}: {}", "Cannot activate the downloaded {label}: {}" or a
// containment text. The files a download hashed as they arrived get their receipts at once, so
// the next check does not read them again.
[[nodiscard]] Result<> activate_staged_folder(const std::filesystem::path& models_root,
                                              const std::filesystem::path& staging,
                                              const std::filesystem::path& target, std::string_view label,
                                              const StagingFs& fs = real_staging_fs());

// True when the file exists with exactly the pinned size and digest (either case) and did not
// change while it was hashed; false for every other state; an error only when hashing fails.
[[nodiscard]] Result<bool> file_matches_pin(const std::filesystem::path& path, std::uint64_t pinned_bytes,
                                            std::string_view pinned_sha256);

}  // namespace vx::models

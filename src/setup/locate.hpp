#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/models_folder.hpp"
#include "setup/records.hpp"

// Pointing the application at files already on disk: a models folder checked file by file against
// the identity list compiled into the program, recorded as "paths.json" overrides, or an FFmpeg
// program recorded in "converter.json". Nothing is copied.
namespace vx::setup {

// The "paths.json" entries a verified models folder gives: key to canonical absolute path.
using models::BundlePaths;

// Checks `chosen` against the identity list `identity_list` (its text), every byte of every present
// group hashed in 64 KiB steps; the entries to record, or the first failure's sentence.
[[nodiscard]] Result<BundlePaths> verify_models_bundle(std::string_view identity_list,
                                                       const std::filesystem::path& chosen);

// What locating needs of the application.
struct LocateHost {
  // The application's models folder and data directory.
  std::filesystem::path models_dir;
  std::filesystem::path data_dir;
  // The identity list's text; the program's own (or the test seam's) when empty.
  std::function<Result<std::string>()> identity_list;
  // The recording guard on a fresh snapshot (ensure_locate_allowed).
  std::function<Result<>()> ensure_allowed;
  // Runs `work` holding the Runtime's operation lock.
  std::function<Result<>(const std::function<Result<>()>& work)> with_operation_lock;
  // Under the operation lock, after "paths.json" was written: the model-change mark, the model
  // list and the cleared dictation error.
  std::function<Result<>()> models_changed;
  // Publishes the application state.
  std::function<void()> publish;
  std::function<Result<SetupStatus>()> setup_status;
};

// The locate job: verification without a lock, then under the operation lock the second guard
// and the merged "paths.json"; then the state published and the refreshed setup status.
[[nodiscard]] Result<SetupStatus> locate_models(const LocateHost& host, const std::filesystem::path& chosen);

// Records the FFmpeg program at `chosen` (canonical, named "ffmpeg" in any letter case,
// executable) in "converter.json" under the operation lock; the refreshed setup status.
[[nodiscard]] Result<SetupStatus> locate_converter(const LocateHost& host, const std::filesystem::path& chosen);

}  // namespace vx::setup

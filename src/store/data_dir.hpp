#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "store/data_location.hpp"

// Where the application keeps its data: VOXTANE_DATA_DIR, else "Voxtane" in the per-user data
// folder, into which the earlier edition's "BrindlecourtNext" is moved once.
namespace vx::store {

inline constexpr std::string_view kPreviousDataFolderName = "BrindlecourtNext";
inline constexpr std::string_view kNoDataDirectory = "Set VOXTANE_DATA_DIR to a writable data directory.";

// What happened to the earlier edition's folder while the default was computed.
enum class DataFolderMoveStatus { nothing_to_move, moved, failed };
struct DataFolderMove {
  DataFolderMoveStatus status = DataFolderMoveStatus::nothing_to_move;
  // The operating system's error code of a failed move, when it gave one.
  std::optional<int> error_code;
};

struct DefaultDataDir {
  std::filesystem::path folder;
  DataFolderMove move;
};

// A path prefix to replace in stored paths after the move: (old, new).
using PathRewrite = std::pair<std::filesystem::path, std::filesystem::path>;

// The default folder under a base, moving the earlier edition's folder there first when the
// default is missing or an empty folder. Uncached; reports the move on the standard error stream.
DefaultDataDir settle_default_data_dir(const std::filesystem::path& base);

// settle_default_data_dir for the per-user base, computed once per process and then cached.
[[nodiscard]] Result<DefaultDataDir> resolve_default_data_dir();

// VOXTANE_DATA_DIR (through read_app_env, unchanged) or the default folder.
[[nodiscard]] Result<std::filesystem::path> resolve_data_dir();

// Rewrites the stored paths of the moved folder's "converter.json", "paths.json" and
// ".voxtane-verification-v1.json" files that begin with an old prefix. Never fails; a file it
// cannot update is reported on the standard error stream.
void rewrite_moved_paths(const std::filesystem::path& folder, std::span<const PathRewrite> rewrites);

// ".voxtane-" (or ".brindlecourt-"), 32 hexadecimal digits, ".tmp": the temporary file of a write
// that never finished.
bool is_abandoned_write_name(std::string_view name);

// Removes abandoned temporary writes from the data directory and its "dictations" folder.
[[nodiscard]] Result<> remove_abandoned_writes(const std::filesystem::path& data_dir);

}  // namespace vx::store

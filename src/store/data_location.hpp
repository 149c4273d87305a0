#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the application's data folder is, as a rule both programs share: the console client links
// this file alone, so that its `agents` commands and the application read one marker.
namespace vx::store {

inline constexpr std::string_view kDataFolderName = "Voxtane";

// "VOXTANE_{name}", else the former product's "BRINDLECOURT_{name}"; the raw value, empty included.
std::optional<std::string> read_app_env(std::string_view name);

// "$XDG_DATA_HOME" when it is an absolute path, else "$HOME/.local/share"; none without either.
std::optional<std::filesystem::path> per_user_data_base();

// VOXTANE_DATA_DIR unchanged, else "Voxtane" in the per-user data folder; none without either.
// It neither creates nor moves anything.
std::optional<std::filesystem::path> data_dir_by_rule();

}  // namespace vx::store

/*
 * Works out the data folder from environment variables alone, without touching the disk; an
 * explicit setting comes before the per-user folder.
 */
#include "store/data_location.hpp"

#include <cstdlib>

namespace vx::store {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // A relative value counts as unset, so XDG_DATA_HOME=data falls through to HOME.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> read_app_env(std::string_view name) {
  for (std::string_view prefix : {"VOXTANE_", "BRINDLECOURT_"}) {
    std::string variable(prefix);
    variable += name;
    // A variable that is set but empty is still returned, and so hides the one with the older
    // prefix.
    if (const char* value = std::getenv(variable.c_str())) return std::string(value);
  }
  return std::nullopt;
}

std::optional<fs::path> per_user_data_base() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> data_dir_by_rule() {
  if (auto configured = read_app_env("DATA_DIR")) return fs::path(*configured);
  if (auto base = per_user_data_base()) return *base / kDataFolderName;
  return std::nullopt;
}

}  // namespace vx::store

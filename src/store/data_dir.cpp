/*
 * Chooses the folder that holds the application's data and keeps its stored paths usable after a
 * rename. An environment override wins; otherwise the default is settled once per process, by
 * renaming an earlier folder into place and then rewriting absolute paths in a few known JSON
 * files inside it. If the rename fails, the old folder stays in use and no paths are rewritten. A
 * separate pass deletes leftover temporary files, which it recognises by name alone.
 */
#include "store/data_dir.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "store/store.hpp"

namespace vx::store {

namespace fs = std::filesystem;

namespace {

// Folders at the top of the moved folder whose files hold no stored paths to rewrite.
constexpr std::array<std::string_view, 6> kUnrewrittenFolders = {"meetings", "dictations", "logs",
                                                                 "diagnostics", "temp", "migrations"};
// Matched against the bare file name, so such a file is rewritten in whichever folder the walk
// meets it.
constexpr std::array<std::string_view, 3> kPathFiles = {"converter.json", "paths.json",
                                                        ".voxtane-verification-v1.json"};
// Files at most this many levels below the moved folder are looked at.
constexpr int kRewriteLevels = 4;

// The part of `path` after `base` when `base` is a component-wise prefix of it.
std::optional<fs::path> rest_after(const fs::path& path, const fs::path& base) {
  // Whole components are compared: with base /a/b, the path /a/b/c leaves "c", while /a/bc does
  // not match. A path equal to the base leaves an empty rest, which differs from no match.
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (b != base.end()) return std::nullopt;
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// The first matching prefix wins and ends the search, so a string is replaced at most once. Object
// keys are left alone; the result tells whether any value changed.
bool rewrite_strings(json::Value& value, std::span<const PathRewrite> rewrites) {
  bool changed = false;
  if (value.is_string()) {
    const fs::path stored(value.get<std::string>());
    for (const auto& [old_prefix, new_prefix] : rewrites) {
      if (auto rest = rest_after(stored, old_prefix)) {
        // Appending an empty rest would add a trailing separator, so an exact match takes the new
        // prefix as it is.
        value = (rest->empty() ? new_prefix : new_prefix / *rest).string();
        return true;
      }
    }
  } else if (value.is_object() || value.is_array()) {
    // The recursive call stands first in the "or", so elements after a changed one are still
    // visited.
    for (auto& element : value) changed = rewrite_strings(element, rewrites) || changed;
  }
  return changed;
}

void rewrite_path_file(const fs::path& file, std::span<const PathRewrite> rewrites) {
  auto value = read_json_capped(file);
  // A file that cannot be read or holds no matching path is not written at all.
  if (!value || !rewrite_strings(*value, rewrites)) return;
  // A generic value is written with its keys in ascending order.
  const json::Value sorted = json::Value(nlohmann::json(*value));
  auto bytes = serialize_data_file(sorted);
  Result<> written = bytes ? write_file_atomic(file, *bytes) : Result<>(fail(bytes.error()));
  if (!written) fmt::print(stderr, "Voxtane could not update {}: {}\n", file.string(), written.error());
}

// Without a per-user base the folder stays empty, which resolve_default_data_dir turns into its
// error.
DefaultDataDir compute_default_data_dir() {
  const auto base = per_user_data_base();
  if (!base) return {};
  return settle_default_data_dir(*base);
}

}  // namespace

DefaultDataDir settle_default_data_dir(const fs::path& base) {
  const fs::path target = base / kDataFolderName;
  const fs::path previous = base / kPreviousDataFolderName;
  const DefaultDataDir unchanged{target, {}};

  std::error_code error;
  if (!fs::is_directory(previous, error)) return unchanged;

  // Links are not followed, so even a dangling link counts as something in the way. A failed
  // lookup gives a type other than not_found and therefore also ends in leaving everything as it
  // is.
  const auto target_status = fs::symlink_status(target, error);
  if (target_status.type() != fs::file_type::not_found) {
    // Only an empty folder gives way to the earlier edition's data.
    if (error || target_status.type() != fs::file_type::directory) return unchanged;
    fs::directory_iterator listing(target, error);
    // Removing a directory fails unless it is empty, so a file that appears after the listing
    // stops the move instead of being lost.
    if (error || listing != fs::directory_iterator() || !fs::remove(target, error) || error) return unchanged;
  }

  // The old folder's real path has to be taken now, because after the rename it can no longer be
  // resolved.
  std::error_code canonical_error;
  const fs::path canonical_previous = fs::canonical(previous, canonical_error);
  const bool previous_known = !canonical_error;

  fs::rename(previous, target, error);
  if (error) {
    fmt::print(stderr, "Voxtane could not move its data folder from {} to {} ({}); using the old folder this time\n",
               previous.string(), target.string(), error.message());
    DataFolderMove move{DataFolderMoveStatus::failed, std::nullopt};
    // Error values of other categories are not the system's own numbers and are not passed on.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
      move.error_code = error.value();
    }
    // The old folder remains in place, so a later process tries the move again.
    return {previous, move};
  }

  std::vector<PathRewrite> rewrites{{previous, target}};
  const fs::path canonical_target = fs::canonical(target, canonical_error);
  // Stored paths may use either spelling when the base is reached through a link: with /home/u
  // linking to /data/u, both prefixes need a rewrite.
  if (previous_known && !canonical_error) rewrites.emplace_back(canonical_previous, canonical_target);
  rewrite_moved_paths(target, rewrites);
  fmt::print(stderr, "Voxtane moved its data folder from {} to {}\n", previous.string(), target.string());
  return {target, {DataFolderMoveStatus::moved, std::nullopt}};
}

// A missing base is cached as well, so setting the environment later in the same process changes
// nothing here.
Result<DefaultDataDir> resolve_default_data_dir() {
  // A function-local static: computed once even when two threads ask together.
  static const std::optional<DefaultDataDir> resolved = []() -> std::optional<DefaultDataDir> {
    DefaultDataDir found = compute_default_data_dir();
    if (found.folder.empty()) return std::nullopt;
    return found;
  }();
  if (!resolved) return fail(std::string(kNoDataDirectory));
  return *resolved;
}

// The override returns before the default is computed, so with it set this call moves no folder.
Result<fs::path> resolve_data_dir() {
  if (auto configured = read_app_env("DATA_DIR")) return fs::path(*configured);
  VX_ASSIGN_OR_RETURN(DefaultDataDir found, resolve_default_data_dir());
  return found.folder;
}

void rewrite_moved_paths(const fs::path& folder, std::span<const PathRewrite> rewrites) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    // The entry's own status is read, so links are neither entered nor rewritten.
    const auto status = it->symlink_status(entry_error);
    if (entry_error) continue;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      const bool unrewritten =
          it.depth() == 0 && std::find(kUnrewrittenFolders.begin(), kUnrewrittenFolders.end(), name) !=
                                 kUnrewrittenFolders.end();
      // Direct children have depth 0. A folder at depth 3 gives 3 + 1 >= 4 and is not entered, so
      // a/b/c/paths.json is still reached but a/b/c/d/paths.json is not.
      if (unrewritten || it.depth() + 1 >= kRewriteLevels) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    if (std::find(kPathFiles.begin(), kPathFiles.end(), name) == kPathFiles.end()) continue;
    const auto size = it->file_size(entry_error);
    if (entry_error || size > kMaxDataFileBytes) continue;
    rewrite_path_file(it->path(), rewrites);
  }
}

bool is_abandoned_write_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  for (std::string_view prefix : {".voxtane-", ".brindlecourt-"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    // The length is tested first, which keeps begin() + 32 within the name.
    return rest.size() == 32 + 4 && rest.ends_with(".tmp") &&
           std::all_of(rest.begin(), rest.begin() + 32, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
  }
  return false;
}

Result<> remove_abandoned_writes(const fs::path& data_dir) {
  // Both folders must exist: a missing one sets the error when the listing is opened and the call
  // fails.
  for (const fs::path& folder : {data_dir, data_dir / "dictations"}) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
      if (!is_abandoned_write_name(it->path().filename().string())) continue;
      // A folder of that name is no interrupted write, and unlinking it would stop the start-up.
      std::error_code entry_error;
      const auto status = it->symlink_status(entry_error);
      if (entry_error) {
        error = entry_error;
        break;
      }
      if (fs::is_directory(status)) continue;
      // The first removal that fails ends the pass; files removed before it stay removed.
      VX_RETURN_IF_ERROR(remove_data_file(data_dir, it->path()));
    }
    if (error) return fail(fmt::format("Cannot inspect abandoned writes: {}", error.message()));
  }
  return {};
}

}  // namespace vx::store

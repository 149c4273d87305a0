#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

// Putting a verified update package in place of an installed tree: unpacked beside it, swapped in
// file by file with the old files kept aside, every step undone on a failure.
namespace vx::reports {

inline constexpr std::size_t kUpdateEntryLimit = 10'000;
inline constexpr std::uint64_t kUpdateBytesLimit = 2ull << 30;
inline constexpr std::string_view kLayoutMark = "share/voxtane/install-layout";

// PREFIX when the program is PREFIX/bin/voxtane beside PREFIX/share/voxtane/install-layout; else
// why not, for the log.
[[nodiscard]] Result<std::filesystem::path> installed_prefix(const std::filesystem::path& executable);

// An update unpacked into PREFIX/.voxtane-update-{uuid}; the old files go to that name + ".old".
struct StagedUpdate {
  std::filesystem::path prefix;
  std::filesystem::path staging;
  std::filesystem::path backup;
  // The package's entries below the prefix, folders before what they hold.
  std::vector<std::filesystem::path> entries;
};

// Unpacks the gzip tar: regular files and folders only, plain name parts, modes masked with 0755, at
// most 10,000 entries and 2 GiB, and bin/voxtane, bin/voxtane-cli and the layout mark present.
// Nothing is left on failure.
[[nodiscard]] Result<StagedUpdate> stage_update(const std::filesystem::path& prefix,
                                                const std::filesystem::path& package);

// Each old file renamed into the backup tree and the new one into its place. Any failure moves
// every step back and removes both trees; on success the staging tree is gone and the backup kept.
[[nodiscard]] Result<> swap_in_update(const StagedUpdate& staged);

// The old files put back over the new ones (after the new program could not be started).
[[nodiscard]] Result<> restore_update_backup(const StagedUpdate& staged);

// Removes every ".voxtane-update-" tree an earlier install left in the prefix.
void remove_update_leftovers(const std::filesystem::path& prefix);

}  // namespace vx::reports

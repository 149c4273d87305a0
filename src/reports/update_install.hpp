#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "models/resource_manager.hpp"
#include "reports/update_view.hpp"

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

// A swapped-in update waiting for the application to end: the program that takes over the
// process, and the old files to put back should it not start.
struct UpdateRestart {
  StagedUpdate staged;
  std::filesystem::path program;
};

// What an install needs of the application.
struct UpdateInstallHost {
  Guarded<UpdateStatus>* status = nullptr;
  models::ResourceManager* resources = nullptr;
  // Publishes the application state; never called holding the update lock.
  std::function<void()> publish;
  // Waits until no speech model is loaded; the error once the wait's limit passed.
  std::function<Result<>()> wait_for_speech_release;
  // The running program; only PREFIX/bin/voxtane of an installed tree updates itself.
  std::filesystem::path executable;
  // Hands the swapped-in update to the application, which ends and starts the new program; none
  // when nothing can restart here.
  std::function<void(UpdateRestart restart)> restart;
};

// The install task: the local text server stopped, the speech model's release asked for and
// waited for, then the package unpacked and swapped into the running program's tree and handed to
// `restart`. Any failure goes through fail_update_install; the package file goes in every case.
void install_update(UpdateInstallHost& host, DownloadedUpdate update);

// Starts install_update on `pool` without waiting; a refusal ends the install at once on its
// failure path.
void spawn_update_install(std::shared_ptr<UpdateInstallHost> host, DownloadedUpdate update,
                          TaskPool& pool = task_pool());

// An install that cannot go on: one log line with `why`, "The update could not be installed. Check
// for updates to try again.", the update-restart flag lowered, and the state published.
void fail_update_install(UpdateInstallHost& host, std::string_view why);

// Replaces this process with the update's program and `argv`; should it not start, the old files
// go back and the old program is started the same way. Returns only when neither started, with
// why for the log.
[[nodiscard]] Result<> start_installed_update(const UpdateRestart& restart, char* const* argv);

}  // namespace vx::reports

/*
 * Limits how many crash dumps a worker's folder may hold and hands a worker command the path for
 * its next one. The environment step comes first, then the folder scan collects candidate files,
 * and a separate selection step that touches no disk decides which go. The scan and the deletion
 * run while the recognition log's lock is held, and a failure on the way leaves the command
 * without a dump path.
 */
#include "app/workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/unicode.hpp"
#include "store/diagnostics.hpp"
#include "store/runtime_flags.hpp"
#include "store/store.hpp"
#include "store/uuids.hpp"

namespace vx::app {

Result<> remove_owned_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(std::system_category().message(errno));
  return {};
}

std::vector<std::filesystem::path> crash_dumps_to_delete(std::vector<CrashDumpFile> listing,
                                                         std::chrono::system_clock::time_point now) {
  // Newest first makes the index a file's rank by age and the running total the size of it plus
  // all newer files.
  std::stable_sort(listing.begin(), listing.end(),
                   [](const CrashDumpFile& a, const CrashDumpFile& b) { return a.modified > b.modified; });
  std::vector<std::filesystem::path> doomed;
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& file = listing[i];
    // Deleted files still count, so once the total passes the limit every older file goes too.
    total = file.size > std::numeric_limits<std::uintmax_t>::max() - total
                ? std::numeric_limits<std::uintmax_t>::max()
                : total + file.size;
    // The age is cut to whole seconds and must exceed the limit, so a file 604,800.9 seconds old
    // is still kept.
    const bool too_old = file.modified <= now &&
                         std::chrono::duration_cast<std::chrono::seconds>(now - file.modified) > kCrashDumpMaxAge;
    // The newest file has no exemption: if it is 70 MiB, it goes, and so does a 1 MiB file behind
    // it, as the total is then 71 MiB.
    if (i >= kCrashDumpsKept || total > kCrashDumpBytesKept || too_old) doomed.push_back(file.path);
  }
  return doomed;
}

void prune_crash_dump_folder(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  std::vector<CrashDumpFile> listing;
  std::error_code error;
  // An error while advancing ends the loop, but the entries gathered so far are still judged.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !name.starts_with(kCrashDumpPrefix) || !name.ends_with(kCrashDumpSuffix)) {
      continue;
    }
    std::error_code entry_error;
    // Looks at the entry itself and not at a link's target, so links can be told apart and
    // skipped.
    const auto status = it->symlink_status(entry_error);
    if (entry_error || std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) continue;
    const auto modified = it->last_write_time(entry_error);
    if (entry_error) continue;
    const auto size = it->file_size(entry_error);
    if (entry_error) continue;
    listing.push_back({it->path(), std::chrono::file_clock::to_sys(modified), size});
  }
  for (const auto& path : crash_dumps_to_delete(std::move(listing), now)) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

void prune_worker_crash_dumps(platform::ProcessCommand& command) {
  // Whatever the application's own environment holds, a worker gets only a path chosen here.
  command.remove_env(kCrashDumpVariable);
  if (store::do_not_save_dictations_flag().load() || !store::recognition_log_configured()) return;
  auto log = store::lock_recognition_log();
  // The lock in log is held until the function returns, which covers both the pruning and the
  // choice of the new path.
  if (!log || !(*log)->folder) return;
  const std::filesystem::path folder = *(*log)->folder / kCrashDumpFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return;
  prune_crash_dump_folder(folder, std::chrono::system_clock::now());
  // Named after pruning, so the coming dump is not counted: two kept files and the new one may
  // coexist until the next start.
  const std::string name = std::string(kCrashDumpPrefix) + store::new_hyphenated_uuid() + kCrashDumpSuffix;
  command.set_env(kCrashDumpVariable, (folder / name).string());
}

}  // namespace vx::app

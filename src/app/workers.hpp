#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"

namespace vx::app {

// The worker start lives with the processes it makes; these names stay for the application's callers.
using platform::ContainedWorker;
using platform::locate_worker_executable;
using platform::locate_worker_executable_from;
using platform::start_contained_worker;

// Worker crash dumps: "recognition-<uuid>.dmp" in the "crash-dumps" folder of "diagnostics".
inline constexpr char kCrashDumpFolder[] = "crash-dumps";
inline constexpr char kCrashDumpPrefix[] = "recognition-";
inline constexpr char kCrashDumpSuffix[] = ".dmp";
inline constexpr char kCrashDumpVariable[] = "VOXTANE_CRASH_DUMP";
inline constexpr std::size_t kCrashDumpsKept = 2;
inline constexpr std::uintmax_t kCrashDumpBytesKept = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kCrashDumpMaxAge{604'800};

// The failure value carrying one message, as every worker start error is.
inline std::unexpected<std::string> make_message_error(std::string text) { return fail(std::move(text)); }

// Deletes one file; the error is the operating system's text for the caller to word.
[[nodiscard]] Result<> remove_owned_file(const std::filesystem::path& path);

// One dump file as listed.
struct CrashDumpFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  std::uintmax_t size = 0;
};

// The dumps to delete from a listing: beyond the two newest, once the running total
// passes 64 MiB, or older than 7 days (never for a time in the future).
std::vector<std::filesystem::path> crash_dumps_to_delete(std::vector<CrashDumpFile> listing,
                                                         std::chrono::system_clock::time_point now);

// Prepares a worker command that may write a crash dump: removes VOXTANE_CRASH_DUMP from its
// environment, and unless dictations are not saved or diagnostics are not set up, prunes the
// dump folder under the diagnostics log's lock and sets the variable to a fresh
// "recognition-<uuid>.dmp" path there. Never fails: a problem only means no dump path.
void prune_worker_crash_dumps(platform::ProcessCommand& command);

// Applies that retention to a crash-dump folder; never fails (a listing failure is an
// empty folder, deletion errors are ignored). Worker starts run it under the
// diagnostics log's lock, so pruning never races another start.
void prune_crash_dump_folder(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

}  // namespace vx::app

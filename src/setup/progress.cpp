/*
 * Keeps the setup progress record on disk as JSON and edits the download queue inside it. Loading
 * goes from file to text to parser to SetupProgress, and saving runs the other way through an
 * atomic write. Loading and saving take no lock themselves, so a caller that changes the record
 * must hold the shared lock from before its load until after its save. The two queue edits do this
 * on their own. A missing file is a normal state here, kept apart from a file that fails to read
 * or parse.
 */
#include "setup/progress.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "store/store.hpp"

namespace vx::setup {

namespace fs = std::filesystem;

namespace {

// The position of a name is the number of its SetupProfile value, so the order must follow the
// enumerators. "light" stands at index 2 and is cast to the profile numbered 2.
constexpr std::array<std::string_view, 4> kProfileNames = {"accurate", "balanced", "light", "custom"};
constexpr std::array<std::string_view, 3> kKeys = {"seen", "profile", "downloads"};

std::string expected_profiles() {
  return "one of `accurate`, `balanced`, `light`, `custom`";
}

// Compares exactly, so a name in other letter case is refused and the error lists the accepted
// ones.
Result<store::SetupProfile> profile_named(const std::string& name) {
  for (std::size_t i = 0; i < kProfileNames.size(); ++i) {
    if (kProfileNames[i] == name) return static_cast<store::SetupProfile>(i);
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", name, expected_profiles()));
}

// A name, or an object whose only key is the name and whose value is null.
Result<std::optional<store::SetupProfile>> read_profile(const json::Value& value) {
  // An explicit null gives the same result as a missing key: no profile. This is also what the
  // writer puts down when none was picked.
  if (value.is_null()) return std::optional<store::SetupProfile>();
  if (value.is_string()) {
    VX_ASSIGN_OR_RETURN(store::SetupProfile profile, profile_named(value.get<std::string>()));
    return std::optional<store::SetupProfile>(profile);
  }
  // The size is tested before begin() is read, so an empty object falls through to the type error.
  // {"light": null} gives the same profile as "light".
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    VX_ASSIGN_OR_RETURN(store::SetupProfile profile, profile_named(value.begin().key()));
    return std::optional<store::SetupProfile>(profile);
  }
  return fail("invalid type for `profile`: expected enum SetupProfile");
}

// A function-local static is built on first use, once even when threads race for it, so callers in
// the process share one lock.
PoisonableLock& progress_lock() {
  static PoisonableLock lock{std::string(store::kOperationInterrupted)};
  return lock;
}

}  // namespace

std::string write_setup_progress(const SetupProgress& progress) {
  json::Value record = json::Value::object();
  record["seen"] = progress.seen;
  // The key is written even without a profile, with null as its value.
  record["profile"] = progress.profile ? json::Value(std::string(store::setup_profile_text(*progress.profile)))
                                       : json::Value();
  record["downloads"] = json::string_list_value(progress.downloads);
  return json::write_compact(record);
}

Result<SetupProgress> parse_setup_progress(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().describe());
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(*parsed, "struct SetupProgress", kKeys));
  SetupProgress progress;
  VX_ASSIGN_OR_RETURN(const json::Value* seen, record.require("seen"));
  VX_ASSIGN_OR_RETURN(progress.seen, json::to_bool(*seen, "seen"));
  // Missing `profile` and `downloads` keep the defaults of SetupProgress, so {"seen": true} reads
  // as seen, no profile and an empty queue. A key that is there with a wrong type still fails the
  // whole parse.
  if (const json::Value* profile = record.find("profile")) {
    VX_ASSIGN_OR_RETURN(progress.profile, read_profile(*profile));
  }
  if (const json::Value* downloads = record.find("downloads")) {
    VX_ASSIGN_OR_RETURN(progress.downloads, json::to_string_list(*downloads, "downloads"));
  }
  return progress;
}

Result<std::optional<SetupProgress>> load_setup_progress(const fs::path& data_dir) {
  auto file = platform::File::open_read(data_dir / kSetupProgressFile);
  if (!file) {
    // Only this error becomes an empty success. Other open failures, such as denied access, stay
    // errors, so callers do not take them for a setup that never started.
    if (file.error().not_found()) return std::optional<SetupProgress>();
    return fail(platform::describe_os_error(file.error()));
  }
  auto bytes = file->read_up_to(std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail(platform::describe_os_error(bytes.error()));
  VX_ASSIGN_OR_RETURN(SetupProgress progress, parse_setup_progress(*bytes));
  return std::optional<SetupProgress>(std::move(progress));
}

Result<> save_setup_progress(const fs::path& data_dir, const SetupProgress& progress) {
  return store::write_file_atomic(data_dir / kSetupProgressFile, write_setup_progress(progress));
}

Result<PoisonableLock::Guard> lock_setup_progress() { return progress_lock().lock(); }

Result<> dequeue_setup_download(const fs::path& data_dir, std::string_view id) {
  // The guard lives until the function returns and so covers both the load and the save. Released
  // earlier, a change by another thread between the two would be overwritten.
  VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> progress, load_setup_progress(data_dir));
  if (!progress) return {};
  std::erase(progress->downloads, id);
  return save_setup_progress(data_dir, *progress);
}

Result<bool> enqueue_setup_download(const fs::path& data_dir, std::string_view id) {
  VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> progress, load_setup_progress(data_dir));
  if (!progress) return false;
  // True means the id is in the queue, not that it was added. With a and b queued, adding a
  // returns true and leaves the file unwritten.
  if (std::find(progress->downloads.begin(), progress->downloads.end(), id) != progress->downloads.end()) return true;
  progress->downloads.emplace_back(id);
  VX_RETURN_IF_ERROR(save_setup_progress(data_dir, *progress));
  return true;
}

// The plain vector cannot tell a failed lock or read from an empty queue; use load_setup_progress
// where that difference matters.
std::vector<std::string> queued_setup_downloads(const fs::path& data_dir) {
  auto held = lock_setup_progress();
  if (!held) return {};
  auto progress = load_setup_progress(data_dir);
  if (!progress || !*progress) return {};
  return std::move((*progress)->downloads);
}

bool setup_needed(const Result<store::Settings>& settings, const fs::path& data_dir) {
  if (!settings) return false;
  if (!store::terms_accepted(*settings)) return true;
  if (!settings->setupProfile) return true;
  auto progress = load_setup_progress(data_dir);
  // Tested in layers: the read succeeded, the file exists, and its `seen` is false. With terms
  // accepted and a profile stored, a missing file therefore means setup is done.
  return progress && *progress && !(*progress)->seen;
}

}  // namespace vx::setup

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "store/settings.hpp"

// The setup progress file "setup-seen.json": whether onboarding was seen through, the profile the
// user picked during it and the model downloads setup queued; the one lock around its changes;
// and the question whether setup is still needed.
namespace vx::setup {

inline constexpr std::string_view kSetupProgressFile = "setup-seen.json";

struct SetupProgress {
  bool seen = false;
  std::optional<store::SetupProfile> profile;
  // In queue order: the first is installed first.
  std::vector<std::string> downloads;
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

// The record as its file holds it: compact, keys `seen`, `profile`, `downloads` in this order.
std::string write_setup_progress(const SetupProgress& progress);
// The file's text read: `seen` required, `profile` a name or an object {name: null}, other keys
// dropped, a key given twice refused; the JSON reader's description of the first fault.
[[nodiscard]] Result<SetupProgress> parse_setup_progress(std::string_view text);

// None when the file does not exist; a read failure gives the system's description, a parse
// failure the reader's. Read whole, without the data files' size limit.
[[nodiscard]] Result<std::optional<SetupProgress>> load_setup_progress(const std::filesystem::path& data_dir);
// Through write_file_atomic; its texts are the only failures.
[[nodiscard]] Result<> save_setup_progress(const std::filesystem::path& data_dir, const SetupProgress& progress);

// The process-wide lock around every read-modify-write of the file; the interruption sentence
// when a holder failed inside.
[[nodiscard]] Result<PoisonableLock::Guard> lock_setup_progress();

// Under the lock: every entry equal to `id` removed and the file saved, also when nothing was
// removed; no file is success with nothing written.
[[nodiscard]] Result<> dequeue_setup_download(const std::filesystem::path& data_dir, std::string_view id);
// Under the lock: `id` appended unless queued; false (nothing written) when there is no file.
[[nodiscard]] Result<bool> enqueue_setup_download(const std::filesystem::path& data_dir, std::string_view id);
// The queue read under the lock; empty when the file is absent or cannot be read.
std::vector<std::string> queued_setup_downloads(const std::filesystem::path& data_dir);

// From the settings of a fresh snapshot (a failed snapshot: false): true until the terms are
// accepted and a profile is stored, and while the file exists with `seen` false. An unreadable
// file counts as absent; the file is read without the lock.
bool setup_needed(const Result<store::Settings>& settings, const std::filesystem::path& data_dir);

}  // namespace vx::setup

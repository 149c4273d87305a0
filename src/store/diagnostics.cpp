/*
 * Appends diagnostic events as JSON lines to a size-limited file that has two older generations.
 * The free functions forward to one process-wide log, which drops events until its folder is
 * configured. Recording holds the log's lock while it formats, rotates and appends, so threads of
 * this process neither mix their lines nor rotate at the same time. A failure on the way costs the
 * line and is not reported.
 */
#include "store/diagnostics.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "platform/files.hpp"

namespace vx::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidModelId = "invalid-model-id";

// An id with other characters, such as the slashes of a path, is kept out of the log. An empty id
// passes, as no character breaks the rule.
bool is_loggable_model_id(std::string_view model) {
  return model.size() <= 80 && std::all_of(model.begin(), model.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

}  // namespace

RecognitionLog::RecognitionLog() : state_("poisoned lock: another task failed inside") {}

void RecognitionLog::configure(fs::path folder) {
  auto guard = state_.lock();
  // An unusable lock leaves the log unconfigured, and a folder that is already set is kept.
  if (!guard || (*guard)->folder) return;
  (*guard)->folder = std::move(folder);
  // Set after the folder and under the same lock, so whoever sees true and then gets the lock
  // finds a folder.
  configured_ = true;
}

void RecognitionLog::record(std::string_view event, std::string_view model, std::uint32_t pid,
                            std::uint64_t session, std::uint64_t ms, std::uint64_t value) noexcept {
  // Reads just the atomic flag, so an unconfigured log costs its callers no locking.
  if (!configured()) return;
  try {
    // The guard lives inside the try, so a failure while it is held marks the lock unusable.
    auto guard = state_.lock();
    if (!guard || !(*guard)->folder) return;
    append_recognition_log_line(*(*guard)->folder, format_recognition_event_line(event, model, pid, session, ms, value));
  } catch (...) {
    // The log never fails its caller.
  }
}

std::optional<RecognitionLogGuard> RecognitionLog::lock() {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  // The guard moves to the caller, who holds the lock for as long as the guard lives.
  return std::move(*guard);
}

namespace {

RecognitionLog& process_log() {
  static RecognitionLog log;
  return log;
}

}  // namespace

void configure_recognition_log(fs::path folder) { process_log().configure(std::move(folder)); }

bool recognition_log_configured() { return process_log().configured(); }

void record_recognition_event(std::string_view event, std::string_view model, std::uint32_t pid,
                              std::uint64_t session, std::uint64_t ms, std::uint64_t value) noexcept {
  process_log().record(event, model, pid, session, ms, value);
}

std::optional<RecognitionLogGuard> lock_recognition_log() { return process_log().lock(); }

std::string format_recognition_event_line(std::string_view event, std::string_view model, std::uint32_t pid,
                                          std::uint64_t session, std::uint64_t ms, std::uint64_t value) {
  // Keys in ascending byte order, as every reader of the log expects.
  json::Value line = json::Value::object();
  line["at_ms"] = unix_millis(now_utc());
  line["event"] = std::string(event);
  line["model"] = std::string(is_loggable_model_id(model) ? model : kInvalidModelId);
  line["ms"] = ms;
  line["pid"] = pid;
  line["session"] = session;
  line["v"] = 1;
  line["value"] = value;
  std::string out = json::write_compact(line);
  out.push_back('\n');
  return out;
}

void append_recognition_log_line(const fs::path& folder, std::string_view line) {
  const std::uint64_t length = line.size();
  // Such a line would not fit even into an empty file; dropping it before the rotation keeps it
  // from pushing out older records for nothing.
  if (length > kRecognitionLogLimit) return;
  const fs::path current = folder / "recognition.jsonl";
  const fs::path older = folder / "recognition.1.jsonl";
  const fs::path oldest = folder / "recognition.2.jsonl";

  if (auto meta = platform::file_metadata(current, /*follow_links=*/true)) {
    // The sum stops at the largest value, since a wrapped sum would look small and skip the
    // rotation.
    const std::uint64_t total =
        meta->size > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                        : meta->size + length;
    // Reaching the limit exactly is allowed: 524,000 bytes take a line of 288 without rotating,
    // but not one of 289. The files then shift from the oldest end, so that each name is free
    // before it is reused.
    if (total > kRecognitionLogLimit) {
      (void)platform::remove_file(oldest);
      // No older file is normal on the first rotation. One that exists but cannot be moved ends
      // the call, or the next rename would replace it.
      if (platform::file_metadata(older, /*follow_links=*/false) && !platform::rename_replacing(older, oldest)) return;
      // A failed rotation drops this line; the next record tries the rotation again.
      if (!platform::rename_replacing(current, older)) return;
    }
  }

  auto file = platform::File::open_append(current);
  if (!file) return;
  (void)file->write_all(line);
}

}  // namespace vx::store

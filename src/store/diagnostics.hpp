#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"

// The process's diagnostics log "recognition.jsonl": one compact JSON object per line, rotated
// into "recognition.1.jsonl" and "recognition.2.jsonl" at 512 KiB. It never fails its caller;
// a record that cannot be written is lost.
namespace vx::store {

inline constexpr std::uint64_t kRecognitionLogLimit = 524'288;

struct RecognitionLogState {
  std::optional<std::filesystem::path> folder;  // fixed once configured
};
using RecognitionLogGuard = Guarded<RecognitionLogState>::Guard;

// One log: unconfigured (records are dropped) until its folder is fixed, then fixed for good.
class RecognitionLog {
 public:
  RecognitionLog();
  RecognitionLog(const RecognitionLog&) = delete;
  RecognitionLog& operator=(const RecognitionLog&) = delete;

  // Only the first call has an effect.
  void configure(std::filesystem::path folder);
  bool configured() const { return configured_.load(); }
  void record(std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t session,
              std::uint64_t ms, std::uint64_t value) noexcept;
  // The lock of the log with its folder; nothing when a holder failed inside it.
  std::optional<RecognitionLogGuard> lock();

 private:
  Guarded<RecognitionLogState> state_;
  std::atomic<bool> configured_ = false;
};

// The desktop set-up fixes the folder once, right after creating the "diagnostics" folder; worker
// processes never do, so their records are dropped.
void configure_recognition_log(std::filesystem::path folder);
bool recognition_log_configured();

// Appends one line with the eight standard keys to the process's log. Never reports an error.
void record_recognition_event(std::string_view event, std::string_view model, std::uint32_t pid,
                              std::uint64_t session = 0, std::uint64_t ms = 0, std::uint64_t value = 0) noexcept;

// The process log's lock with its folder, for callers that append extended lines or work in the
// folder; nothing when the lock is unusable. Callers check recognition_log_configured() first.
std::optional<RecognitionLogGuard> lock_recognition_log();

// {"at_ms":…,"event":…,"model":…,"ms":…,"pid":…,"session":…,"v":1,"value":…} and a line feed; the
// model id is written as "invalid-model-id" unless it is at most 80 bytes of [A-Za-z0-9.-].
std::string format_recognition_event_line(std::string_view event, std::string_view model, std::uint32_t pid,
                                          std::uint64_t session, std::uint64_t ms, std::uint64_t value);

// Rotates when the line would take the current file past 512 KiB, then appends the line (a line
// longer than the limit is dropped). The caller holds the log's lock.
void append_recognition_log_line(const std::filesystem::path& folder, std::string_view line);

}  // namespace vx::store

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "reports/report_records.hpp"

// Crash bookkeeping across runs: the "crash" folder of the data directory with the session marker
// "session.json", the panic record "last-panic.json" and the pending crash "pending.json", and
// the state that holds the pending crash until the user deals with it. A panic record that cannot
// be removed is remembered in "reported-panic.json", so that it is reported once, not at every
// start.
namespace vx::reports {

inline constexpr std::string_view kCrashFolderName = "crash";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kPanicFileName = "last-panic.json";
inline constexpr std::string_view kPendingFileName = "pending.json";
inline constexpr std::string_view kReportedPanicFileName = "reported-panic.json";
// Crash files larger than this count as absent.
inline constexpr std::uint64_t kCrashFileLimit = 65'536;

inline constexpr std::string_view kCrashStateUnavailable = "Crash report state is unavailable.";
inline constexpr std::string_view kClearSavedCrashFailed = "Could not clear the saved crash report. Try again.";
inline constexpr std::string_view kUncleanExitSummary =
    "Previous session did not exit cleanly; a crash, forced quit or power loss may have caused this.";
inline constexpr std::string_view kPanicDetailsUnavailable = "C++ panic (details unavailable)";

// Events of the diagnostics log written when the crash files cannot be kept up to date; the start
// goes on without them.
inline constexpr std::string_view kPendingWriteFailedEvent = "crash-pending-write-failed";
inline constexpr std::string_view kPanicClearFailedEvent = "crash-panic-clear-failed";
inline constexpr std::string_view kSessionWriteFailedEvent = "crash-session-write-failed";
inline constexpr std::string_view kReportedPanicWriteFailedEvent = "crash-reported-panic-write-failed";

// Appends one event to the diagnostics log; `value` is the sentence of the failure.
using DiagnosticsSink = std::function<void(std::string_view event, std::optional<std::string> value)>;

struct Session {
  std::uint32_t pid = 0;
  std::string version;
  std::string started_at;  // "startedAt"
};

struct PanicEvidence {
  std::string category;  // also read from "message"
  std::string location;
  std::string thread;
  std::string version;
  std::string platform;
  std::string at;
  std::string backtrace;
};

enum class CrashReason { Panic, UnexpectedExit };

struct PendingCrash {
  std::string id;
  CrashReason reason = CrashReason::UnexpectedExit;
  ReportApp app;
  CrashDetail crash;
};

// The bookkeeping of this run: the crash-report folder and the pending crash behind one lock.
class CrashReports {
 public:
  CrashReports(std::filesystem::path folder, std::optional<PendingCrash> pending)
      : folder_(std::move(folder)), pending_(std::string(kCrashStateUnavailable), std::move(pending)) {}
  CrashReports(const CrashReports&) = delete;
  CrashReports& operator=(const CrashReports&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path session_path() const { return folder_ / kSessionFileName; }
  std::filesystem::path panic_path() const { return folder_ / kPanicFileName; }
  std::filesystem::path pending_path() const { return folder_ / kPendingFileName; }
  std::filesystem::path reported_panic_path() const { return folder_ / kReportedPanicFileName; }
  Guarded<std::optional<PendingCrash>>& pending() { return pending_; }

 private:
  std::filesystem::path folder_;
  Guarded<std::optional<PendingCrash>> pending_;
};

// At start, before the panic hook: turns the previous run's files into the pending crash and
// writes this run's session marker. Fails only when the crash folder cannot be created; a crash
// file that cannot be written or removed goes to `diagnostics` and the start goes on. A panic
// record that could not be removed at an earlier start and has not changed since is not reported
// again.
[[nodiscard]] Result<std::shared_ptr<CrashReports>> init_crash_reports(const std::filesystem::path& data_dir,
                                                                        const DiagnosticsSink& diagnostics);

// A copy of the pending crash, or "Crash report state is unavailable.".
[[nodiscard]] Result<std::optional<PendingCrash>> crash_reports_state(CrashReports& reports);

// Removes one crash file; a missing file counts as removed.
[[nodiscard]] Result<> clear_saved_crash(const std::filesystem::path& path);

// The pending crash in its written form ({id, reason, app, crash}).
json::Value pending_crash_value(const PendingCrash& crash);
// Appends the compact written form.
void write_crash_summary(const PendingCrash& crash, std::string& out);

// The current UTC time as RFC 3339 text.
std::string now_rfc3339();

// The command body: the pending crash's written form, or null.
[[nodiscard]] Result<json::Value> get_pending_crash(CrashReports& reports);
// The command body: forgets the pending crash and removes "pending.json" when `id` is its id
// exactly; any other id changes nothing.
[[nodiscard]] Result<> dismiss_crash(CrashReports& reports, std::string_view id);

// At the final exit: removes the session marker, ignoring every failure.
void end_session(const CrashReports& reports) noexcept;

// Reads the three files by the crash files' capped rules; nothing when absent or invalid.
std::optional<Session> read_session(const std::filesystem::path& path);
std::optional<PanicEvidence> read_panic_evidence(const std::filesystem::path& path);
std::optional<PendingCrash> read_pending_crash(const std::filesystem::path& path);

// Which panic record was reported: the record file's size and modification time (nanoseconds
// since the epoch). Each panic rewrites the record, so a new one has a new time.
struct PanicRecordStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const PanicRecordStamp&) const = default;
};
// The stamp of the record file now; nothing when it does not exist.
std::optional<PanicRecordStamp> panic_record_stamp(const std::filesystem::path& path);
std::optional<PanicRecordStamp> read_reported_panic(const std::filesystem::path& path);

}  // namespace vx::reports

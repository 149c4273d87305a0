#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/probes.hpp"
#include "reports/crash_reports.hpp"
#include "reports/report_records.hpp"
#include "store/settings.hpp"

// Problem reports: the record the user reviews on the report page, and its preparation from the
// pending crash or the running application, with optional diagnostics (settings summary,
// hardware summary, the newest events of the diagnostics log), fitted to the size every prepared
// report meets.
namespace vx::reports {

enum class ReportKind : std::uint8_t { crash, bug };

inline constexpr std::string_view kCouldNotPrepareReport = "Could not prepare the report.";
inline constexpr std::string_view kNoSavedCrashReport = "There is no saved crash report.";
inline constexpr std::string_view kReportTooLarge = "The report is too large.";

// A prepared report stays below this, so that 4,000 characters of notes (at most 6 bytes each in
// JSON) still fit in the 65,536 bytes a send allows.
inline constexpr std::size_t kPreparedReportLimit = 41'536;
inline constexpr std::size_t kRecentEventsWindow = 131'072;
inline constexpr std::size_t kRecentEventsLimit = 100;

struct Report {
  std::uint8_t schema = 1;
  ReportKind kind = ReportKind::bug;
  std::string requestId;
  ReportApp app;
  std::string notes;
  std::optional<CrashDetail> crash;
  // None, or an object (read back from the page: any value) whose members are held sorted at every
  // level. Held by pointer so that this header needs no JSON definitions; copies are deep.
  std::unique_ptr<json::Value> diagnostics;

  Report();
  ~Report();
  Report(const Report& other);
  Report& operator=(const Report& other);
  Report(Report&&) noexcept;
  Report& operator=(Report&&) noexcept;
};

std::string_view report_kind_text(ReportKind kind);

// The report as a value with its fields in declared order (absent ones as null) and the
// diagnostics' members sorted.
json::Value report_value(const Report& report);
// Appends the report's compact JSON.
void write_report_json(const Report& report, std::string& out);

// `value` with the members of every object in it in ascending byte order of their keys.
json::Value sorted_members(const json::Value& value);

// What a preparation reads of the application.
struct ReportSources {
  std::filesystem::path data_dir;
  // The settings of a fresh snapshot; its error ends a preparation with diagnostics.
  std::function<Result<store::Settings>()> settings;
  // The hardware summary; the process's prober when empty.
  std::function<models::HardwareProbe()> hardware = {};
};

// At most 100 event records from the newest qualifying lines of "diagnostics/recognition.jsonl"
// in its last 131,072 bytes, oldest first; an unreadable log gives none.
json::Value read_recent_events(const std::filesystem::path& data_dir);
// {events, hardware, models, setupProfile} from the sources.
[[nodiscard]] Result<json::Value> build_diagnostics(const ReportSources& sources);

// The report from a copy of the pending crash: diagnostics when asked for, a new request id, then
// fitted to the size limit ("There is no saved crash report.", "The report is too large.").
[[nodiscard]] Result<Report> build_report(const std::optional<PendingCrash>& pending, const ReportSources& sources,
                                          bool include_diagnostics, ReportKind kind);
// Events dropped oldest first, then the backtrace halved, until the compact JSON fits.
[[nodiscard]] Result<> fit_report(Report& report);

// The command body: the pending crash copied under its lock, then build_report on the blocking
// pool ("Crash report state is unavailable.", "Could not prepare the report.").
[[nodiscard]] Result<Report> prepare_report(CrashReports& crash_reports, const ReportSources& sources, ReportKind kind,
                                            bool include_diagnostics);

}  // namespace vx::reports

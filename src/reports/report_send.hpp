#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "reports/report.hpp"

// A report back from the page: read strictly, checked once more, then copied as indented JSON or
// posted to the report service, whose answer becomes a receipt or one fixed sentence.
namespace vx::reports {

inline constexpr std::string_view kInvalidReportId = "Invalid report ID.";
inline constexpr std::string_view kCheckReportFields = "Check the report fields before sending.";
inline constexpr std::string_view kCouldNotEncodeReport = "Could not encode the report.";
inline constexpr std::string_view kReportExceeds64Kb = "The report exceeds 64 KB. Shorten your notes.";
inline constexpr std::string_view kCouldNotCopyReport = "Could not copy the report.";
inline constexpr std::string_view kCouldNotStartReportConnection = "Could not start the report connection.";
inline constexpr std::string_view kCouldNotSendReport = "Could not send the report. Try again or copy it below.";
inline constexpr std::string_view kCouldNotReadReceipt = "Could not read the report receipt.";
inline constexpr std::string_view kInvalidReceipt = "The report service returned an invalid receipt.";
inline constexpr std::string_view kReportsNotEnabled = "Reports are not enabled yet.";
inline constexpr std::string_view kReportsUnavailable = "Reports are temporarily unavailable. Try again or copy it below.";
inline constexpr std::string_view kTooManyReports = "Too many reports. Wait a minute and try again.";
inline constexpr std::string_view kReportNotAccepted =
    "The report service could not accept this report. Try again or copy it below.";
inline constexpr std::string_view kIssueTrackerLabel = "issue tracker";

inline constexpr std::size_t kReportBodyLimit = 65'536;
inline constexpr std::size_t kReceiptBodyLimit = 4'096;
inline constexpr std::size_t kReceiptIdLimit = 160;
inline constexpr std::size_t kNotesCharacterLimit = 4'000;
inline constexpr std::chrono::seconds kReportExchangeLimit{15};

struct ReportReceipt {
  std::string receiptId;
  bool replayed = false;
};

// The build's report service and issue tracker; empty in a build that names none.
std::string_view built_in_report_url();
std::string_view issue_tracker_url();

// The page's report: an object with exactly the report's members (crash and diagnostics may be
// missing or null), `app` and `crash` with exactly theirs. The text says what is wrong.
[[nodiscard]] Result<Report> read_report(const json::Value& value);

// The checks before a report leaves, in order; the compact JSON that will leave.
[[nodiscard]] Result<std::string> validate_report(const Report& report);
// The compact JSON.
[[nodiscard]] Result<std::string> encode_report(const Report& report);
// The clipboard's form: two-space indentation, declared order, no final line feed.
[[nodiscard]] Result<std::string> indented_report(const Report& report);

// A receipt answer: one object with exactly a safe `receiptId` of 1 to 160 bytes and `replayed`.
[[nodiscard]] Result<ReportReceipt> read_receipt(std::string_view body);
std::string receipt_json(const ReportReceipt& receipt);
json::Value receipt_value(const ReportReceipt& receipt);

// The report service: VOXTANE_REPORT_URL when set, else the build's address; none without either.
std::optional<std::string> report_endpoint();

// Validates and posts the report to `endpoint` with a new client; the receipt or the sentence of
// what went wrong.
[[nodiscard]] Result<ReportReceipt> send_report_to(const Report& report, const std::optional<std::string>& endpoint);
// The same to report_endpoint(), read now.
[[nodiscard]] Result<ReportReceipt> send_report(const Report& report);

}  // namespace vx::reports

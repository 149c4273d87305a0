#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/version.hpp"

// The two small records that describe the application and a crash in every crash file and problem
// report, and the helpers that clean each text that may leave the machine.
namespace vx::reports {

using vx::kAppVersion;
inline constexpr std::string_view kReportPlatform = "linux";
inline constexpr std::string_view kReportArch = "x86_64";

inline constexpr std::size_t kRedactedTextLimit = 16'384;
inline constexpr std::string_view kPathOmitted = "[path omitted]";

// Stored in place of any panic message that is not one of the known generic runtime messages.
inline constexpr std::string_view kPanicMessageOmitted =
    "C++ panic (message omitted because it may contain private data)";

struct ReportApp {
  std::string version;
  std::string platform;
  std::string arch;
  std::string os;
  friend bool operator==(const ReportApp&, const ReportApp&) = default;
};

struct CrashDetail {
  std::string summary;
  std::string location;
  std::string backtrace;
  friend bool operator==(const CrashDetail&, const CrashDetail&) = default;
};

// The running application: the build version, "linux", "x86_64" and the system description.
ReportApp current_report_app();

// "{PRETTY_NAME of os-release} (kernel {release})" cut to 200 bytes; "linux" without os-release.
std::string describe_os(std::optional<std::string_view> os_release, std::string_view kernel_release);

// The records as JSON objects with their members in declared order.
json::Value report_app_value(const ReportApp& app);
json::Value crash_detail_value(const CrashDetail& detail);
// Append the compact JSON of the record.
void write_report_app(const ReportApp& app, std::string& out);
void write_crash_detail(const CrashDetail& detail, std::string& out);

// Reads a record by the crash files' rules: an object with every member present once and of its
// type (other members ignored), or an array of the values in declared order.
[[nodiscard]] Result<ReportApp> read_report_app(const json::Value& value);
[[nodiscard]] Result<CrashDetail> read_crash_detail(const json::Value& value);

// Every file-system path of the text replaced, backtrace frames reduced to the program's own source
// file names; at most 16,384 bytes.
std::string redact_text(std::string_view text);
// One line of redact_text.
std::string redact_line(std::string_view line);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// The text after its leading Unicode white space.
std::string_view skip_leading_whitespace(std::string_view text);

// Every byte an ASCII letter, digit, ".", "_" or "-" (the empty text included).
bool is_safe_token(std::string_view text);

// The first known generic message the text begins with (exact bytes), else the fallback text.
std::string filter_panic_message(std::string_view message);
// The same choice as a view of the built-in text; allocates nothing, for the fatal-signal path.
std::string_view classify_panic_message(std::string_view message) noexcept;

// Helpers shared with the panic hook, which must apply the same rules without allocating.
// The part after the last "/" or "\" (all of it when there is neither).
std::string_view last_path_component(std::string_view path) noexcept;
// True when a frame's last path component names one of the program's source files with its line
// ("store.cpp:120"): at most 200 bytes of [A-Za-z0-9._:-] containing ".cpp:" or ".hpp:".
bool is_own_source_frame(std::string_view component) noexcept;

}  // namespace vx::reports

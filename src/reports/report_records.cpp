/*
 * Describes the machine, converts application and crash records to and from JSON, and strips
 * private data from text. redact_text splits a text into lines and passes each to redact_line,
 * which shortens stack frames to a bare file name and blanks other paths. Panic messages are
 * handled more strictly: classify_panic_message returns an entry of a fixed list or a fixed
 * substitute, not the message itself. The functions keep no state between calls apart from the
 * path pattern, which is built on first use.
 */
#include "reports/report_records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <sys/utsname.h>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"

namespace vx::reports {

namespace {

constexpr std::size_t kOsDescriptionLimit = 200;
constexpr std::size_t kFrameComponentLimit = 200;

// Generic runtime messages that carry no private data, in the order they are tried. The first two
// are the standard library's own texts for taking an absent optional or expected value; the last
// six name the fatal faults that end the process without a message of their own.
constexpr std::array<std::string_view, 18> kKnownPanicMessages = {
    "bad optional access",
    "bad access to std::expected without expected value",
    "index out of bounds",
    "attempt to divide by zero",
    "attempt to add with overflow",
    "attempt to subtract with overflow",
    "attempt to multiply with overflow",
    "assertion `left == right` failed",
    "assertion `left != right` failed",
    "internal error: entered unreachable code",
    "not yet implemented",
    "explicit panic",
    "fatal signal SIGSEGV",
    "fatal signal SIGBUS",
    "fatal signal SIGFPE",
    "fatal signal SIGILL",
    "fatal signal SIGABRT",
    "terminate called without an active exception",
};

// A drive letter with a separator, a slash, or two backslashes, followed by the rest of the line.
const Regex& path_pattern() {
  // The match runs to the end of the line because a path may contain spaces, so words after it go
  // too: "open /tmp/a b failed" keeps only "open " in front of the replacement.
  static const Regex pattern = Regex::built_in(R"((?:[A-Za-z]:[\\/]|/|\\\\)[^\r\n]+)");
  return pattern;
}

// Plain range checks do not depend on the locale, and bytes outside ASCII simply fail them, even
// where char is signed.
bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// One value of an os-release line: quotes removed and shell escapes undone.
std::string os_release_value(std::string_view raw) {
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const bool double_quoted = raw.front() == '"';
    raw = raw.substr(1, raw.size() - 2);
    // Single quotes keep their content literally, so backslashes stay.
    if (!double_quoted) return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The backslash goes and the character after it stays, whatever it is: a\"b becomes a"b. A
      // backslash at the very end has nothing to escape and is kept.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

// The second path is tried when the first cannot be opened or read. A file that reads as empty
// still counts as found.
std::optional<std::string> read_os_release() {
  for (const char* candidate : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto file = platform::File::open_read(candidate);
    if (!file) continue;
    auto bytes = file->read_up_to(65'536);
    if (bytes) return std::move(*bytes);
  }
  return std::nullopt;
}

// A missing member and a failed conversion both come back as the error result.
Result<std::string> required_text(const json::RecordReader& reader, std::string_view key) {
  VX_ASSIGN_OR_RETURN(const json::Value* value, reader.require(key));
  return json::to_string(*value, key);
}

}  // namespace

// Decodes whole characters, so whitespace outside ASCII is skipped too. The result is a view into
// `text`, empty when there is nothing but whitespace.
std::string_view skip_leading_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const text::Decoded d = text::decode_at(text, pos);
    if (!text::is_whitespace(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

// PRETTY_NAME="Example 1" with kernel 6.1.0 gives "Example 1 (kernel 6.1.0)". If the name is given
// more than once, the last one counts.
std::string describe_os(std::optional<std::string_view> os_release, std::string_view kernel_release) {
  if (!os_release) return "linux";
  // os-release names "Linux" when it gives no PRETTY_NAME.
  std::string pretty = "Linux";
  std::string_view rest = *os_release;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; `end + 1` would then pass the end of `rest`, which
    // remove_prefix does not allow.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("PRETTY_NAME=")) pretty = os_release_value(line.substr(12));
  }
  const std::string description = pretty + " (kernel " + std::string(kernel_release) + ")";
  // The limit covers name and kernel together, so a very long name pushes the kernel release out.
  return std::string(truncate_utf8(text::to_valid_utf8(description), kOsDescriptionLimit));
}

ReportApp current_report_app() {
  std::string kernel;
  // If uname fails, the kernel release stays empty and the description is still built.
  if (struct utsname names {}; ::uname(&names) == 0) kernel = names.release;
  const std::optional<std::string> os_release = read_os_release();
  return ReportApp{std::string(kAppVersion), std::string(kReportPlatform), std::string(kReportArch),
                   describe_os(os_release, kernel)};
}

// The keys are the ones read_report_app asks for; a renamed key has to change in both.
json::Value report_app_value(const ReportApp& app) {
  json::Value value = json::Value::object();
  value["version"] = app.version;
  value["platform"] = app.platform;
  value["arch"] = app.arch;
  value["os"] = app.os;
  return value;
}

json::Value crash_detail_value(const CrashDetail& detail) {
  json::Value value = json::Value::object();
  value["summary"] = detail.summary;
  value["location"] = detail.location;
  value["backtrace"] = detail.backtrace;
  return value;
}

void write_report_app(const ReportApp& app, std::string& out) { out += json::write_compact(report_app_value(app)); }

void write_crash_detail(const CrashDetail& detail, std::string& out) {
  out += json::write_compact(crash_detail_value(detail));
}

// The first member that fails ends the read, so the caller gets a complete record or an error.
Result<ReportApp> read_report_app(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"version", "platform", "arch", "os"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct ReportApp", kKeys));
  ReportApp app;
  VX_ASSIGN_OR_RETURN(app.version, required_text(reader, "version"));
  VX_ASSIGN_OR_RETURN(app.platform, required_text(reader, "platform"));
  VX_ASSIGN_OR_RETURN(app.arch, required_text(reader, "arch"));
  VX_ASSIGN_OR_RETURN(app.os, required_text(reader, "os"));
  return app;
}

Result<CrashDetail> read_crash_detail(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"summary", "location", "backtrace"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      json::RecordReader::open(value, "struct CrashDetail", kKeys));
  CrashDetail detail;
  VX_ASSIGN_OR_RETURN(detail.summary, required_text(reader, "summary"));
  VX_ASSIGN_OR_RETURN(detail.location, required_text(reader, "location"));
  VX_ASSIGN_OR_RETURN(detail.backtrace, required_text(reader, "backtrace"));
  return detail;
}

std::string redact_line(std::string_view raw_line) {
  // The pattern only matches valid UTF-8; an invalid byte must not hide a path from it.
  const std::string line = text::to_valid_utf8(raw_line);
  const std::string_view trimmed = skip_leading_whitespace(line);
  // A stack frame line: the original indentation is replaced by four spaces. "at
  // /home/u/a.cpp:12:3" becomes "    at a.cpp:12:3", while "at /usr/include/vector:99" loses its
  // name as well. Other text that begins with "at " is treated the same way.
  if (trimmed.starts_with("at ")) {
    const std::string_view component = last_path_component(trimmed.substr(3));
    if (is_own_source_frame(component)) return "    at " + std::string(component);
    return "    at " + std::string(kPathOmitted);
  }
  return path_pattern().replace_all(line, kPathOmitted);
}

// Line ends become "\n", and a final newline is not kept: "a\r\nb\n" gives "a\nb".
std::string redact_text(std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    out += redact_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Cut only after redaction, so the limit applies to the finished text, whose length the
  // replacements may have changed.
  out.resize(truncate_utf8(out, kRedactedTextLimit).size());
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, in range because the text is longer than the limit. For
  // "aé" (3 bytes) and a limit of 2 it is the second byte of "é", so the cut moves back to 1 and
  // leaves "a".
  std::size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) is never the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Sets no length limit, and an empty text passes; callers that need a limit check it themselves.
bool is_safe_token(std::string_view text) { return std::all_of(text.begin(), text.end(), is_token_byte); }

// Compares beginnings only and returns the list entry, so details that follow are lost: "index out
// of bounds: the len is 3" gives "index out of bounds".
std::string_view classify_panic_message(std::string_view message) noexcept {
  for (std::string_view known : kKnownPanicMessages) {
    if (message.starts_with(known)) return known;
  }
  return kPanicMessageOmitted;
}

std::string filter_panic_message(std::string_view message) { return std::string(classify_panic_message(message)); }

// Accepts both kinds of separator on any platform. A path that ends in one gives an empty
// component.
std::string_view last_path_component(std::string_view path) noexcept {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

bool is_own_source_frame(std::string_view component) noexcept {
  if (component.size() > kFrameComponentLimit) return false;
  // The colon is part of the search, so a name without a position, such as "a.cpp", is refused.
  if (component.find(".cpp:") == std::string_view::npos && component.find(".hpp:") == std::string_view::npos) {
    return false;
  }
  // A colon is allowed here beside the token characters, for the line and column numbers; a space
  // or a bracket refuses the frame.
  return std::all_of(component.begin(), component.end(), [](char c) { return is_token_byte(c) || c == ':'; });
}

}  // namespace vx::reports

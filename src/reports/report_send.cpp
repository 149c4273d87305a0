/*
 * Carries a report from untyped JSON to a posted request and back to a receipt. read_report builds
 * the typed Report and refuses unknown members, while most rules about values wait for
 * validate_report, which also produces the compact JSON. send_report_to runs that check itself, so
 * the body it posts is the very text that was measured, and then turns the response into a receipt
 * or a fixed sentence. Failures travel as the error text of a Result.
 */
#include "reports/report_send.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/unicode.hpp"
#include "reports/report_records.hpp"

// The build's addresses; a build configured without them has none.
#ifndef VX_REPORT_SERVICE_URL
#define VX_REPORT_SERVICE_URL ""
#endif
#ifndef VX_ISSUE_TRACKER_URL
#define VX_ISSUE_TRACKER_URL ""
#endif

namespace vx::reports {

namespace {

// These lists are both the accepted names and, in this order, the wording of the unknown-field
// error. A member missing from its list makes only_members refuse the reports that carry it.
constexpr std::array<std::string_view, 7> kReportKeys = {"schema", "kind",  "requestId",  "app",
                                                         "notes",  "crash", "diagnostics"};
constexpr std::array<std::string_view, 4> kAppKeys = {"version", "platform", "arch", "os"};
constexpr std::array<std::string_view, 3> kCrashKeys = {"summary", "location", "backtrace"};
constexpr std::array<std::string_view, 2> kReceiptKeys = {"receiptId", "replayed"};
constexpr std::array<std::string_view, 3> kPlatforms = {"windows", "macos", "linux"};

std::string key_list(std::span<const std::string_view> keys) {
  std::string out;
  for (std::string_view key : keys) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", key);
  return out;
}

// Every member named in `keys`; the first member of another name fails.
Result<> only_members(const json::Value& value, std::span<const std::string_view> keys) {
  // Absent members go unnoticed here; the readers look for those. The value must already be known
  // to be an object, because key() on the iterator of another JSON type throws.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      return fail(fmt::format("unknown field `{}`, expected one of {}", it.key(), key_list(keys)));
    }
  }
  return {};
}

Result<std::string> text_member(const json::Value& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!found->is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", key));
  return found->get<std::string>();
}

// The records' own readers, after the checks that make them strict: an object, no other members.
Result<ReportApp> read_app(const json::Value& value) {
  if (!value.is_object()) return fail("invalid type for `app`, expected struct ReportApp");
  VX_RETURN_IF_ERROR(only_members(value, kAppKeys));
  return read_report_app(value);
}

Result<CrashDetail> read_crash(const json::Value& value) {
  if (!value.is_object()) return fail("invalid type for `crash`, expected struct CrashDetail");
  VX_RETURN_IF_ERROR(only_members(value, kCrashKeys));
  return read_crash_detail(value);
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// The 16 bytes of a UUID written as 32 digits, hyphenated, braced or as a URN.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  // The wrappers are recognised by exact length, 9 + 36 for the URN and 1 + 36 + 1 for the braces,
  // and what is left must pass as the hyphenated form. Braces around 32 bare digits make 34
  // characters and are refused.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails in both directions: a hyphen missing at place 8, 13, 18 or 23, or one anywhere else.
      // That leaves exactly 32 characters in digits, which the loop below relies on.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    if (!hex_digit(digits[i])) return std::nullopt;
    // Two digits fill one byte, the high half first: for a7 the byte is 0x0A after the first digit
    // and 0xA7 after the second.
    bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | hex_value(digits[i]));
  }
  return bytes;
}

// Hyphens before bytes 4, 6, 8 and 10 land at text places 8, 13, 18 and 23, the places parse_uuid
// demands. The digits are lower case, so a caller must lower its own text before comparing.
std::string hyphenated(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

bool fields_hold(const Report& report) {
  // Notes are limited in code points, while the limits on the app and crash texts below count
  // bytes.
  if (text::count_code_points(report.notes) > kNotesCharacterLimit) return false;
  if (report.kind == ReportKind::bug) {
    // A bug report needs notes with more than white space and must not carry a crash; a crash
    // report needs the crash and may leave the notes empty.
    if (skip_leading_whitespace(report.notes).empty() || report.crash) return false;
  } else if (!report.crash) {
    return false;
  }
  const ReportApp& app = report.app;
  if (app.version.empty() || app.version.size() > 80) return false;
  if (std::find(kPlatforms.begin(), kPlatforms.end(), app.platform) == kPlatforms.end()) return false;
  if (app.arch.empty() || app.arch.size() > 40 || app.os.size() > 200) return false;
  if (report.kind == ReportKind::crash) {
    const CrashDetail& crash = *report.crash;
    if (crash.summary.size() > 2'000 || crash.location.size() > 300 || crash.backtrace.size() > 16'384) return false;
  }
  // Diagnostics have no size limit of their own; only the limit on the whole encoded report bounds
  // them.
  return !report.diagnostics || report.diagnostics->is_object();
}

std::string_view non_receipt_sentence(int status, std::string_view body) {
  if (status == 413) return kReportExceeds64Kb;
  if (status == 503) {
    // Only for 503 does the body matter; one that does not parse counts as temporarily
    // unavailable. The order of the tests is needed: operator[] on a const object requires an
    // existing key, and get_ref throws on a value that is not a string.
    const auto parsed = json::parse_strict(body);
    const bool disabled = parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string() &&
                          (*parsed)["error"].get_ref<const std::string&>() == kReportsNotEnabled;
    return disabled ? kReportsNotEnabled : kReportsUnavailable;
  }
  if (status == 429) return kTooManyReports;
  return kReportNotAccepted;
}

}  // namespace

std::string_view built_in_report_url() { return VX_REPORT_SERVICE_URL; }
std::string_view issue_tracker_url() { return VX_ISSUE_TRACKER_URL; }

Result<Report> read_report(const json::Value& value) {
  if (!value.is_object()) return fail("invalid type, expected struct Report");
  VX_RETURN_IF_ERROR(only_members(value, kReportKeys));
  Report report;
  const auto schema = value.find("schema");
  if (schema == value.end()) return fail("missing field `schema`");
  // A non-negative number may be held as signed or unsigned, depending on how the value was made,
  // so both pass; a negative number or a float such as 1.0 fails.
  if (!schema->is_number_unsigned() && !(schema->is_number_integer() && *schema >= 0)) {
    return fail("invalid type for `schema`, expected u8");
  }
  // Checked before the narrowing below, since 257 cast to eight bits would become 1 and pass for a
  // supported schema. Whether the number is 1 is left to validate_report.
  if (schema->get<std::uint64_t>() > 255) return fail("invalid value for `schema`, expected u8");
  report.schema = static_cast<std::uint8_t>(schema->get<std::uint64_t>());
  VX_ASSIGN_OR_RETURN(const std::string kind, text_member(value, "kind"));
  if (kind != "crash" && kind != "bug") return fail(fmt::format("unknown variant `{}`, expected `crash` or `bug`", kind));
  report.kind = kind == "crash" ? ReportKind::crash : ReportKind::bug;
  VX_ASSIGN_OR_RETURN(report.requestId, text_member(value, "requestId"));
  const auto app = value.find("app");
  if (app == value.end()) return fail("missing field `app`");
  VX_ASSIGN_OR_RETURN(report.app, read_app(*app));
  VX_ASSIGN_OR_RETURN(report.notes, text_member(value, "notes"));
  // Null and absent mean the same here and leave the optional empty; whether the kind allows that
  // is decided in fields_hold.
  if (const auto crash = value.find("crash"); crash != value.end() && !crash->is_null()) {
    VX_ASSIGN_OR_RETURN(report.crash, read_crash(*crash));
  }
  if (const auto diagnostics = value.find("diagnostics"); diagnostics != value.end() && !diagnostics->is_null()) {
    report.diagnostics = std::make_unique<json::Value>(sorted_members(*diagnostics));
  }
  return report;
}

Result<std::string> encode_report(const Report& report) {
  try {
    std::string out;
    out.reserve(128);
    write_report_json(report, out);
    return out;
  } catch (const std::exception&) {
    return fail(std::string(kCouldNotEncodeReport));
  }
}

Result<std::string> validate_report(const Report& report) {
  // The ID can fail with two sentences: text that is no UUID in any accepted spelling is an
  // invalid ID, while a braced, URN or unhyphenated UUID parses and then fails the comparison
  // below as a field error.
  const auto uuid = parse_uuid(report.requestId);
  if (!uuid) return fail(std::string(kInvalidReportId));
  // Only the hyphenated form, in either case, of a version-4 UUID of the RFC 4122 variant.
  if (report.schema != 1 || ((*uuid)[6] >> 4) != 4 || ((*uuid)[8] & 0xC0) != 0x80 ||
      text::ascii_lower(report.requestId) != hyphenated(*uuid)) {
    return fail(std::string(kCheckReportFields));
  }
  if (!fields_hold(report)) return fail(std::string(kCheckReportFields));
  VX_ASSIGN_OR_RETURN(std::string encoded, encode_report(report));
  // The limit applies to the encoded bytes, escapes and member names included, so fields that each
  // pass can still be too large together. Exactly 65,536 bytes pass.
  if (encoded.size() > kReportBodyLimit) return fail(std::string(kReportExceeds64Kb));
  return encoded;
}

Result<std::string> indented_report(const Report& report) {
  try {
    return json::write_pretty(report_value(report));
  } catch (const std::exception&) {
    return fail(std::string(kCouldNotCopyReport));
  }
}

Result<ReportReceipt> read_receipt(std::string_view body) {
  const auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object() || !only_members(*parsed, kReceiptKeys)) return fail(std::string(kInvalidReceipt));
  const auto id = parsed->find("receiptId");
  const auto replayed = parsed->find("replayed");
  if (id == parsed->end() || replayed == parsed->end() || !id->is_string() || !replayed->is_boolean()) {
    return fail(std::string(kInvalidReceipt));
  }
  ReportReceipt receipt{id->get<std::string>(), replayed->get<bool>()};
  if (receipt.receiptId.empty() || receipt.receiptId.size() > kReceiptIdLimit || !is_safe_token(receipt.receiptId)) {
    return fail(std::string(kInvalidReceipt));
  }
  return receipt;
}

json::Value receipt_value(const ReportReceipt& receipt) {
  json::Value value = json::Value::object();
  value["receiptId"] = receipt.receiptId;
  value["replayed"] = receipt.replayed;
  return value;
}

std::string receipt_json(const ReportReceipt& receipt) { return json::write_compact(receipt_value(receipt)); }

std::optional<std::string> report_endpoint() {
  // A developer's switch, read at every send; deliberately without the legacy prefix's fallback.
  if (const char* value = std::getenv("VOXTANE_REPORT_URL"); value != nullptr && text::is_valid_utf8(value)) {
    return std::string(value);
  }
  if (!built_in_report_url().empty()) return std::string(built_in_report_url());
  return std::nullopt;
}

Result<ReportReceipt> send_report_to(const Report& report, const std::optional<std::string>& endpoint) {
  // Validation comes first, so a faulty report gets its own sentence even when there is no
  // endpoint.
  VX_ASSIGN_OR_RETURN(std::string body, validate_report(report));
  if (!endpoint) return fail(std::string(kCouldNotSendReport));

  // A client of its own for this one exchange, which must end within its limit as a whole.
  HttpSettings settings = with_test_seam(HttpSettings{});
  settings.connect_timeout = kReportExchangeLimit;
  settings.response_timeout = kReportExchangeLimit;
  // Two timeouts of the full limit could add up to more than it, so one fixed instant bounds the
  // whole. It is taken after validation, whose time therefore does not count.
  settings.deadline = HttpClock::now() + kReportExchangeLimit;
  HttpRequest request;
  request.method = "POST";
  request.url = *endpoint;
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  auto response = http_send(settings, request, follow_no_redirect);
  if (!response) {
    if (response.error().kind == HttpFailure::Unprepared) return fail(std::string(kCouldNotStartReportConnection));
    return fail(std::string(kCouldNotSendReport));
  }

  // The limit holds whatever the status: an oversized answer is never looked at.
  std::string answer;
  std::array<std::byte, 1024> chunk{};
  while (true) {
    auto n = response->read(chunk);
    if (!n) return fail(std::string(kCouldNotReadReceipt));
    if (*n == 0) break;
    // Tested before the append, so the answer never grows past 4,096 bytes: four full chunks fit,
    // and one more byte ends the exchange.
    if (answer.size() + *n > kReceiptBodyLimit) return fail(std::string(kInvalidReceipt));
    answer.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  // Only 202 counts as acceptance; a 200 with a well-formed receipt still ends in the general
  // refusal sentence.
  if (response->status() == 202) return read_receipt(answer);
  return fail(std::string(non_receipt_sentence(response->status(), answer)));
}

Result<ReportReceipt> send_report(const Report& report) { return send_report_to(report, report_endpoint()); }

}  // namespace vx::reports

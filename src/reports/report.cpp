/*
 * Turns a pending crash or the running application into a report that fits the size limit.
 * prepare_report copies the pending crash and hands build_report to the task pool; build_report
 * gathers diagnostics if asked, fills in the crash or application data, and lets fit_report
 * shorten the result. Log texts and model ids enter the diagnostics only as safe tokens, and the
 * GPU name is redacted. The log is read backwards from its end, so that the newest events win when
 * there are too many.
 */
#include "reports/report.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/task_pool.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "store/diagnostics.hpp"
#include "store/uuids.hpp"

namespace vx::reports {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenLimit = 80;
constexpr std::size_t kGpuNameLimit = 200;
// The numbers an event record may carry beside its event and model. Other members of a log line
// are left behind, so a new field stays out of reports until it is listed here.
constexpr std::array<std::string_view, 6> kEventNumbers = {"v", "at_ms", "pid", "session", "ms", "value"};

// The type is checked first, since get_ref throws on a value that is not a string. The limit
// counts bytes: 80 pass, 81 do not. An empty string passes.
bool safe_short_token(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() <= kTokenLimit && is_safe_token(text);
}

// An unsuitable id is replaced as a whole, not cleaned: "my/model" becomes "unknown".
std::string model_or_unknown(const std::string& id) {
  return id.size() <= kTokenLimit && is_safe_token(id) ? id : std::string("unknown");
}

// The record of one log line, or none when the line does not qualify.
std::optional<json::Value> event_record(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto event = parsed->find("event");
  const auto model = parsed->find("model");
  // The end checks come first, because an end iterator must not be dereferenced. A line without
  // both texts is dropped whole, while an unsuitable number below costs only that number.
  if (event == parsed->end() || model == parsed->end() || !safe_short_token(*event) || !safe_short_token(*model)) {
    return std::nullopt;
  }
  json::Value record = json::Value::object();
  record["event"] = *event;
  record["model"] = *model;
  // A line with "ms" 12.5, "value" -1 and "pid" 7 gives a record with "pid" alone; absent keys are
  // not filled in with null.
  for (std::string_view key : kEventNumbers) {
    const auto found = parsed->find(std::string(key));
    // Non-negative integers that fit in 64 bits only: a fraction, a sign or a text drops it.
    if (found != parsed->end() && (found->is_number_unsigned() || (found->is_number_integer() && *found >= 0))) {
      record[std::string(key)] = found->get<std::uint64_t>();
    }
  }
  return sorted_members(record);
}

Report base_report(ReportKind kind) {
  Report report;
  report.schema = 1;
  report.kind = kind;
  report.requestId = store::new_hyphenated_uuid();
  return report;
}

}  // namespace

// Defaulted here and not in the header: destroying the diagnostics pointer needs the complete JSON
// type, which this file includes.
Report::Report() = default;
Report::~Report() = default;
Report::Report(Report&&) noexcept = default;
Report& Report::operator=(Report&&) noexcept = default;
Report::Report(const Report& other)
    : schema(other.schema), kind(other.kind), requestId(other.requestId), app(other.app), notes(other.notes),
      crash(other.crash),
      diagnostics(other.diagnostics ? std::make_unique<json::Value>(*other.diagnostics) : nullptr) {}
// The full copy is made before anything is replaced, so a copy that throws leaves this report as
// it was.
Report& Report::operator=(const Report& other) {
  if (this != &other) *this = Report(other);
  return *this;
}

std::string_view report_kind_text(ReportKind kind) { return kind == ReportKind::crash ? "crash" : "bug"; }

// Recurses through arrays and objects into a new value. Array items keep their order, and "B"
// comes before "b".
json::Value sorted_members(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& item : value) out.push_back(sorted_members(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Pointers spare a copy of each subtree before the sort; they stay valid because `value` is not
  // changed during the call.
  std::vector<std::pair<std::string, const json::Value*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  // std::string's ordering compares bytes as unsigned characters: ascending byte order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::object();
  for (const auto& [key, member] : members) out[key] = sorted_members(*member);
  return out;
}

json::Value report_value(const Report& report) {
  json::Value value = json::Value::object();
  value["schema"] = report.schema;
  value["kind"] = report_kind_text(report.kind);
  value["requestId"] = report.requestId;
  value["app"] = report_app_value(report.app);
  value["notes"] = report.notes;
  value["crash"] = report.crash ? crash_detail_value(*report.crash) : json::Value(nullptr);
  value["diagnostics"] = report.diagnostics ? sorted_members(*report.diagnostics) : json::Value(nullptr);
  return value;
}

void write_report_json(const Report& report, std::string& out) { out += json::write_compact(report_value(report)); }

json::Value read_recent_events(const fs::path& data_dir) {
  json::Value events = json::Value::array();
  // Held while reading, so that no rotation moves the file away between its length and its bytes.
  const auto log_lock = store::lock_recognition_log();
  auto file = platform::File::open_read(data_dir / "diagnostics" / "recognition.jsonl");
  if (!file) return events;
  // An unknown length counts as 0: no seek is made and no first line is dropped.
  const std::uint64_t size = file->size().value_or(0);
  const bool cut = size > kRecentEventsWindow;
  // A file of exactly 131,072 bytes seeks to 0 and is not cut; one byte more seeks to 1 and is.
  if (size >= kRecentEventsWindow) {
    if (!file->seek(size - kRecentEventsWindow)) return events;
  }
  auto bytes = file->read_up_to(kRecentEventsWindow);
  if (!bytes) return events;
  const std::string text = text::to_valid_utf8(*bytes);

  // The lines are views into `text`, which must stay unchanged until they are parsed.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // An unterminated last line is still added. A text that ends in a newline leaves `rest` empty
    // and adds no extra line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The first line of a window that starts inside the file may begin in the middle of a record.
  const std::size_t first = cut && !lines.empty() ? 1 : 0;

  std::vector<json::Value> newest_first;
  // Lines that do not qualify do not count towards the limit. `i` is one past the line it reads,
  // so the unsigned counter never drops below zero.
  for (std::size_t i = lines.size(); i > first && newest_first.size() < kRecentEventsLimit; --i) {
    if (auto record = event_record(lines[i - 1])) newest_first.push_back(std::move(*record));
  }
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) events.push_back(std::move(*it));
  return events;
}

Result<json::Value> build_diagnostics(const ReportSources& sources) {
  // A settings error returns here, before the hardware is probed or the log is read.
  VX_ASSIGN_OR_RETURN(const store::Settings settings, sources.settings());
  const models::HardwareProbe probe = sources.hardware ? sources.hardware() : models::probe_nvidia_gpus();

  json::Value diagnostics = json::Value::object();
  diagnostics["setupProfile"] = settings.setupProfile
                                    ? json::Value(std::string(store::setup_profile_text(*settings.setupProfile)))
                                    : json::Value(nullptr);
  json::Value model_ids = json::Value::object();
  model_ids["cleanup"] = model_or_unknown(settings.cleanupModel);
  model_ids["meetingSpeech"] = model_or_unknown(settings.meetingAsrModel);
  model_ids["notes"] = model_or_unknown(settings.notesModel);
  model_ids["speech"] = model_or_unknown(settings.asrModel);
  diagnostics["models"] = std::move(model_ids);

  json::Value hardware = json::Value::object();
  // A missing GPU and a GPU without a name both end as null. The pointer refers into `probe`,
  // which outlives it.
  const std::optional<std::string>* gpu_name = probe.gpu ? &probe.gpu->name : nullptr;
  hardware["gpu"] = gpu_name != nullptr && gpu_name->has_value()
                        ? json::Value(std::string(truncate_utf8(redact_text(**gpu_name), kGpuNameLimit)))
                        : json::Value(nullptr);
  // Tests presence, not the number: a present 0 stays 0.
  const auto number_or_null = [](const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); };
  hardware["logicalCores"] = number_or_null(probe.logical_cores);
  hardware["physicalCores"] = number_or_null(probe.physical_cores);
  hardware["ramBytes"] = number_or_null(probe.total_ram_bytes);
  diagnostics["hardware"] = std::move(hardware);

  diagnostics["events"] = read_recent_events(sources.data_dir);
  return sorted_members(diagnostics);
}

// Each round serializes the whole report again, then removes one event or at least half of the
// backtrace, so the loop ends. The report is changed in place and stays shortened even when the
// result is an error.
Result<> fit_report(Report& report) {
  while (true) {
    std::string json;
    json.reserve(128);
    write_report_json(report, json);
    if (json.size() <= kPreparedReportLimit) return {};
    if (report.diagnostics && report.diagnostics->is_object()) {
      const auto events = report.diagnostics->find("events");
      if (events != report.diagnostics->end() && events->is_array() && !events->empty()) {
        events->erase(events->begin());
        continue;
      }
    }
    // Reached only when no event is left to drop. The cut falls on a character boundary, and a
    // single remaining byte halves to 0, which empties the backtrace.
    if (report.crash && !report.crash->backtrace.empty()) {
      const std::size_t half = report.crash->backtrace.size() / 2;
      report.crash->backtrace.resize(truncate_utf8(report.crash->backtrace, half).size());
      continue;
    }
    return fail(std::string(kReportTooLarge));
  }
}

Result<Report> build_report(const std::optional<PendingCrash>& pending, const ReportSources& sources,
                            bool include_diagnostics, ReportKind kind) {
  std::unique_ptr<json::Value> diagnostics;
  if (include_diagnostics) {
    VX_ASSIGN_OR_RETURN(json::Value built, build_diagnostics(sources));
    diagnostics = std::make_unique<json::Value>(std::move(built));
  }
  // Checked after the diagnostics, so a settings error is reported ahead of a missing crash. Past
  // this line a crash report can rely on `pending`.
  if (kind == ReportKind::crash && !pending) return fail(std::string(kNoSavedCrashReport));
  Report report = base_report(kind);
  if (kind == ReportKind::bug) {
    report.app = current_report_app();
  } else {
    // The application data saved with the crash is used, since the version running now may be
    // another one.
    report.app = pending->app;
    report.crash = pending->crash;
  }
  report.diagnostics = std::move(diagnostics);
  // Fitting comes last, because it has to measure every field that was filled in above.
  VX_RETURN_IF_ERROR(fit_report(report));
  return report;
}

Result<Report> prepare_report(CrashReports& crash_reports, const ReportSources& sources, ReportKind kind,
                              bool include_diagnostics) {
  VX_ASSIGN_OR_RETURN(const std::optional<PendingCrash> pending, crash_reports_state(crash_reports));
  std::optional<Result<Report>> built;
  // The task writes to `built` and reads the arguments by reference, so this function must not
  // return before the task has ended.
  const Result<> ran = task_pool().run_and_wait("prepare-report", [&](std::stop_token) {
    built = build_report(pending, sources, include_diagnostics, kind);
  });
  // Covers a task that did not run or left no result. An error from build_report itself is passed
  // on with its own text.
  if (!ran || !built) return fail(std::string(kCouldNotPrepareReport));
  return std::move(*built);
}

}  // namespace vx::reports

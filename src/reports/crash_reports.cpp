/*
 * Works out at start-up whether the previous run ended in a crash, and keeps the one crash that
 * waits for the user. init_crash_reports compares what that run left in the crash folder, builds
 * or reloads a PendingCrash, stores it on disk and in memory, and then writes a session marker for
 * the present run. get_pending_crash and dismiss_crash work on the in-memory copy under its lock,
 * while end_session removes the marker so that the next start sees an orderly exit. Records are
 * read leniently: one that is unreadable or malformed counts as absent.
 */
#include "reports/crash_reports.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/files.hpp"
#include "store/store.hpp"
#include "store/uuids.hpp"

namespace vx::reports {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVersionLimit = 80;
constexpr std::size_t kLocationLimit = 300;
// The order matters: index 0 stands for CrashReason::Panic and index 1 for UnexpectedExit, both
// when a pending crash is read and when it is written.
constexpr std::array<std::string_view, 2> kReasonTexts = {"panic", "unexpectedExit"};

// The crash files' capped read: anything unreadable, too large or not one JSON value is absent.
std::optional<json::Value> read_crash_file(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  // One byte beyond the limit is requested so that a file of exactly kCrashFileLimit bytes passes
  // while a longer one is noticed without being read whole.
  auto bytes = file->read_up_to(kCrashFileLimit + 1);
  if (!bytes || bytes->size() > kCrashFileLimit) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<std::string> text_member(const json::RecordReader& reader, std::string_view key) {
  VX_ASSIGN_OR_RETURN(const json::Value* value, reader.require(key));
  return json::to_string(*value, key);
}

Result<Session> session_from(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"pid", "version", "startedAt"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Session", kKeys));
  Session session;
  VX_ASSIGN_OR_RETURN(const json::Value* pid, reader.require("pid"));
  VX_ASSIGN_OR_RETURN(session.pid, json::to_u32(*pid, "pid"));
  VX_ASSIGN_OR_RETURN(session.version, text_member(reader, "version"));
  VX_ASSIGN_OR_RETURN(session.started_at, text_member(reader, "startedAt"));
  return session;
}

Result<PanicEvidence> panic_evidence_from(const json::Value& value) {
  static constexpr std::array<std::string_view, 7> kKeys = {"category", "location", "thread", "version",
                                                            "platform", "at",       "backtrace"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      json::RecordReader::open(value, "struct PanicEvidence", kKeys));
  PanicEvidence evidence;
  // Older records name the category "message"; one field under both names is a duplicate.
  const json::Value* category = reader.find("category");
  if (value.is_object()) {
    // The older name is not in kKeys, so it is looked up on the raw value. Its pointer refers into
    // `value`, which outlives this call.
    if (auto alias = value.find("message"); alias != value.end()) {
      if (category != nullptr) return fail("duplicate field `category`");
      category = &*alias;
    }
  }
  if (category == nullptr) return fail("missing field `category`");
  VX_ASSIGN_OR_RETURN(evidence.category, json::to_string(*category, "category"));
  VX_ASSIGN_OR_RETURN(evidence.location, text_member(reader, "location"));
  VX_ASSIGN_OR_RETURN(evidence.thread, text_member(reader, "thread"));
  VX_ASSIGN_OR_RETURN(evidence.version, text_member(reader, "version"));
  VX_ASSIGN_OR_RETURN(evidence.platform, text_member(reader, "platform"));
  VX_ASSIGN_OR_RETURN(evidence.at, text_member(reader, "at"));
  VX_ASSIGN_OR_RETURN(evidence.backtrace, text_member(reader, "backtrace"));
  return evidence;
}

Result<PendingCrash> pending_crash_from(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "reason", "app", "crash"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      json::RecordReader::open(value, "struct PendingCrash", kKeys));
  PendingCrash crash;
  VX_ASSIGN_OR_RETURN(crash.id, text_member(reader, "id"));
  VX_ASSIGN_OR_RETURN(const json::Value* reason, reader.require("reason"));
  VX_ASSIGN_OR_RETURN(const std::size_t reason_index, json::to_enum(*reason, "reason", kReasonTexts));
  crash.reason = reason_index == 0 ? CrashReason::Panic : CrashReason::UnexpectedExit;
  VX_ASSIGN_OR_RETURN(const json::Value* app, reader.require("app"));
  VX_ASSIGN_OR_RETURN(crash.app, read_report_app(*app));
  VX_ASSIGN_OR_RETURN(const json::Value* detail, reader.require("crash"));
  VX_ASSIGN_OR_RETURN(crash.crash, read_crash_detail(*detail));
  return crash;
}

// Drops the error text, so callers cannot tell a missing file from a broken one. The parsed value
// dies on return, so `from` must copy what it keeps.
template <typename T>
std::optional<T> read_record(const fs::path& path, Result<T> (*from)(const json::Value&)) {
  const std::optional<json::Value> value = read_crash_file(path);
  if (!value) return std::nullopt;
  Result<T> record = from(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool file_exists(const fs::path& path) { return platform::file_metadata(path, /*follow_links=*/true).has_value(); }

Result<PanicRecordStamp> reported_panic_from(const json::Value& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"size", "modified"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      json::RecordReader::open(value, "struct PanicRecordStamp", kKeys));
  PanicRecordStamp stamp;
  VX_ASSIGN_OR_RETURN(const json::Value* size, reader.require("size"));
  VX_ASSIGN_OR_RETURN(stamp.size, json::to_u64(*size, "size"));
  VX_ASSIGN_OR_RETURN(const json::Value* modified, reader.require("modified"));
  VX_ASSIGN_OR_RETURN(stamp.modified, json::to_i64(*modified, "modified"));
  return stamp;
}

// Writes the keys reported_panic_from reads. Both numbers stay integers, so a stamp read back
// compares equal to the one saved.
std::string reported_panic_json(const PanicRecordStamp& stamp) {
  json::Value value = json::Value::object();
  value["size"] = stamp.size;
  value["modified"] = stamp.modified;
  return json::write_compact(value);
}

// `panicked`: the panic record exists and has not been reported yet; a reported one counts as
// absent.
PendingCrash build_pending_crash(bool panicked, const fs::path& panic_path, const fs::path& session_path) {
  // A panic record that was already reported is not opened here, so its old details cannot end up
  // in the report of a later unclean exit.
  const std::optional<PanicEvidence> evidence =
      panicked ? read_panic_evidence(panic_path) : std::optional<PanicEvidence>();
  const std::optional<Session> session = read_session(session_path);

  PendingCrash crash;
  crash.app = current_report_app();
  // current_report_app describes the running program, but the crash belongs to the earlier run,
  // which may have been another version. The panic record's version is preferred, then the session
  // marker's; with neither, the current one stays.
  if (evidence) {
    crash.app.version = std::string(truncate_utf8(evidence->version, kVersionLimit));
  } else if (session) {
    crash.app.version = std::string(truncate_utf8(session->version, kVersionLimit));
  }
  crash.id = store::new_hyphenated_uuid();
  // The reason follows the existence of a new panic record, not whether it could be parsed. A
  // damaged record is therefore still a Panic, with kPanicDetailsUnavailable as its summary.
  crash.reason = panicked ? CrashReason::Panic : CrashReason::UnexpectedExit;
  if (evidence) {
    crash.crash.summary = filter_panic_message(evidence->category);
    // Redaction runs before the cut, because cutting first could split a piece of text that
    // redaction would otherwise recognise.
    crash.crash.location = std::string(truncate_utf8(redact_text(evidence->location), kLocationLimit));
    crash.crash.backtrace = redact_text(evidence->backtrace);
  } else {
    crash.crash.summary = panicked ? std::string(kPanicDetailsUnavailable) : std::string(kUncleanExitSummary);
  }
  return crash;
}

void report(const DiagnosticsSink& diagnostics, std::string_view event, std::string sentence) {
  if (diagnostics) diagnostics(event, std::move(sentence));
}

std::string session_json(const Session& session) {
  json::Value value = json::Value::object();
  value["pid"] = session.pid;
  value["version"] = session.version;
  value["startedAt"] = session.started_at;
  return json::write_compact(value);
}

}  // namespace

std::optional<Session> read_session(const fs::path& path) { return read_record<Session>(path, session_from); }

std::optional<PanicEvidence> read_panic_evidence(const fs::path& path) {
  return read_record<PanicEvidence>(path, panic_evidence_from);
}

std::optional<PendingCrash> read_pending_crash(const fs::path& path) {
  return read_record<PendingCrash>(path, pending_crash_from);
}

// Identifies a panic record by size and modification time without reading its content, so even a
// record that does not parse can be remembered as reported. A field that cannot be obtained keeps
// its initial value.
std::optional<PanicRecordStamp> panic_record_stamp(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  PanicRecordStamp stamp;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, error);
    if (!error) stamp.size = size;
  }
  const auto modified = fs::last_write_time(path, error);
  if (!error) {
    // Counted from the file clock's own epoch, which need not be the Unix one, so the number is
    // only good for comparing with other stamps made here.
    stamp.modified = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  }
  return stamp;
}

std::optional<PanicRecordStamp> read_reported_panic(const fs::path& path) {
  return read_record<PanicRecordStamp>(path, reported_panic_from);
}

Result<std::shared_ptr<CrashReports>> init_crash_reports(const fs::path& data_dir,
                                                          const DiagnosticsSink& diagnostics) {
  const fs::path folder = data_dir / kCrashFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories also succeeds without creating anything when the folder exists, so the
  // result is judged by the error code and by what is now at the path.
  if (ec || !fs::is_directory(folder, ec)) return fail("Could not create the crash report folder.");

  auto reports = std::make_shared<CrashReports>(folder, std::nullopt);
  const fs::path panic_path = reports->panic_path();
  const fs::path session_path = reports->session_path();
  const fs::path pending_path = reports->pending_path();
  const fs::path reported_path = reports->reported_panic_path();

  // The old state is examined before anything is written. In particular, the session marker must
  // be checked before this run writes its own, or every start would look like an unclean exit.
  std::optional<PendingCrash> pending = read_pending_crash(pending_path);
  const std::optional<PanicRecordStamp> panic = panic_record_stamp(panic_path);
  // With no saved stamp the comparison is unequal and the panic is new. A record of size 512 and
  // time 1000 matching the saved stamp is old; if either number differs, it is new again.
  const bool new_panic = panic.has_value() && panic != read_reported_panic(reported_path);
  // A panic record always makes a new pending crash; an unclean exit alone only when none waits.
  if (new_panic || (!pending && file_exists(session_path))) {
    pending = build_pending_crash(new_panic, panic_path, session_path);
  }

  // A crash file that cannot be kept must not lock the user out: the failure is logged and the
  // pending crash still lives in memory for this run.
  if (pending) {
    std::string bytes;
    write_crash_summary(*pending, bytes);
    if (auto written = store::write_file_atomic(pending_path, bytes); !written) {
      report(diagnostics, kPendingWriteFailedEvent, written.error());
    }
  }
  // Done after the pending crash is written: if the process stops between the two steps, the panic
  // record is still there for the next start.
  if (auto cleared = clear_saved_crash(panic_path); !cleared) {
    report(diagnostics, kPanicClearFailedEvent, cleared.error());
    // Remembered, so that the record that stays behind is not a new crash at every start.
    if (new_panic) {
      // Dereferencing is valid because new_panic implies that `panic` holds a stamp.
      if (auto written = store::write_file_atomic(reported_path, reported_panic_json(*panic)); !written) {
        report(diagnostics, kReportedPanicWriteFailedEvent, written.error());
      }
    }
  } else {
    (void)clear_saved_crash(reported_path);
  }
  // From here until end_session the marker stands for a running session; finding it at the next
  // start means this run did not finish in order.
  const Session session{static_cast<std::uint32_t>(::getpid()), std::string(kAppVersion), now_rfc3339()};
  if (auto written = store::write_file_atomic(session_path, session_json(session)); !written) {
    report(diagnostics, kSessionWriteFailedEvent, written.error());
  }

  if (pending) {
    VX_ASSIGN_OR_RETURN(auto guard, reports->pending().lock());
    *guard = std::move(pending);
  }
  return reports;
}

// Returns a copy made under the lock, so the caller can use it after the lock is released.
Result<std::optional<PendingCrash>> crash_reports_state(CrashReports& reports) {
  VX_ASSIGN_OR_RETURN(auto guard, reports.pending().lock());
  return *guard;
}

// A file that is already gone counts as cleared, so callers need not check for it first. Other
// failures are reported with one fixed message.
Result<> clear_saved_crash(const fs::path& path) {
  if (auto removed = platform::remove_file(path); !removed && !removed.error().not_found()) {
    return fail(std::string(kClearSavedCrashFailed));
  }
  return {};
}

// Serves both the pending file and the answer of get_pending_crash; the key names must stay those
// that pending_crash_from requires.
json::Value pending_crash_value(const PendingCrash& crash) {
  json::Value value = json::Value::object();
  value["id"] = crash.id;
  value["reason"] = kReasonTexts[crash.reason == CrashReason::Panic ? 0 : 1];
  value["app"] = report_app_value(crash.app);
  value["crash"] = crash_detail_value(crash.crash);
  return value;
}

void write_crash_summary(const PendingCrash& crash, std::string& out) {
  out += json::write_compact(pending_crash_value(crash));
}

std::string now_rfc3339() { return store::format_utc_timestamp(); }

// No pending crash is a successful answer, given as JSON null.
Result<json::Value> get_pending_crash(CrashReports& reports) {
  VX_ASSIGN_OR_RETURN(const std::optional<PendingCrash> pending, crash_reports_state(reports));
  if (!pending) return json::Value(nullptr);
  return pending_crash_value(*pending);
}

Result<> dismiss_crash(CrashReports& reports, std::string_view id) {
  VX_ASSIGN_OR_RETURN(auto guard, reports.pending().lock());
  // An id that no longer matches is a success without effect, so dismissing twice, or dismissing
  // an older crash, leaves the present one alone.
  if (!guard->has_value() || (*guard)->id != id) return {};
  // The file goes first, with the lock held. If removal fails, the crash also stays in memory and
  // can be dismissed again.
  VX_RETURN_IF_ERROR(clear_saved_crash(reports.pending_path()));
  guard->reset();
  return {};
}

// Building the path or the error text may throw, and an exception leaving a noexcept function
// would terminate the process, so all are swallowed. If the marker stays behind, the next start
// treats this run as an unclean exit unless another crash is waiting.
void end_session(const CrashReports& reports) noexcept {
  try {
    (void)clear_saved_crash(reports.session_path());
  } catch (...) {
    // Nothing may stop the exit.
  }
}

}  // namespace vx::reports

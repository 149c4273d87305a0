/*
 * Converts meeting records between JSON and their structs, checks their values and derives the
 * display status. Reading runs from strict parsing through read_record to read_detail, where
 * Fields notes the first failure in a shared ErrorSite; parse_meeting_record then walks the raw
 * text again along that site to find a line and column. Reading checks only presence and type, so
 * validate_meeting_record has to be called separately for ranges, lengths and names. Writing
 * builds the whole JSON tree first and refuses it if some text in it is not valid UTF-8.
 */
#include "meetings/record.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

constexpr std::string_view kTitleError = "Meeting titles must contain 1–1,024 bytes without control characters.";
constexpr std::string_view kOutageError = "The meeting outage data is invalid.";
constexpr std::string_view kDurationError = "The meeting duration is invalid.";
constexpr std::string_view kRecognitionFileError =
    "The meeting's saved recognition file name is invalid. It must be a file name without a folder.";
// Counted in bytes, not characters: 400 characters of three bytes each make 1,200 bytes and are
// too long.
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxReasonBytes = 2048;

// These names are repeated in read_record and meeting_record_to_value, so a renamed or added key
// has to be changed in all three places.
constexpr std::array<std::string_view, 11> kRecordKeys = {
    "schemaVersion",        "detail",          "rawTranscript",      "titleUserEdited",
    "automaticTitlePending", "legacyAudio",     "legacyMicrophoneAudio", "legacySystemAudio",
    "sourceMedia",          "recognitionFile", "outagesRecorded"};
// The seven summary keys, from `id` to `hasTranscript`, are listed here because the summary is
// stored flat inside the detail and not as an object of its own.
constexpr std::array<std::string_view, 22> kDetailKeys = {
    "recognitionCompleteness", "recognitionWarnings", "recordingWarnings", "audioOutages",
    "missingSeconds",          "cleanedTranscript",   "transcriptionStoppedAtSeconds",
    "id",                      "title",               "createdAt",
    "durationSeconds",         "status",              "hasAudio",
    "hasTranscript",           "transcript",          "notes",
    "source",                  "audioPath",           "error",
    "transcriptionModel",      "speakerCount",        "speakerLabels"};
constexpr std::array<std::string_view, 4> kOutageKeys = {"source", "startSeconds", "endSeconds", "reason"};

// The history file name is joined to the meeting's history folder, so it must stay inside it.
Result<> check_recognition_file(const std::optional<std::string>& name) {
  if (!name) return {};
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // Both slash kinds are refused on every platform. Dots are refused only as the whole name, so
  // "a..b" passes, and an absent name is valid while an empty one is not.
  if (name->empty() || *name == "." || *name == ".." || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail(std::string(kRecognitionFileError));
  }
  return {};
}

// isfinite has to be there because NaN < 0 is false, so the sign test alone would let NaN through.
bool non_negative(double v) { return std::isfinite(v) && !(v < 0); }

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

bool outage_is_valid(const AudioOutage& outage) {
  // The end needs its own finite test, since comparing the start with a NaN end is false and would
  // pass. It needs no sign test: it is at least the start, which is at least 0. Equal start and
  // end are valid, as recognition outages can have no length.
  if (!non_negative(outage.start_seconds) || !std::isfinite(outage.end_seconds) ||
      outage.start_seconds > outage.end_seconds) {
    return false;
  }
  if (outage.source != outage_source::kSystem && outage.source != outage_source::kRecording &&
      outage.source != outage_source::kMicrophone && outage.source != outage_source::kRecognition) {
    return false;
  }
  return outage.reason.size() <= kMaxReasonBytes && outage.reason.find('\0') == std::string::npos;
}

// Where a reading error lies: the keys from the record down to the offending value, and whether
// a member of that value was missing (then the error points at the value's closing brace).
struct ErrorSite {
  // The keys are views of string literals, so they stay valid after the reader is gone. A title of
  // the wrong type gives {"detail", "title"}.
  std::vector<std::string_view> path;
  bool missing = false;
};

// Reads the members of one object, noting the site of the first failure.
class Fields {
 public:
  Fields(const json::RecordReader& reader, std::vector<std::string_view> at, ErrorSite& site)
      : reader_(reader), at_(std::move(at)), site_(site) {}

  // The member's value, or "missing field" noted at this object.
  Result<const json::Value*> member(std::string_view key) {
    auto value = reader_.require(key);
    // The path stops at the enclosing object, because an absent key has no position of its own.
    if (!value) site_ = {at_, true};
    return value;
  }

  // The return type is that of the converter, so one template serves every field type. An absent
  // key is noted by member() and a value that does not convert by converted(), which gives the two
  // cases different error positions.
  template <typename Convert>
  auto required(std::string_view key, Convert convert) -> decltype(convert(json::Value(), key)) {
    VX_ASSIGN_OR_RETURN(const json::Value* value, member(key));
    return converted(key, *value, convert);
  }

  // The member's value, or `fallback` when the key is absent.
  template <typename T, typename Convert>
  Result<T> optional(std::string_view key, T fallback, Convert convert) {
    // Only an absent key gives the fallback. A key present with null goes to the converter, which
    // decides whether null is acceptable.
    const json::Value* value = reader_.find(key);
    if (value == nullptr) return fallback;
    return converted(key, *value, convert);
  }

 private:
  template <typename Convert>
  auto converted(std::string_view key, const json::Value& value, Convert convert) -> decltype(convert(value, key)) {
    auto result = convert(value, key);
    if (!result) {
      // The path is built anew from the object's own path and not appended to what the site held,
      // so the site describes just this failure.
      site_.path = at_;
      site_.path.push_back(key);
      site_.missing = false;
    }
    return result;
  }

  // The reader and the site are held by reference and must outlive this object. The read functions
  // keep them as locals or take them from their caller.
  const json::RecordReader& reader_;
  std::vector<std::string_view> at_;
  ErrorSite& site_;
};

Result<json::RecordReader> open_reader(const json::Value& value, std::string_view record,
                                      std::span<const std::string_view> keys, bool allow_array_form,
                                      const std::vector<std::string_view>& at, ErrorSite& site) {
  auto reader = json::RecordReader::open(value, record, keys, allow_array_form);
  // The value could not be opened as a record at all, so the site names the value itself and not a
  // member in it.
  if (!reader) site = {at, false};
  return reader;
}

Result<std::optional<double>> to_optional_f64(const json::Value& v, std::string_view field) {
  // An explicit null reads the same as an absent key, which matches how the writer stores an unset
  // time.
  if (v.is_null()) return std::optional<double>();
  VX_ASSIGN_OR_RETURN(const double d, json::to_f64(v, field));
  return std::optional<double>(d);
}

Result<AudioOutage> read_outage(const json::Value& value) {
  // The site inside an outage is thrown away: offending_offset does not enter arrays, and the
  // caller's Fields notes `audioOutages` as the place of the error.
  ErrorSite ignored;
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      open_reader(value, "struct AudioOutage", kOutageKeys, true, {}, ignored));
  Fields f(reader, {}, ignored);
  AudioOutage outage;
  VX_ASSIGN_OR_RETURN(outage.source, f.required("source", json::to_string));
  VX_ASSIGN_OR_RETURN(outage.start_seconds, f.required("startSeconds", json::to_f64));
  VX_ASSIGN_OR_RETURN(outage.end_seconds, f.required("endSeconds", json::to_f64));
  VX_ASSIGN_OR_RETURN(outage.reason, f.required("reason", json::to_string));
  return outage;
}

Result<std::vector<AudioOutage>> to_outage_list(const json::Value& v, std::string_view field) {
  // Null is not an array and fails here, so `audioOutages` may be left out but not set to null.
  if (!v.is_array()) return fail(fmt::format("invalid type for `{}`: expected a sequence", field));
  std::vector<AudioOutage> outages;
  for (const json::Value& element : v) {
    // The first bad element fails the whole list; no partial list is returned.
    VX_ASSIGN_OR_RETURN(AudioOutage outage, read_outage(element));
    outages.push_back(std::move(outage));
  }
  return outages;
}

Result<MeetingDetail> read_detail(const json::Value& value, ErrorSite& site) {
  // The summary's keys sit among the detail's own, so the detail has no array form.
  const std::vector<std::string_view> at = {"detail"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      open_reader(value, "struct MeetingDetail", kDetailKeys, false, at, site));
  Fields f(reader, at, site);
  // Fields are read one after another and the first failure returns, so with several bad values
  // this order decides which one is reported.
  MeetingDetail d;
  VX_ASSIGN_OR_RETURN(d.recognition_completeness,
                      f.optional("recognitionCompleteness", RecognitionCompleteness::complete, completeness_from_value));
  VX_ASSIGN_OR_RETURN(d.recognition_warnings,
                      f.optional("recognitionWarnings", std::vector<std::string>(), json::to_string_list));
  VX_ASSIGN_OR_RETURN(d.recording_warnings,
                      f.optional("recordingWarnings", std::vector<std::string>(), json::to_string_list));
  VX_ASSIGN_OR_RETURN(d.audio_outages, f.optional("audioOutages", std::vector<AudioOutage>(), to_outage_list));
  VX_ASSIGN_OR_RETURN(d.missing_seconds, f.optional("missingSeconds", 0.0, json::to_f64));
  VX_ASSIGN_OR_RETURN(d.cleaned_transcript,
                      f.optional("cleanedTranscript", std::optional<std::string>(), json::to_optional_string));
  VX_ASSIGN_OR_RETURN(d.transcription_stopped_at_seconds,
                      f.optional("transcriptionStoppedAtSeconds", std::optional<double>(), to_optional_f64));
  // An alias into `d`, so the assignments below fill the detail's summary from keys that lie
  // beside the detail's own.
  MeetingSummary& s = d.summary;
  VX_ASSIGN_OR_RETURN(s.id, f.required("id", json::to_string));
  VX_ASSIGN_OR_RETURN(s.title, f.required("title", json::to_string));
  VX_ASSIGN_OR_RETURN(s.created_at, f.required("createdAt", json::to_string));
  VX_ASSIGN_OR_RETURN(s.duration_seconds, f.required("durationSeconds", json::to_f64));
  VX_ASSIGN_OR_RETURN(s.status, f.required("status", json::to_string));
  VX_ASSIGN_OR_RETURN(s.has_audio, f.required("hasAudio", json::to_bool));
  VX_ASSIGN_OR_RETURN(s.has_transcript, f.required("hasTranscript", json::to_bool));
  VX_ASSIGN_OR_RETURN(d.transcript, f.required("transcript", json::to_string));
  VX_ASSIGN_OR_RETURN(d.notes, f.required("notes", json::to_string));
  VX_ASSIGN_OR_RETURN(d.source, f.required("source", json::to_string));
  VX_ASSIGN_OR_RETURN(d.audio_path, f.optional("audioPath", std::optional<std::string>(), json::to_optional_string));
  VX_ASSIGN_OR_RETURN(d.error, f.optional("error", std::optional<std::string>(), json::to_optional_string));
  VX_ASSIGN_OR_RETURN(d.transcription_model,
                      f.optional("transcriptionModel", std::optional<std::string>(), json::to_optional_string));
  VX_ASSIGN_OR_RETURN(d.speaker_count, f.optional("speakerCount", std::uint32_t{0}, json::to_u32));
  VX_ASSIGN_OR_RETURN(d.speaker_labels, f.optional("speakerLabels", true, json::to_bool));
  return d;
}

Result<MeetingRecord> read_record(const json::Value& value, ErrorSite& site) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      open_reader(value, "struct MeetingRecord", kRecordKeys, true, {}, site));
  Fields f(reader, {}, site);
  MeetingRecord r;
  const auto optional_text = [&](std::string_view key) {
    return f.optional(key, std::optional<std::string>(), json::to_optional_string);
  };
  VX_ASSIGN_OR_RETURN(r.schema_version, f.required("schemaVersion", json::to_u32));
  // Fetched with member() and not required(), because read_detail notes the exact site itself.
  // Going through converted() would overwrite {"detail", "title"} with just {"detail"}.
  VX_ASSIGN_OR_RETURN(const json::Value* detail, f.member("detail"));
  VX_ASSIGN_OR_RETURN(r.detail, read_detail(*detail, site));
  VX_ASSIGN_OR_RETURN(r.raw_transcript, optional_text("rawTranscript"));
  // Records from before the flag existed keep their titles: absent means edited.
  VX_ASSIGN_OR_RETURN(r.title_user_edited, f.optional("titleUserEdited", true, json::to_bool));
  VX_ASSIGN_OR_RETURN(r.automatic_title_pending, f.optional("automaticTitlePending", false, json::to_bool));
  VX_ASSIGN_OR_RETURN(r.legacy_audio, optional_text("legacyAudio"));
  VX_ASSIGN_OR_RETURN(r.legacy_microphone_audio, optional_text("legacyMicrophoneAudio"));
  VX_ASSIGN_OR_RETURN(r.legacy_system_audio, optional_text("legacySystemAudio"));
  VX_ASSIGN_OR_RETURN(r.source_media, optional_text("sourceMedia"));
  VX_ASSIGN_OR_RETURN(r.recognition_file, optional_text("recognitionFile"));
  VX_ASSIGN_OR_RETURN(r.outages_recorded, f.optional("outagesRecorded", false, json::to_bool));
  return r;
}

// The byte offset of the value an error site names; for a missing member, that of the value's
// closing brace. Arrays are not entered: an error inside one points at the array.
std::size_t offending_offset(std::string_view text, const ErrorSite& site) {
  std::string_view current = text;
  const std::size_t first = current.find_first_not_of(" \t\r\n");
  current.remove_prefix(first == std::string_view::npos ? current.size() : first);
  // Trailing white space has to go, or a line feed at the end of the file would be taken for the
  // record's closing brace.
  const std::size_t last = current.find_last_not_of(" \t\r\n");
  current = current.substr(0, last == std::string_view::npos ? 0 : last + 1);
  for (std::string_view key : site.path) {
    auto members = json::parse_object_members(current);
    // If a level cannot be followed, the innermost value reached so far is the position reported.
    if (!members) break;
    auto it = std::find_if(members->begin(), members->end(), [&](const json::RawMember& m) { return m.key == key; });
    if (it == members->end()) break;
    current = it->raw_value;
  }
  // The subtraction is valid only while `raw_value` is a view into `text`. A copy of the value
  // would make the offset meaningless.
  const auto offset = static_cast<std::size_t>(current.data() - text.data());
  // The test for empty keeps the subtraction of 1 from wrapping below zero at offset 0.
  if (site.missing && !current.empty()) return offset + current.size() - 1;
  return offset;
}

// Lines and columns start at 1, and columns count code points, not bytes. For the 5 in `"é":5` on
// the second line, five bytes but four code points come before it, so the column is 5. The offset
// must not exceed the text's size, because the loop reads every byte before it.
json::ParseError error_at(std::string_view text, std::size_t offset, std::string message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {std::move(message), line, text::count_code_points(text.substr(line_start, offset - line_start)) + 1};
}

json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value outage_value(const AudioOutage& outage) {
  json::Value v = json::Value::object();
  v["source"] = outage.source;
  v["startSeconds"] = outage.start_seconds;
  v["endSeconds"] = outage.end_seconds;
  v["reason"] = outage.reason;
  return v;
}

// Walks the tree recursively, checking object keys as well as string values. Numbers, booleans and
// null hold no text and pass.
bool all_text_is_utf8(const json::Value& v) {
  if (v.is_string()) return text::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), all_text_is_utf8);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!text::is_valid_utf8(it.key()) || !all_text_is_utf8(it.value())) return false;
    }
  }
  return true;
}

}  // namespace

Result<> validate_meeting_title(std::string_view title) {
  // A title of white space alone fails too, although its byte count is in range.
  bool valid = !is_blank(title) && title.size() <= kMaxTitleBytes;
  for (std::size_t i = 0; valid && i < title.size();) {
    const text::Decoded d = text::decode_at(title, i);
    // The test needs decoded code points. U+0085 is stored as the bytes C2 85, and testing single
    // bytes from 80 to 9F would also refuse ordinary letters such as À, stored as C3 80.
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) valid = false;
    i += d.length;
  }
  if (!valid) return fail(std::string(kTitleError));
  return {};
}

// Checks run in a fixed order and stop at the first failure, so a record with a bad title and a
// bad duration reports the title. The missing seconds, the stop time and the outages share one
// message.
Result<> validate_meeting_record(const MeetingRecord& record) {
  const MeetingDetail& d = record.detail;
  VX_RETURN_IF_ERROR(store::check_record_id(d.summary.id));
  VX_RETURN_IF_ERROR(validate_meeting_title(d.summary.title));
  VX_RETURN_IF_ERROR(store::check_text_field("Transcript", d.transcript));
  VX_RETURN_IF_ERROR(store::check_text_field("Notes", d.notes));
  if (d.cleaned_transcript) VX_RETURN_IF_ERROR(store::check_text_field("Cleaned transcript", *d.cleaned_transcript));
  if (!non_negative(d.missing_seconds)) return fail(std::string(kOutageError));
  if (d.transcription_stopped_at_seconds && !non_negative(*d.transcription_stopped_at_seconds)) {
    return fail(std::string(kOutageError));
  }
  if (!std::all_of(d.audio_outages.begin(), d.audio_outages.end(), outage_is_valid)) {
    return fail(std::string(kOutageError));
  }
  if (record.raw_transcript) VX_RETURN_IF_ERROR(store::check_text_field("Raw transcript", *record.raw_transcript));
  if (!non_negative(d.summary.duration_seconds)) return fail(std::string(kDurationError));
  return check_recognition_file(record.recognition_file);
}

// The order of the tests is the precedence: a stopped transcription is interrupted even if notes
// exist. Only the presence of the stop time counts, so a stop at 0 seconds also qualifies. The
// stored `summary.status` is not consulted.
std::string_view meeting_status_name(const MeetingDetail& detail) {
  if (detail.transcription_stopped_at_seconds) return status::kInterrupted;
  if (!is_blank(detail.notes)) return status::kProcessed;
  if (!is_blank(detail.transcript)) return status::kTranscribed;
  if (detail.summary.has_audio) return status::kReady;
  return status::kFailed;
}

Result<MeetingRecord> meeting_record_from_value(const json::Value& value) {
  // The site is filled but not used, since a parsed value comes without text in which to locate
  // it.
  ErrorSite site;
  return read_record(value, site);
}

std::expected<MeetingRecord, json::ParseError> parse_meeting_record(std::string_view text) {
  auto value = json::parse_strict(text);
  // A syntax error already carries its position from the parser. Errors found later, while fields
  // are read, get theirs from error_at below.
  if (!value) return std::unexpected(std::move(value).error());
  ErrorSite site;
  auto record = read_record(*value, site);
  if (!record) return std::unexpected(error_at(text, offending_offset(text, site), std::move(record).error()));
  return std::move(*record);
}

json::Value meeting_summary_to_value(const MeetingSummary& s) {
  json::Value v = json::Value::object();
  v["id"] = s.id;
  v["title"] = s.title;
  v["createdAt"] = s.created_at;
  v["durationSeconds"] = s.duration_seconds;
  v["status"] = s.status;
  v["hasAudio"] = s.has_audio;
  v["hasTranscript"] = s.has_transcript;
  return v;
}

json::Value meeting_detail_to_value(const MeetingDetail& d) {
  json::Value v = json::Value::object();
  v["recognitionCompleteness"] = std::string(completeness_text(d.recognition_completeness));
  v["recognitionWarnings"] = json::string_list_value(d.recognition_warnings);
  v["recordingWarnings"] = json::string_list_value(d.recording_warnings);
  json::Value outages = json::Value::array();
  for (const AudioOutage& o : d.audio_outages) outages.push_back(outage_value(o));
  v["audioOutages"] = std::move(outages);
  v["missingSeconds"] = d.missing_seconds;
  v["cleanedTranscript"] = optional_text_value(d.cleaned_transcript);
  v["transcriptionStoppedAtSeconds"] =
      d.transcription_stopped_at_seconds ? json::Value(*d.transcription_stopped_at_seconds) : json::Value(nullptr);
  // The summary is merged key by key and not nested, because read_detail expects `id`, `title` and
  // the rest directly in the detail. Its place between the other assignments sets where those keys
  // are added.
  const json::Value summary = meeting_summary_to_value(d.summary);
  for (auto it = summary.begin(); it != summary.end(); ++it) v[it.key()] = it.value();
  v["transcript"] = d.transcript;
  v["notes"] = d.notes;
  v["source"] = d.source;
  v["audioPath"] = optional_text_value(d.audio_path);
  v["error"] = optional_text_value(d.error);
  v["transcriptionModel"] = optional_text_value(d.transcription_model);
  v["speakerCount"] = d.speaker_count;
  v["speakerLabels"] = d.speaker_labels;
  return v;
}

json::Value meeting_record_to_value(const MeetingRecord& r) {
  json::Value v = json::Value::object();
  // The record's own version is written, not the current constant, so saving a loaded record does
  // not change its version.
  v["schemaVersion"] = r.schema_version;
  v["detail"] = meeting_detail_to_value(r.detail);
  v["rawTranscript"] = optional_text_value(r.raw_transcript);
  v["titleUserEdited"] = r.title_user_edited;
  v["automaticTitlePending"] = r.automatic_title_pending;
  v["legacyAudio"] = optional_text_value(r.legacy_audio);
  v["legacyMicrophoneAudio"] = optional_text_value(r.legacy_microphone_audio);
  v["legacySystemAudio"] = optional_text_value(r.legacy_system_audio);
  v["sourceMedia"] = optional_text_value(r.source_media);
  v["recognitionFile"] = optional_text_value(r.recognition_file);
  v["outagesRecorded"] = r.outages_recorded;
  return v;
}

// Does not run validate_meeting_record, so a caller that needs a checked record must do that
// first. The only failure raised here is for invalid UTF-8, and it comes before any output is
// made.
Result<std::string> write_meeting_record(const MeetingRecord& record) {
  const json::Value value = meeting_record_to_value(record);
  // The writer would replace invalid bytes silently; a text that cannot be written as it is
  // must fail the save instead of changing on disk.
  if (!all_text_is_utf8(value)) return fail("Could not serialize app data.");
  return json::write_pretty(value);
}

}  // namespace vx::meetings

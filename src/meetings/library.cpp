/*
 * Reads, repairs, checks and writes meeting records, kept as one JSON file per meeting in the
 * "meetings" folder, with audio files named after the same id. load_meeting works out the audio
 * and transcript flags and fills in what older records lack, but only in the record it returns;
 * nothing reaches the disk until save_meeting_record writes it, raises the library's revision and
 * wakes the title side. Neither of the two takes the data-store lock. A caller that loads, changes
 * and saves must hold it across all three steps, as mark_meeting_failed does, while
 * load_meeting_locked, create_meeting_record and list_meetings take it themselves and must not be
 * called with it held.
 */
#include "meetings/library.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/meeting_wav.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "meetings/recognition_result.hpp"
#include "meetings/transcript.hpp"
#include "platform/files.hpp"

namespace vx::meetings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMeetingsFolder = "meetings";

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Links are followed, so a link to a regular file counts. When the metadata cannot be read, for
// whatever reason, the answer is false.
bool is_plain_file(const fs::path& path) {
  const auto meta = platform::file_metadata(path, /*follow_links=*/true);
  return meta && meta->kind == platform::FileKind::Regular;
}

fs::path meetings_folder(const store::StoreContext& store) { return store.data_dir() / kMeetingsFolder; }

// The id is checked before it becomes part of a file name.
Result<fs::path> meeting_file(const store::StoreContext& store, std::string_view id, std::string_view suffix) {
  VX_RETURN_IF_ERROR(store::check_record_id(id));
  return meetings_folder(store) / fmt::format("{}{}", id, suffix);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Older records kept only warning texts; the stretch each one describes becomes an outage.
std::optional<AudioOutage> outage_from_lowered_warning(std::string_view warning, double duration) {
  // Expects lower-case text. "never reconnected" also contains "reconnected", so `recovered` alone
  // proves nothing and `lost` overrules it: "microphone disconnected at 1:05 and never
  // reconnected" sets both and is kept as an outage.
  const bool recovered = contains(warning, "reconnected") || contains(warning, "resumed");
  const bool lost = contains(warning, "never recovered") || contains(warning, "did not recover") ||
                    contains(warning, "never reconnected") || contains(warning, "did not reconnect") ||
                    contains(warning, " to stop;");
  const bool disconnected = contains(warning, "disconnected at ");
  if (recovered && !lost) return std::nullopt;
  // Past this point the warning must tell of a loss in some form; all other warnings describe no
  // gap in the audio.
  if (!disconnected && !lost && !contains(warning, "stopped") && !contains(warning, "failed") &&
      !warning.starts_with("recording was interrupted")) {
    return std::nullopt;
  }

  std::string_view subject = warning;
  // Drops the eight characters of "earlier " so that the device name stands at the front for the
  // tests below.
  if (subject.starts_with("earlier ")) subject.remove_prefix(8);
  std::string_view source = outage_source::kRecording;
  if (subject.starts_with("microphone")) {
    source = outage_source::kMicrophone;
  } else if (subject.starts_with("system")) {
    source = outage_source::kSystem;
  }

  // Without a readable time the outage starts where it ends, at the end of the recording, and adds
  // no missing seconds.
  double start = duration;
  // Takes the word after the first " at " and strips closing punctuation: from "disconnected at
  // 1:05; audio" comes "1:05;", then "1:05", then 65 seconds. A word that is no clock time leaves
  // `start` as it was.
  if (const std::size_t at = warning.find(" at "); at != std::string_view::npos) {
    std::string_view rest = warning.substr(at + 4);
    const std::size_t begin = rest.find_first_not_of(" \t\r\n\f\v");
    if (begin != std::string_view::npos) {
      rest.remove_prefix(begin);
      std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
      while (!word.empty() && (word.back() == '.' || word.back() == ';' || word.back() == ',')) word.remove_suffix(1);
      if (auto seconds = parse_clock_seconds(word)) start = static_cast<double>(*seconds);
    }
  }

  AudioOutage outage;
  outage.source = std::string(source);
  // A time past the end is pulled back to the duration. The inner max keeps the upper bound from
  // falling below zero, which std::clamp does not allow. The outage runs to the end because
  // recovered ones were sorted out above.
  outage.start_seconds = std::clamp(start, 0.0, std::max(duration, 0.0));
  outage.end_seconds = duration;
  if (source == outage_source::kRecording) {
    outage.reason = "Recording ended early";
  } else {
    outage.reason = fmt::format("{} did not recover before recording ended",
                                source == outage_source::kMicrophone ? "Microphone" : "System audio");
  }
  return outage;
}

void repair_legacy_outages(MeetingDetail& d) {
  // Recognition outages stay, as they do not come from recording warnings. The others are rebuilt
  // from the texts, so running this again on its own result adds no duplicates.
  std::erase_if(d.audio_outages, [](const AudioOutage& o) { return o.source != outage_source::kRecognition; });
  const std::vector<AudioOutage> converted = legacy_outages_from_warnings(d.recording_warnings, d.summary.duration_seconds);
  double missing = 0;
  for (const AudioOutage& o : converted) missing += o.end_seconds - o.start_seconds;
  // Outages of two devices can overlap, so their sum is capped: in 100 seconds, a microphone lost
  // at 20 and system audio lost at 50 add up to 80 + 50 = 130, stored as 100.
  d.missing_seconds = converted.empty() ? 0 : std::min(d.summary.duration_seconds, missing);
  d.audio_outages.insert(d.audio_outages.end(), converted.begin(), converted.end());
}

// Records from before the stop time was stored: find where recognition stopped, or recognise
// that the incompleteness was only an explained gap.
void repair_stop_data(const store::StoreContext& store, MeetingRecord& record) {
  MeetingDetail& d = record.detail;
  const std::string_view status = d.summary.status;
  // Limited to records in one of these three states that are incomplete and have no stop time.
  // Once a stop time is stored, later loads leave the record alone here.
  if (status != status::kProcessed && status != status::kInterrupted && status != status::kTranscribed) return;
  if (d.recognition_completeness != RecognitionCompleteness::incomplete || d.transcription_stopped_at_seconds) return;

  RecognitionResult result;
  result.text = d.transcript;
  // History that is absent or unreadable counts as no segments, so it does not keep the meeting
  // from loading.
  result.segments = read_history_segments(store, record).value_or(std::vector<Segment>{});
  result.warnings = d.recognition_warnings;
  result.completeness = RecognitionCompleteness::incomplete;

  // An early stop gets a time and an error text and keeps its status. In the other case the
  // recognition ran through, so the gaps are listed as outages and the error is cleared.
  if (recognition_stopped_early(result.completeness, result.warnings)) {
    const double stopped = latest_segment_time(result.segments, d.summary.duration_seconds);
    d.transcription_stopped_at_seconds = stopped;
    d.error = fmt::format("Transcription stopped at {}. Saved audio is available to transcribe again.",
                          format_clock_time(stopped));
    return;
  }
  if (recognition_only_repetition(result)) d.recognition_completeness = RecognitionCompleteness::complete;
  // A record that stays incomplete comes through here on every load, so outages are added only
  // when it has no recognition outage yet.
  const bool has_recognition_outage = std::any_of(d.audio_outages.begin(), d.audio_outages.end(), [](const AudioOutage& o) {
    return o.source == outage_source::kRecognition;
  });
  if (!has_recognition_outage) {
    const std::vector<AudioOutage> outages = recognition_outages(result, d.summary.duration_seconds);
    d.audio_outages.insert(d.audio_outages.end(), outages.begin(), outages.end());
  }
  // Worked out from the whole detail, so it comes after the completeness and the outages have been
  // brought up to date.
  d.summary.status = std::string(meeting_status_name(d));
  d.error.reset();
}

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kInvalidFilename = "A meeting filename is invalid.";

// The names in "meetings" that end exactly ".json" (folders and audio files do not), in byte order.
Result<std::vector<std::string>> record_file_names(const store::StoreContext& store) {
  // The error_code forms are used so that a folder that cannot be read becomes a failed Result and
  // not an exception.
  std::error_code error;
  fs::directory_iterator entries(meetings_folder(store), error);
  if (error) return fail(fmt::format("Cannot list meetings: {}", error.message()));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return fail(fmt::format("Cannot inspect meeting: {}", error.message()));
    const fs::path name = entries->path().filename();
    // A file called just ".json" has no extension to the filesystem library and is passed over, so
    // each name kept has something before the suffix.
    if (name.extension() != kRecordSuffix) continue;
    names.push_back(name.string());
  }
  // An iterator that fails to advance becomes the end iterator and leaves the loop, so the error
  // has to be looked at once more here; without this a partial list would pass for a full one.
  if (error) return fail(fmt::format("Cannot inspect meeting: {}", error.message()));
  std::sort(names.begin(), names.end());
  return names;
}

// What a `createdAt` sorts by. Meetings made within one second carry fractions of different
// lengths ("…:05Z", "…:05.5Z"), whose texts do not order as their instants: an RFC 3339 UTC text
// becomes the instant written with all nine fraction digits; any other text stays as it is.
std::string created_at_key(std::string_view created_at) {
  if (created_at.empty() || (created_at.back() != 'Z' && created_at.back() != 'z')) return std::string(created_at);
  const std::optional<UtcTime> instant = parse_rfc3339(created_at);
  if (!instant) return std::string(created_at);
  // As plain text "…:05.5Z" sorts before "…:05Z", because "." comes before "Z". The keys
  // "…:05.500000000Z" and "…:05.000000000Z" have the same length and sort in order of time.
  std::string whole = format_rfc3339_utc(UtcTime{instant->seconds, 0});
  whole.pop_back();  // the "Z"
  return fmt::format("{}.{:09}Z", whole, instant->nanoseconds);
}

}  // namespace

Result<fs::path> meeting_record_path(const store::StoreContext& store, std::string_view id) {
  return meeting_file(store, id, ".json");
}

Result<MeetingAudioPaths> meeting_audio_paths(const store::StoreContext& store, std::string_view id) {
  MeetingAudioPaths paths;
  // This call checks the id for all three names; the two below build on it and must stay after it.
  VX_ASSIGN_OR_RETURN(paths.mixed, meeting_file(store, id, ".wav"));
  paths.microphone = meetings_folder(store) / fmt::format("{}.mic.wav", id);
  paths.system = meetings_folder(store) / fmt::format("{}.system.wav", id);
  for (const fs::path* path : {&paths.mixed, &paths.microphone, &paths.system}) {
    VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), *path));
  }
  return paths;
}

Result<fs::path> resolve_meeting_audio(const store::StoreContext& store, const MeetingRecord& record,
                                       std::string_view track) {
  const std::optional<std::string>* legacy = nullptr;
  if (track == "mixed") {
    legacy = &record.legacy_audio;
  } else if (track == "microphone") {
    legacy = &record.legacy_microphone_audio;
  } else if (track == "system") {
    legacy = &record.legacy_system_audio;
  } else {
    return fail("Unknown meeting audio source.");
  }
  VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(store, record.detail.summary.id));
  const fs::path& current = track == "mixed" ? paths.mixed : track == "microphone" ? paths.microphone : paths.system;
  // The file named after the id comes first, then the path an older record stored. When there is
  // neither, the current path is returned although nothing is there, so the caller can find the
  // file missing and say so in its own words.
  if (is_plain_file(current)) return current;
  if (*legacy) return fs::path(**legacy);
  return current;
}

Result<double> saved_audio_duration(const fs::path& path) {
  VX_ASSIGN_OR_RETURN(audio::MeetingAudioLayout layout, audio::open_saved_meeting_audio(path));
  // Bytes of sound over bytes per second, so the result does not depend on channel count or sample
  // size.
  return static_cast<double>(layout.data_len) / static_cast<double>(layout.byte_rate);
}

// Every problem, from no history file to a document of the wrong shape, gives an empty optional.
// The caller cannot tell them apart.
std::optional<std::vector<Segment>> read_history_segments(const store::StoreContext& store, const MeetingRecord& record) {
  if (!record.recognition_file) return std::nullopt;
  const fs::path path =
      meetings_folder(store) / fmt::format("{}.asr", record.detail.summary.id) / *record.recognition_file;
  auto document = store::read_data_file(store.data_dir(), path);
  if (!document || !document->is_object()) return std::nullopt;
  const auto segments = document->find("segments");
  if (segments == document->end()) return std::nullopt;
  auto read = deserialize_segment(*segments);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Takes no lock, so the caller must hold the data-store lock when the record could change or when
// it is going to save it. The repairs below exist only in the returned record until then.
Result<MeetingRecord> load_meeting(MeetingLibrary& library, std::string_view id) {
  const store::StoreContext& store = library.store;
  VX_ASSIGN_OR_RETURN(fs::path path, meeting_record_path(store, id));
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::read_file_capped(path));
  auto parsed = parse_meeting_record(bytes);
  if (!parsed) return fail(store::json_error_message(std::unexpected(std::move(parsed).error()), path).error());
  MeetingRecord record = std::move(*parsed);
  MeetingDetail& d = record.detail;
  // The id inside the file must match the one asked for, so a record file copied to another name
  // is refused and not loaded as a second meeting.
  if (record.schema_version != kMeetingSchemaVersion || d.summary.id != id) return fail(std::string(kMismatchedRecord));
  VX_RETURN_IF_ERROR(validate_meeting_record(record));

  VX_ASSIGN_OR_RETURN(fs::path audio, resolve_meeting_audio(store, record, "mixed"));
  // The audio path and both flags are worked out anew on each load, so they follow the files and
  // the text and not what was stored.
  d.audio_path = audio.string();
  d.summary.has_audio = is_plain_file(audio);
  // Records of recordings that failed early lost their duration; the audio still tells it.
  if (d.summary.status == status::kFailed && d.summary.duration_seconds == 0) {
    // Only a finite length above zero replaces the missing one. Audio that cannot be read leaves
    // the zero in place, and the load goes on.
    if (auto seconds = saved_audio_duration(audio); seconds && std::isfinite(*seconds) && *seconds > 0) {
      d.summary.duration_seconds = *seconds;
    }
  }
  d.summary.has_transcript = !is_blank(d.transcript);
  // Runs after the duration is recovered, because rebuilt outages end at it, and before
  // repair_stop_data, which names the status from the updated detail.
  if (!record.outages_recorded) repair_legacy_outages(d);
  repair_stop_data(store, record);
  return record;
}

Result<MeetingDetail> load_meeting_locked(MeetingLibrary& library, std::string_view id) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  return std::move(record.detail);
}

// Takes no lock itself, since callers such as create_meeting_record already hold it. Validation
// and the size check come before the write, so a record that fails them leaves the file on disk as
// it was.
Result<> save_meeting_record(MeetingLibrary& library, const MeetingRecord& record) {
  VX_RETURN_IF_ERROR(validate_meeting_record(record));
  VX_ASSIGN_OR_RETURN(fs::path path, meeting_record_path(library.store, record.detail.summary.id));
  VX_RETURN_IF_ERROR(store::resolve_data_path(library.store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(std::string bytes, write_meeting_record(record));
  if (bytes.size() > store::kMaxDataFileBytes) return fail("The data file exceeds the 32 MiB limit.");
  VX_RETURN_IF_ERROR(store::write_file_atomic(path, bytes));
  // Only after the new file is in place, so that a reader of the new revision finds it.
  library.revision.fetch_add(1);
  // Comes after the revision is raised, so whoever wakes up finds the new number.
  library.titles->wake.wake();
  return {};
}

Result<MeetingDetail> create_meeting_record(MeetingLibrary& library, std::string_view title, std::string_view source,
                                            std::string_view status, std::optional<std::string> source_media,
                                            bool title_edited) {
  // A bad title is refused before the lock is taken and before an id is made.
  VX_RETURN_IF_ERROR(validate_meeting_title(title));
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
  MeetingRecord record;
  MeetingDetail& d = record.detail;
  d.summary.id = store::new_record_id();
  d.summary.created_at = store::format_utc_timestamp();
  VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(library.store, d.summary.id));
  d.summary.title = std::string(text::trim(title));
  d.summary.status = std::string(status);
  d.source = std::string(source);
  // The path is filled in before any audio exists; load_meeting sets it again from the files it
  // finds.
  d.audio_path = paths.mixed.string();
  d.recognition_completeness = RecognitionCompleteness::complete;
  d.speaker_labels = true;
  record.source_media = std::move(source_media);
  record.title_user_edited = title_edited;
  record.automatic_title_pending = false;
  // While this is false, load_meeting derives the outages from the warning texts. Code that stores
  // outages of its own has to set it, as finish_join does.
  record.outages_recorded = false;
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

// A single name that is not valid UTF-8 fails the whole call, where list_meetings would skip that
// file. No lock is taken and no record is opened.
Result<std::vector<std::string>> meeting_record_ids(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(std::vector<std::string> names, record_file_names(store));
  std::vector<std::string> ids;
  for (std::string& name : names) {
    // record_file_names lets through only names with this suffix, so the subtraction cannot go
    // below zero.
    name.resize(name.size() - kRecordSuffix.size());
    if (!text::is_valid_utf8(name)) return fail(std::string(kInvalidFilename));
    ids.push_back(std::move(name));
  }
  return ids;
}

Result<MeetingListing> list_meetings(MeetingLibrary& library) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(std::vector<std::string> names, record_file_names(library.store));
  MeetingListing listing;
  for (const std::string& name : names) {
    const std::string_view id = std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
    // A record that fails to load is noted in `skipped` with its error, and the listing goes on,
    // so one damaged file does not hide the other meetings.
    Result<MeetingRecord> record =
        text::is_valid_utf8(id) ? load_meeting(library, id) : Result<MeetingRecord>(fail(std::string(kInvalidFilename)));
    if (!record) {
      // The name may be the very thing that is not valid UTF-8, so it is converted before it goes
      // into the result.
      listing.skipped.push_back({text::to_valid_utf8(name), std::move(record).error()});
      continue;
    }
    listing.meetings.push_back(std::move(record->detail.summary));
    // Tested after the record is added: a library of exactly the limit passes and one more fails.
    // Skipped files do not count.
    if (listing.meetings.size() > kMaxLibraryRecords) {
      return fail("The meeting library exceeds the 20,000-record limit.");
    }
  }

  // Sorted on keys made once: an instant's fixed-width text orders as the instant does.
  std::vector<std::pair<std::string, MeetingSummary>> keyed;
  keyed.reserve(listing.meetings.size());
  for (MeetingSummary& summary : listing.meetings) {
    std::string key = created_at_key(summary.created_at);
    keyed.emplace_back(std::move(key), std::move(summary));
  }
  // Newest first. Equal times fall back to the id in rising order, so the result does not depend
  // on how std::sort treats ties.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.id < b.second.id;
  });
  listing.meetings.clear();
  for (auto& [key, summary] : keyed) listing.meetings.push_back(std::move(summary));
  return listing;
}

// Load, change and save happen under one hold of the lock, so a change saved by another holder in
// between cannot be lost.
Result<MeetingDetail> mark_meeting_failed(MeetingLibrary& library, std::string_view id, std::string_view message) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  record.detail.summary.status = std::string(status::kFailed);
  record.detail.error = stored_error_text(message);
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

// A status not listed here counts as not active.
bool is_active_meeting_state(std::string_view s) {
  return s == status::kRecording || s == status::kImporting || s == status::kFinalizing || s == status::kTranscribing ||
         s == status::kProcessingNotes || s == status::kGeneratingTitle;
}

// Counts decoded characters, not bytes, and cuts between them, so a long message in any script
// keeps its last character whole.
std::string stored_error_text(std::string_view message) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < message.size() && count < kMaxStoredErrorCharacters; ++count) {
    end += text::decode_at(message, end).length;
  }
  return std::string(message.substr(0, end));
}

// Reads minutes and seconds, or hours, minutes and seconds: "1:02:03" goes 1, then 62, then 3,723.
// The first part may exceed 59, so "75:10" is 4,510. A number without a colon is no clock time.
std::optional<std::uint64_t> parse_clock_seconds(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    // Refuses a fourth part before it would be written past the end of the array.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = text.substr(0, colon);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (count < 2) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view part = parts[i];
    // The test for an empty part is needed because all_of is true for no characters. Signs and
    // spaces fail the digit test.
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t number = 0;
    for (char c : part) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap to a small number without
      // any sign of it.
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      number = number * 10 + digit;
    }
    if (i > 0) {
      // Parts after the first need exactly two digits up to 59, so "1:5" and "1:75" are both
      // refused.
      if (part.size() != 2 || number > 59) return std::nullopt;
      if (value > (std::numeric_limits<std::uint64_t>::max() - number) / 60) return std::nullopt;
      value = value * 60 + number;
    } else {
      value = number;
    }
  }
  return value;
}

std::optional<AudioOutage> legacy_outage_from_warning(std::string_view warning, double duration_seconds) {
  // Lower-casing here lets all the phrase tests ignore the case of ASCII letters.
  return outage_from_lowered_warning(text::ascii_lower(warning), duration_seconds);
}

// Keeps the order of the warnings; those that describe no lasting loss add nothing, so the result
// can be shorter than the input or empty.
std::vector<AudioOutage> legacy_outages_from_warnings(std::span<const std::string> warnings, double duration_seconds) {
  std::vector<AudioOutage> outages;
  for (const std::string& warning : warnings) {
    if (auto outage = legacy_outage_from_warning(warning, duration_seconds)) outages.push_back(std::move(*outage));
  }
  return outages;
}

}  // namespace vx::meetings

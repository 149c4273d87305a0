#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "meetings/library_state.hpp"
#include "meetings/record.hpp"
#include "store/store.hpp"

// The meeting library in the "meetings" folder of the data directory: the only code that reads
// and writes meeting record files. It names a meeting's files, loads a record with its checks and
// the in-memory repairs of older records, saves through the atomic writer and announces the
// change, creates, lists and fails meetings, and reads the saved audio's duration.
namespace vx::meetings {

// Failure beginnings of the meeting commands, each followed by the failed file operation's text.
inline constexpr std::string_view kCannotReadSpeakerLabels = "Cannot read saved speaker labels: ";
inline constexpr std::string_view kCannotInspectHistory = "Cannot inspect transcript history: ";
inline constexpr std::string_view kCannotRemoveHistory = "Cannot remove transcript history: ";
inline constexpr std::string_view kCannotRemoveHistoryDirectory = "Cannot remove transcript history directory: ";
inline constexpr std::string_view kCannotRemoveRecord = "Cannot remove the meeting record: ";

inline constexpr std::string_view kMismatchedRecord =
    "The meeting record has an unsupported schema or mismatched identifier.";
inline constexpr std::size_t kMaxLibraryRecords = 20'000;
// Failure texts stored on a meeting keep this many characters.
inline constexpr std::size_t kMaxStoredErrorCharacters = 2'048;

// The three audio files of one meeting, all in "meetings".
struct MeetingAudioPaths {
  std::filesystem::path mixed;       // the id with ".wav"
  std::filesystem::path microphone;  // the id with ".mic.wav"
  std::filesystem::path system;      // the id with ".system.wav"
};

// The record file's path (the id with ".json" in "meetings"), after the id check.
[[nodiscard]] Result<std::filesystem::path> meeting_record_path(const store::StoreContext& store, std::string_view id);
// The three audio paths after the id check, each passed through the data directory's path check.
[[nodiscard]] Result<MeetingAudioPaths> meeting_audio_paths(const store::StoreContext& store, std::string_view id);
// The file of one track ("mixed", "microphone" or "system"): the current file when it exists,
// else the record's legacy path when it has one, else the current path.
[[nodiscard]] Result<std::filesystem::path> resolve_meeting_audio(const store::StoreContext& store,
                                                                  const MeetingRecord& record, std::string_view track);
// Seconds of audio in a saved meeting WAV/RF64 file (data bytes over the byte rate), or the reader's error.
[[nodiscard]] Result<double> saved_audio_duration(const std::filesystem::path& path);
// The segments of the meeting's latest transcript history file; none when there is none or it cannot be read.
std::optional<std::vector<Segment>> read_history_segments(const store::StoreContext& store, const MeetingRecord& record);

// Reads and checks one record and repairs older records in memory. The caller holds the data-store lock.
[[nodiscard]] Result<MeetingRecord> load_meeting(MeetingLibrary& library, std::string_view id);
// load_meeting under the data-store lock; the detail.
[[nodiscard]] Result<MeetingDetail> load_meeting_locked(MeetingLibrary& library, std::string_view id);
// Validates and writes the record atomically, then raises the meetings revision and wakes the
// title loop. The caller holds the data-store lock and publishes the state.
[[nodiscard]] Result<> save_meeting_record(MeetingLibrary& library, const MeetingRecord& record);
// A new meeting with a fresh id and creation time, saved under the data-store lock; nothing is
// saved on failure.
[[nodiscard]] Result<MeetingDetail> create_meeting_record(MeetingLibrary& library, std::string_view title,
                                                          std::string_view source, std::string_view status,
                                                          std::optional<std::string> source_media, bool title_edited);
// The ids of the record files in "meetings" (names ending exactly ".json"), in byte order,
// unchecked. The caller holds the data-store lock when the answer must stay true.
[[nodiscard]] Result<std::vector<std::string>> meeting_record_ids(const store::StoreContext& store);
// A ".json" file of "meetings" that the listing could not read; it is left as it is.
struct SkippedMeetingFile {
  std::string name;   // the file name, made valid UTF-8
  std::string error;  // what reading it gave

  friend bool operator==(const SkippedMeetingFile&, const SkippedMeetingFile&) = default;
};

// The library as far as its record files could be read.
struct MeetingListing {
  // Newest `createdAt` first (as instants when both read as RFC 3339 UTC, else as bytes), ties by id.
  std::vector<MeetingSummary> meetings;
  // The record files that could not be read, in file-name order.
  std::vector<SkippedMeetingFile> skipped;
};

// Every readable record's summary under the data-store lock; a bad record file is skipped and
// named, so that one broken meeting does not hide the others. Fails when the folder cannot be
// read or more than 20,000 records are readable.
[[nodiscard]] Result<MeetingListing> list_meetings(MeetingLibrary& library);
// Under the data-store lock: status "failed" and the message (cut to 2,048 characters) saved.
[[nodiscard]] Result<MeetingDetail> mark_meeting_failed(MeetingLibrary& library, std::string_view id,
                                                        std::string_view message);

// True for the states of running work: "recording", "importing", "finalizing", "transcribing",
// "processingNotes" and "generatingTitle".
bool is_active_meeting_state(std::string_view status);

// The first 2,048 characters (not bytes) of a failure text, as it is stored on a meeting.
std::string stored_error_text(std::string_view message);

// "m:ss" or "h:mm:ss" as seconds; none for any other form or on overflow.
std::optional<std::uint64_t> parse_clock_seconds(std::string_view text);
// The outage that an older record's recording warning describes, within 0 to `duration_seconds`, or none.
std::optional<AudioOutage> legacy_outage_from_warning(std::string_view warning, double duration_seconds);
// The outages of every warning that yields one, in order.
std::vector<AudioOutage> legacy_outages_from_warnings(std::span<const std::string> warnings, double duration_seconds);

}  // namespace vx::meetings

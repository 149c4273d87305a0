#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "engines/recognition_types.hpp"

// The meeting record file: one JSON object per meeting, its parts, the checks every record passes
// before it is saved and after it is loaded, and the display status of a meeting.
namespace vx::meetings {

// Meetings keep what the engines recognise in the engines' own types.
using engines::RecognitionCompleteness;
using engines::RecognitionResult;
using engines::Segment;
using engines::completeness_from_value;
using engines::completeness_text;
using engines::deserialize_segment;

// The texts of `status`: stored states of running work, stored end states and display statuses.
namespace status {
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kImporting = "importing";
inline constexpr std::string_view kTranscribing = "transcribing";
inline constexpr std::string_view kProcessingNotes = "processingNotes";
inline constexpr std::string_view kGeneratingTitle = "generatingTitle";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kProcessed = "processed";
inline constexpr std::string_view kTranscribed = "transcribed";
inline constexpr std::string_view kReady = "ready";
}  // namespace status

// The texts of `AudioOutage::source`.
namespace outage_source {
inline constexpr std::string_view kMicrophone = "microphone";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kRecognition = "recognition";
}  // namespace outage_source

inline constexpr std::uint32_t kMeetingSchemaVersion = 1;

// One gap in usable meeting audio.
struct AudioOutage {
  std::string source;
  double start_seconds = 0;
  double end_seconds = 0;
  std::string reason;

  friend bool operator==(const AudioOutage&, const AudioOutage&) = default;
};

// The list item of the library and the head of every detail.
struct MeetingSummary {
  std::string id;
  std::string title;
  std::string created_at;
  double duration_seconds = 0;
  std::string status;
  bool has_audio = false;
  bool has_transcript = false;

  friend bool operator==(const MeetingSummary&, const MeetingSummary&) = default;
};

// What the meeting commands return.
struct MeetingDetail {
  RecognitionCompleteness recognition_completeness = RecognitionCompleteness::complete;
  std::vector<std::string> recognition_warnings;
  std::vector<std::string> recording_warnings;
  std::vector<AudioOutage> audio_outages;
  double missing_seconds = 0;
  std::optional<std::string> cleaned_transcript;
  std::optional<double> transcription_stopped_at_seconds;
  MeetingSummary summary;
  std::string transcript;
  std::string notes;
  std::string source;
  std::optional<std::string> audio_path;
  std::optional<std::string> error;
  std::optional<std::string> transcription_model;
  std::uint32_t speaker_count = 0;
  bool speaker_labels = true;

  friend bool operator==(const MeetingDetail&, const MeetingDetail&) = default;
};

// The whole record file.
struct MeetingRecord {
  std::uint32_t schema_version = kMeetingSchemaVersion;
  MeetingDetail detail;
  std::optional<std::string> raw_transcript;
  bool title_user_edited = true;
  bool automatic_title_pending = false;
  std::optional<std::string> legacy_audio;
  std::optional<std::string> legacy_microphone_audio;
  std::optional<std::string> legacy_system_audio;
  std::optional<std::string> source_media;
  // A bare file name inside the meeting's transcript history folder.
  std::optional<std::string> recognition_file;
  bool outages_recorded = false;

  friend bool operator==(const MeetingRecord&, const MeetingRecord&) = default;
};

// Nothing, or "Meeting titles must contain 1–1,024 bytes without control characters."
[[nodiscard]] Result<> validate_meeting_title(std::string_view title);
// Nothing, or the first rule the record breaks (id, title, texts, outages, duration, history file name).
[[nodiscard]] Result<> validate_meeting_record(const MeetingRecord& record);
// "interrupted", "processed", "transcribed", "ready" or "failed", derived from the detail's content.
std::string_view meeting_status_name(const MeetingDetail& detail);

// Reading a record from a parsed value; defaults for absent keys, values not checked.
[[nodiscard]] Result<MeetingRecord> meeting_record_from_value(const json::Value& value);
// Reading a record file's text (without byte-order mark); every error carries the line and
// column where reading stopped or where the offending value stands.
std::expected<MeetingRecord, json::ParseError> parse_meeting_record(std::string_view text);

// The JSON forms, keys in declaration order, every optional member written as null.
json::Value meeting_summary_to_value(const MeetingSummary& summary);
json::Value meeting_detail_to_value(const MeetingDetail& detail);
json::Value meeting_record_to_value(const MeetingRecord& record);
// The record file's bytes; a text that is not valid UTF-8 gives "Could not serialize app data."
[[nodiscard]] Result<std::string> write_meeting_record(const MeetingRecord& record);

}  // namespace vx::meetings

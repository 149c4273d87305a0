#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "engines/recognition_types.hpp"

// A meeting's displayed transcript: rendering a recognition result with speaker lines
// ("[1:05] Speaker 2: ..."), clock times, white space, and reading speakers back from lines.
namespace vx::meetings {

// Meetings keep what the engines recognise in the engines' own types.
using engines::RecognitionResult;
using engines::Segment;

// Speaker lines when labels are on and two or more numbered speakers were detected, "You" and
// "Other speakers" lines when a segment is the local user's, else the result's text.
std::string render_transcript_with_speakers(const RecognitionResult& result, bool labels_on);
// The number of distinct numbered labels ("Speaker 1", "Speaker +3"; at most 255) on non-blank segments.
std::size_t count_speaker_labels(std::span<const Segment> segments);
// One paragraph per speaker turn, turns of one speaker less than 2 s apart merged, "\n\n" between.
std::string render_speaker_groups(std::span<const Segment> segments);
// Each line trimmed with inner runs of white space made one space; the whole text trimmed.
std::string normalize_line_whitespace(std::string_view text);
// The latest end (or start) of any segment, between 0 and `duration_seconds`.
double latest_segment_time(std::span<const Segment> segments, double duration_seconds);
// "m:ss" below an hour, else "h:mm:ss"; negative times are 0, fractions are dropped.
std::string format_clock_time(double seconds);
// The label of a speaker line ("[0:42] Speaker 1: Hello" gives "Speaker 1"), or none.
std::optional<std::string> transcript_line_speaker(std::string_view line);
// The label of every labelled line, in order, repeats kept.
std::vector<std::string> collect_transcript_speakers(std::span<const std::string_view> lines);

struct RenamedSpeakerLines {
  std::string transcript;
  std::size_t renamed = 0;
};
// Every line whose label is exactly `old_label` relabelled `new_label`; other bytes unchanged.
RenamedSpeakerLines rename_speaker_lines(std::string_view transcript, std::string_view old_label,
                                         std::string_view new_label);

// What a notes request asks the language model for; the order is the preset's ordinal.
enum class NotesPreset { summary, tasks, speakers, brief, formatted_transcript, custom };
// "summary", "tasks", "speakers", "brief", "formattedTranscript" or "custom".
std::string_view notes_preset_name(NotesPreset preset);
// A preset's name as a JSON text, or an object whose only key names it with a null value.
[[nodiscard]] Result<NotesPreset> notes_preset_from_value(const json::Value& value);

}  // namespace vx::meetings

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// Reading a transcript's free text as speaker blocks (a JSON document of segments, a pasted
// three-column table, or "[time] Label: words" paragraphs), and the line form written back.
namespace vx::meetings {

// Which side of the conversation a label stands for.
enum class SpeakerSide { you, other, unknown };

struct TranscriptBlock {
  // The label as written, or exactly "Transcript" when no speaker is known.
  std::string label;
  std::string text;
  // The time code as written ("0:05", "1:02:03"), when the source has one.
  std::optional<std::string> time;
  SpeakerSide side = SpeakerSide::unknown;

  friend bool operator==(const TranscriptBlock&, const TranscriptBlock&) = default;
};

// The label used for text without a speaker.
inline constexpr std::string_view kPlainTranscriptLabel = "Transcript";

// The transcript's lines: each ends at a line feed, one carriage return before it dropped; a final
// line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// "you", "other" or "unknown".
std::string_view speaker_side_name(SpeakerSide side);
// The blocks of a transcript in source order, or none when it carries no structure. Never fails.
std::optional<std::vector<TranscriptBlock>> parse_transcript_blocks(std::string_view transcript);
// From the label, ASCII lower-cased: "me", "you", "microphone", "local speaker" are `you`;
// "system audio", "other speaker", "other speakers", "remote speaker" are `other`.
SpeakerSide classify_speaker_side(std::string_view label);
// "m:ss" or "h:mm:ss" shapes: 2 or 3 parts of digits, the first 1 to 3 long, the others 2.
bool is_transcript_timecode(std::string_view text);
// One JSON segment object as a block, or none when it is not an object with a "text".
std::optional<TranscriptBlock> block_from_json_segment(const json::Value& value);
// "[time] Label: text", the time part only when set, the label part unless it is "Transcript".
std::string format_block_line(const TranscriptBlock& block);

}  // namespace vx::meetings

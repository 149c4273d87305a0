#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The recognition result shared by the engines, dictation and meetings: its segments and completeness,
// and the JSON forms of those two that transcript history files and records use.
namespace vx::engines {

// Whether a recognition covered all of its audio.
enum class RecognitionCompleteness { complete, incomplete };

// One recognised stretch of speech; times in seconds from the start of the audio.
struct Segment {
  std::uint64_t id = 0;
  float start_seconds = 0;
  std::optional<float> end_seconds;
  std::optional<std::string> speaker;
  std::string text;
  bool complete = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The final result of one recognition pass.
struct RecognitionResult {
  std::string text;
  std::optional<std::string> original_text;
  std::vector<Segment> segments;
  RecognitionCompleteness completeness = RecognitionCompleteness::complete;
  std::vector<std::string> warnings;

  friend bool operator==(const RecognitionResult&, const RecognitionResult&) = default;
};

// "complete" or "incomplete".
std::string_view completeness_text(RecognitionCompleteness completeness);
// One of the two texts; any other value is an error naming both.
[[nodiscard]] Result<RecognitionCompleteness> completeness_from_value(const json::Value& value,
                                                                      std::string_view field);

// A JSON array of segments (object or array form each; unknown keys ignored).
[[nodiscard]] Result<std::vector<Segment>> deserialize_segment(const json::Value& value);
// One segment as the history files store it: keys in sorted order, `speaker` left out when
// there is none, times as the double value of their single-precision number (null when not finite).
json::Value segment_to_value(const Segment& segment);

}  // namespace vx::engines

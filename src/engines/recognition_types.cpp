/*
 * Converts recognition segments and the completeness flag to and from JSON values. Reading goes
 * from deserialize_segment through read_segment for each element and stops at the first error;
 * writing goes through segment_to_value. The two directions differ in how they treat times:
 * reading narrows to single precision, writing widens again and replaces non-finite numbers with
 * null.
 */
#include "engines/recognition_types.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace vx::engines {

namespace {

// The order has to match the enumerators of RecognitionCompleteness, because both conversions use
// the position as the enum value: "incomplete" is 1.
constexpr std::array<std::string_view, 2> kCompletenessTexts = {"complete", "incomplete"};

constexpr std::array<std::string_view, 6> kSegmentKeys = {"id", "start_seconds", "end_seconds",
                                                          "speaker", "text", "complete"};

// Times are kept in single precision; a reading beyond its range becomes an infinity rather
// than an undefined conversion.
Result<float> to_f32(const json::Value& v, std::string_view field) {
  VX_ASSIGN_OR_RETURN(const double d, json::to_f64(v, field));
  // A reading of 1e39 lies above the largest float, about 3.4e38, and becomes infinity. NaN fails
  // both comparisons and passes through the cast as NaN.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// JSON has no notation for infinity or NaN, hence null. Widening is exact, so 0.1f is stored as
// 0.10000000149011612.
json::Value time_value(float seconds) {
  if (!std::isfinite(seconds)) return nullptr;
  return static_cast<double>(seconds);
}

Result<Segment> read_segment(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Segment", kSegmentKeys));
  Segment segment;
  VX_ASSIGN_OR_RETURN(const json::Value* id, reader.require("id"));
  VX_ASSIGN_OR_RETURN(segment.id, json::to_u64(*id, "id"));
  VX_ASSIGN_OR_RETURN(const json::Value* start, reader.require("start_seconds"));
  VX_ASSIGN_OR_RETURN(segment.start_seconds, to_f32(*start, "start_seconds"));
  // A missing key and a null both mean no end time, so a non-finite end that was written as null
  // is read back as no end.
  if (const json::Value* end = reader.find("end_seconds"); end != nullptr && !end->is_null()) {
    VX_ASSIGN_OR_RETURN(segment.end_seconds, to_f32(*end, "end_seconds"));
  }
  if (const json::Value* speaker = reader.find("speaker")) {
    VX_ASSIGN_OR_RETURN(segment.speaker, json::to_optional_string(*speaker, "speaker"));
  }
  VX_ASSIGN_OR_RETURN(const json::Value* text, reader.require("text"));
  VX_ASSIGN_OR_RETURN(segment.text, json::to_string(*text, "text"));
  VX_ASSIGN_OR_RETURN(const json::Value* complete, reader.require("complete"));
  VX_ASSIGN_OR_RETURN(segment.complete, json::to_bool(*complete, "complete"));
  return segment;
}

}  // namespace

std::string_view completeness_text(RecognitionCompleteness completeness) {
  return kCompletenessTexts[static_cast<std::size_t>(completeness)];
}

Result<RecognitionCompleteness> completeness_from_value(const json::Value& value, std::string_view field) {
  VX_ASSIGN_OR_RETURN(const std::size_t index, json::to_enum(value, field, kCompletenessTexts));
  return static_cast<RecognitionCompleteness>(index);
}

Result<std::vector<Segment>> deserialize_segment(const json::Value& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence of segments");
  std::vector<Segment> segments;
  segments.reserve(value.size());
  for (const json::Value& element : value) {
    // One bad element fails the whole array, so callers never get a partial list; an empty array
    // gives an empty one.
    VX_ASSIGN_OR_RETURN(Segment segment, read_segment(element));
    segments.push_back(std::move(segment));
  }
  return segments;
}

json::Value segment_to_value(const Segment& segment) {
  json::Value v = json::Value::object();
  v["complete"] = segment.complete;
  // Unlike `speaker`, this key is written even without a value, as null.
  v["end_seconds"] = segment.end_seconds ? time_value(*segment.end_seconds) : json::Value(nullptr);
  v["id"] = segment.id;
  if (segment.speaker) v["speaker"] = *segment.speaker;
  v["start_seconds"] = time_value(segment.start_seconds);
  v["text"] = segment.text;
  return v;
}

}  // namespace vx::engines

/*
 * Pins the stored JSON form of recognition segments and of the completeness flag, in both
 * directions. Text goes through the strict JSON parser, then the segment reader, and comes back
 * through the segment writer. Refusals are compared by their full message, so a change of wording
 * fails here as much as a change of behaviour.
 */
#include "engines/recognition_types.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::engines {
namespace {

// Takes the parse result unchecked, so the text must be valid JSON; refusals under test come from
// the segment reader.
json::Value parsed(std::string_view text) { return json::parse_strict(text).value(); }

TEST(MeetingSegments, HistoryFormRoundTrips) {
  // As a history file stores them: keys sorted, no speaker key when there is none.
  const std::string text = R"([
  {
    "complete": true,
    "end_seconds": 2.5,
    "id": 0,
    "speaker": "Speaker 1",
    "start_seconds": 1.100000023841858,
    "text": "Hello"
  },
  {
    "complete": false,
    "end_seconds": null,
    "id": 18446744073709551615,
    "start_seconds": 3.0,
    "text": ""
  }
])";
  auto segments = deserialize_segment(parsed(text));
  ASSERT_TRUE(segments.has_value()) << segments.error();
  ASSERT_EQ(segments->size(), 2U);
  // 1.100000023841858 is the float nearest 1.1 written as a double, so narrowing gives exactly
  // 1.1F and widening restores the same digits.
  EXPECT_EQ((*segments)[0].start_seconds, 1.1F);
  EXPECT_EQ((*segments)[0].speaker, "Speaker 1");
  EXPECT_FALSE((*segments)[1].speaker.has_value());
  EXPECT_FALSE((*segments)[1].end_seconds.has_value());
  // The largest 64-bit id would be rounded if it passed through a double.
  EXPECT_EQ((*segments)[1].id, std::numeric_limits<std::uint64_t>::max());
  json::Value list = json::Value::array();
  for (const Segment& s : *segments) list.push_back(segment_to_value(s));
  EXPECT_EQ(json::write_pretty(list), text);
}

TEST(MeetingSegments, ReaderRulesAndRefusals) {
  // Unknown keys are ignored, absent or null optional keys read as none, the array form is accepted.
  auto ok = deserialize_segment(
      parsed(R"([{"id": 4, "start_seconds": 1, "text": "a", "complete": true, "words": [], "speaker": null},
                 [5, 2.0, 3.0, "You", "b", false]])"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)[0], (Segment{4, 1.0F, std::nullopt, std::nullopt, "a", true}));
  // The array form is positional: id, start, end, speaker, text, complete.
  EXPECT_EQ((*ok)[1], (Segment{5, 2.0F, 3.0F, "You", "b", false}));

  // An extra array element is refused, although an unknown object key is ignored. Null counts as
  // absent only for optional fields; for `start_seconds` it is a type error.
  const std::pair<std::string_view, std::string> refusals[] = {
      {R"([{"id": 1, "start_seconds": 0, "text": "a"}])", "missing field `complete`"},
      {R"([{"id": 1, "text": "a", "complete": true}])", "missing field `start_seconds`"},
      {R"([{"id": -1, "start_seconds": 0, "text": "a", "complete": true}])",
       "invalid value for `id`: integer `-1`, expected u64"},
      {R"([{"id": 1, "start_seconds": null, "text": "a", "complete": true}])",
       "invalid type for `start_seconds`: null, expected f64"},
      {R"([{"id": 1, "start_seconds": 0, "text": 7, "complete": true}])",
       "invalid type for `text`: integer, expected a string"},
      {R"({"segments": []})", "invalid type: expected a sequence of segments"},
      {R"([[1, 0, null, null, "a", true, 9]])", "invalid length 7, expected struct Segment with 6 elements"},
  };
  for (const auto& [text, error] : refusals) {
    auto r = deserialize_segment(parsed(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(MeetingSegments, TimesOutsideSinglePrecisionAreWrittenAsNull) {
  // Both numbers are valid doubles but lie beyond the float limit of about 3.4e38. Reading
  // succeeds, yet the written null start would be refused if read again.
  auto segments = deserialize_segment(parsed(R"([{"id": 1, "start_seconds": 1e300, "end_seconds": -1e300,
                                                  "text": "a", "complete": true}])"));
  ASSERT_TRUE(segments.has_value());
  const json::Value v = segment_to_value(segments->front());
  EXPECT_TRUE(v["start_seconds"].is_null());
  EXPECT_TRUE(v["end_seconds"].is_null());
}

TEST(MeetingSegments, CompletenessTexts) {
  EXPECT_EQ(completeness_text(RecognitionCompleteness::complete), "complete");
  EXPECT_EQ(completeness_text(RecognitionCompleteness::incomplete), "incomplete");
  EXPECT_EQ(completeness_from_value(json::Value("incomplete"), "c").value(), RecognitionCompleteness::incomplete);
  // Matching is case-sensitive, and the second argument is the field name quoted in the error.
  EXPECT_EQ(completeness_from_value(json::Value("Complete"), "c").error(),
            "unknown variant `Complete` for `c`, expected `complete` or `incomplete`");
}

}  // namespace
}  // namespace vx::engines

/*
 * Checks the rules that turn a recognition result's completeness, warnings and segments into
 * conclusions for the meeting. Warnings are plain sentences, so the rules work by recognising
 * their wording, and the tables here pin which wordings count. The first test covers the two yes
 * or no questions, whether recognition stopped early and whether repetition was the only trouble.
 * The second covers the stretches of missing audio derived from the segments and held within the
 * recording's duration.
 */
#include "meetings/recognition_result.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vx::meetings {
namespace {

constexpr std::string_view kRepetition = "Repeated text was reduced to its first occurrence near 1:05.";
constexpr std::string_view kOmission = "This section was omitted because the model repeated itself.";
// The limit is worded with a space here and with a hyphen in the next constant; both must be
// recognised.
constexpr std::string_view kTokenLimit = "The model reached its output token limit.";
constexpr std::string_view kTokenLimitHyphen = "Stopped at the output-token limit.";
constexpr std::string_view kRetained = "Available text was retained for review.";
constexpr std::string_view kLabelling = "Speaker labeling failed: the model is missing.";
// Matches none of the known wordings and stands for any unexpected warning.
constexpr std::string_view kOther = "The engine stopped early.";

// Only the fields these rules are tested on vary. A missing end and an end before the start are
// both allowed here, since the outage cases need them.
Segment seg(float start, std::optional<float> end, std::string text, bool complete) {
  return Segment{0, start, end, std::nullopt, std::move(text), complete};
}

RecognitionResult incomplete(std::vector<std::string_view> warnings, std::vector<Segment> segments = {}) {
  RecognitionResult r;
  r.completeness = RecognitionCompleteness::incomplete;
  for (std::string_view w : warnings) r.warnings.emplace_back(w);
  r.segments = std::move(segments);
  return r;
}

// The cases fit one reading: labelling failures are set aside, then an incomplete result counts as
// stopped early if no warning is left or an unknown one is. Only repetition needs a repetition
// note and nothing else besides labelling failures.
TEST(MeetingRecognitionRules, StoppedEarlyAndRepetitionOnly) {
  struct Case {
    std::string name;
    RecognitionResult result;
    bool stopped_early;
    bool only_repetition;
  };
  // The same warning on an incomplete result would count as stopped early, so this case shows that
  // completeness decides first.
  RecognitionResult complete = incomplete({kOther});
  complete.completeness = RecognitionCompleteness::complete;
  const Case cases[] = {
      {"no warnings", incomplete({}), true, false},
      {"omission only", incomplete({kOmission}), false, false},
      {"token limit", incomplete({kTokenLimit}), false, false},
      {"hyphenated token limit", incomplete({kTokenLimitHyphen}), false, false},
      {"retained text", incomplete({kRetained}), false, false},
      {"labelling failure only", incomplete({kLabelling}), true, false},
      {"repetition and labelling failure", incomplete({kRepetition, kLabelling}), false, true},
      {"repetition and another warning", incomplete({kRepetition, kLabelling, kOther}), true, false},
      {"repetition and omission", incomplete({kRepetition, kOmission}), false, false},
      {"labelling failure not at the start", incomplete({"Note: Speaker labeling failed: x", kOmission}), true, false},
      {"matching is case-sensitive", incomplete({"this section was omitted"}), true, false},
      {"complete with any warnings", complete, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recognition_stopped_early(c.result.completeness, c.result.warnings), c.stopped_early) << c.name;
    EXPECT_EQ(recognition_only_repetition(c.result), c.only_repetition) << c.name;
  }
  RecognitionResult repeated = incomplete({kRepetition});
  // Only the completeness differs from a result that would qualify.
  repeated.completeness = RecognitionCompleteness::complete;
  EXPECT_FALSE(recognition_only_repetition(repeated));
}

// An omission note selects incomplete segments with blank text, a token limit note each incomplete
// segment. If none qualifies, one zero-length outage marks an approximate place: the start of the
// first incomplete segment, or else the latest segment time.
TEST(MeetingRecognitionRules, Outages) {
  const std::string omission = "Transcription omitted speech after repeated output";
  const std::string token_limit = "Transcription reached its output token limit; speech may be missing";
  // Stands for a start time that can't be used; that case falls back to 9, the end of the other
  // segment.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    RecognitionResult result;
    double duration;
    std::vector<AudioOutage> expected;
  };
  // Times are held between 0 and the duration, and an end never precedes its start: 100 to 150 in
  // a 120 second recording becomes 100 to 120, and -4 to -8 becomes 0 to 0. With both notes
  // present and only a worded segment at 25, a single outage appears at 25 with the omission's
  // text, so the omission takes precedence.
  const Case cases[] = {
      {"omission picks incomplete blank segments",
       incomplete({kOmission}, {seg(30, 42, " ", false), seg(50, 55, "words", false), seg(60, 61, "", true)}), 120,
       {{"recognition", 30, 42, omission}}},
      {"token limit without incomplete segment is approximate",
       incomplete({kTokenLimit}, {seg(1, 8, "a", true), seg(10, 12.5, "b", true)}), 120,
       {{"recognition", 12.5, 12.5, token_limit + "; time is approximate"}}},
      {"token limit takes every incomplete segment",
       incomplete({kTokenLimitHyphen}, {seg(5, 7, "a", false), seg(8, 9, "", false)}), 120,
       {{"recognition", 5, 7, token_limit}, {"recognition", 8, 9, token_limit}}},
      {"segment end after the duration is clamped", incomplete({kTokenLimit}, {seg(100, 150, "a", false)}), 120,
       {{"recognition", 100, 120, token_limit}}},
      {"segment without end is empty", incomplete({kTokenLimit}, {seg(20, std::nullopt, "a", false)}), 120,
       {{"recognition", 20, 20, token_limit}}},
      {"segment start after the duration", incomplete({kTokenLimit}, {seg(130, 140, "a", false)}), 120,
       {{"recognition", 120, 120, token_limit}}},
      {"negative start and end before start", incomplete({kTokenLimit}, {seg(-4, -8, "a", false)}), 120,
       {{"recognition", 0, 0, token_limit}}},
      {"repetition note means no segment qualifies; first incomplete start is used",
       incomplete({kTokenLimit, kRepetition}, {seg(3, 4, "a", true), seg(40, 44, "", false)}), 120,
       {{"recognition", 40, 40, token_limit + "; time is approximate"}}},
      {"omission with only worded incomplete segments",
       incomplete({kOmission, kTokenLimit}, {seg(25, 27, "text", false)}), 120,
       {{"recognition", 25, 25, omission + "; time is approximate"}}},
      {"first incomplete start not finite falls back to the latest time",
       incomplete({kOmission}, {seg(nan, 3, "", false), seg(5, 9, "x", true)}), 120,
       {{"recognition", 9, 9, omission + "; time is approximate"}}},
      {"approximate place clamped to the duration", incomplete({kTokenLimit}, {seg(200, 210, "", true)}), 120,
       {{"recognition", 120, 120, token_limit + "; time is approximate"}}},
      {"no notes, no outages", incomplete({kRepetition, kRetained}, {seg(1, 2, "", false)}), 120, {}},
      {"negative duration does not cross", incomplete({kTokenLimit}, {seg(5, 6, "a", false)}), -1,
       {{"recognition", 0, 0, token_limit}}},
  };
  // Compares whole lists, so the order, the number and the exact text of the outages all count. A
  // duration of -1 must still give 0 to 0, not a reversed range.
  for (const Case& c : cases) EXPECT_EQ(recognition_outages(c.result, c.duration), c.expected) << c.name;
}

}  // namespace
}  // namespace vx::meetings

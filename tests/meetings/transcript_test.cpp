/*
 * Checks how recognised segments become transcript text and how speaker labels are read back out
 * of that text. Rendering groups segments into turns of the form "[m:ss] Speaker: text" with a
 * blank line between them, and the functions that find and rename speakers rely on the same form.
 * The rest covers white space, clock times, the latest segment time and the names of notes
 * presets. The tests share no state and are mostly tables, where each row pins down one rule or
 * limit.
 */
#include "meetings/transcript.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::meetings {
namespace {

// An absent end means that none is known, and an absent speaker means that the segment has no
// label. Both cases have rules of their own in the tests below.
Segment seg(float start, std::optional<float> end, std::optional<std::string> speaker, std::string text) {
  return Segment{0, start, end, std::move(speaker), std::move(text), true};
}

RecognitionResult result(std::string text, std::vector<Segment> segments) {
  RecognitionResult r;
  r.text = std::move(text);
  r.segments = std::move(segments);
  return r;
}

// The result's own text is "ignored" where the segments must be used, so choosing the wrong source
// shows at once. Speaker lines need labels switched on and at least two numbered speakers, or a
// segment labelled "You".
TEST(MeetingTranscriptText, RenderingChoosesSpeakerLinesOrPlainText) {
  const std::vector<Segment> two_speakers = {seg(0, 3, "Speaker 1", "Good  morning."),
                                             seg(4, 6, "Speaker 2", "Morning!\tHi.")};
  const std::vector<Segment> one_speaker = {seg(0, 3, "Speaker 1", "Good morning."),
                                            seg(4, 6, "Speaker 1", "Again.")};
  // "You" brings speaker lines even with labels off. With just one numbered speaker, that label
  // and the missing one both become "Other speakers", and the second between 4 and 5 is short
  // enough to merge them.
  const std::vector<Segment> tracks = {seg(0, 2, "You", "Hello"), seg(2.5, 4, std::nullopt, "Hi"),
                                       seg(5, 6, "Speaker 2", "Yes")};
  struct Case {
    std::string name;
    RecognitionResult input;
    bool labels_on;
    std::string expected;
  };
  const Case cases[] = {
      {"two speakers, labels on", result("ignored", two_speakers), true,
       "[0:00] Speaker 1: Good morning.\n\n[0:04] Speaker 2: Morning! Hi."},
      {"two speakers, labels off", result("  Good  morning.\r\n Morning! ", two_speakers), false,
       "Good morning.\nMorning!"},
      {"one speaker, labels on", result("Good morning. Again.", one_speaker), true, "Good morning. Again."},
      {"local user, labels off", result("ignored", tracks), false,
       "[0:00] You: Hello\n\n[0:02] Other speakers: Hi Yes"},
      {"local user, labels on, one numbered label", result("ignored", tracks), true,
       "[0:00] You: Hello\n\n[0:02] Other speakers: Hi Yes"},
      {"no segments", result(" plain\u00a0 text ", {}), true, "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_transcript_with_speakers(c.input, c.labels_on), c.expected) << c.name;
  }
}

// A segment joins the turn before it when the speaker is the same and it starts less than two
// seconds after that turn's end: 5.5 - 4 = 1.5 merges, 6 - 4 = 2 does not.
TEST(MeetingTranscriptText, SpeakerGroups) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    std::string expected;
  };
  // The turn's end decides several rows. After ends of 10 and 2 it stays at 10, so a start at 11
  // merges, while an end of 2 would leave a gap of 9. An end of 1 on a start of 8 counts as 8, so
  // 9.5 is 1.5 seconds away. A start that lies earlier gives a negative gap and merges too.
  const Case cases[] = {
      {"gap below two seconds merges",
       {seg(0, 4, "Speaker 1", "a"), seg(5.5, 7, "Speaker 1", "b")}, "[0:00] Speaker 1: a b"},
      {"gap of exactly two seconds does not",
       {seg(0, 4, "Speaker 1", "a"), seg(6, 7, "Speaker 1", "b")}, "[0:00] Speaker 1: a\n\n[0:06] Speaker 1: b"},
      {"no end counts as ending at the start",
       {seg(0, std::nullopt, "Speaker 1", "a"), seg(2, 3, "Speaker 1", "b"), seg(4.5, 5, "Speaker 1", "c")},
       "[0:00] Speaker 1: a\n\n[0:02] Speaker 1: b c"},
      {"merged end is the larger end",
       {seg(0, 10, "Speaker 1", "a"), seg(1, 2, "Speaker 1", "b"), seg(11, 12, "Speaker 1", "c")},
       "[0:00] Speaker 1: a b c"},
      {"overlapping speakers keep their order",
       {seg(0, 10, "Speaker 1", "a"), seg(3, 5, "Speaker 2", "b"), seg(4, 6, "Speaker 1", "c")},
       "[0:00] Speaker 1: a\n\n[0:03] Speaker 2: b\n\n[0:04] Speaker 1: c"},
      {"out of order segments are never reordered",
       {seg(10, 12, "Speaker 1", "late"), seg(2, 3, "Speaker 1", "early"), seg(1, 2, "Speaker 2", "first")},
       "[0:10] Speaker 1: late early\n\n[0:01] Speaker 2: first"},
      {"blank segments are skipped and do not split a turn",
       {seg(0, 1, "Speaker 1", "a"), seg(1, 2, "Speaker 2", " \u2003\n"), seg(2, 3, "Speaker 1", "b")},
       "[0:00] Speaker 1: a b"},
      {"no speaker is other speakers, negative and unknown starts are zero",
       {seg(-5, 1, std::nullopt, "a"), seg(nan, nan, "Speaker 2", "b")},
       "[0:00] Other speakers: a\n\n[0:00] Speaker 2: b"},
      {"end before start counts as the start",
       {seg(8, 1, "Speaker 1", "a"), seg(9.5, 10, "Speaker 1", "b")}, "[0:08] Speaker 1: a b"},
      {"hour boundary", {seg(3599.9F, 3600, "A", "x"), seg(3602, 3603, "B", "y")},
       "[59:59] A: x\n\n[1:00:02] B: y"},
      {"unicode white space inside a segment",
       {seg(0, 1, "Speaker 1", "\u3000one\u00a0\u00a0two\u2028three\u205f"), seg(1, 2, "Speaker 1", "four\r\n\r\nfive")},
       "[0:00] Speaker 1: one two three four\n\nfive"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(render_speaker_groups(c.segments), c.expected) << c.name;
}

TEST(MeetingTranscriptText, CountingNumberedSpeakerLabels) {
  // Labels are counted as distinct texts, so "Speaker 1" and "Speaker 01" are two. The number may
  // have a plus sign and leading zeros but must not exceed 255. "Speaker 7" is left out because
  // its segment is blank.
  const std::vector<Segment> segments = {
      seg(0, 1, "Speaker 1", "a"),   seg(0, 1, "Speaker 1", "b"),   seg(0, 1, "Speaker 01", "c"),
      seg(0, 1, "Speaker +3", "d"),  seg(0, 1, "Speaker 255", "e"), seg(0, 1, "Speaker 256", "f"),
      seg(0, 1, "Speaker -1", "g"),  seg(0, 1, "Speaker ", "h"),    seg(0, 1, "Speaker +", "i"),
      seg(0, 1, "Speaker 7", "  "),  seg(0, 1, "You", "j"),         seg(0, 1, std::nullopt, "k"),
      seg(0, 1, "speaker 4", "l"),   seg(0, 1, "Speaker 99999999999999999999", "m"),
      seg(0, 1, "Speaker 00000000000000000002", "n"),
  };
  // Speaker 1, Speaker 01, Speaker +3, Speaker 255 and the long zero-padded 2.
  EXPECT_EQ(count_speaker_labels(segments), 5U);
}

// Runs of white space within a line shrink to one space and CRLF becomes LF. Blank lines between
// text are kept, two of them in the second row, while those at either end go. A byte that is not
// valid UTF-8 passes through unchanged.
TEST(MeetingTranscriptText, WhiteSpaceNormalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a\tb\r\n\r\nc  ", "a b\n\nc"},
      {"\n\n  \nfirst\n\n\nsecond\n \n", "first\n\n\nsecond"},
      {"\u00a0x\u3000\u3000y\u2029", "x y"},
      {"", ""},
      {" \t\r\n ", ""},
      {"caf\xc3\xa9  \xff bytes", "caf\xc3\xa9 \xff bytes"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_line_whitespace(input), expected) << input;
}

TEST(MeetingTranscriptText, LatestSegmentTime) {
  EXPECT_EQ(latest_segment_time({}, 30), 0);
  const float inf = std::numeric_limits<float>::infinity();
  // Gives 5: the first segment has no end, so its start counts, the second ends at 4, and the
  // infinite end is ignored instead of being cut to the limit of 30.
  const std::vector<Segment> segments = {seg(5, std::nullopt, "A", "x"), seg(1, 4, "A", ""), seg(2, inf, "A", "y")};
  EXPECT_EQ(latest_segment_time(segments, 30), 5);
  // An end past the given duration is cut to it, here from 45 to 30. The next line shows that a
  // segment without text still counts.
  EXPECT_EQ(latest_segment_time({{seg(10, 45, std::nullopt, "x")}}, 30), 30);
  EXPECT_EQ(latest_segment_time({{seg(10, 12.5, std::nullopt, "")}}, 30), 12.5);
}

TEST(MeetingTranscriptText, ClockTimes) {
  // Fractions are dropped and not rounded, so 3599.9 stays at 59:59. Hours appear from 3600 on,
  // and then minutes have two digits: 43389 is 12 hours, 3 minutes and 9 seconds. The last row
  // stops at the largest unsigned 64-bit number of seconds, 18446744073709551615, which leaves 15
  // seconds over whole hours.
  const std::pair<double, std::string> cases[] = {
      {0, "0:00"},
      {4.99, "0:04"},
      {245, "4:05"},
      {3599.9, "59:59"},
      {3600, "1:00:00"},
      {43389, "12:03:09"},
      {-3, "0:00"},
      {std::numeric_limits<double>::quiet_NaN(), "0:00"},
      {1e30, "5124095576030431:00:15"},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(format_clock_time(seconds), expected) << seconds;
}

// A label needs a time in brackets at the very start of the line and ends at the first colon after
// it. White space around it is trimmed, and what is left must have 1 to 64 characters, which the
// rows with 64 and 65 letters mark out.
TEST(MeetingTranscriptText, LineSpeakers) {
  const std::string label64(64, 'L');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[0:42] Speaker 1: Hello", "Speaker 1"},
      {"[12] Ana Lee : yes", "Ana Lee"},
      {"[0:42]Speaker 1: x", "Speaker 1"},
      {"[1:02:03] \u3000Ana\u00a0: x: y", "Ana"},
      {"[0:01] " + label64 + ": x", label64},
      {"[0:01] " + label64 + "L: x", std::nullopt},
      {"[a] B: c", std::nullopt},
      {"[] B: c", std::nullopt},
      {"Speaker 1: x", std::nullopt},
      {" [0:01] A: x", std::nullopt},
      {"[0:01] no colon", std::nullopt},
      {"[0:01]  : x", std::nullopt},
      {"[0:01 A: x", std::nullopt},
  };
  for (const auto& [line, label] : cases) EXPECT_EQ(transcript_line_speaker(line), label) << line;

  // Speakers come back in line order with repeats kept, so a caller that wants distinct names has
  // to reduce them itself.
  const std::vector<std::string_view> lines = {"[0:01] Ana: a", "", "plain", "[0:05] Bo: b", "[0:09] Ana: c"};
  EXPECT_EQ(collect_transcript_speakers(lines), (std::vector<std::string>{"Ana", "Bo", "Ana"}));
}

TEST(MeetingTranscriptText, RenamingSpeakerLines) {
  // What stands between the bracket and the colon is replaced by one space and the new name. The
  // rest of the line stays byte for byte, including a missing space after the colon and the odd
  // "\r\r\n" ending.
  auto renamed = rename_speaker_lines("[0:01]  Ana :hi\r\n[0:02] Bo: x\n[0:03] Ana: again\r\r\n", "Ana", "Eva");
  EXPECT_EQ(renamed.transcript, "[0:01] Eva:hi\r\n[0:02] Bo: x\n[0:03] Eva: again\r\r\n");
  EXPECT_EQ(renamed.renamed, 2U);

  // One letter over the limit, so the line has no label and is not renamed even when that exact
  // text is asked for. "Anna" stays because labels are compared whole, and "Ana: z" because it has
  // no time.
  const std::string long_label(65, 'L');
  const std::string untouched = "[0:01] " + long_label + ": x\n[0:02] Anna: y\nAna: z";
  renamed = rename_speaker_lines(untouched, "Ana", "Eva");
  EXPECT_EQ(renamed.transcript, untouched);
  EXPECT_EQ(renamed.renamed, 0U);
  EXPECT_EQ(rename_speaker_lines(untouched, long_label, "X").renamed, 0U);
  EXPECT_EQ(rename_speaker_lines("", "Ana", "Eva").transcript, "");
}

TEST(MeetingTranscriptText, NotesPresets) {
  // A preset may be a plain name or an object whose single key is the name and whose value is
  // null.
  const std::pair<std::string_view, NotesPreset> accepted[] = {
      {R"("summary")", NotesPreset::summary},
      {R"("formattedTranscript")", NotesPreset::formatted_transcript},
      {R"({"custom": null})", NotesPreset::custom},
      {R"({"tasks": null})", NotesPreset::tasks},
  };
  for (const auto& [text, preset] : accepted) {
    auto r = notes_preset_from_value(json::parse_strict(text).value());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, preset) << text;
  }
  // Given when the shape is right but the name is not, which includes a difference in letter case.
  // The other message is for a wrong shape, such as a value that is not null, two keys, a number
  // or a bare null.
  const std::string unknown =
      "unknown variant `Summary` for `preset`, expected `summary`, `tasks`, `speakers`, `brief`, "
      "`formattedTranscript` or `custom`";
  const std::string other = "invalid type for `preset`: expected a notes preset name";
  const std::pair<std::string_view, std::string> refused[] = {
      {R"("Summary")", unknown},          {R"({"Summary": null})", unknown}, {R"({"summary": 1})", other},
      {R"({"a": null, "b": null})", other}, {"3", other},                    {"null", other},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(notes_preset_from_value(json::parse_strict(text).value()).error(), error) << text;
  }
  // The written name is the camel-case one that the parser accepts, not the spelling of the
  // enumerator.
  EXPECT_EQ(notes_preset_name(NotesPreset::formatted_transcript), "formattedTranscript");
}

}  // namespace
}  // namespace vx::meetings

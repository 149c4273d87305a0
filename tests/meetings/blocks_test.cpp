/*
 * Pins down how a transcript's text is turned into labelled, timed blocks, and when it is left as
 * plain prose. Three input shapes are covered: paragraphs, JSON segments and tab-separated tables;
 * text that yields nothing as JSON or as a table is read as paragraphs. The case lists feed text
 * to the parser and compare the whole result, with labels, times and sides. The last test covers
 * the small rules underneath and writes blocks as lines that must parse back unchanged.
 */
#include "meetings/blocks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::meetings {
namespace {

using Blocks = std::optional<std::vector<TranscriptBlock>>;

TranscriptBlock block(std::string label, std::string text, std::optional<std::string> time, SpeakerSide side) {
  return {std::move(label), std::move(text), std::move(time), side};
}

constexpr SpeakerSide kYou = SpeakerSide::you;
constexpr SpeakerSide kOther = SpeakerSide::other;
constexpr SpeakerSide kUnknown = SpeakerSide::unknown;

TEST(MeetingTranscriptBlocks, Paragraphs) {
  // The name is one byte over the 48 allowed, so the whole text stays together under the label
  // Transcript.
  const std::string long_candidate = std::string(49, 'A').append(": e");
  struct Case {
    std::string name;
    std::string text;
    // nullopt means the parser found no usable speaker or time, so the text stays prose.
    Blocks expected;
  };
  // A time in brackets lets any well-formed name be a label; without one, known labels such as You
  // or Speaker 2 still count, but "Alice: Hello" stays prose. After the time the first colon
  // splits: "[0:05] Note: 10:30 start" gives Note and "10:30 start". When the part before the
  // colon is no name, nothing is cut off and the label is Transcript.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"white space only", " \n\t\u3000\n", std::nullopt},
      {"plain prose", "We met.\n\nIt went well: mostly.", std::nullopt},
      {"named speaker with time", "[0:05] Alice: Hello", {{block("Alice", "Hello", "0:05", kUnknown)}}},
      {"named speaker without time", "Alice: Hello", std::nullopt},
      {"you without time", "You: Hello", {{block("You", "Hello", std::nullopt, kYou)}}},
      {"numbered speaker in any case", "speaker 2: Hi", {{block("speaker 2", "Hi", std::nullopt, kUnknown)}}},
      {"three digit speaker is not a label", "Speaker 123: Hi", std::nullopt},
      {"invalid time", "[1:2] Alice: Hi", std::nullopt},
      {"first colon after the time decides", "[0:05] Note: 10:30 start",
       {{block("Note", "10:30 start", "0:05", kUnknown)}}},
      {"time only", "[0:05] hello", {{block("Transcript", "hello", "0:05", kUnknown)}}},
      {"time without space", "[1:02:03]Remote speaker:  hi there ",
       {{block("Remote speaker", "hi there", "1:02:03", kOther)}}},
      {"names with apostrophes, hyphens, periods and accents",
       "[0:01] Dr. Ana María: a\n\n[0:02] O'Neil: b\n\n[0:03] Jean-Luc: c\n\n[0:04] Zoë O\u2019Hara: d",
       {{block("Dr. Ana María", "a", "0:01", kUnknown), block("O'Neil", "b", "0:02", kUnknown),
         block("Jean-Luc", "c", "0:03", kUnknown), block("Zoë O\u2019Hara", "d", "0:04", kUnknown)}}},
      {"non-ASCII uppercase first letter", "[0:01] Élodie: oui", {{block("Élodie", "oui", "0:01", kUnknown)}}},
      {"not names: digit, five words, two spaces, lower case, 49 bytes",
       "[0:01] Agent 007: a\n\n[0:02] One Two Three Four Five: b\n\n[0:03] Ana  Lee: c\n\n[0:04] ana: d\n\n[0:05] " +
           std::string(49, 'A') + ": e",
       {{block("Transcript", "Agent 007: a", "0:01", kUnknown),
         block("Transcript", "One Two Three Four Five: b", "0:02", kUnknown),
         block("Transcript", "Ana  Lee: c", "0:03", kUnknown), block("Transcript", "ana: d", "0:04", kUnknown),
         block("Transcript", long_candidate, "0:05", kUnknown)}}},
      {"48 byte name and four words", "[0:01] " + std::string(48, 'A') + ": a\n\n[0:02] Ana Bea Cy Dee: b",
       {{block(std::string(48, 'A'), "a", "0:01", kUnknown), block("Ana Bea Cy Dee", "b", "0:02", kUnknown)}}},
      {"paragraphs split at lines of spaces; inner lines keep their indentation",
       "  [0:01] You: one\r\n    indented\r\n   \r\n[0:09] Other speakers: two\n\nprose line",
       {{block("You", "one\n    indented", "0:01", kYou), block("Other speakers", "two", "0:09", kOther),
         block("Transcript", "prose line", std::nullopt, kUnknown)}}},
      {"sides are found after ASCII lower-casing, without trimming",
       "MICROPHONE: a\n\nSystem Audio: b\n\nMe: c\n\n you: d",
       {{block("MICROPHONE", "a", std::nullopt, kYou), block("System Audio", "b", std::nullopt, kOther),
         block("Me", "c", std::nullopt, kYou), block("you", "d", std::nullopt, kYou)}}},
      {"unicode white space ends a paragraph", "[0:01] A: x\n\u2003\u00a0\n[0:02] B: y",
       {{block("A", "x", "0:01", kUnknown), block("B", "y", "0:02", kUnknown)}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_transcript_blocks(c.text), c.expected) << c.name;
}

TEST(MeetingTranscriptBlocks, JsonDocuments) {
  struct Case {
    std::string name;
    std::string text;
    Blocks expected;
  };
  // Start seconds are cut to whole seconds: 3725.9 becomes 3600 + 2 * 60 + 5, so 1:02:05. A valid
  // timecode is preferred; Bo's "7" is not valid, so -3 is used and clamps to 0:00. Text of
  // another type is written out as JSON, and entries that are not objects are skipped. A list with
  // no time and no label but Transcript gives nullopt.
  const Case cases[] = {
      {"segment with start seconds", R"([{"speaker": "Speaker 1", "startSeconds": 3725.9, "text": "Hi"}])",
       {{block("Speaker 1", "Hi", "1:02:05", kUnknown)}}},
      {"segments member holding only text", R"( {"segments": [{"text": "Hello"}]} )", std::nullopt},
      {"objects without text fall through and read as prose", R"([{"speaker": "A"}, {"words": 2}])", std::nullopt},
      {"empty array reads as prose", "[]", std::nullopt},
      {"timecode wins over start seconds; sides and non-text values",
       R"({"segments": [
           {"speaker": "Ana", "timecode": "0:07", "startSeconds": 99, "side": "you", "text": 42},
           {"speaker": "Bo", "timecode": "7", "startSeconds": -3, "side": "left", "text": null},
           {"speaker": "Other speakers", "startSeconds": 5, "text": ["a", 1.5]},
           {"speaker": 7, "side": "other", "text": "no label"},
           "skipped", 3]})",
       {{block("Ana", "42", "0:07", kYou), block("Bo", "null", "0:00", kUnknown),
         block("Other speakers", "[\"a\",1.5]", "0:05", kOther), block("Transcript", "no label", std::nullopt, kOther)}}},
      {"plain transcript blocks only", R"([{"text": "a"}, {"speaker": "Transcript", "text": "b"}])", std::nullopt},
      {"a time makes a list", R"([{"text": "a", "startSeconds": 0}])", {{block("Transcript", "a", "0:00", kUnknown)}}},
      {"integer start seconds", R"([{"text": "a", "startSeconds": 61, "speaker": "Me"}])",
       {{block("Me", "a", "1:01", kYou)}}},
      {"invalid JSON is text", "[0:05] Alice: {\"text\": 1}", {{block("Alice", "{\"text\": 1}", "0:05", kUnknown)}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_transcript_blocks(c.text), c.expected) << c.name;

  // Start times past the 64-bit range of seconds saturate.
  EXPECT_EQ(block_from_json_segment(json::parse_strict(R"({"text": "x", "startSeconds": 1e308})").value())->time,
            "5124095576030431:00:15");
  // A bare string is not an object, so it makes no segment.
  EXPECT_FALSE(block_from_json_segment(json::Value("text")).has_value());
}

TEST(MeetingTranscriptBlocks, Tables) {
  struct Case {
    std::string name;
    std::string text;
    Blocks expected;
  };
  // A row can give two blocks, the other speakers' cell first. Neighbouring cells of one speaker
  // join with a space under the first time: Hi at 0:01 and there at 0:02 become "Hi there" at
  // 0:01. Ok at 0:04 starts afresh because Yes came between. An extra cell in a row is dropped,
  // but an extra header column means that the text is not a table.
  const Case cases[] = {
      {"header in any case with spaces; rows merge per speaker",
       " Time \tOther Speakers\t MICROPHONE \r\n0:01\tHi\t\r\n0:02\tthere\t\n0:03\t\tYes\tignored\n0:04\tOk\tSure",
       {{block("Other speakers", "Hi there", "0:01", kOther), block("You", "Yes", "0:03", kYou),
         block("Other speakers", "Ok", "0:04", kOther), block("You", "Sure", "0:04", kYou)}}},
      {"row time that is not a time code", "time\tother speakers\tmicrophone\nsoon\t\tHello",
       {{block("You", "Hello", std::nullopt, kYou)}}},
      {"four columns are not a table", "time\tother speakers\tmicrophone\textra\n\n[0:01] Ana: hi",
       {{block("Transcript", "time\tother speakers\tmicrophone\textra", std::nullopt, kUnknown),
         block("Ana", "hi", "0:01", kUnknown)}}},
      {"header without usable rows reads as paragraphs", "time\tother speakers\tmicrophone\n0:01\t \t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_transcript_blocks(c.text), c.expected) << c.name;
}

TEST(MeetingTranscriptBlocks, TimeCodesSidesAndLines) {
  // Digits are counted but values are not limited: one to three digits lead and each later group
  // has two, so 9:99 passes.
  for (std::string_view ok : {"5:07", "12:30", "123:59", "1:02:03", "9:99", "000:00"}) {
    EXPECT_TRUE(is_transcript_timecode(ok)) << ok;
  }
  for (std::string_view bad : {"1:2", "1234:00", ":30", "1:02:03:04", "a:bc", "5", "", "1:0٣", "1: 02"}) {
    EXPECT_FALSE(is_transcript_timecode(bad)) << bad;
  }
  EXPECT_EQ(classify_speaker_side("Local Speaker"), kYou);
  EXPECT_EQ(classify_speaker_side("Other Speaker"), kOther);
  // The classifier does not trim; in the paragraph cases the space before "you" is already gone
  // from the label.
  EXPECT_EQ(classify_speaker_side(" you"), kUnknown);
  EXPECT_EQ(classify_speaker_side(""), kUnknown);
  EXPECT_EQ(speaker_side_name(kOther), "other");

  EXPECT_EQ(format_block_line(block("Alice", "Hi", "0:05", kUnknown)), "[0:05] Alice: Hi");
  // The label Transcript is the default and is left out, which matches how the parser reads
  // unlabelled text.
  EXPECT_EQ(format_block_line(block("Transcript", "Hi", std::nullopt, kUnknown)), "Hi");
  EXPECT_EQ(format_block_line(block("Transcript", "Hi", "1:00:00", kUnknown)), "[1:00:00] Hi");
  EXPECT_EQ(format_block_line(block("You", "Yes", std::nullopt, kYou)), "You: Yes");

  // What the line form writes reads back into the same blocks.
  const std::vector<TranscriptBlock> blocks = {block("Dr. Ana", "Hello there.", "0:05", kUnknown),
                                               block("You", "Hi", "1:02:03", kYou),
                                               block("Speaker 12", "Fine.", std::nullopt, kUnknown)};
  std::string text;
  // Blank lines keep the blocks separate paragraphs. Speaker 12 survives without a time because
  // numbered speakers are known labels.
  for (const TranscriptBlock& b : blocks) text += (text.empty() ? "" : "\n\n") + format_block_line(b);
  EXPECT_EQ(parse_transcript_blocks(text), blocks);
}

}  // namespace
}  // namespace vx::meetings

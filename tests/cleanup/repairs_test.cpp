/*
 * Runs each repair finder over short sentences and compares the source text its ranges cover with
 * the expected pieces. A shared helper splits the sentence into words, calls the finder through
 * one function-pointer type and turns word ranges back into text. The tables go through that
 * helper. The last two tests call the code directly, one for byte spans and one for a stop
 * request.
 */
#include "cleanup/repairs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/targeted_rules.hpp"
#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

using Finder = Result<std::vector<WordRange>> (*)(std::string_view, std::span<const CleanupWord>, const StopCheck&);

// The texts of the ranges a finder reports, from the first word's start to the last's end.
std::vector<std::string> found(Finder finder, std::string_view text) {
  const std::vector<CleanupWord> words = *split_cleanup_words(text, StopCheck{});
  auto ranges = finder(text, words, StopCheck{});
  EXPECT_TRUE(ranges.has_value());
  std::vector<std::string> out;
  for (const WordRange& r : *ranges) {
    // The range end is exclusive and word bounds include trailing punctuation. In "send it
    // Tuesday, sorry, Wednesday" the range covers words 2 and 3, so the slice runs from byte 8 to
    // byte 23 and keeps the comma after "sorry".
    out.emplace_back(text.substr(words[r.first].start, words[r.end - 1].end - words[r.first].start));
  }
  return out;
}

struct Case {
  std::string_view text;
  std::vector<std::string> ranges;
};

TEST(Repairs, SelfCorrections) {
  const Case cases[] = {
      {"send it Tuesday, sorry, Wednesday", {"Tuesday, sorry,"}},
      {"send it Tuesday sorry Wednesday", {}},
      {"we meet at noon, or rather at one", {"at noon, or rather"}},
      {"I want the red, no, the blue", {"the red, no,"}},
      {"the red, no, the blue one", {}},
      {"call Anna, sorry, Anna", {}},
      {"at five no at six", {}},
      {"at five, no, at six", {"at five, no,"}},
      {"Let's meet at five. Actually, let's meet at six.", {"Let's meet at five. Actually,"}},
      {"We should all meet together at five tomorrow. Actually, let's meet at six.", {}},
      // the repair stops before a comma and a clause connective: one word only
      {"take the bus, actually train, because it rains", {"bus, actually"}},
      // a quoted (protected) word cannot be abandoned
      {"use \"red\", sorry, blue", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(&detect_self_corrections, c.text), c.ranges) << c.text;
}

TEST(Repairs, FillerRepetitions) {
  // A range runs from the first copy through the filler and stops before the second copy, so one
  // copy survives a deletion. Overlapping ranges are reported as they are.
  const Case cases[] = {
      {"the, um, the blue one", {"the, um,"}},
      {"the the blue one", {}},
      {"we left, um. we left early", {}},
      // a repetition needs a word between its copies: "I" around "think," and "think," around "I"
      {"I think, I think so", {"I think,", "think, I"}},
      {"go to the uh uh to the shop", {"to the uh uh"}},
      {"in the, in the morning", {"in the,", "the, in"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(&detect_filler_repetitions, c.text), c.ranges) << c.text;
}

TEST(Repairs, DetectRepairsUnitesAndFilters) {
  // In the second row the ranges cover words 0 to 2 and 3 to 5. They touch without sharing a word,
  // so both stay.
  const Case cases[] = {
      {"the, um, the red, no, the blue", {"the, um,", "the red, no,"}},
      // of overlapping ranges the one that starts first wins
      {"at noon, um, at noon, sorry, at one", {"at noon, um,", "at noon, sorry,"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(&detect_repairs, c.text), c.ranges) << c.text;
}

TEST(Repairs, TargetedRangesAreOldValueAndMarker) {
  // The new value is outside the range. A number that continues "five hundred", or a sentence end
  // before the marker, gives no range.
  const Case cases[] = {
      {"it costs twenty, no, thirty dollars", {"twenty, no,"}},
      {"twenty one, sorry, twenty two", {"twenty one, sorry,"}},
      {"at 5, or rather, 6", {"5, or rather,"}},
      {"five hundred twenty, no, thirty", {}},
      {"ten. No, eleven", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(&targeted_repair_ranges, c.text), c.ranges) << c.text;
}

TEST(Repairs, AtomicCorrectionSpansCoverTheWholeCorrection) {
  const std::string text = "pay twenty, no, thirty dollars";
  auto spans = atomic_correction_spans(text, StopCheck{});
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  // Here the new value is included, unlike in the targeted ranges: bytes 4 to 22, not just
  // "twenty, no,".
  EXPECT_EQ(text.substr((*spans)[0].start, (*spans)[0].end - (*spans)[0].start), "twenty, no, thirty");
}

TEST(Repairs, StopEndsDetectionWithItsSentence) {
  const std::string text = "send it Tuesday, sorry, Wednesday";
  // Split with a check that does not stop, so the error below can only come from the finder.
  const std::vector<CleanupWord> words = *split_cleanup_words(text, StopCheck{});
  const StopCheck stop = [] { return std::optional<std::string>("Local cleanup stopped."); };
  for (Finder f : {Finder(&detect_self_corrections), Finder(&detect_filler_repetitions), Finder(&detect_repairs),
                   Finder(&targeted_repair_ranges)}) {
    EXPECT_EQ(f(text, words, stop).error(), "Local cleanup stopped.");
  }
}

}  // namespace
}  // namespace vx::cleanup

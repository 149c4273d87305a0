/*
 * Feeds the section planner runs of speech and silence counted in 512-sample blocks and checks
 * where it cuts the recording. Spans are sample ranges at 16 kHz, so 48,000 samples are 3 s and
 * 320,000 are 20 s. The later tests cover the silence threshold and the transcript that joins the
 * section texts, with its limits on size and content.
 */
#include "meetings/granite_sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::meetings {
namespace {

// A stretch of the file in whole 512-sample blocks, all speech or all not.
struct Stretch {
  std::size_t blocks;
  bool speech;
};

// Every section the planner gives for the stretches, the final one included.
std::vector<SectionSpan> plan(const std::vector<Stretch>& stretches, std::size_t last_block = 512) {
  GraniteSectionPlanner planner;
  std::vector<SectionSpan> sections;
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    for (std::size_t b = 0; b < stretches[s].blocks; ++b) {
      // Only the closing block of the closing stretch may be short; the others are full.
      const bool last = s + 1 == stretches.size() && b + 1 == stretches[s].blocks;
      if (auto cut = planner.add_block(last ? last_block : 512, stretches[s].speech)) {
        // Sections must touch: a cut starts at 0 or where the one before it ended, so no sample is
        // lost or used twice.
        EXPECT_EQ(cut->start, sections.empty() ? 0 : sections.back().end);
        sections.push_back(*cut);
      }
    }
  }
  // Blocks after the last cut come out only here. With no blocks at all there is no section
  // either.
  if (auto rest = planner.final_section()) sections.push_back(*rest);
  return sections;
}

std::vector<Stretch> repeated(std::vector<Stretch> cycle, std::size_t times) {
  std::vector<Stretch> out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
  return out;
}

TEST(GraniteSections, WhereThePlannerCuts) {
  struct Case {
    const char* what;
    std::vector<Stretch> stretches;
    std::vector<SectionSpan> sections;
  };
  // A block count times 512 gives each boundary: 94 + 16 blocks are 56,320 samples. Sixteen quiet
  // blocks (8,192 samples) are the first to reach the 8,000 of 0.5 s; fifteen give 7,680. In the
  // first case the pause gets that long after 63 + 16 blocks, 40,448 samples, still short of
  // 48,000. Seven speech blocks are 3,584 samples and eight are 4,096, either side of 4,000.
  const std::vector<Case> cases = {
      {"2 s of speech and 1 s of silence: too little pending to cut at the pause",
       {{63, true}, {31, false}, {63, true}}, {{0, 80'384}}},
      {"a long run, then 0.5 s of quiet with 3 s pending: a cut",
       {{94, true}, {16, false}, {40, true}}, {{0, 56'320}, {56'320, 76'800}}},
      {"a quiet stretch just short of 0.5 s ends no run", {{94, true}, {15, false}, {40, true}}, {{0, 76'288}}},
      {"runs under 4,000 samples never count as long: only the 20 s cut",
       repeated({{7, true}, {20, false}}, 30), {{0, 320'000}, {320'000, 414'720}}},
      {"runs of 4,096 samples are long: a cut after the first pause with 3 s pending",
       repeated({{8, true}, {20, false}}, 4), {{0, 55'296}, {55'296, 57'344}}},
      {"silence only: one section to the end", {{100, false}}, {{0, 51'200}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan(c.stretches), c.sections);
  }
}

TEST(GraniteSections, AShortLastBlockEndsTheFinalSection) {
  // 25 s of speech: 781 blocks and 128 samples. The first section is exactly 20 s.
  EXPECT_EQ(plan({{782, true}}, 128), (std::vector<SectionSpan>{{0, 320'000}, {320'000, 400'000}}));
  // 1 s of speech whose last block holds 100 samples.
  EXPECT_EQ(plan({{32, true}}, 100), (std::vector<SectionSpan>{{0, 31 * 512 + 100}}));
}

TEST(GraniteSections, SilenceIsAtMostOneMillionth) {
  // The bound is inclusive and applies to the magnitude; an empty span counts as silent.
  const std::vector<float> quiet = {0.0f, 0.000001f, -0.000001f};
  EXPECT_TRUE(granite_section_is_silent(quiet));
  EXPECT_TRUE(granite_section_is_silent({}));
  const std::vector<float> heard = {0.0f, 0.0000011f, 0.0f};
  EXPECT_FALSE(granite_section_is_silent(heard));
  const std::vector<float> negative = {-0.0000011f};
  EXPECT_FALSE(granite_section_is_silent(negative));
}

TEST(GraniteSections, TheTranscriptJoinsNonBlankSections) {
  GraniteTranscript transcript;
  ASSERT_TRUE(transcript.add_section({0, 320'000}, "First part."));
  // Blank text is accepted but makes no segment, so the next text gets id 1.
  ASSERT_TRUE(transcript.add_section({320'000, 400'000}, " \n "));
  ASSERT_TRUE(transcript.add_section({320'000, 400'000}, "Second part."));
  const engines::RecognitionResult& result = transcript.result();
  EXPECT_EQ(result.text, "First part. Second part.");
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[1].id, 1u);
  EXPECT_EQ(result.segments[1].start_seconds, 20.0f);
  EXPECT_EQ(result.segments[1].end_seconds, 25.0f);
  EXPECT_EQ(result.segments[1].text, "Second part.");
  EXPECT_TRUE(result.segments[1].complete);
  EXPECT_FALSE(result.segments[1].speaker);
  EXPECT_EQ(result.completeness, engines::RecognitionCompleteness::complete);
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(result.original_text);

  // The explicit length keeps the null inside the string; a plain literal would end after "a".
  auto nul = transcript.add_section({400'000, 410'000}, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Transcript section exceeds the 2 MiB text limit or contains a null character.");
}

TEST(GraniteSections, TheTranscriptStaysBelowTwoMebibytes) {
  GraniteTranscript transcript;
  ASSERT_TRUE(transcript.add_section({0, 16'000}, std::string(1'000'000, 'a')));
  // One space joins them: 2,097,151 bytes in all.
  ASSERT_TRUE(transcript.add_section({16'000, 32'000}, std::string(1'097'150, 'b')));
  EXPECT_EQ(transcript.result().text.size(), 2'097'151u);
  // Empty text needs no joining space, so it still fits. "c" would need two bytes and make
  // 2,097,153.
  EXPECT_TRUE(transcript.add_section({32'000, 48'000}, ""));
  auto full = transcript.add_section({32'000, 48'000}, "c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The Granite transcript reached its saved-text limit.");
  EXPECT_EQ(transcript.result().segments.size(), 2u);
}

}  // namespace
}  // namespace vx::meetings

#include "punctuation/written_form/proposals.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "punctuation/written_form/conversion.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {
namespace {

std::vector<WrittenFormCandidate> find(std::string_view text) {
  const auto words = split_white_space(text);
  return find_written_form_candidates(words);
}

std::string describe(std::string_view text, const std::vector<WrittenFormCandidate>& found) {
  const auto words = split_white_space(text);
  std::string out;
  for (const WrittenFormCandidate& c : found) {
    if (!out.empty()) out += " | ";
    out += std::string(span_class_name(c.span_class)) + " " +
           join_with_spaces(std::span<const std::string_view>(words).subspan(c.start, c.end - c.start));
  }
  return out.empty() ? "none" : out;
}

// The text with every candidate replaced by its conversion; the bytes outside the spans stay.
std::string apply(std::string_view text) {
  const auto words = split_white_space(text);
  const std::span<const std::string_view> all(words);
  const auto found = find_written_form_candidates(words);
  std::string out;
  std::size_t copied = 0;
  for (const WrittenFormCandidate& c : found) {
    const std::size_t from = static_cast<std::size_t>(words[c.start].data() - text.data());
    const std::size_t to = static_cast<std::size_t>(words[c.end - 1].data() + words[c.end - 1].size() - text.data());
    const std::size_t left_from = c.start >= 3 ? c.start - 3 : 0;
    const auto converted = convert_written_form_span(
        join_with_spaces(all.subspan(c.start, c.end - c.start)), c.span_class,
        join_with_spaces(all.subspan(left_from, c.start - left_from)),
        join_with_spaces(all.subspan(c.end, std::min(words.size(), c.end + 3) - c.end)));
    EXPECT_TRUE(converted.has_value()) << "a candidate always converts";
    out.append(text.substr(copied, from - copied));
    out.append(converted.value_or(std::string(text.substr(from, to - from))));
    copied = to;
  }
  out.append(text.substr(copied));
  return out;
}

struct FindCase {
  std::string text;
  std::string expected;  // the spans found, as "CLASS words | ...", or "none"
};

TEST(FindWrittenFormCandidates, GuardsAndLongestSpans) {
  const std::vector<FindCase> cases = {
      {"we met on the fourth of july", "none"},
      {"on cloud nine", "none"},
      {"at the eleventh hour", "none"},
      {"the codex in the museum", "none"},
      {"several twenty dollar bills", "none"},
      {"many twenty dollar bills", "none"},
      {"one hundred and five", "CARDINAL one hundred and five"},
      {"five dollars and twenty cents", "MONEY five dollars and twenty cents"},
      {"five to ten percent", "PERCENT five to ten percent"},
      {"two gigs this weekend with the band", "none"},
      {"a twentieth of the budget", "none"},
      {"r and d", "AMP r and d"},
      {"five oh three", "none"},
      {"my twin three year olds", "none"},
      {"I said oh five times", "none"},
      {"o three pro is out", "MODEL o three pro"},
      {"", "none"},
  };
  for (const FindCase& c : cases) EXPECT_EQ(describe(c.text, find(c.text)), c.expected) << c.text;
}

TEST(FindWrittenFormCandidates, ClassesFromCues) {
  const std::vector<FindCase> cases = {
      {"we moved to gpt five point five pro yesterday", "MODEL gpt five point five pro"},
      {"try cloud sonnet four point five on x high today", "MODEL cloud sonnet four point five on x high"},
      {"it costs twenty five dollars", "MONEY twenty five dollars"},
      {"on the fifth of may we left", "DATE the fifth of may"},
      {"born in nineteen eighty four", "YEAR nineteen eighty four"},
      {"meet at five thirty pm", "TIME five thirty pm"},
      {"install python three point twelve", "VERSION python three point twelve"},
      {"a file of twenty gigabytes", "MEASURE twenty gigabytes"},
      {"it grew fifty percent", "PERCENT fifty percent"},
      {"about two point five million users", "DECIMAL two point five million"},
      {"we hired twelve people", "CARDINAL twelve"},
  };
  for (const FindCase& c : cases) EXPECT_EQ(describe(c.text, find(c.text)), c.expected) << c.text;
}

TEST(FindWrittenFormCandidates, SpansInRunningTextConvertAndNothingElseChanges) {
  const std::string text =
      "So, we moved the agent to gpt five point five pro on the fifth of may.\n"
      "It cost  twenty five dollars,  and the  (qwen three asr)  model  stayed.\tDone";
  EXPECT_EQ(apply(text),
            "So, we moved the agent to GPT-5.5 Pro on the 5th of May.\n"
            "It cost  $25,  and the  (Qwen3-ASR)  model  stayed.\tDone");
}

TEST(FindWrittenFormCandidates, LongNumberRunsAreCutIntoBoundedSpans) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += i == 0 ? "nine" : " nine";
  const auto words = split_white_space(text);
  const auto found = find_written_form_candidates(words);
  std::size_t previous_end = 0;
  for (const WrittenFormCandidate& c : found) {
    EXPECT_LE(c.end - c.start, 28u);
    EXPECT_GE(c.start, previous_end) << "ascending and never overlapping";
    previous_end = c.end;
  }
  EXPECT_LE(previous_end, words.size());
}

TEST(FindWrittenFormCandidates, OrdinaryProseStaysByteIdentical) {
  const std::filesystem::path path = std::filesystem::path(VX_FIXTURES_DIR) / "punctuation" / "written_form" / "prose.txt";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "prose fixture";
  std::stringstream content;
  content << file.rdbuf();
  const std::string prose = content.str();
  ASSERT_GT(split_white_space(prose).size(), 1000u);
  EXPECT_EQ(describe(prose, find(prose)), "none");
  EXPECT_EQ(apply(prose), prose);
}

TEST(DomainNamePattern, FindsDomainsCaseInsensitively) {
  EXPECT_TRUE(domain_name_pattern().is_match("see Example.COM now"));
  EXPECT_TRUE(domain_name_pattern().is_match("read CLAUDE.md"));
  EXPECT_TRUE(domain_name_pattern().is_match("my-site.dev"));
  EXPECT_FALSE(domain_name_pattern().is_match("version 1.5 is out"));
  EXPECT_FALSE(domain_name_pattern().is_match("example.community"));
}

}  // namespace
}  // namespace vx::punctuation::written_form

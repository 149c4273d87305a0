/*
 * Exercises the helpers that split text into words, hash it to a revision string, splice edits
 * into it and classify single words. Most tests split a text through words_of and then pass that
 * same text along with the words, because a word locates its core by byte offsets. Edits take
 * another path: the text's revision goes into each proposal, and the list is then applied to the
 * text.
 */
#include "cleanup/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::cleanup {
namespace {

// Uses EXPECT because a fatal ASSERT returns without a value, which a function returning a vector
// cannot do. A failed split is recorded and yields an empty list.
std::vector<CleanupWord> words_of(std::string_view text) {
  auto words = split_cleanup_words(text, StopCheck{});
  EXPECT_TRUE(words.has_value());
  return words ? *words : std::vector<CleanupWord>{};
}

// Quotation state carries from word to word: in the "one two" case the mark before one opens it,
// the mark after two closes it, and three is plain again. Here each literal word is also
// casing-protected, but not the reverse, as NASA shows.
TEST(CleanupWords, CoresFlagsAndQuotationState) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> cores;
    std::vector<bool> casing_protected;
    std::vector<bool> literal;
  };
  const Case cases[] = {
      {"Hello, (world)…", {"Hello", "world"}, {false, false}, {false, false}},
      {"iPhone NASA 3pm don't",
       {"iPhone", "NASA", "3pm", "don't"},
       {true, true, true, false},
       {false, false, false, false}},
      {"'tis rock'", {"'tis", "rock'"}, {true, true}, {true, true}},
      {"say \"one two\" three",
       {"say", "\"one", "two\"", "three"},
       {false, true, true, false},
       {false, true, true, false}},
      {"run `ls -l` now", {"run", "`ls", "-l`", "now"}, {false, true, true, false}, {false, true, true, false}},
      {"‘quoted’ x", {"‘quoted’", "x"}, {true, false}, {true, false}},
      // a closing quote before ")" does not close: the quotation runs on
      {"(‘quoted’) x", {"‘quoted’", "x"}, {true, true}, {true, true}},
      {"... ?!", {"", ""}, {true, true}, {false, false}},
      {"Éa éÉ", {"Éa", "éÉ"}, {false, true}, {false, false}},
      {"rock’n’roll", {"rock’n’roll"}, {false}, {false}},
  };
  for (const Case& c : cases) {
    const std::vector<CleanupWord> words = words_of(c.text);
    ASSERT_EQ(words.size(), c.cores.size()) << c.text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(word_core(c.text, words[i]), c.cores[i]) << c.text << " #" << i;
      EXPECT_EQ(words[i].casing_protected, c.casing_protected[i]) << c.text << " #" << i;
      EXPECT_EQ(words[i].literal, c.literal[i]) << c.text << " #" << i;
    }
  }
  // A piece of marks only has an empty core at its start.
  const std::vector<CleanupWord> marks = words_of("a ...");
  EXPECT_EQ(marks[1].core_start, 2u);
  EXPECT_EQ(marks[1].core_end, 2u);
}

TEST(CleanupWords, SplitsAtUnicodeWhiteSpace) {
  const std::string text = "a\u00A0b\u3000c\td\u2028e";
  EXPECT_EQ(words_of(text).size(), 5u);
}

TEST(CleanupWords, SourceRevisionIsFnv1a) {
  // With no bytes to mix in, the hash stays at the 64-bit FNV-1a offset basis, written in hex
  // after an r.
  EXPECT_EQ(*source_revision("", StopCheck{}), "rcbf29ce484222325");
  EXPECT_EQ(*source_revision("a", StopCheck{}), "raf63dc4c8601ec8c");
  // The stop check runs before every 256-byte block and once at the end.
  int calls = 0;
  const StopCheck count = [&]() -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  };
  // 513 bytes make blocks of 256, 256 and 1, so three checks plus the final one.
  ASSERT_TRUE(source_revision(std::string(513, 'x'), count).has_value());
  EXPECT_EQ(calls, 4);
}

TEST(CleanupWords, SpliceChecksEveryProposalAgainstItsSource) {
  const std::string text = "héllo world";
  const std::string revision = *source_revision(text, StopCheck{});
  // Offsets count bytes and é takes two, so héllo spans 0 to 6 and world 7 to 12. The range 12 to
  // 12 is an insertion at the end.
  const auto p = [&](std::size_t s, std::size_t e, std::string_view r) {
    return make_rule_proposal(text, s, e, r, "x", revision);
  };
  // Applied in (start, end) order whatever the list order; equal keys keep theirs.
  std::vector<CleanupProposal> ok = {p(7, 12, "there"), p(0, 6, "Hello"), p(12, 12, "."), p(12, 12, "!")};
  EXPECT_EQ(*apply_rule_edits(text, ok, StopCheck{}), "Hello there.!");

  constexpr std::string_view kMismatch = "Cleanup edit does not match its immutable source occurrence.";
  CleanupProposal wrong_source = p(0, 6, "Hi");
  // Six bytes long like héllo, so only the content can give the mismatch away.
  wrong_source.source = "hello ";
  const std::vector<std::vector<CleanupProposal>> bad = {
      {p(0, 6, "a"), p(3, 8, "b")},  // overlapping
      {p(2, 4, "a")},                // splits "é"
      {wrong_source},
  };
  for (const auto& list : bad) EXPECT_EQ(apply_rule_edits(text, list, StopCheck{}).error(), kMismatch);
  CleanupProposal past_end = p(0, 1, "");
  past_end.endByte = 99;
  EXPECT_EQ(apply_rule_edits(text, std::vector{past_end}, StopCheck{}).error(), kMismatch);
}

TEST(CleanupWords, Predicates) {
  for (std::string_view a : {"Dr", "mrs", "ETC", "J", "5", "vs"}) EXPECT_TRUE(is_abbreviation_word(a)) << a;
  for (std::string_view a : {"a", "I", "doctor", ""}) EXPECT_FALSE(is_abbreviation_word(a)) << a;
  // The full uppercase of ß is two letters, so the result gains a letter; the later ß stays.
  EXPECT_EQ(capitalize_first("ßtraße"), "SStraße");
  EXPECT_EQ(capitalize_first(""), "");
  EXPECT_TRUE(is_spoken_pause_marks("..."));
  EXPECT_TRUE(is_spoken_pause_marks("…"));
  EXPECT_FALSE(is_spoken_pause_marks("."));
  EXPECT_FALSE(is_spoken_pause_marks(".,"));
  EXPECT_TRUE(is_prose_function_word("BECAUSE"));
  EXPECT_FALSE(is_prose_function_word("dog"));
  EXPECT_TRUE(is_meaning_sensitive_word("Wouldn't"));

  const std::string numbers = "3.5 -2e10 .5 1e 12abc don't";
  const std::vector<CleanupWord> w = words_of(numbers);
  // 1e fails for want of exponent digits, and 12abc is neither a number nor a plain word.
  const bool expected[] = {true, true, true, false, false, true};
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(is_word_or_number(numbers, w[i]), expected[i]) << i;
}

TEST(CleanupWords, SentenceStateAfterAWord) {
  struct Case {
    std::string_view word;
    int state;
  };
  const Case cases[] = {{"done.", 1}, {"done", 0}, {"done.\"", 2}, {"done?)", 1}, {"wait..", 0}, {"Dr.", 0},
                        {"5.", 0},    {"I.", 1},   {"done!’", 2},  {".", 0},      {"done,", 0}};
  for (const Case& c : cases) {
    const std::vector<CleanupWord> w = words_of(c.word);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(sentence_state_after(c.word, w[0]), c.state) << c.word;
  }
}

TEST(CleanupWords, BoundaryAndCommaHelpers) {
  const std::string text = "one, two\nthree. four";
  const std::vector<CleanupWord> w = words_of(text);
  EXPECT_TRUE(comma_before_word(text, w, 1));
  EXPECT_TRUE(comma_after_word(text, w, 0));
  EXPECT_FALSE(comma_before_word(text, w, 0));
  EXPECT_FALSE(has_sentence_boundary(text, w, 0, 1));
  EXPECT_TRUE(has_sentence_boundary(text, w, 1, 2));  // line feed in the gap
  EXPECT_TRUE(has_sentence_boundary(text, w, 2, 3));
  // There are four words, so index 4 is one past the last and must give false.
  EXPECT_FALSE(has_sentence_boundary(text, w, 3, 4));
}

}  // namespace
}  // namespace vx::cleanup

/*
 * Tests how a text is cut into words, which of them are protected from punctuation changes, and
 * which gaps between them end a sentence. Most cases build their words through the shared helper,
 * while the failure cases call build_source_words directly to pass their own cancel flag and
 * address finder. Later tests rely on the same cutting: word indices and gaps count words as the
 * protection maps show them.
 */
#include "punctuation/source_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "punctuation/rules.hpp"
#include "punctuation/punctuate.hpp"

namespace vx::punctuation {
namespace {

using test::source_words_of;

// The words of the text, protected ones in brackets: "[3] [5] percent".
std::string protection_map(const SourceWords& words) {
  // Protection is a flag on each word, so a protected stretch shows as several bracketed words:
  // "10:30" gives "[10] [30]". One space joins the words whatever stood between them.
  std::string out;
  for (std::size_t i = 0; i < words.words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string w(words.word_text(i));
    out += words.words[i].is_protected ? "[" + w + "]" : w;
  }
  return out;
}

TEST(SourceWords, ProtectsNumbersTechnicalTokensCodeAndJoinedWords) {
  struct Case {
    std::string_view text;
    std::string_view map;
  };
  // The rows come in contrasts: a hyphen between letters protects both sides, a spaced hyphen or a
  // dash does not; a capital inside or throughout a word protects it, a leading one alone does
  // not. The last row depends on the address finder that the helper passes in.
  const Case cases[] = {
      {"3.5 percent", "[3] [5] percent"},
      {"well - yes", "well yes"},
      {"well-known fact", "[well] [known] fact"},
      {"e-mail me at 10:30", "[e] [mail] me at [10] [30]"},
      {"see www.example.com now", "see [www] [example] [com] now"},
      {"the iPhone and NASA", "the [iPhone] and [NASA]"},
      {"call 555 1234 today", "call [555] [1234] today"},
      {"pay 1,000 dollars", "pay [1] [000] dollars"},
      {"open src/main.cpp or user_name", "open [src] [main] [cpp] or [user] [name]"},
      {"run `make test` now", "run [make] [test] now"},
      {"the 3rd time", "the [3rd] time"},
      {"Hello, world.", "Hello world"},
      {"don\u2019t stop", "don\u2019t stop"},
      {"well\u2014yes", "well yes"},
      {"email me at john at example dot com, maybe", "[email] [me] [at] [john] [at] [example] [dot] [com] maybe"},
  };
  for (const Case& c : cases) EXPECT_EQ(protection_map(source_words_of(c.text)), c.map) << c.text;
}

TEST(SourceWords, ProtectsVocabularyTermsInAnyLetterCase) {
  // The disabled "off" stays unprotected, and "so (yes)" has to match with its parentheses as
  // literal characters, not as a pattern group.
  const std::vector<VocabularyEntry> vocabulary = {
      {.heard = "visual studio code", .written = "Visual Studio Code", .further = {}, .enabled = true},
      {.heard = "off", .written = "", .further = {}, .enabled = false},
      {.heard = "so (yes)", .written = "", .further = {}, .enabled = true},
  };
  EXPECT_EQ(protection_map(source_words_of("open VISUAL Studio code off so (yes) now", vocabulary)),
            "open [VISUAL] [Studio] [code] off [so] [yes] now");
}

TEST(SourceWords, GapsAndNames) {
  const SourceWords words = source_words_of("  Hello, Anna met Bob. Then Carol said: \"Dave\" left  ");
  // ASSERT, because the checks below index up to word 8. Gap i is the text after word i, so gap 8
  // is the trailing white space, and the range 3 to 5 leaves out its end: the gaps after "Bob" and
  // "Then".
  ASSERT_EQ(words.words.size(), 9u);
  EXPECT_EQ(word_gap(words, 0), ", ");
  EXPECT_EQ(word_gap(words, 8), "  ");
  EXPECT_EQ(collect_word_gaps(words, 3, 5), (std::vector<std::string>{". ", " "}));
  // Capitalised mid-sentence: names. After a sentence mark, a colon or a quote: not.
  EXPECT_EQ(words.names, (std::unordered_set<std::string>{"anna", "bob", "carol"}));
}

TEST(SourceWords, FailsWithCancelledAndConfig) {
  CancelFlag cancel{true};
  EXPECT_EQ(build_source_words("hello", {}, cancel, {}).error(), PunctuationFailure::Cancelled);
  cancel = false;
  // A finder that fails for another reason is an inconsistency of the scan.
  const AddressSpanFinder broken = [](std::string_view, std::span<const SourceToken>, const CancelFlag&) {
    return PunctuationResult<std::vector<ByteRange>>(std::unexpected(PunctuationFailure::Inference));
  };
  EXPECT_EQ(build_source_words("hello", {}, cancel, broken).error(), PunctuationFailure::Output);
  const AddressSpanFinder outside = [](std::string_view, std::span<const SourceToken>, const CancelFlag&) {
    // The range ends at byte 99 of a five-byte text, so it must be rejected instead of being used
    // to mark words.
    return PunctuationResult<std::vector<ByteRange>>(std::vector<ByteRange>{{2, 99}});
  };
  EXPECT_EQ(build_source_words("hello", {}, cancel, outside).error(), PunctuationFailure::Output);
}

TEST(SourceWords, SameWordsComparesLowercasedWordSequences) {
  EXPECT_TRUE(same_words("Hello, world.", "hello world"));
  EXPECT_FALSE(same_words("hello world", "hello, word"));
  EXPECT_FALSE(same_words("hello world", "hello world again"));
  EXPECT_TRUE(same_words("\u00c9T\u00c9 \u00e0 Paris", "\u00e9t\u00e9, \u00c0 paris"));
  EXPECT_TRUE(same_words("", "?!"));
  // The dot separates words, so this compares "3", "5" with the single word "35".
  EXPECT_FALSE(same_words("3.5", "35"));
  EXPECT_TRUE(same_words("don\u2019t", "DON\u2019T"));
  EXPECT_FALSE(same_words("don\u2019t", "don't"));
}

TEST(SourceWords, VocabularyPatternsAreCachedPerListOfTexts) {
  CancelFlag cancel{false};
  const std::vector<VocabularyEntry> a = {{.heard = "Kube Ctl", .written = "kubectl", .further = {}, .enabled = true}};
  const std::vector<VocabularyEntry> b = {{.heard = "grpc", .written = "", .further = {}, .enabled = true}};
  auto first = vocabulary_term_patterns(a, cancel);
  auto again = vocabulary_term_patterns(a, cancel);
  ASSERT_TRUE(first && again);
  // Both results are still held, so equal addresses mean one shared list and not a reused
  // allocation.
  EXPECT_EQ(first->get(), again->get());
  // One entry gives two patterns, its heard and its written form, which is why both spellings are
  // found below, as byte ranges with an exclusive end.
  EXPECT_EQ((*first)->size(), 2u);
  EXPECT_EQ(vocabulary_occurrences(**first, "kube ctl then KUBECTL"),
            (std::vector<ByteRange>{{0, 8}, {14, 21}}));
  auto other = vocabulary_term_patterns(b, cancel);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ((*first)->size(), 2u);  // an earlier list stays valid for its holder

  cancel = true;
  // Cancellation wins even for a list that was already built above.
  EXPECT_EQ(vocabulary_term_patterns(a, cancel).error(), PunctuationFailure::Cancelled);
  cancel = false;
  auto empty = vocabulary_term_patterns({}, cancel);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
}

TEST(SentenceEnds, InitialsAbbreviationsAndNames) {
  // word is the index of the word before the gap under test: "the U.S. economy" is cut into the,
  // U, S, economy, so 2 is the S.
  struct Case {
    std::string_view text;
    std::size_t word;
    bool ends;
  };
  const Case cases[] = {
      {"J. Jones came", 0, false},      // "jones" is not a common word
      {"J. Smith came", 0, true},       // "smith" is
      {"the U.S. economy", 2, false},   // a chain of initials
      {"e.g. Paris", 1, false},
      {"vs. Store", 0, false},
      {"the end. Store", 1, true},
      {"is it? no", 1, true},
      {"wow! no", 0, true},
      {"I. Store", 0, true},            // "I" is no initial
      {"Store and Bill. J. Bill", 3, false},  // "Bill" is a name here
  };
  for (const Case& c : cases) {
    const SourceWords words = source_words_of(c.text);
    EXPECT_EQ(piece_ends_sentence(words, c.word, word_gap(words, c.word), kKeepGap), c.ends) << c.text;
  }
  const SourceWords initial = source_words_of("J. Jones");
  // A Period label ends the sentence even after an initial; with kKeepGap the initial keeps it
  // open.
  EXPECT_TRUE(piece_ends_sentence(initial, 0, ". ", static_cast<std::uint8_t>(PunctuationLabel::Period)));
  EXPECT_FALSE(piece_ends_sentence(initial, 0, ".", kKeepGap));
}

}  // namespace
}  // namespace vx::punctuation

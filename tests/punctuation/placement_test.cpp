/*
 * Checks how marks and capitals are placed in dictated text. Without labels, fixed rules tidy the
 * marks already there; with one label per word, the gap after each word is rebuilt from its label.
 * The tables go through the punctuate() helper, while later tests call placement, assembly and
 * separator rebuilding directly to reach their failures and edge cases. The last test feeds random
 * text through both ways and checks that the words survive.
 */
#include "punctuation/placement.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "punctuation/english_words.hpp"
#include "punctuation/punctuate.hpp"

namespace vx::punctuation {
namespace {

using test::punctuate;
using L = PunctuationLabel;
// Short names let a row of labels be read against its words: {N, P, N, N, Q} on "hello world how
// are you" puts a period after "world" and a question mark after "you".
constexpr L N = L::None;
constexpr L P = L::Period;
constexpr L C = L::Comma;
constexpr L Q = L::Question;

// With casing off, sentence starts and a lone "i" stay as they are, but a word after a removed
// stray period is still lowered: "because. We can" becomes "because we can".
struct RuleCase {
  std::string_view text;
  bool casing;
  std::string_view expected;
};

TEST(RuleMarks, KeepTheRecognisersMarksButStrayPeriodsDashesAndEllipses) {
  // Position decides what a dash turns into: between words it becomes a comma, at the end of the
  // text a period, and a hyphen without spaces stays. Text that ends without any mark is not given
  // one.
  const RuleCase cases[] = {
      // stray periods after words that cannot end a sentence
      {"I went to the. Store closed", true, "I went to the store closed"},
      {"bread and. butter", false, "bread and butter"},
      {"because. We can", false, "because we can"},
      {"I came. Home was far", true, "I came. Home was far"},
      {"the. . end", false, "the. . end"},   // two periods are not one stray period
      {"the.. end", false, "the, end"},      // an ellipsis becomes a comma
      {"an. Apple and Apple", false, "an Apple and Apple"},  // a name elsewhere is never lowered
      {"the. NASA team", false, "the NASA team"},           // an inner capital is never lowered
      {"the. Jones family", false, "the Jones family"},     // not a common word
      // dashes
      {"well \u2014 yes", false, "well, yes"},
      {"well\u2014yes", false, "well, yes"},
      {"well -- yes", false, "well, yes"},
      {"well - yes", false, "well, yes"},
      {"well-known", false, "well-known"},
      {"yes -", false, "yes."},
      {"and then \u2013", false, "and then."},
      // ellipses
      {"wait... what", false, "wait, what"},
      {"wait\u2026 what\u2026", false, "wait, what."},
      // the recogniser's own marks stay
      {"is it ready? yes", true, "Is it ready? Yes"},
      {"Really? yes.", false, "Really? yes."},
      {"one, two; three: four!", false, "one, two; three: four!"},
      {"no mark at the end  ", false, "no mark at the end  "},
      {"line one\nline two", false, "line one\nline two"},
      {"", true, ""},
      {"?!", true, "?!"},
      // casing
      {"i think so", true, "I think so"},
      {"i think so", false, "i think so"},
      {"i'm here and i\u2019m there, i'll go", true, "I'm here and I\u2019m there, I'll go"},
      {"it works. then we go", true, "It works. Then we go"},
      {"e.g. paris is nice", true, "e.g. paris is nice"},  // "e" and "g" are protected
      {"\u00e9t\u00e9 was hot", true, "\u00c9t\u00e9 was hot"},
      {"stra\u00dfe. \u00dfo", true, "Stra\u00dfe. \u00dfo"},  // "SS" would change the letters: kept
      {"the U.S. economy", true, "The U.S. economy"},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(punctuate(c.text, c.casing), c.expected) << c.text;
}

TEST(RuleMarks, WholeDictation) {
  // Puts the rules together in one text. The stray period after "the" goes and "Store" is lowered,
  // the dash and the ellipsis become commas, while the spoken address, "3.5" and "J. Smith" come
  // through untouched. No final period is added.
  EXPECT_EQ(punctuate("so i went to the. Store this morning and the line was long \u2014 really long... anyway i'm "
                      "back now. can you email me at john dot smith at example dot com when the report is ready? "
                      "we need the numbers for 3.5 percent growth by Friday, and J. Smith wants the draft too. "
                      "thanks a lot, see you soon",
                      true),
            "So I went to the store this morning and the line was long, really long, anyway I'm back now. Can you "
            "email me at john dot smith at example dot com when the report is ready? We need the numbers for 3.5 "
            "percent growth by Friday, and J. Smith wants the draft too. Thanks a lot, see you soon");
}

// Labels go by the words the splitter finds, not by spaces: "3.5 percent" and "well-known fact"
// each take three.
struct LabelCase {
  std::string_view text;
  std::vector<L> labels;
  std::string_view expected;
};

TEST(ModelMarks, RebuildEveryGapFromTheLabels) {
  // For "3.5 percent" with {C, C, N} the first comma would fall inside the number and is dropped,
  // and the second gives "3.5, percent". An ellipsis in a gap labelled None still leaves a comma,
  // but a label with a mark replaces it, as in "Wait? What".
  const LabelCase cases[] = {
      {"hello world how are you", {N, P, N, N, Q}, "Hello world. How are you?"},
      {"hello world  ", {N, P}, "Hello world."},            // trailing space goes with the rebuild
      {"hello world  ", {N, C}, "Hello world  "},           // a last comma is ignored
      {"hello world", {N, L::Semicolon}, "Hello world"},
      {"so, anyway we left", {N, C, N, N}, "So anyway, we left"},  // the model's marks replace the recogniser's
      {"he said \"go\"", {N, C, N}, "He said, \"go\""},
      {"stop.\" then go", {P, N, N}, "Stop.\" Then go"},
      {"a (b) c", {C, C, N}, "A, (b), c"},
      {"3.5 percent", {C, C, N}, "3.5, percent"},  // never a mark inside 3.5
      {"well-known fact", {C, C, P}, "well-known, fact."},
      {"run `make test` now", {C, C, C, C}, "Run, `make test`, now"},
      {"wait... what", {Q, N}, "Wait? What"},
      {"wait... what", {N, N}, "Wait, what"},
      {"well \u2014 yes", {N, N}, "Well, yes"},
      {"the end. and more", {N, N, N, P}, "The end and more."},
      {"line one\nline two", {N, C, N, P}, "Line one, line two."},
      {"vs. them", {C, N}, "Vs. them"},                     // an abbreviation's period stays
      {"J. Jones said hi", {N, N, N, P}, "J. Jones said hi."},
      {"J. Smith said hi", {N, N, N, P}, "J. Smith said hi."},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(punctuate(c.text, true, c.labels), c.expected) << c.text;
}

TEST(ModelMarks, ProtectedSpansKeepTheirBytesAndCase) {
  // A hedged spoken address stays spoken, byte for byte, whatever the labels say.
  const std::string_view text = "email  me at john at example dot com, maybe. ok then";
  // Eleven words, eleven commas. Those inside the address are dropped, the one after "maybe"
  // replaces its period, and the last is ignored at the end of the text. The first word stays
  // lower-case although casing is on, because it belongs to the protected span.
  const std::vector<L> commas(11, C);
  const std::string out = punctuate(text, true, commas);
  EXPECT_EQ(out, "email  me at john at example dot com, maybe, ok, then");

  const std::vector<VocabularyEntry> vocabulary = {
      {.heard = "visual studio code", .written = "", .further = {}, .enabled = true}};
  // The labels after the first two words of the vocabulary phrase are dropped; the one after its
  // last word lies outside the span and counts.
  EXPECT_EQ(punctuate("open visual studio code now", true, std::vector<L>{C, C, C, C, N}, vocabulary),
            "Open, visual studio code, now");
}

TEST(ModelMarks, LabelCountMustMatchAndCancellationStops) {
  const SourceWords words = test::source_words_of("one two three");
  CancelFlag cancel{false};
  // Two labels for three words. The list is refused as a whole instead of being applied as far as
  // it goes.
  const std::vector<L> short_labels = {C, C};
  EXPECT_EQ(place_punctuation_marks(words, std::span<const L>(short_labels), cancel, true).error(),
            PunctuationFailure::Output);
  // Raised only now, since the check above has to fail on the label count and not on cancellation.
  cancel = true;
  EXPECT_EQ(place_punctuation_marks(words, std::nullopt, cancel, true).error(), PunctuationFailure::Cancelled);
  // One piece for the gap after each of the three words, so the input is well formed and
  // cancellation is the only reason to fail.
  const std::vector<std::string> pieces = {" ", " ", ""};
  EXPECT_EQ(assemble_punctuated_text(words, pieces, std::nullopt, cancel, true).error(), PunctuationFailure::Cancelled);
}

TEST(ModelMarks, SeparatorRebuild) {
  // The mark goes before an opening quote and before a closing bracket's space, so it stays next
  // to the text it ends.
  EXPECT_EQ(rebuild_separator(" \"", ",", false), ", \"");
  EXPECT_EQ(rebuild_separator(".\" ", ".", false), ".\" ");
  EXPECT_EQ(rebuild_separator(") ", ",", false), "), ");
  EXPECT_EQ(rebuild_separator(" \u201d", ".", false), "\u201d. ");  // no mark seen before it
  // A mark already before the closing quote keeps its place there, and the stray space moves
  // behind the quote.
  EXPECT_EQ(rebuild_separator(". \u201d", ".", false), ".\u201d ");
  // Line breaks and repeated spaces shrink to a single space after the mark. In the next check,
  // with the flag set, no space is left at all.
  EXPECT_EQ(rebuild_separator(" \n\n ", ",", false), ", ");
  EXPECT_EQ(rebuild_separator("  ", ".", true), ".");
}

// Whatever the gaps and labels, the words of the source survive.
TEST(ModelMarks, EveryWordOfTheSourceIsKept) {
  const auto list = english_word_list();
  const std::vector<std::string_view> gaps = {" ",   ", ",  ". ", "? ", "! ", " \u2014 ", "... ", "\u2026 ",
                                              " - ", "\n",  "; ", ": ", "-",  ".",  " \"",     "\" ",
                                              " (",  ") ",  "\u2019", "  ", ".\n", " `", "` ",  "/"};
  // A fixed seed repeats the same 400 texts in every run, so a failure can be reproduced.
  std::mt19937 random(20240617);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      std::string word(list[random() % list.size()]);
      const unsigned style = random() % 6;
      // Works only for words that begin with a letter from a to z: 't' becomes 'T'.
      if (style == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      if (style == 1) word = "I";
      if (style == 2 && round % 3 == 0) word = std::to_string(random() % 1000);
      // One time in three a gap also goes before the word. It joins the gap after the previous
      // word, giving runs such as ". " followed by " (", and lets a text begin with a mark.
      if (random() % 3 == 0) text += gaps[random() % gaps.size()];
      text += word;
      text += gaps[random() % gaps.size()];
    }
    const SourceWords words = test::source_words_of(text);
    const std::vector<L> labels = [&] {
      std::vector<L> out;
      // Sized by the words actually found, not by count, because placement refuses a list of any
      // other length. The cast relies on the label values running from 0 to 4.
      for (std::size_t i = 0; i < words.words.size(); ++i) out.push_back(static_cast<L>(random() % 5));
      return out;
    }();
    static const CancelFlag never{false};
    for (const bool casing : {true, false}) {
      const auto by_rules = place_punctuation_marks(words, std::nullopt, never, casing);
      const auto by_labels = place_punctuation_marks(words, std::span<const L>(labels), never, casing);
      // Stops at the first bad text and prints it, as the results are dereferenced below.
      ASSERT_TRUE(by_rules && by_labels) << text;
      ASSERT_TRUE(same_words(text, *by_rules)) << text << "\n=> " << *by_rules;
      ASSERT_TRUE(same_words(text, *by_labels)) << text << "\n=> " << *by_labels;
    }
  }
}

}  // namespace
}  // namespace vx::punctuation

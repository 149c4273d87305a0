// The layout output checks on pairs of texts: which re-laid-out dictations are the same dictation,
// the word and symbol models they compare, the line counts, and a stop during the alignments.
#include "cleanup/layout_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vx::cleanup {
namespace {

// Turns the verdict into text, so a failed comparison prints the name of the reason and no reason
// reads as "accepted".
std::string reason_text(std::optional<LayoutReason> reason) {
  return reason ? std::string(layout_reason_name(*reason)) : std::string("accepted");
}

struct Pair {
  std::string input;
  std::string output;
  std::optional<LayoutReason> reason;
};

// Runs the pairs with a control that has a clear cancel flag, no deadline and no stop flag, so the
// reasons come from the texts alone. A failure prints the first 60 bytes of both texts, which
// keeps the very long rows readable.
void expect_reasons(const std::vector<Pair>& pairs) {
  std::atomic<bool> cancel = false;
  const GenerationControl control{&cancel, std::nullopt, nullptr};
  for (const Pair& p : pairs) {
    EXPECT_EQ(reason_text(validate_layout_output(p.input, p.output, control)), reason_text(p.reason))
        << p.input.substr(0, 60) << " -> " << p.output.substr(0, 60);
  }
}

TEST(LayoutChecks, OutputFormAndCharacterPass) {
  using R = LayoutReason;
  // A hyphen passes inside a word or as a list marker at the start of a line with a space after
  // it; "-item" and " - " are refused. Dots with only spaces between them count as an ellipsis, so
  // "..." gives that reason and not an empty output. Three line feeds in a row pass even with
  // spaces between them, and four do not. The limits are passed by one byte: 12,001 for the input
  // and 24,001 for the output.
  expect_reasons({
      {"a well-known e-mail tool", "A well-known e-mail tool.", std::nullopt},
      {"buy milk", "- buy milk", std::nullopt},
      {"a b", "a - b", R::Dash},
      {"a word", "a word-", R::Dash},
      {"buy item", "buy\n-item", R::Dash},
      {"buy item", "buy \u2013 item", R::Dash},
      {"buy item", "buy \u2014 item", R::Dash},
      {"wait what", "Wait. . . what", R::Ellipsis},
      {"wait what", "Wait.. what", R::Ellipsis},
      {"wait what", "Wait\u2026 what", R::Ellipsis},
      {"it is 3.5 today", "It is 3.5 today.", std::nullopt},
      {"use e.g.", "Use e.g.", std::nullopt},
      {"first part. second part.", "First part.\n \n \nSecond part.", std::nullopt},
      {"first part. second part.", "First part.\n \n \n \nSecond part.", R::Newlines},
      {"buy milk", "Buy milk.\n3.", R::EmptyListItem},
      {"buy milk", "Buy milk.\n -", R::EmptyListItem},
      {"buy milk", "Buy milk\n.", std::nullopt},
      {"a title", "# A title", R::Markdown},
      {"a bold word", "A **bold** word", R::Markdown},
      {"a code word", "A `code` word", R::Markdown},
      {"a snake word", "A snake__word", R::Markdown},
      {"a quote", "Said:\n  > a quote", R::Markdown},
      {"a quote", "", R::EmptyOutput},
      {"a quote", " \n\t", R::EmptyOutput},
      {"a quote", "...", R::Ellipsis},
      {"a quote", ". ,", R::EmptyOutput},
      {std::string(12'001, 'a'), "a", R::InputLimit},
      {"a", std::string(24'001, 'a'), R::InputLimit},
  });
}

TEST(LayoutChecks, WordsCuesAndSymbols) {
  using R = LayoutReason;
  expect_reasons({
      {"number one apples number two pears", "1. Apples\n2. Pears", std::nullopt},
      {"buy number two apples", "Buy\n2. Apples", R::WordsChanged},
      {"buy: number two apples", "Buy:\n2. Apples", std::nullopt},
      {"number one apples", "1. Apples", std::nullopt},
      {"number one apples", "2. Apples", R::WordsChanged},
      {"so um we go", "So we go.", std::nullopt},
      {"first part new paragraph second part", "First part\n\nSecond part", std::nullopt},
      {"bullet point milk next bullet eggs new line bread", "- Milk\n- Eggs\n- Bread", std::nullopt},
      {"first part second part", "Part second part", R::WordsChanged},
      {"we go home", "We go home now.", R::WordsChanged},
      {"we go home", "We home go.", R::WordsChanged},
      {"1. milk", "2. Milk", R::WordsChanged},
      {"milk", "7. Milk", std::nullopt},
      {"he said go", "He said \"go\".", std::nullopt},
      {"he said go", "He said (go).", std::nullopt},
      {"he said go", "He said \u201cgo\u201d.", std::nullopt},
      {"he said go", "He said go \u00a9.", R::SymbolsChanged},
      {"he said go", "He said go \U0001F600", R::SymbolsChanged},
      {"costs 5 \u20ac", "Costs 5 \u20ac.", std::nullopt},
  });
}

TEST(LayoutChecks, SentenceBoundariesCommasAndCase) {
  using R = LayoutReason;
  // A full stop may give way to a colon, a list line or a line break, but an exclamation mark may
  // not be lost to a list line. Of four commas, keeping one is a loss and keeping two is accepted;
  // the five-item list may drop them all. After a sentence end a lower-case word passes behind
  // "2." but not behind "-". The dot that closes "e.g." followed by a space also counts as a
  // sentence end.
  expect_reasons({
      {"Hello there.", "Hello there", R::SentenceBoundaries},
      {"Hello there.", "- Hello there", std::nullopt},
      {"Hello there.", "1. Hello there", std::nullopt},
      {"Hello there.", "Hello there:", std::nullopt},
      {"Hello there!", "- Hello there", R::SentenceBoundaries},
      {"we left. then we ate", "We left then we ate", R::SentenceBoundaries},
      {"we left. then we ate", "We left\nThen we ate", std::nullopt},
      {"we left. um then we ate", "We left\nThen we ate", std::nullopt},
      {"red, green, blue, black, white", "Red green blue black, white", R::CommaLoss},
      {"red, green, blue, black, white", "Red green blue, black, white", std::nullopt},
      {"red, green, blue, black, white", "- Red\n- Green\n- Blue\n- Black\n- White", std::nullopt},
      {"done. the next step", "Done. the next step", R::SentenceCase},
      {"done. the next step", "Done.\n2. the next step", std::nullopt},
      {"done. the next step", "Done.\n- the next step", R::SentenceCase},
      {"try e.g. the pen", "Try e.g. the pen.", R::SentenceCase},
      {"really? yes", "Really? yes", R::SentenceCase},
      {"really? yes", "Really? Yes", std::nullopt},
  });
}

TEST(LayoutChecks, StopReasons) {
  std::atomic<bool> cancel = false;
  std::atomic<bool> stop = false;
  // The control points at both flags, so the stores below take effect without building it again.
  GenerationControl control{&cancel, std::nullopt, &stop};
  EXPECT_EQ(layout_stop_reason(control), std::nullopt);
  stop = true;
  EXPECT_EQ(layout_stop_reason(control), LayoutReason::CleanupStopped);
  // This pair is otherwise acceptable, so the reason can only come from the stop flag.
  EXPECT_EQ(validate_layout_output("we go", "We go.", control), LayoutReason::CleanupStopped);
  // Both flags are set now, and cancel is the one reported.
  cancel = true;
  EXPECT_EQ(layout_stop_reason(control), LayoutReason::Cancelled);
  cancel = false;
  stop = false;
  // The flags are cleared first, since either would be reported ahead of the deadline. A deadline
  // zero nanoseconds ahead has already been reached.
  control.deadline = deadline_after(system_generation_clock(), std::chrono::nanoseconds(0));
  EXPECT_EQ(layout_stop_reason(control), LayoutReason::Timeout);
  // The checks on the output alone need no control.
  EXPECT_EQ(validate_layout_output("we go", "We -go.", control), LayoutReason::Dash);
}

TEST(LayoutWords, WordsApostrophesAndListNumbers) {
  const struct {
    std::string_view text;
    std::vector<std::string> words;
  } cases[] = {
      {"It's rock\u2019n roll, don't'", {"it's", "rock\u2019n", "roll", "don't"}},
      {"3. Milk\n  12. Eggs", {"milk", "eggs"}},
      {"Buy 3. more or 3.5 or 3.x", {"buy", "3", "more", "or", "3", "5", "or", "3", "x"}},
      {"3.\tMilk", {"3", "milk"}},
      {"STRASSE \u00c9t\u00c9 x\u00b2", {"strasse", "\u00e9t\u00e9", "x\u00b2"}},
      {"'quoted' --", {"quoted"}},
  };
  for (const auto& c : cases) {
    const auto words = layout_words(c.text);
    ASSERT_TRUE(words.has_value()) << c.text;
    std::vector<std::string> texts;
    // Only the texts are compared here; the positions are checked on their own below.
    for (const LayoutWord& w : *words) texts.push_back(w.text);
    EXPECT_EQ(texts, c.words) << c.text;
  }
  const auto located = layout_words("ab  c");
  ASSERT_TRUE(located.has_value());
  // The numbers are byte offsets with the end exclusive: in "ab  c" the "c" starts at 4 and ends
  // at 5.
  EXPECT_EQ((*located)[1], (LayoutWord{"c", 4, 5}));

  std::string many;
  // Exactly 4,096 words are still accepted. One more is an error, not a shortened list.
  for (int i = 0; i < 4'096; ++i) many += "w ";
  EXPECT_EQ(layout_words(many)->size(), 4'096u);
  EXPECT_EQ(layout_words(many + "w").error(), LayoutReason::InputLimit);
}

TEST(LayoutWords, SymbolsSpokenMarkersAndListMarkers) {
  // Symbols come back in text order without the text between them. The "$" is missing because
  // ASCII punctuation does not count.
  EXPECT_EQ(collect_symbols("a\u00a9b\u20acc $5 \u00b0 \u2192"), "\u00a9\u20ac\u00b0\u2192");
  // None of these count: ASCII punctuation, typographic quotes and dashes, full-width and CJK
  // punctuation, or white space including the no-break space.
  EXPECT_EQ(collect_symbols("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \u00a1\u00bf\u00ab\u00bb\u2039\u203a\u2013\u2014"
                            "\u2018\u2019\u201c\u201d\u2026\uff01\uff08\uff09\uff0c\uff1a\uff1b\uff1f\u3001\u3002"
                            "\u300a\u3011 \t\n\u00a0"),
            "");
  // The literal is split because "b" is a hex digit and would otherwise become part of the escape.
  // A control character counts as a symbol.
  EXPECT_EQ(collect_symbols("a\x01" "b\U0001F600"), "\x01\U0001F600");

  // A marker holds the number and how many words it took, "number" included: "number twenty three"
  // is 23 from three words. Only a unit can follow a ten, so "number twenty ten" stops at 20 after
  // two words.
  const struct {
    std::string_view text;
    std::optional<SpokenNumberMarker> marker;
  } markers[] = {
      {"number seven", SpokenNumberMarker{7, 2}},     {"number nineteen", SpokenNumberMarker{19, 2}},
      {"number twenty three", SpokenNumberMarker{23, 3}}, {"number ninety nine", SpokenNumberMarker{99, 3}},
      {"number twenty", SpokenNumberMarker{20, 2}},   {"number twenty ten", SpokenNumberMarker{20, 2}},
      {"number zero", std::nullopt},                  {"number", std::nullopt},
      {"numbers one", std::nullopt},
  };
  for (const auto& m : markers) {
    EXPECT_EQ(spoken_number_marker(*layout_words(m.text), 0), m.marker) << m.text;
  }

  // The two long numbers sit on either side of the 32-bit limit: 4294967295 still fits, and one
  // more has a marker text but no number. The "3." after "x" is not at the start of a line, so it
  // is an ordinary word.
  const std::string list = "Intro\n 12. Milk\n4294967295. Eggs\n4294967296. Bread\nx 3. Jam";
  const auto words = *layout_words(list);
  ASSERT_EQ(words.size(), 7u);  // intro milk eggs bread x 3 jam
  EXPECT_EQ(list_marker_before(list, words[0].start), std::nullopt);
  EXPECT_EQ(list_marker_before(list, words[1].start), "12.");
  EXPECT_EQ(list_marker_number(list, words[1].start), 12u);
  EXPECT_EQ(list_marker_number(list, words[2].start), 4'294'967'295u);
  EXPECT_EQ(list_marker_before(list, words[3].start), "4294967296.");
  EXPECT_EQ(list_marker_number(list, words[3].start), std::nullopt);
  EXPECT_EQ(list_marker_before(list, words[6].start), std::nullopt);
  // The gap before a numbered word ends after its last line feed.
  EXPECT_EQ(gap_after_word(list, words, 0), "\n");
  // After the last word the gap runs to the end of the text, which is empty here.
  EXPECT_EQ(gap_after_word(list, words, 6), "");
  EXPECT_EQ(gap_after_word(list, words, 4), " ");
  EXPECT_EQ(gap_after_word(list, words, 5), ". ");
}

TEST(LayoutWords, GapsAndLineMeasures) {
  // A single dot with nothing after it ends a sentence only behind the last word, since elsewhere
  // it may sit inside "3.5". A dot with a space or line feed ends one anywhere, and "!" and "?"
  // need nothing after them.
  const struct {
    std::string_view gap;
    bool last;
    bool end;
  } gaps[] = {
      {"", true, false},   {"!", false, true}, {"?", false, true}, {".", false, false},
      {".", true, true},   {". ", false, true}, {".\n", false, true}, {", ", false, false},
  };
  for (const auto& g : gaps) EXPECT_EQ(is_sentence_end(g.gap, g.last), g.end) << g.gap;

  // The list lines are "- milk" and "2. eggs". The colon lines are "Notes:" and "  Plan:  ", so
  // spaces around a line do not matter.
  const std::string text = "Notes:\n- milk\n2. eggs\n  Plan:  \nend";
  EXPECT_EQ(count_list_item_lines(text), 2u);
  EXPECT_EQ(count_colon_lines(text), 2u);
  // A marker needs a space after it, so "-milk" and "2.eggs" are not counted; indenting with a
  // space or a tab is allowed.
  EXPECT_EQ(count_list_item_lines("-milk\n2.eggs\n 3. ok\n\t- x"), 2u);
  // The number is a byte position inside the line in question. In the last case below, position 6
  // lies in "milk", so the marker on the line before does not count.
  EXPECT_TRUE(last_line_is_list_or_heading("a\n- milk", 4));
  EXPECT_TRUE(last_line_is_list_or_heading("a\n12. milk", 5));
  EXPECT_TRUE(last_line_is_list_or_heading("a\nthe list:  ", 2));
  EXPECT_FALSE(last_line_is_list_or_heading("a\n12.milk", 5));
  EXPECT_FALSE(last_line_is_list_or_heading("- a\nmilk", 6));
}

TEST(LayoutWords, SkippableSpokenCues) {
  const std::string input = "um so bullet point milk: number two eggs";
  // The input words are um 0, so 1, bullet 2, point 3, milk 4, number 5, two 6, eggs 7; the output
  // words are so 0, milk 1, eggs 2.
  const auto in = *layout_words(input);
  const std::string output = "So\n- Milk:\n2. Eggs";
  const auto out = *layout_words(output);
  // The result is how many input words to skip, with 0 for no cue. "um" is one word; "bullet
  // point" is two and needs a marker before the output word it is matched with.
  EXPECT_EQ(skippable_spoken_cue(input, in, 0, output, out, 0), 1u);
  EXPECT_EQ(skippable_spoken_cue(input, in, 1, output, out, 0), 0u);
  EXPECT_EQ(skippable_spoken_cue(input, in, 2, output, out, 1), 2u);
  EXPECT_EQ(skippable_spoken_cue(input, in, 5, output, out, 2), 2u);  // after ":"
  EXPECT_EQ(skippable_spoken_cue(input, in, 5, output, out, 1), 0u);  // "milk" has no marker 2
  EXPECT_EQ(skippable_spoken_cue(input, in, 5, output, out, 3), 0u);  // past the output
}

// A clock that counts how often the control reads it (once per alignment row) and, at the
// hundredth read, holds the aligning thread until a second thread has set the cancel flag.
class RowCountingClock final : public GenerationClock {
 public:
  GenerationInstant now() const override {
    // fetch_add returns the old count, so adding 1 gives the number of this read. Exactly one read
    // matches, which matters because setting a promise twice throws. The wait is bounded, so a
    // lost signal fails the test instead of hanging it.
    if (reads.fetch_add(1) + 1 == kHoldAt) {
      reached.set_value();
      (void)cancelled.wait_for(std::chrono::seconds(10));
    }
    return std::chrono::steady_clock::now();
  }
  static constexpr long kHoldAt = 100;
  // The members are mutable because now() is const in the interface and still has to count and
  // signal.
  mutable std::atomic<long> reads{0};
  mutable std::promise<void> reached;
  // Has to be assigned before the hundredth read, since waiting on an empty shared future is not
  // allowed.
  std::shared_future<void> cancelled;
};

TEST(LayoutChecks, ACancelDuringTheLargestAlignmentEndsItWithinOneRow) {
  std::string input;
  std::string output;
  const std::vector<std::string_view> words = {"we", "then", "review", "the", "budget", "and", "plan", "next"};
  // Both texts get the same words, and only the output breaks the line every 40 words, so the
  // alignment has nothing to refuse. The last word added takes at most 7 bytes with its space, so
  // the size ends at 11,996 at most, just under the limit of 12,000.
  for (std::size_t i = 0; input.size() < 11'990; ++i) {
    const std::string_view w = words[i % words.size()];
    input += std::string(i == 0 ? "" : " ") + std::string(w);
    output += std::string(i == 0 ? "" : (i % 40 == 0 ? "\n" : " ")) + std::string(w);
  }
  ASSERT_LE(input.size(), kLayoutInputLimitBytes);
  RowCountingClock clock;
  std::promise<void> set;
  clock.cancelled = set.get_future().share();
  std::future<void> reached = clock.reached.get_future();
  std::atomic<bool> cancel = false;
  // The deadline is an hour away and is not meant to pass. It is there because the control reaches
  // the clock through it.
  const GenerationControl control{&cancel, deadline_after(clock, std::chrono::hours(1)), nullptr};
  long reads_at_cancel = -1;
  std::jthread canceller([&] {
    // On a timeout the promise stays unset, and the clock's own wait then runs out as well.
    if (reached.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
    // The order matters: the flag is set and the count taken while the aligning thread is held,
    // and only then is it released. Releasing it first would let it read the clock again before
    // the count is taken.
    cancel = true;
    reads_at_cancel = clock.reads.load();
    set.set_value();
  });
  const auto reason = validate_layout_output(input, output, control);
  // Joining comes before the checks because reads_at_cancel is a plain long written by the other
  // thread.
  canceller.join();
  EXPECT_EQ(reason_text(reason), "cancelled");
  EXPECT_EQ(reads_at_cancel, RowCountingClock::kHoldAt);
  // The row under way when the flag was set is the last one: the next row's check ends the work
  // before it reads the clock again.
  EXPECT_EQ(clock.reads.load(), RowCountingClock::kHoldAt);
}

}  // namespace
}  // namespace vx::cleanup

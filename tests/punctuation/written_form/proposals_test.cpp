/*
 * Sentences of spoken text go through the span finder, and the tests compare either the spans it
 * reports or the text after those spans are converted. Two paths serve the tables: find with
 * describe turns candidates into a readable line of class and words, while apply finds, converts,
 * checks and splices the result back into the sentence. Both paths rest on splitting the same text
 * the same way, because a candidate names its words by index. Larger checks add a prose fixture
 * that must come back unchanged and random integers whose value must survive the trip through
 * words.
 */
#include "punctuation/written_form/proposals.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "punctuation/written_form/conversion.hpp"
#include "punctuation/written_form/models.hpp"
#include "punctuation/written_form/numbers.hpp"
#include "punctuation/written_form/verbalize.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {
namespace {

// The result refers to words by index, so it outlives the local word list; describe has to split
// the same text again to name the words.
std::vector<WrittenFormCandidate> find(std::string_view text) {
  const auto words = split_white_space(text);
  return find_written_form_candidates(words);
}

// Renders candidates in the form the tables expect, splitting the text as find does so that the
// indices line up. The end index is exclusive: a span of words 0 to 3 in "r and d" gives "AMP r
// and d". Passing a text other than the one searched would pick wrong words or run past the list.
std::string describe(std::string_view text, const std::vector<WrittenFormCandidate>& found) {
  const auto words = split_white_space(text);
  std::string out;
  for (const WrittenFormCandidate& c : found) {
    if (!out.empty()) out += " | ";
    out += std::string(span_class_name(c.span_class)) + " " +
           join_with_spaces(std::span<const std::string_view>(words).subspan(c.start, c.end - c.start));
  }
  // An empty result gets a visible word, so a table row can demand that nothing is found.
  return out.empty() ? "none" : out;
}

// A span or its written form without the outer marks the conversion keeps.
std::string_view without_outer_marks(std::string_view text) {
  while (!text.empty() && std::string_view("\"([").find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && std::string_view(".,;:!?\")]").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// The text with every candidate replaced by its conversion; the bytes outside the spans stay.
// Every replacement is also put through the read-back check against its spoken span.
std::string apply(std::string_view text) {
  // The words must be views into text itself, since the byte offsets below come from subtracting
  // their data pointers.
  const auto words = split_white_space(text);
  const std::span<const std::string_view> all(words);
  const auto found = find_written_form_candidates(words);
  std::string out;
  std::size_t copied = 0;
  for (const WrittenFormCandidate& c : found) {
    // Byte range of the span, from the first byte of its first word to just past its last. In "we
    // hired twelve people" the span is word 2 with end 3, so from is 9 and to is 15. An empty span
    // would break the c.end - 1 lookup.
    const std::size_t from = static_cast<std::size_t>(words[c.start].data() - text.data());
    const std::size_t to = static_cast<std::size_t>(words[c.end - 1].data() + words[c.end - 1].size() - text.data());
    // Up to three words before the span serve as context. The indices are unsigned, so the test
    // against 3 keeps a span near the start from wrapping: start 2 gives 0 and two words of
    // context, start 5 gives 2 and three words.
    const std::size_t left_from = c.start >= 3 ? c.start - 3 : 0;
    const std::string left = join_with_spaces(all.subspan(left_from, c.start - left_from));
    // The same on the right, clamped to the last word: with 4 words and end 3, min(4, 6) - 3
    // leaves one word, and a span that ends the text gets an empty context.
    const std::string right = join_with_spaces(all.subspan(c.end, std::min(words.size(), c.end + 3) - c.end));
    // The span is handed over with single spaces between its words, so double blanks or line
    // breaks inside it do not reach the converter. Those outside are copied from text below.
    const auto converted = convert_written_form_span(join_with_spaces(all.subspan(c.start, c.end - c.start)),
                                                     c.span_class, left, right);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the splice goes on with the spoken bytes.
    EXPECT_TRUE(converted.has_value()) << "a candidate always converts";
    if (converted) {
      // Both sides lose their outer quotes, brackets and punctuation before the check, so it
      // judges the words alone. The spoken side is cut from the raw text, with its original
      // spacing.
      const std::string_view spoken = without_outer_marks(text.substr(from, to - from));
      const std::string_view written = without_outer_marks(*converted);
      // Model names have a check of their own, which also takes the neighbouring words; the other
      // classes are judged by span and written form alone.
      EXPECT_TRUE(c.span_class == SpanClass::MODEL ? model_name_reads_back(spoken, written, left, right)
                                                   : written_form_reads_back(spoken, written))
          << spoken << " -> " << *converted;
    }
    // Copies the untouched bytes between the previous span and this one. This needs candidates in
    // ascending order without overlap: were from smaller than copied, the unsigned length would
    // wrap and later text would be copied in.
    out.append(text.substr(copied, from - copied));
    out.append(converted.value_or(std::string(text.substr(from, to - from))));
    copied = to;
  }
  // The tail after the last span. With no candidates copied is still 0, so the whole text comes
  // back as it was.
  out.append(text.substr(copied));
  return out;
}

// One table row; the expected string has to match the output of describe exactly, including the "
// | " between spans.
struct FindCase {
  std::string text;
  std::string expected;  // the spans found, as "CLASS words | ...", or "none"
};

// The "none" rows hold number words that must stay spoken, such as idioms, a bare fraction, or an
// amount after "several". The others demand one span over the whole phrase: "five dollars and
// twenty cents" may not be cut at "and", which would leave two smaller amounts.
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

// The words around a number decide its class, and the rows also fix which of them belong to the
// span. "born in" and "meet at" stay outside, while "python", the unit "gigabytes" and the "the"
// before "fifth of may" are inside and so get replaced with the number.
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

// Model and version spans end where a mark parts two words, or before a word that no model name
// or spoken number holds; "a m" read across two words still makes a time.
TEST(FindWrittenFormCandidates, ModelAndVersionSpansStopAtMarksAndForeignWords) {
  // Marks stay attached to the words in the expected strings, because splitting happens at white
  // space only. That is how a row shows where a span stopped: a comma or closing bracket on its
  // last word means the following "pro" was not taken.
  const std::vector<FindCase> cases = {
      {"ask gpt five, pro users like it", "MODEL gpt five,"},
      {"(gpt five) pro users like it", "MODEL (gpt five)"},
      {"we tried \"gpt five pro\" yesterday", "MODEL \"gpt five pro\""},
      {"claude opus four, then sonnet four point five", "MODEL claude opus four, | MODEL sonnet four point five"},
      {"try cloud sonnet four point five on x high. Meet me there", "MODEL cloud sonnet four point five on x high."},
      {"gemini two point five flash lite model rocks", "MODEL gemini two point five flash lite model"},
      {"the qwen three thirty b a three b build runs", "MODEL qwen three thirty b a three b"},
      {"use gpt five at five a. m. sharp", "MODEL gpt five | TIME five a. m."},
      {"use qwen three a m today", "TIME three a m"},
      {"python three point twelve point one was out", "VERSION python three point twelve point one"},
      {"version three the next day", "VERSION version three"},
      {"version two point one of the app shipped", "VERSION version two point one"},
  };
  for (const FindCase& c : cases) EXPECT_EQ(describe(c.text, find(c.text)), c.expected) << c.text;
}

TEST(FindWrittenFormCandidates, SpansInRunningTextConvertAndNothingElseChanges) {
  // Double blanks, a tab, a line break, a comma and brackets sit around the spans on purpose.
  // Rebuilding the sentence from joined words would lose the spacing, so this fails if apply or
  // the offsets stop working on bytes.
  const std::string text =
      "So, we moved the agent to gpt five point five pro on the fifth of may.\n"
      "It cost  twenty five dollars,  and the  (qwen three asr)  model  stayed.\tDone";
  EXPECT_EQ(apply(text),
            "So, we moved the agent to GPT-5.5 Pro on the 5th of May.\n"
            "It cost  $25,  and the  (Qwen3-ASR)  model  stayed.\tDone");
}

TEST(FindWrittenFormCandidates, LongNumberRunsAreCutIntoBoundedSpans) {
  // Two hundred equal digits give the finder no natural place to stop, so the limit on span length
  // has to do the cutting.
  std::string text;
  for (int i = 0; i < 200; ++i) text += i == 0 ? "nine" : " nine";
  const auto words = split_white_space(text);
  const auto found = find_written_form_candidates(words);
  std::size_t previous_end = 0;
  for (const WrittenFormCandidate& c : found) {
    // No span may cover more than 28 words, however long the run.
    EXPECT_LE(c.end - c.start, 28u);
    // Ends are exclusive, so a span may start right where the previous one ended. The splice in
    // apply depends on this order.
    EXPECT_GE(c.start, previous_end) << "ascending and never overlapping";
    previous_end = c.end;
  }
  EXPECT_LE(previous_end, words.size());
}

TEST(FindWrittenFormCandidates, OrdinaryProseStaysByteIdentical) {
  // Opened in binary so that no platform translates line ends, since the comparison is byte for
  // byte.
  const std::filesystem::path path = std::filesystem::path(VX_FIXTURES_DIR) / "punctuation" / "written_form" / "prose.txt";
  std::ifstream file(path, std::ios::binary);
  // Stops the test when the fixture cannot be opened; an empty text would otherwise give "none"
  // and look like a pass.
  ASSERT_TRUE(file) << "prose fixture";
  std::stringstream content;
  content << file.rdbuf();
  const std::string prose = content.str();
  // A cut or emptied fixture would prove little, so the test insists on more than a thousand words
  // first.
  ASSERT_GT(split_white_space(prose).size(), 1000u);
  // describe goes first because its output names the offending spans, which is easier to read than
  // the difference between two long texts.
  EXPECT_EQ(describe(prose, find(prose)), "none");
  EXPECT_EQ(apply(prose), prose);
}

// Written text for each spoken text, as the walk and the span conversion give it together.
struct TextCase {
  std::string spoken;
  std::string written;
};

// Each row also runs the read-back check inside apply, so a row can fail there although its
// written text matches.
void expect_written(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(apply(c.spoken), c.written) << c.spoken;
}

// Parts with falling scales add up to one number in digits: 1,000,000,000 + 200,000,000 gives
// 1,200,000,000. A number with a single closing scale word keeps that word, so "five hundred
// twelve million" becomes "512 million". Currency follows the same split: "$1 billion", but
// "$2,500,000,000".
TEST(WrittenFormInRunningText, ScaleWordsAfterACompleteNumber) {
  expect_written({
      {"one billion two hundred million", "1,200,000,000"},
      {"two billion five hundred million dollars", "$2,500,000,000"},
      {"two trillion three hundred billion users", "2,300,000,000,000 users"},
      {"one million two hundred thousand three hundred forty five", "1,200,345"},
      {"three billion four hundred and five million euros", "\u20AC3,405,000,000"},
      {"seven million five hundred thousand records", "7,500,000 records"},
      {"five hundred twelve million people", "512 million people"},
      {"two point five million users", "2.5 million users"},
      {"one billion dollars", "$1 billion"},
      {"nine hundred ninety nine trillion", "999 trillion"},
  });
}

// "twenty second" can be the ordinal 22nd or a length of time, and the surrounding words settle
// it. "his ... birthday" makes it an ordinal, "a forty second delay" stays spoken, and a comma
// before the noun takes the cue away. The plural "seconds" leaves no doubt, so "forty seconds"
// becomes "40 seconds".
TEST(WrittenFormInRunningText, CompoundOrdinalsBeforeSecond) {
  expect_written({
      {"his twenty second birthday", "his 22nd birthday"},
      {"our forty second anniversary", "our 42nd anniversary"},
      {"the thirty second floor", "the 32nd floor"},
      {"one hundred second place", "102nd place"},
      {"the twenty second of the month", "the 22nd of the month"},
      {"on the twenty second of may", "on the 22nd of May"},
      {"may twenty second is a friday", "May 22 is a friday"},
      {"his forty first birthday", "his 41st birthday"},
      {"a forty second delay", "a forty second delay"},
      {"the ninety second mark", "the ninety second mark"},
      {"wait twenty second", "wait twenty second"},
      {"twenty second later it stopped", "twenty second later it stopped"},
      {"his twenty second, birthday", "his twenty second, birthday"},
      {"his twenty second birthday, then", "his 22nd birthday, then"},
      {"a two thousand second wait", "a two thousand second wait"},
      {"wait forty seconds please", "wait 40 seconds please"},
      {"a twenty minute walk", "a 20 minute walk"},
  });
}

// After "at", a run of single digits may be a phone number rather than a time, so such runs stay
// spoken. "seven oh five" fits hour and minutes and becomes 7:05, while "nine oh one one" has a
// digit too many. A time ends at "pm": the next "five" starts afresh and stays a word.
TEST(WrittenFormInRunningText, DigitStringsAfterAt) {
  expect_written({
      {"call me at nine one one", "call me at nine one one"},
      {"call me at one two three", "call me at one two three"},
      {"call me at five five five one two one two", "call me at five five five one two one two"},
      {"call me at four one five five five five one two one two", "call me at four one five five five five one two one two"},
      {"at nine oh one one", "at nine oh one one"},
      {"meet at seven oh five tomorrow", "meet at 7:05 tomorrow"},
      {"meet at five thirty pm", "meet at 5:30 PM"},
      {"at five pm five people came", "at 5 PM five people came"},
      {"at seventeen fifteen sharp", "at 17:15 sharp"},
  });
}

// A decade needs its century to become digits: "nineteen eighties" is 1980s, "eighteen hundreds"
// is 18 * 100 and so 1800s, but "the eighties" names no century and stays. The singular "eighty
// four" still makes a plain year.
TEST(WrittenFormInRunningText, SpokenDecades) {
  expect_written({
      {"the nineteen eighties", "the 1980s"},
      {"in the nineteen eighties we", "in the 1980s we"},
      {"the twenty twenties", "the 2020s"},
      {"the nineteen nineties were fun", "the 1990s were fun"},
      {"in the eighteen hundreds", "in the 1800s"},
      {"the twenty tens", "the 2010s"},
      {"in the eighties", "in the eighties"},
      {"in her twenties", "in her twenties"},
      {"born in nineteen eighty four", "born in 1984"},
  });
}

// A number trailing the currency without "cents" is unclear, so the whole phrase stays spoken, the
// dollars included. With "cents" the parts join as 75 and 63 hundredths, $75.63. A comma parts
// them into two spans, which convert separately.
TEST(WrittenFormInRunningText, MoneyWithStrayCents) {
  expect_written({
      {"seventy five dollars sixty three", "seventy five dollars sixty three"},
      {"it was five euros fifty", "it was five euros fifty"},
      {"twenty bucks fifty", "twenty bucks fifty"},
      {"seventy five dollars sixty three cents", "$75.63"},
      {"seventy five dollars and sixty three cents", "$75.63"},
      {"I paid seventy five dollars, sixty three people came", "I paid $75, 63 people came"},
      {"twenty dollars a month", "$20 a month"},
      {"five dollars to ten dollars", "$5 to $10"},
  });
}

// Words kept from a span hold their capitals, as in "The 5th" and "1 Cent", whether at the start
// of the text or after a full stop. The month gains its capital even when spoken in lower case.
TEST(WrittenFormInRunningText, CapitalsOfConvertedSpans) {
  expect_written({
      {"The fifth of May was sunny.", "The 5th of May was sunny."},
      {"We left. The fifth of May was sunny.", "We left. The 5th of May was sunny."},
      {"One Cent", "1 Cent"},
      {"Twenty Bucks is the price", "20 Bucks is the price"},
      {"Version two point one is out", "Version 2.1 is out"},
      {"on the fifth of may", "on the 5th of May"},
  });
}

// Random whole numbers from 1,000 to below 10^15, spoken with scale words inside a sentence,
// become one number with the same value.
TEST(WrittenFormInRunningText, SpokenIntegersWithScaleWordsKeepTheirValue) {
  // The fixed seed repeats the same values on each run, so a failing round can be reproduced.
  std::mt19937_64 random(20250612);
  std::uniform_int_distribution<int> group(1, 999);
  std::uniform_int_distribution<int> groups(2, 5);
  std::bernoulli_distribution empty_group(0.35);
  for (int round = 0; round < 1000; ++round) {
    Int128 value = 0;
    const int count = groups(random);
    // Builds the value in groups of three digits. The first group is at least 1, which keeps two
    // groups at 1,000 or more; later ones may be 0 so that scale words get skipped. Groups 2, 0
    // and 345 give 2, then 2,000, then 2,000,345.
    for (int i = 0; i < count; ++i) value = value * 1000 + (i > 0 && empty_group(random) ? 0 : group(random));
    const std::string written = apply("we counted " + cardinal_words(value) + " items");
    // Fatal, because the cut below counts on both ends being there: "we counted " has 11 bytes and
    // " items" has 6, hence the 17.
    ASSERT_TRUE(written.starts_with("we counted ") && written.ends_with(" items")) << written;
    std::string digits = written.substr(11, written.size() - 17);
    std::erase(digits, ',');
    const auto space = digits.find(' ');
    // A round value may keep its scale word, so "2 million" splits into the digits "2" and a scale
    // of 1,000,000. Without a blank the scale stays 1 and the digits are the full value.
    Int128 scale = 1;
    if (space != std::string::npos) {
      const auto scale_value = scale_word_value(digits.substr(space + 1));
      ASSERT_TRUE(scale_value.has_value()) << written;
      scale = *scale_value;
      digits.resize(space);
    }
    const auto number = parse_ascii_digits(digits);
    ASSERT_TRUE(number.has_value()) << written;
    // Compares the formatted text, so that a failure prints both numbers.
    EXPECT_EQ(format_plain_integer(*number * scale), format_plain_integer(value)) << written;
  }
}

// The ending has to be complete: "example.community" begins with ".com" yet must not match, and
// neither may the decimal in "version 1.5". Letter case makes no difference, and a file name
// ending in ".md" counts as well.
TEST(DomainNamePattern, FindsDomainsCaseInsensitively) {
  EXPECT_TRUE(domain_name_pattern().is_match("see Example.COM now"));
  EXPECT_TRUE(domain_name_pattern().is_match("read CLAUDE.md"));
  EXPECT_TRUE(domain_name_pattern().is_match("my-site.dev"));
  EXPECT_FALSE(domain_name_pattern().is_match("version 1.5 is out"));
  EXPECT_FALSE(domain_name_pattern().is_match("example.community"));
}

}  // namespace
}  // namespace vx::punctuation::written_form

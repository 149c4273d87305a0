/*
 * Finds two kinds of spoken slips in text already split into words and marks the words to drop: a
 * doubled "the" or preposition plus "the", and a number corrected aloud between commas. Matching
 * runs on lower-cased word cores, while the gaps, marks and casing are checked on the original
 * text. The two label functions write rule ids into a caller's table that must hold one entry per
 * word, because they index it without a check. Both leave spoken web and mail addresses alone,
 * where a repeated word or number may be meant. The number finder only reports word indices, so
 * the labelling and the atomic spans share one definition of a correction.
 */
#include "cleanup/targeted_rules.hpp"

#include <algorithm>
#include <initializer_list>

#include "cleanup/words.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

using WordList = std::initializer_list<std::string_view>;

bool in(std::string_view word, WordList list) { return std::find(list.begin(), list.end(), word) != list.end(); }

// Zero stands here but not in kOneToNine, so "zero" is a number alone while "twenty zero" is no
// two-word number.
const WordList kUnitOrTeen = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                              "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                              "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const WordList kTens = {"twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
const WordList kOneToNine = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
// A neighbour from this list suggests that the number beside it belongs to a larger expression, so
// the finder leaves such a correction alone.
const WordList kNumericContext = {"+",       "-",       "no",      "or",       "not",      "nor",     "and",
                                  "plus",    "minus",   "never",   "point",    "neither",  "hundred", "million",
                                  "billion", "decimal", "between", "negative", "positive", "thousand"};
const WordList kPrepositions = {"with", "from", "for", "in", "on", "at", "to", "of", "by"};
const WordList kAddressKeywords = {"url", "address", "website", "email", "visit"};
const WordList kAddressStructure = {"slash", "dot", "at"};

bool only_spaces_and_tabs(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// One digit anywhere is enough, so a mixed word such as "3pm" counts as numeric context although
// it is no number phrase.
bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> lowered_cores(std::string_view text, std::span<const CleanupWord> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const CleanupWord& w : words) out.push_back(lowercase_core(text, w));
  return out;
}

}  // namespace

bool is_unit_or_teen_word(std::string_view word) { return in(word, kUnitOrTeen); }
bool is_tens_word(std::string_view word) { return in(word, kTens); }

// Spans of zero or more than two words are refused. "twenty", "five" passes, "ten", "five" does
// not, because only a tens word can take a second word.
bool is_number_phrase(std::span<const std::string> words) {
  if (words.size() == 1) {
    const std::string& w = words[0];
    if (is_unit_or_teen_word(w) || is_tens_word(w)) return true;
    return !w.empty() && w.size() <= 12 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return words.size() == 2 && is_tens_word(words[0]) && in(words[1], kOneToNine);
}

bool is_numeric_context_word(std::string_view word) {
  return is_unit_or_teen_word(word) || is_tens_word(word) || has_ascii_digit(word) || in(word, kNumericContext);
}

bool in_spoken_address_context(std::string_view text, std::span<const CleanupWord> words, std::size_t start,
                               std::size_t after) {
  bool keyword = false;
  // The start is clamped so that the unsigned subtraction cannot wrap: with `start` 4 the scan
  // covers words 0 to 3, with `start` 9 words 3 to 8.
  for (std::size_t k = start >= 6 ? start - 6 : 0; k < start && !keyword; ++k) {
    keyword = in(lowercase_core(text, words[k]), kAddressKeywords) && !has_sentence_boundary(text, words, k, start);
  }
  if (!keyword) return false;
  // The boundary is measured from `start`, not from `after`, so a sentence that ends inside the
  // examined words also rules the address out.
  for (std::size_t m = after; m < words.size() && m < after + 12; ++m) {
    if (in(lowercase_core(text, words[m]), kAddressStructure) && !has_sentence_boundary(text, words, start, m)) {
      return true;
    }
  }
  return false;
}

Result<> label_function_word_repetition(std::string_view text, std::span<const CleanupWord> words, WordLabels& labels,
                                        const StopCheck& stop) {
  const std::vector<std::string> lower = lowered_cores(text, words);
  const std::size_t n = words.size();
  for (std::size_t d = 0; d < n; ++d) {
    if (auto e = check_stop(stop)) return fail(*e);
    // The two-word form goes first, and a match ends the inner loop. In "in the in the house" d is
    // 0, f is 2 and g is 4, so words 0 and 1 get the label.
    for (const std::size_t f : {std::size_t{2}, std::size_t{1}}) {
      // g is the word after the doubled pair and has to exist, so a text that ends in "the the"
      // keeps both. This bound also keeps the reads of d + 1 and d + f inside the list.
      const std::size_t g = d + 2 * f;
      if (g >= n) continue;
      // Every condition must hold; the cheap word comparison goes first, the address look-around last.
      const bool phrase = f == 2 ? in(lower[d], kPrepositions) && lower[d + 1] == "the" : lower[d] == "the";
      if (!phrase || !std::equal(lower.begin() + d, lower.begin() + d + f, lower.begin() + d + f)) continue;
      bool ok = true;
      for (std::size_t k = d; k <= g && ok; ++k) {
        ok = !words[k].literal && !words[k].casing_protected && is_word_or_number(text, words[k]);
        // The doubled words carry no marks and only spaces or tabs separate them.
        if (ok && k < g) {
          ok = words[k].core_end == words[k].end && only_spaces_and_tabs(gap_after(text, words, k));
        }
      }
      // Apart from a capital on the very first word of the text, the copies must be lower case, so
      // "The the cat" matches only at the start and "THE the" never does.
      for (std::size_t k = d; k < d + 2 * f && ok; ++k) {
        const std::string_view core = word_core(text, words[k]);
        ok = core == lower[k] || (k == 0 && core == capitalize_first(lower[k]));
      }
      if (!ok || in_spoken_address_context(text, words, d, g)) continue;
      // Only the first copy is labelled. In "the the the cat" the scan labels word 0 and then word
      // 1, which leaves one "the".
      for (std::size_t k = d; k < d + f; ++k) labels[k] = kFunctionWordRepetition;
      break;
    }
  }
  return {};
}

Result<std::vector<NumericCorrection>> find_explicit_numeric_corrections(std::string_view text,
                                                                         std::span<const CleanupWord> words,
                                                                         const StopCheck& stop) {
  std::vector<NumericCorrection> found;
  const std::size_t n = words.size();
  if (n < 2) return found;
  const std::vector<std::string> lower = lowered_cores(text, words);
  auto phrase = [&](std::size_t from, std::size_t count) {
    return from + count <= n && is_number_phrase(std::span<const std::string>(lower).subspan(from, count));
  };
  // b is the first marker word and starts at 1, since an old value must stand before it. "twenty,
  // no, thirty" gives b = 1 and the result {0, 2, 3}.
  for (std::size_t b = 1; b < n; ++b) {
    if (auto e = check_stop(stop)) return fail(*e);
    std::size_t marker_end = 0;
    if (lower[b] == "no" || lower[b] == "sorry" || lower[b] == "actually") {
      marker_end = b + 1;
    } else if (lower[b] == "or" && b + 1 < n && lower[b + 1] == "rather") {
      marker_end = b + 2;
    } else {
      continue;
    }
    if (marker_end >= n) continue;
    if (!comma_before_word(text, words, b) || !comma_after_word(text, words, marker_end - 1)) continue;
    std::size_t start = 0;
    // The longer old value is tried first. With "five" alone taken from "twenty five, no, thirty",
    // the "twenty" before it would count as numeric context and the correction would be dropped.
    if (b >= 2 && phrase(b - 2, 2)) {
      start = b - 2;
    } else if (phrase(b - 1, 1)) {
      start = b - 1;
    } else {
      continue;
    }
    std::size_t end = 0;
    if (phrase(marker_end, 2)) {
      end = marker_end + 2;
    } else if (phrase(marker_end, 1)) {
      end = marker_end + 1;
    } else {
      continue;
    }
    bool ok = true;
    // No word from the old value to the new one may be literal or have marks in front of its core.
    for (std::size_t k = start; k < end && ok; ++k) ok = !words[k].literal && words[k].start == words[k].core_start;
    if (!ok || has_sentence_boundary(text, words, start, end - 1)) continue;
    // Only the last word of each phrase may carry marks.
    for (std::size_t k = start; k + 1 < b && ok; ++k) ok = words[k].core_end == words[k].end;
    for (std::size_t k = marker_end; k + 1 < end && ok; ++k) ok = words[k].core_end == words[k].end;
    if (!ok) continue;
    // A numeric neighbour in the same sentence means that the phrase is only part of the number:
    // "one hundred twenty, no, thirty" is skipped here, and "twenty, no, thirty thousand" by the
    // check that follows.
    if (start > 0 && !has_sentence_boundary(text, words, start - 1, start) &&
        is_numeric_context_word(lower[start - 1])) {
      continue;
    }
    if (end < n && !has_sentence_boundary(text, words, end - 1, end) && is_numeric_context_word(lower[end])) continue;
    // Neighbouring results can share a value: "ten, sorry, twenty, sorry, thirty" gives {0, 2, 3}
    // and {2, 4, 5}. With "no" as the marker neither is reported, because "no" is itself a numeric
    // context word.
    found.push_back({start, marker_end, end});
  }
  return found;
}

Result<> label_explicit_numeric_corrections(std::string_view text, std::span<const CleanupWord> words,
                                            std::span<const punctuation::ByteRange> preserved, WordLabels& labels,
                                            const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(const std::vector<NumericCorrection> corrections,
                      find_explicit_numeric_corrections(text, words, stop));
  for (const NumericCorrection& c : corrections) {
    if (auto e = check_stop(stop)) return fail(*e);
    const std::size_t from = words[c.start].start;
    const std::size_t to = words[c.end - 1].end;
    // Both ranges are half-open, so a preserved range that merely touches the correction does not
    // block it.
    const bool overlaps = std::any_of(preserved.begin(), preserved.end(),
                                      [&](const punctuation::ByteRange& s) { return s.start < to && from < s.end; });
    const bool literal =
        std::any_of(words.begin() + c.start, words.begin() + c.end, [](const CleanupWord& w) { return w.literal; });
    if (overlaps || literal || in_spoken_address_context(text, words, c.start, c.end)) continue;
    // The new value stays unlabelled. A chain still reduces to its last value, as the next
    // correction labels the shared one as its old value.
    for (std::size_t k = c.start; k < c.marker_end; ++k) labels[k] = kExplicitNumericCorrection;
  }
  return {};
}

// Works from the raw text and applies neither the preserved ranges nor the address test, so it can
// return spans that the labelling passes over. Spans of chained corrections may overlap.
Result<std::vector<punctuation::ByteRange>> atomic_correction_spans(std::string_view text, const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(const std::vector<CleanupWord> words, split_cleanup_words(text, stop));
  VX_ASSIGN_OR_RETURN(const std::vector<NumericCorrection> corrections,
                      find_explicit_numeric_corrections(text, words, stop));
  std::vector<punctuation::ByteRange> spans;
  spans.reserve(corrections.size());
  for (const NumericCorrection& c : corrections) spans.push_back({words[c.start].start, words[c.end - 1].end});
  return spans;
}

}  // namespace vx::cleanup

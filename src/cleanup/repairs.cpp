/*
 * Finds word ranges a clean-up may drop, working on word indices and lower-cased cores without
 * changing the text. Cue words and retracted sentences are collected in one pass, and phrases
 * repeated around a filler or comma in another. detect_repairs merges both lists before one shared
 * filter, so overlaps between the two kinds are settled together. Targeted ranges come straight
 * from the numeric correction finder and skip that filter. A stop request ends a scan with an
 * error, so no partial list is returned.
 */
#include "cleanup/repairs.hpp"

#include <algorithm>
#include <array>

#include "cleanup/targeted_rules.hpp"
#include "cleanup/words.hpp"

namespace vx::cleanup {

namespace {

// Applies to the whole dropped range, cue included, and not to the repair that stays.
constexpr std::size_t kMaxRepairWords = 8;

bool is_free(const CleanupWord& w) { return !w.casing_protected && !w.literal; }

// The tie on end puts equal ranges side by side, which dedup_ranges needs, and lets the shorter of
// two ranges with one start be tried first.
void sort_ranges(std::vector<WordRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const WordRange& a, const WordRange& b) {
    return a.first != b.first ? a.first < b.first : a.end < b.end;
  });
}

// Goes from left to right and keeps a range only if it starts at or after the end of the last kept
// one: {0,3}, {2,4}, {3,5} become {0,3}, {3,5}. Over-long ranges are skipped before the overlap
// test, so they never block a shorter one.
std::vector<WordRange> filter_ranges(std::vector<WordRange> ranges) {
  sort_ranges(ranges);
  dedup_ranges(ranges);
  std::vector<WordRange> kept;
  for (const WordRange& r : ranges) {
    if (r.end - r.first > kMaxRepairWords) continue;
    if (!kept.empty() && r.first < kept.back().end) continue;
    kept.push_back(r);
  }
  return kept;
}

// A "." "?" or "!" in the trailing part of word i or in the gap after it (line breaks too).
bool ends_sentence(std::string_view text, std::span<const CleanupWord> words, std::size_t i) {
  return has_sentence_boundary(text, words, i, i + 1);
}

Result<std::vector<WordRange>> unfiltered_self_corrections(std::string_view text, std::span<const CleanupWord> words,
                                                           const StopCheck& stop) {
  const std::size_t n = words.size();
  std::vector<std::string> lower(n);
  for (std::size_t i = 0; i < n; ++i) lower[i] = lowercase_core(text, words[i]);
  std::vector<WordRange> ranges;

  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (!is_free(words[i])) continue;
    // f is the first word of the cue, which is also the end of the abandoned words. In "red, or
    // rather blue" it moves back to "or", so the comma is looked for before "or" and the range
    // {0,3} leaves "blue".
    std::size_t f = i;
    if (lower[i] == "rather" || lower[i] == "actually" || lower[i] == "sorry") {
      if (lower[i] == "rather" && i > 0 && is_free(words[i - 1]) && lower[i - 1] == "or") f = i - 1;
      if (!comma_before_word(text, words, f)) continue;
    } else if (lower[i] == "no") {
      // A bare "no" is common in ordinary speech, so it counts as a cue only with a comma on both
      // sides.
      if (!comma_before_word(text, words, i) || !comma_after_word(text, words, i)) continue;
    } else {
      continue;
    }
    // The repair: at most three words after the cue, up to a protected word, a sentence
    // break, or a comma followed by a clause connective.
    const std::size_t limit = std::min(n, i + 4);
    std::size_t c = std::max(i + 1, limit);
    for (std::size_t g = i + 1; g < limit; ++g) {
      if (!is_free(words[g])) {
        c = g;
        break;
      }
      // In "five, sorry, six, because it rained" the comma and "because" stop the repair at one
      // word, so only "five, sorry," is dropped.
      if (g > i + 1 && (ends_sentence(text, words, g - 1) ||
                        (comma_after_word(text, words, g - 1) && is_clause_connective(lower[g])))) {
        c = g;
        break;
      }
    }
    const std::size_t length = c - (i + 1);
    if (length == 0) continue;
    // As many words are abandoned as the repair has. In "at five, no, at six" the repair is two
    // words long, so the range {0,3} leaves "at six". A protected word, a sentence boundary or the
    // start of the text within that reach gives no range, and neither does a repair equal to the
    // words it would replace.
    for (std::size_t k = 1; k <= length; ++k) {
      if (f < k || !is_free(words[f - k]) || has_sentence_boundary(text, words, f - k, f)) break;
      if (k == length && !std::equal(lower.begin() + (f - k), lower.begin() + f, lower.begin() + (i + 1))) {
        ranges.push_back({f - k, i + 1});
      }
    }
  }

  if (auto e = check_stop(stop)) return fail(*e);
  // Second pass, for "Actually," opening a sentence: the whole sentence before it is dropped with
  // the cue. Here a line break alone does not count as the opening; a ".", "?" or "!" must come
  // first.
  for (std::size_t i = 1; i < n; ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (!is_free(words[i]) || lower[i] != "actually") continue;
    const bool opens_sentence = trailing_part(text, words[i - 1]).find_first_of(".?!") != std::string_view::npos ||
                                gap_after(text, words, i - 1).find_first_of(".?!") != std::string_view::npos;
    if (!opens_sentence || trailing_part(text, words[i]).find(',') == std::string_view::npos || i + 1 >= n) continue;
    if (ends_sentence(text, words, i) || !is_free(words[i + 1])) continue;
    std::size_t first = 0;
    // The walk starts by testing the gap before word i - 1, so the sentence end just before the
    // cue is not taken for the start. "Hi. Send five. Actually, send six." gives {1,4}; without an
    // earlier boundary, first stays 0.
    for (std::size_t j = i - 1; j > 0; --j) {
      if (ends_sentence(text, words, j - 1)) {
        first = j;
        break;
      }
    }
    ranges.push_back({first, i + 1});
  }
  return ranges;
}

}  // namespace

// The match is exact, so callers must pass a lower-cased word.
bool is_clause_connective(std::string_view word) {
  static constexpr std::array<std::string_view, 19> kConnectives = {
      "or",    "so",    "if",    "and",    "but",    "nor",    "for",     "yet",     "when",    "after",
      "until", "while", "since", "before", "unless", "though", "because", "whereas", "although"};
  return std::find(kConnectives.begin(), kConnectives.end(), word) != kConnectives.end();
}

std::vector<std::string> range_words(std::string_view text, std::span<const CleanupWord> words, std::size_t first,
                                     std::size_t end) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < end && i < words.size(); ++i) out.push_back(lowercase_core(text, words[i]));
  return out;
}

void dedup_ranges(std::vector<WordRange>& ranges) {
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
}

Result<std::vector<WordRange>> detect_self_corrections(std::string_view text, std::span<const CleanupWord> words,
                                                       const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(std::vector<WordRange> ranges, unfiltered_self_corrections(text, words, stop));
  return filter_ranges(std::move(ranges));
}

Result<std::vector<WordRange>> detect_filler_repetitions(std::string_view text, std::span<const CleanupWord> words,
                                                         const StopCheck& stop) {
  const std::size_t n = words.size();
  std::vector<std::string> lower(n);
  for (std::size_t i = 0; i < n; ++i) lower[i] = lowercase_core(text, words[i]);
  std::vector<WordRange> ranges;
  for (std::size_t s = 0; s < n; ++s) {
    if (auto e = check_stop(stop)) return fail(*e);
    // Tries phrases of g = 1 to 3 words with v = 1 or 2 words between the copies. The bound leaves
    // room for both copies and at least one word between them.
    for (std::size_t g = 1; g <= 3 && s + 1 + 2 * g <= n; ++g) {
      for (std::size_t v = 1; v <= 2; ++v) {
        const std::size_t between = s + g;
        const std::size_t second = between + v;
        if (second + g > n) break;
        bool ok = true;
        for (std::size_t k = 0; k < g && ok; ++k) ok = is_free(words[s + k]) && is_free(words[second + k]);
        if (!ok || !std::equal(lower.begin() + s, lower.begin() + between, lower.begin() + second)) continue;
        bool separated = false;
        // Equal phrases alone are not enough: an "um" or "uh" must stand between them, or a comma
        // must follow the first copy or a word between.
        for (std::size_t k = between; k < second && !separated; ++k) separated = lower[k] == "um" || lower[k] == "uh";
        for (std::size_t k = between - 1; k < second && !separated; ++k) separated = comma_after_word(text, words, k);
        if (!separated || has_sentence_boundary(text, words, between - 1, second)) continue;
        // The second copy stays: "the, um, the" gives {0,2}. The nearest second copy wins for each
        // phrase length.
        ranges.push_back({s, second});
        break;
      }
    }
  }
  // Different phrase lengths can find the same range: "in the um in the" yields {0,3} for both g =
  // 1 and g = 2.
  sort_ranges(ranges);
  dedup_ranges(ranges);
  return ranges;
}

Result<std::vector<WordRange>> detect_repairs(std::string_view text, std::span<const CleanupWord> words,
                                              const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(std::vector<WordRange> ranges, unfiltered_self_corrections(text, words, stop));
  if (auto e = check_stop(stop)) return fail(*e);
  VX_ASSIGN_OR_RETURN(const std::vector<WordRange> repetitions, detect_filler_repetitions(text, words, stop));
  ranges.insert(ranges.end(), repetitions.begin(), repetitions.end());
  return filter_ranges(std::move(ranges));
}

Result<std::vector<WordRange>> targeted_repair_ranges(std::string_view text, std::span<const CleanupWord> words,
                                                      const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(const std::vector<NumericCorrection> corrections,
                      find_explicit_numeric_corrections(text, words, stop));
  std::vector<WordRange> ranges;
  ranges.reserve(corrections.size());
  // The new value after the marker lies outside the range and so survives.
  for (const NumericCorrection& c : corrections) ranges.push_back({c.start, c.marker_end});
  return ranges;
}

}  // namespace vx::cleanup

#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"

// Spoken repairs: a correction marked by a cue word ("Tuesday, sorry, Wednesday"), a
// sentence taken back ("... five. Actually, ..."), and a phrase repeated around a filler
// ("the, um, the"). Finds the word ranges a clean-up may drop; changes no text.
namespace vx::cleanup {

// A half-open range of word indices, end > first.
struct WordRange {
  std::size_t first = 0;
  std::size_t end = 0;
  friend bool operator==(const WordRange&, const WordRange&) = default;
};

// One of the 19 clause connectives ("or", "so", "because", ...), already lower-cased.
bool is_clause_connective(std::string_view word);
// The lower-cased cores of words [first, end).
std::vector<std::string> range_words(std::string_view text, std::span<const CleanupWord> words, std::size_t first,
                                     std::size_t end);
// Removes consecutive equal ranges of a sorted list.
void dedup_ranges(std::vector<WordRange>& ranges);

// Cue-word repairs and corrected sentences: abandoned words with their cue, filtered to
// non-overlapping ranges of at most 8 words.
[[nodiscard]] Result<std::vector<WordRange>> detect_self_corrections(std::string_view text,
                                                                     std::span<const CleanupWord> words,
                                                                     const StopCheck& stop);
// Filler- or comma-separated repetitions: the first copy with the words between, sorted and
// de-duplicated, not filtered.
[[nodiscard]] Result<std::vector<WordRange>> detect_filler_repetitions(std::string_view text,
                                                                       std::span<const CleanupWord> words,
                                                                       const StopCheck& stop);
// Both kinds together, filtered like the self-corrections.
[[nodiscard]] Result<std::vector<WordRange>> detect_repairs(std::string_view text, std::span<const CleanupWord> words,
                                                            const StopCheck& stop);
// The old value and marker of every explicit spoken number correction.
[[nodiscard]] Result<std::vector<WordRange>> targeted_repair_ranges(std::string_view text,
                                                                    std::span<const CleanupWord> words,
                                                                    const StopCheck& stop);

}  // namespace vx::cleanup

#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"
#include "punctuation/types.hpp"

// Two deterministic disfluency rules of the rule pass ("the the cat", "twenty, no, thirty")
// and the finder of explicit spoken number corrections that other passes share.
namespace vx::cleanup {

// One optional rule id per word (empty: no label); a later rule overwrites an earlier one.
using WordLabels = std::vector<std::string_view>;

inline constexpr std::string_view kFunctionWordRepetition = "targeted_function_word_repetition";
inline constexpr std::string_view kExplicitNumericCorrection = "host_explicit_numeric_correction";

// An explicit correction found at a marker: old value words [start, b), marker
// [b, marker_end), new value [marker_end, end).
struct NumericCorrection {
  std::size_t start = 0;
  std::size_t marker_end = 0;
  std::size_t end = 0;
  friend bool operator==(const NumericCorrection&, const NumericCorrection&) = default;
};

bool is_unit_or_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
// One word (unit, teen, tens, or 1 to 12 ASCII digits) or a tens word and one of one..nine;
// the words are lower-cased cores.
bool is_number_phrase(std::span<const std::string> words);
bool is_numeric_context_word(std::string_view word);

// True when an address keyword ("visit", "email", ...) lies among the six words before
// `start` in the same sentence and an address structure word ("dot", "slash", "at") among
// the twelve words from `after` on, in the same sentence.
bool in_spoken_address_context(std::string_view text, std::span<const CleanupWord> words, std::size_t start,
                               std::size_t after);

// Labels the first copy of a doubled "the" or preposition plus "the".
[[nodiscard]] Result<> label_function_word_repetition(std::string_view text, std::span<const CleanupWord> words,
                                                      WordLabels& labels, const StopCheck& stop);

// Every comma-marked correction of a spoken number ("twenty, no, thirty"), in text order.
[[nodiscard]] Result<std::vector<NumericCorrection>> find_explicit_numeric_corrections(
    std::string_view text, std::span<const CleanupWord> words, const StopCheck& stop);

// Labels the old value and the marker of every correction outside spoken addresses.
[[nodiscard]] Result<> label_explicit_numeric_corrections(std::string_view text, std::span<const CleanupWord> words,
                                                          std::span<const punctuation::ByteRange> preserved,
                                                          WordLabels& labels, const StopCheck& stop);

// The byte range of every complete correction (old value, marker and new value).
[[nodiscard]] Result<std::vector<punctuation::ByteRange>> atomic_correction_spans(std::string_view text,
                                                                                  const StopCheck& stop);

}  // namespace vx::cleanup

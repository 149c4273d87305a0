#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "punctuation/types.hpp"

namespace vx::punctuation {

// One white-space-separated piece of a text, as the spoken-address recogniser reads it.
struct SourceToken {
  std::string_view word;  // the core: the piece without its leading and trailing edge marks
  std::size_t core_start = 0;
  std::size_t core_end = 0;
  std::size_t raw_start = 0;
  std::size_t raw_end = 0;
  // Inside a quotation, on an indented or quoted (">") line: never part of an address.
  bool is_protected = false;
};

// Quotation and code spans, by one walk over the characters: straight quotes, a straight
// single quote that does not follow a letter or digit, "‘…’", "“…”" and runs of n backticks
// closed by exactly n. An unclosed span runs to the end. Cancelled when the flag is seen.
[[nodiscard]] PunctuationResult<std::vector<ByteRange>> quotation_spans(std::string_view text,
                                                                        const CancelFlag& cancel);

// The white-space tokens of the text with their cores and protected flags; Cancelled when
// the flag is seen before a character of the quotation walk or before a token.
[[nodiscard]] PunctuationResult<std::vector<SourceToken>> tokenize_source_words(std::string_view text,
                                                                                const CancelFlag& cancel);

// The spans of spoken web and e-mail addresses that punctuation must leave alone, found
// over the tokens of a text. The clean-up subsystem owns the recogniser and passes it in;
// an empty function means the caller wants no address scan.
using AddressSpanFinder = std::function<PunctuationResult<std::vector<ByteRange>>(
    std::string_view text, std::span<const SourceToken> tokens, const CancelFlag& cancel)>;

}  // namespace vx::punctuation

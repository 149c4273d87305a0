#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/regex.hpp"
#include "punctuation/source_tokens.hpp"
#include "punctuation/types.hpp"

// Punctuation never rewrites words: a text is cut into source words, and only the gaps
// between them and the capitals of unprotected words may change.
namespace vx::punctuation {

struct SourceWord {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool is_protected = false;
};

struct SourceWords {
  std::string text;
  std::vector<SourceWord> words;
  std::vector<ByteRange> protected_spans;  // sorted by start, merged
  // Lowercased words seen capitalised mid-sentence: names, never lowered.
  std::unordered_set<std::string> names;

  std::string_view word_text(std::size_t i) const {
    return std::string_view(text).substr(words[i].start, words[i].end - words[i].start);
  }
};

// Letters and digits with inner straight or curly apostrophes; built once per process.
const Regex& word_pattern();
// "[—–]|--"; built once per process.
const Regex& dash_pattern();

// Full Unicode lower case (ASCII words take a fast path).
std::string lowercase_word(std::string_view word);

// The source words of a text with their protected flags: quotations, code, spoken
// addresses (found by `find_address_spans`), technical tokens, digit groups and
// vocabulary occurrences. Fails with Cancelled, Config (a vocabulary pattern) or Output.
[[nodiscard]] PunctuationResult<SourceWords> build_source_words(std::string_view text,
                                                                std::span<const VocabularyEntry> vocabulary,
                                                                const CancelFlag& cancel,
                                                                const AddressSpanFinder& find_address_spans);

// Gap i: from the end of word i to the start of word i + 1, or to the end for the last word.
std::string_view word_gap(const SourceWords& words, std::size_t i);
// Owned copies of gaps from..to-1.
std::vector<std::string> collect_word_gaps(const SourceWords& words, std::size_t from, std::size_t to);

// Yes when the lowercased word-pattern matches of a and b form equal sequences.
bool same_words(std::string_view a, std::string_view b);

using VocabularyPatterns = std::shared_ptr<const std::vector<Regex>>;
// One case-insensitive literal pattern per non-empty heard or written text of each enabled
// entry; the last list built is cached process-wide. Fails with Cancelled or Config.
[[nodiscard]] PunctuationResult<VocabularyPatterns> vocabulary_term_patterns(
    std::span<const VocabularyEntry> vocabulary, const CancelFlag& cancel);
// Matches of the first pattern left to right, then of the second, and so on.
std::vector<ByteRange> vocabulary_occurrences(const std::vector<Regex>& patterns, std::string_view text);

}  // namespace vx::punctuation

/*
 * Test helpers that take a text to source words and on to a punctuated string. punctuate gets its
 * words from source_words_of, so both see spoken addresses the same way, and a failed step is
 * reported with the text that caused it.
 */
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/spoken_address.hpp"
#include "punctuation/placement.hpp"
#include "punctuation/source_words.hpp"

namespace vx::test {

// Source words with the real spoken-address recogniser, as the clean-up pipeline wires it.
inline punctuation::SourceWords source_words_of(std::string_view text,
                                                std::span<const punctuation::VocabularyEntry> vocabulary = {}) {
  static const punctuation::CancelFlag never{false};
  auto words = punctuation::build_source_words(text, vocabulary, never, cleanup::spoken_address_protected_spans);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
  // failure the caller goes on with an empty SourceWords.
  EXPECT_TRUE(words.has_value()) << text;
  return words ? std::move(*words) : punctuation::SourceWords{};
}

// The text with marks placed from `labels`, or by the rules without them.
inline std::string punctuate(std::string_view text, bool casing,
                             std::optional<std::vector<punctuation::PunctuationLabel>> labels = std::nullopt,
                             std::span<const punctuation::VocabularyEntry> vocabulary = {}) {
  static const punctuation::CancelFlag never{false};
  const punctuation::SourceWords words = source_words_of(text, vocabulary);
  std::optional<std::span<const punctuation::PunctuationLabel>> view;
  // The span borrows from the by-value parameter, which outlives the call below.
  if (labels) view = std::span<const punctuation::PunctuationLabel>(*labels);
  auto placed = punctuation::place_punctuation_marks(words, view, never, casing);
  EXPECT_TRUE(placed.has_value()) << text;
  return placed ? *placed : std::string("<failed>");
}

}  // namespace vx::test

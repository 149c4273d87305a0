#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cleanup/rules.hpp"
#include "cleanup/spoken_address.hpp"
#include "cleanup/targeted_rules.hpp"
#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

// Dictation-like pieces: fillers, pauses, repetitions, corrections, numbers, quotations and
// spoken addresses that stay spoken. None ends in a word that a filler could double ("the",
// "i mean", ...), so deleting a filler never makes a new repetition.
const std::vector<std::string_view> kFragments = {
    "we met at noon",
    "so we left early",
    "i recieve teh mail",
    "the plan is good",
    "Dr. smith arrived",
    "we have 5",
    "she said \"we are um done.\" the end",
    "it costs twenty, no, thirty dollars",
    "twenty one, sorry, twenty two people",
    "meet at 5, or rather, 6 tonight",
    "the the cat sat",
    "we met in the in the morning",
    "I mean I mean it works",
    "you know, you know it is fine",
    "kind of kind of big",
    "NASA called",
    "so... we waited",
    "we waited ... then left",
    "...",
    "email me at john at example dot com maybe",
    "email me at jane at example dot org slash docs",
    "visit docs dot example dot io or not",
    "email me at bob um at example",
    "contact sales at shop dot com, probably",
    "5 um, I think",
    "um,",
    "uh,",
    "well, um, fine",
    "the. the. dog ran",
    "iPhone sales grew",
    "set 12 items",
    "call 555 0100 now",
    "the, um, the blue one",
    "Then we left",
};
const std::vector<std::string_view> kSeparators = {" ", ", ", ". ", "\n", "? "};

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> count(1, 6);
  std::uniform_int_distribution<std::size_t> fragment(0, kFragments.size() - 1);
  std::uniform_int_distribution<std::size_t> separator(0, kSeparators.size() - 1);
  std::string text;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += kSeparators[separator(rng)];
    text += kFragments[fragment(rng)];
  }
  return text;
}

bool is_number_word(const std::string& lower) {
  const bool digits = std::any_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits || is_unit_or_teen_word(lower) || is_tens_word(lower);
}

// Lower-cased numeric word cores and how often each occurs, leaving out the words in
// [skip_from, skip_to) ranges.
std::map<std::string, int> numbers_of(std::string_view text,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& skip) {
  std::map<std::string, int> counts;
  const std::vector<CleanupWord> words = *split_cleanup_words(text, StopCheck{});
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::any_of(skip.begin(), skip.end(), [&](const auto& r) { return i >= r.first && i < r.second; })) continue;
    const std::string lower = lowercase_core(text, words[i]);
    if (is_number_word(lower)) ++counts[lower];
  }
  return counts;
}

TEST(RuleCleanupProperty, KeepsAddressesAndNumbersAndIsIdempotent) {
  std::mt19937 rng(20240518);
  for (int round = 0; round < 600; ++round) {
    const std::string text = random_text(rng);
    auto first = apply_rule_cleanup(text, CleanupMode::Clean, {}, StopCheck{}, true);
    ASSERT_TRUE(first.has_value()) << text;
    const std::string& cleaned = first->cleaned_text;

    // Every spoken address left spoken comes through byte for byte.
    const auto spans = find_preserved_address_spans(text, StopCheck{});
    ASSERT_TRUE(spans.has_value());
    for (const punctuation::ByteRange& span : *spans) {
      EXPECT_NE(cleaned.find(text.substr(span.start, span.end - span.start)), std::string::npos)
          << "text: " << text << "\ncleaned: " << cleaned;
    }

    // No number goes, except the old value of a spoken correction ("twenty, no, thirty").
    const std::vector<CleanupWord> words = *split_cleanup_words(text, StopCheck{});
    std::vector<std::pair<std::size_t, std::size_t>> corrected;
    const auto corrections = find_explicit_numeric_corrections(text, words, StopCheck{});
    ASSERT_TRUE(corrections.has_value());
    for (const NumericCorrection& c : *corrections) {
      corrected.emplace_back(c.start, c.marker_end);
    }
    const std::map<std::string, int> kept = numbers_of(cleaned, {});
    for (const auto& [number, count] : numbers_of(text, corrected)) {
      const auto found = kept.find(number);
      EXPECT_GE(found == kept.end() ? 0 : found->second, count)
          << number << "\ntext: " << text << "\ncleaned: " << cleaned;
    }

    // Cleaning the cleaned text changes nothing.
    auto second = apply_rule_cleanup(cleaned, CleanupMode::Clean, {}, StopCheck{}, true);
    ASSERT_TRUE(second.has_value()) << cleaned;
    EXPECT_EQ(second->cleaned_text, cleaned) << "text: " << text;
    EXPECT_TRUE(second->accepted_edits.empty()) << "text: " << text;

    // The edits alone rebuild the cleaned text from the source.
    EXPECT_EQ(*apply_rule_edits(text, first->accepted_edits, StopCheck{}), cleaned);
  }
}

}  // namespace
}  // namespace vx::cleanup

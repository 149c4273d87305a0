#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

// Spoken numbers are read exactly, in 128-bit arithmetic that checks every step.
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

// An exact signed decimal: mantissa / 10^scale. 2.50 (250, 2) and 2.5 (25, 1) stay distinct,
// because the written form shows exactly `scale` fractional digits.
struct DecimalValue {
  Int128 mantissa = 0;
  std::uint32_t scale = 0;  // at most kMaxDecimalScale

  friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
};

inline constexpr std::uint32_t kMaxDecimalScale = 36;

// The number-word tables, shared with the verbalising rules.
inline constexpr std::array<std::string_view, 20> kUnitWords = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen",
};
// Indexed by the tens digit: the value of kTensWords[i] is 10 * i.
inline constexpr std::array<std::string_view, 10> kTensWords = {
    "zero", "ten", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
};
struct ScaleWord {
  std::string_view word;
  std::int64_t value;
};
// Ascending; "hundred" is deliberately absent: only the below-thousand reader knows it.
inline constexpr std::array<ScaleWord, 4> kScaleWords = {{
    {"thousand", 1'000},
    {"million", 1'000'000},
    {"billion", 1'000'000'000},
    {"trillion", 1'000'000'000'000},
}};

// Merges digit groups the recogniser split: "1 500 000" becomes "1500000"; "15 20" stays.
std::vector<std::string> join_digit_groups(Words words);
// The general reader: signs, digits, "point" fractions, scale words. Nothing on any fault.
std::optional<DecimalValue> parse_spoken_decimal(Words words, bool allow_a);
// Whole numbers with scale words in strictly decreasing order; nothing on any fault.
std::optional<Int128> parse_cardinal_words(Words words, bool allow_a);
// 0 to 999 in words or digits.
std::optional<int> parse_below_thousand(Words words);
// The value of a unit, teen or tens word.
std::optional<int> lookup_number_word(std::string_view word);
// The value of "thousand", "million", "billion" or "trillion".
std::optional<Int128> scale_word_value(std::string_view word);
// "twenty" to "ninety", "hundred" or a scale word: a unit word ("two") or ordinal word
// ("second") after it still belongs to the same number.
bool is_open_number_word(std::string_view word);
// Some word is "thousand", "million", "billion" or "trillion".
bool has_scale_word(Words words);
// "zero" to "nine", "o" or "oh".
bool is_digit_word(std::string_view word);
// The digit of a digit word ("o" and "oh" are "0"); any other word comes back unchanged.
std::string digit_word_text(std::string_view word);

// Digits with thousands separators and exactly `scale` fractional digits: "2,506", "0.05".
std::string format_grouped_decimal(const DecimalValue& value);
// As format_grouped_decimal without trailing fractional zeros: "1,500,000".
std::string format_trimmed_decimal(const DecimalValue& value);
// Decimal digits, "-" when negative, no separators.
std::string format_plain_integer(Int128 value);

// The written form of a spoken number ("2,506", "2.5 million", "5,000"), or nothing.
// Without allow_small, whole numbers below ten stay in words.
std::optional<std::string> number_words_to_digits(Words words, bool allow_small, bool allow_a);
// A range "X to Y" as its two written ends, or nothing.
std::optional<std::pair<std::string, std::string>> parse_spoken_range(Words words, bool allow_small);

// The integer part, truncated, is below ten in absolute value.
bool is_below_ten(const DecimalValue& value);
// The value is above zero and its integer part below 1,000.
bool is_positive_below_thousand(const DecimalValue& value);
// The whole number, when the value has no fractional part.
std::optional<Int128> exact_integer(const DecimalValue& value);

// Digits (ASCII only) read as a non-negative 128-bit value; nothing on overflow or any other
// character, so digits of other scripts are refused.
std::optional<Int128> parse_ascii_digits(std::string_view digits);

}  // namespace vx::punctuation::written_form

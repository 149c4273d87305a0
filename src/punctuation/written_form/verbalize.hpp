#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/written_form/numbers.hpp"

namespace vx::punctuation::written_form {

// The spoken readings of a written text: every plausible way to say it aloud, in order, without
// duplicates. A text no rule recognises reads as itself; an empty text has no readings.
std::vector<std::string> verbalise_text(std::string_view text);
// The readings of one number ("1,234", "-3.05"); empty when the text is not a number.
std::vector<std::string> verbalise_number(std::string_view number);

// "one hundred twenty three" (no hyphens, no "and"); negatives start with "minus".
std::string cardinal_words(Int128 value);
// "twenty first", "one hundredth".
std::string ordinal_words(Int128 value);
// The correct ordinal suffix of a whole number: "st", "nd", "rd" or "th".
std::string_view ordinal_suffix(Int128 value);

// The cardinal word of an ordinal word ("fifth" gives "five", "hundredth" gives "hundred").
std::optional<std::string_view> lookup_ordinal_word(std::string_view word);
// The tens digit of a spoken decade: "eighties" gives 8, "tens" 1, "hundreds" 0 (the 1900s).
std::optional<int> lookup_decade_word(std::string_view word);
// Month index 0 to 11 of a month name, ignoring ASCII case.
std::optional<int> lookup_month_name(std::string_view word);
// The written spelling of a month ("January" ... "December"); index must be 0 to 11.
std::string_view month_name(int index);

// A currency symbol with its spoken unit words.
struct CurrencyUnit {
  std::string_view symbol;
  std::string_view singular;
  std::string_view plural;
};
std::span<const CurrencyUnit> currency_units();
// One of the letter abbreviations written with "&" ("R&D", "AT&T").
bool is_ampersand_form(std::string_view text);

// The comparison key of a text: its written-form words with digit groups joined, "and" dropped
// and every number replaced by its first reading.
std::string spoken_key(std::string_view text);
// The acceptance check: does `written`, read aloud, say what `spoken` said?
bool written_form_reads_back(std::string_view spoken, std::string_view written);

}  // namespace vx::punctuation::written_form

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "punctuation/written_form/numbers.hpp"
#include "punctuation/written_form/span_class.hpp"

namespace vx::punctuation::written_form {

// The candidate written form of a span of `span_class`, or nothing. `words` are the span's
// written-form words (at least one), the contexts the up to three words on either side (empty
// when absent), `span_text` the trimmed span as recognised. MODEL spans answer nothing here:
// the model-name renderer handles them.
std::optional<std::string> convert_number_span(Words words, SpanClass span_class, std::string_view left_context,
                                               std::string_view right_context, std::string_view span_text);

// The MONEY rule: "$5.25", "$5 to $10", "20 bucks", "50 cents".
std::optional<std::string> convert_money_span(Words words);
// A spoken year: "two thousand five", "nineteen hundred", "twenty oh five".
std::optional<Int128> parse_spoken_year(Words words);
// The first year of a spoken decade: "nineteen eighties" gives 1980, "nineteen hundreds" 1900.
std::optional<Int128> parse_spoken_decade(Words words);
// A spoken ordinal: "twenty first", "21st" (with the correct suffix only).
std::optional<Int128> parse_spoken_ordinal(Words words);

bool is_measure_unit(std::string_view word);
bool is_time_unit(std::string_view word);
// "and" becomes "&", single letters upper case, all joined: "r and d" gives "R&D".
std::string join_ampersand_letters(Words words);

// Days in month `month` (0 to 11) of `year`; February has 29 in leap years.
int days_in_month(int month, Int128 year);

}  // namespace vx::punctuation::written_form

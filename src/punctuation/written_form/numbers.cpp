/*
 * Reads numbers given as words or digits into exact 128-bit decimals and writes them back as
 * digits with separators. Reading goes down in layers: the decimal reader merges split digit
 * groups, strips the sign, handles a lone numeral, a closing scale word or a "point", and leaves
 * whole numbers to the cardinal reader, which cuts at scale words and hands the groups to the
 * below-thousand reader. Words that do not fit give an empty optional, which is passed up instead
 * of a partial number. The writers parse first, then choose between keeping a scale word and
 * writing the digits in full. Shared state is limited to constants built on first use.
 */
#include "punctuation/written_form/numbers.hpp"

#include <algorithm>

#include "common/regex.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

namespace {

// Each pattern is anchored at both ends, so a token has to match as a whole: "12th" is no
// digit_run.
struct Patterns {
  Regex digit_run = compile_written_form_regex(R"(^[0-9]+$)");
  Regex group_head = compile_written_form_regex(R"(^[1-9][0-9]{0,2}$)");
  Regex decimal_before_scale = compile_written_form_regex(R"(^\d+(?:\.\d+)?$)");
  Regex single_digit = compile_written_form_regex(R"(^\d$)");
  // Commas must part exact groups of three: "2,506" matches and "25,06" does not.
  Regex cardinal_digits = compile_written_form_regex(R"(^(?:\d+|\d{1,3}(?:,\d{3})+)$)");
  Regex round_hundred = compile_written_form_regex(R"(^[1-9]00$)");
  Regex below_thousand_digits = compile_written_form_regex(R"(^\d{1,3}$)");
  Regex digits_with_fraction = compile_written_form_regex(R"(^\d+\.\d+$)");
};

// The function-local static compiles the patterns once, on the first call, and C++ makes that
// initialisation thread-safe.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

constexpr Int128 kCardinalCeiling = 1'000'000'000'000'000;  // 10^15, above "trillion"

std::optional<Int128> checked_mul(Int128 a, Int128 b) {
  Int128 out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<Int128> checked_add(Int128 a, Int128 b) {
  Int128 out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The multiplication is unchecked, so the exponent must stay small: 10^38 still fits in a signed
// 128-bit integer and 10^39 does not. Scales are held to kMaxDecimalScale (36) by the decimal
// reader for this reason.
Int128 power_of_ten(std::uint32_t exponent) {
  Int128 out = 1;
  for (std::uint32_t i = 0; i < exponent; ++i) out *= 10;
  return out;
}

std::string remove_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

// An empty value passes through unchanged, so callers can wrap a result directly. The subtraction
// is checked because the most negative mantissa has no positive counterpart.
std::optional<DecimalValue> negate_if(std::optional<DecimalValue> value, bool negative) {
  if (!value || !negative) return value;
  Int128 out = 0;
  if (__builtin_sub_overflow(Int128{0}, value->mantissa, &out)) return std::nullopt;
  return DecimalValue{out, value->scale};
}

bool is_scale_word(std::string_view word) { return scale_word_value(word).has_value(); }

bool is_scale_or_hundred(std::string_view word) { return word == "hundred" || is_scale_word(word); }

// One word of the below-thousand reader: "^\d{1,3}$" digits, else a number word.
std::optional<int> read_below_thousand_word(std::string_view word) {
  // Three digits at most reach the cast below, so narrowing to int loses nothing.
  if (digit_led_match(patterns().below_thousand_digits, word)) {
    auto value = parse_ascii_digits(word);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
  }
  return lookup_number_word(word);
}

std::optional<int> below_thousand_in(Words words, int low, int high) {
  auto value = parse_below_thousand(words);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// The value as (mantissa at a common scale) so that two readings can be compared.
std::optional<std::pair<Int128, Int128>> aligned(const DecimalValue& a, const DecimalValue& b) {
  // Raising both to the larger scale changes no value: 2.5 (25, 1) and 10 (10, 0) become 25 and
  // 100, which compare as plain integers.
  const std::uint32_t scale = std::max(a.scale, b.scale);
  auto left = checked_mul(a.mantissa, power_of_ten(scale - a.scale));
  auto right = checked_mul(b.mantissa, power_of_ten(scale - b.scale));
  if (!left || !right) return std::nullopt;
  return std::make_pair(*left, *right);
}

// The factor goes into the mantissa and the scale stays, so 2.5 times 1000 is (25000, 1); trimming
// then turns "2,500.0" into "2,500".
std::optional<std::string> scaled_trimmed(const DecimalValue& value, Int128 factor) {
  auto mantissa = checked_mul(value.mantissa, factor);
  if (!mantissa) return std::nullopt;
  return format_trimmed_decimal(DecimalValue{*mantissa, value.scale});
}

// Integer division truncates toward zero, so -9.9 gives -9 and 0.5 gives 0.
Int128 integer_part(const DecimalValue& value) { return value.mantissa / power_of_ten(value.scale); }

}  // namespace

bool is_open_number_word(std::string_view word) {
  // The search starts at index 2 to pass over "zero" and "ten", which take no unit word after
  // them.
  return word == "hundred" || is_scale_word(word) || std::find(kTensWords.begin() + 2, kTensWords.end(), word) != kTensWords.end();
}

bool has_scale_word(Words words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_scale_word(w); });
}

std::optional<Int128> parse_ascii_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  Int128 value = 0;
  for (char c : digits) {
    // A sign, comma or point is refused here as well, so callers strip those first. Leading zeros
    // are accepted: "007" reads as 7.
    if (c < '0' || c > '9') return std::nullopt;
    auto shifted = checked_mul(value, 10);
    if (!shifted) return std::nullopt;
    auto next = checked_add(*shifted, c - '0');
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

std::vector<std::string> join_digit_groups(Words words) {
  const Patterns& p = patterns();
  std::vector<std::string> out;
  out.reserve(words.size());
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t end = i;
    // Both patterns begin with a digit: a word that does not is no digit run and needs no match.
    const auto digit_led = [](const std::string& word) { return !word.empty() && word[0] >= '0' && word[0] <= '9'; };
    while (end < words.size() && digit_led(words[end]) && p.digit_run.is_match(words[end])) ++end;
    // A word that is no digit run is copied as it stands, and i must advance here or the loop
    // would not end.
    if (end == i) {
      out.push_back(words[i]);
      ++i;
      continue;
    }
    // A run is merged whole or not at all. The head has one to three digits and no leading zero,
    // and each later group has exactly three: "12 500" becomes "12500", while "0 500" and "1 500
    // 20" keep their separate words.
    bool merge = end - i >= 2 && digit_led_match(p.group_head, words[i]);
    for (std::size_t k = i + 1; merge && k < end; ++k) merge = words[k].size() == 3;
    if (merge) {
      std::string joined;
      for (std::size_t k = i; k < end; ++k) joined += words[k];
      out.push_back(std::move(joined));
    } else {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                 words.begin() + static_cast<std::ptrdiff_t>(end));
    }
    i = end;
  }
  return out;
}

std::optional<DecimalValue> parse_spoken_decimal(Words input, bool allow_a) {
  const Patterns& p = patterns();
  const std::vector<std::string> joined = join_digit_groups(input);
  Words words(joined);
  if (words.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off once here and put back by negate_if at each successful return, so the
  // readers below work on the words after it.
  if (words.front() == "negative" || words.front() == "minus") {
    negative = true;
    words = words.subspan(1);
    if (words.empty()) return std::nullopt;
  }

  // A lone numeral is read from its characters, which keeps the fraction as typed: "-2.50" loses
  // its minus, gets scale 2, and "250" becomes mantissa -250. A spoken "minus" before a numeral
  // with its own minus makes the value positive again.
  if (words.size() == 1 && signed_decimal_pattern().is_match(words.front())) {
    std::string digits = remove_commas(words.front());
    const bool own_minus = !digits.empty() && digits.front() == '-';
    if (own_minus) digits.erase(0, 1);
    std::uint32_t scale = 0;
    if (const auto dot = digits.find('.'); dot != std::string::npos) {
      scale = static_cast<std::uint32_t>(digits.size() - dot - 1);
      // Checked before the value is built, because power_of_ten relies on this limit.
      if (scale > kMaxDecimalScale) return std::nullopt;
      digits.erase(dot, 1);
    }
    auto mantissa = parse_ascii_digits(digits);
    if (!mantissa) return std::nullopt;
    return negate_if(DecimalValue{own_minus ? -*mantissa : *mantissa, scale}, negative);
  }

  const bool has_point = has_word(words, "point");
  // The scale word multiplies only the reading before it, so that reading must hold no scale
  // word of its own ("one billion two point five million" is no number).
  if (words.size() >= 2 && is_scale_word(words.back()) && !has_scale_word(words.first(words.size() - 1)) &&
      (has_point || (words.size() == 2 && digit_led_match(p.decimal_before_scale, words.front())))) {
    // "two point five million" reads its front as (25, 1) and multiplies only the mantissa, giving
    // (25000000, 1). The two-word digit form also comes this way, so "1500 thousand" is read here
    // although the cardinal reader takes groups of at most 999. If the front cannot be read, the
    // readers below get their turn.
    if (auto inner = parse_spoken_decimal(words.first(words.size() - 1), allow_a)) {
      auto mantissa = checked_mul(inner->mantissa, *scale_word_value(words.back()));
      if (!mantissa) return std::nullopt;
      return negate_if(DecimalValue{*mantissa, inner->scale}, negative);
    }
  }

  if (has_point) {
    if (count_word(words, "point") != 1) return std::nullopt;
    const auto at = find_word(words, "point");
    Int128 whole = 0;
    // With nothing before "point" the whole part stays 0, so "point five" is 0.5.
    if (at > 0) {
      auto read = parse_cardinal_words(words.first(at), allow_a);
      if (!read) return std::nullopt;
      whole = *read;
    }
    const Words after = words.subspan(at + 1);
    if (after.empty()) return std::nullopt;
    std::string fraction;
    const bool digit_by_digit = std::all_of(after.begin(), after.end(), [&](const std::string& w) {
      return is_digit_word(w) || digit_led_match(p.single_digit, w);
    });
    // Joining digit by digit keeps leading zeros: "two point oh five" gives "05", scale 2 and
    // mantissa 2 * 100 + 5 = 205.
    if (digit_by_digit) {
      for (const std::string& w : after) fraction += digit_word_text(w);
    } else {
      // Otherwise the fraction must be one number of two digits: "three point fourteen" is 3.14.
      // The lower bound also refuses a token such as "05", whose leading zero would be lost in the
      // integer.
      auto pair = parse_cardinal_words(after, false);
      if (!pair || *pair < 10 || *pair > 99) return std::nullopt;
      fraction = format_plain_integer(*pair);
    }
    if (fraction.size() > kMaxDecimalScale) return std::nullopt;
    const auto scale = static_cast<std::uint32_t>(fraction.size());
    auto fraction_value = parse_ascii_digits(fraction);
    if (!fraction_value) return std::nullopt;
    auto shifted = checked_mul(whole, power_of_ten(scale));
    if (!shifted) return std::nullopt;
    auto mantissa = checked_add(*shifted, *fraction_value);
    if (!mantissa) return std::nullopt;
    return negate_if(DecimalValue{*mantissa, scale}, negative);
  }

  auto whole = parse_cardinal_words(words, allow_a);
  if (!whole) return std::nullopt;
  return negate_if(DecimalValue{*whole, 0}, negative);
}

// Each scale word closes a group, whose value times the scale is added to the total; words after
// the last scale word are added at the end. "two million five hundred thousand and six" adds 2 *
// 1,000,000, then 500 * 1,000, then 6, giving 2,500,006.
std::optional<Int128> parse_cardinal_words(Words input, bool allow_a) {
  if (input.empty()) return std::nullopt;
  if (input.size() == 1 && digit_led_match(patterns().cardinal_digits, input.front())) {
    return parse_ascii_digits(remove_commas(input.front()));
  }
  std::vector<std::string> storage;
  Words words = input;
  // "a hundred" and "a thousand" are read as "one hundred" and "one thousand". The words are
  // copied first because the input is read-only.
  if (allow_a && words.size() >= 2 && words[0] == "a" && is_scale_or_hundred(words[1])) {
    storage.assign(words.begin(), words.end());
    storage[0] = "one";
    words = Words(storage);
  }

  Int128 total = 0;
  Int128 ceiling = kCardinalCeiling;
  std::size_t group_start = 0;
  bool any_scale = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto scale = scale_word_value(words[i]);
    if (!scale) continue;
    // The ceiling drops to each scale as it is used, so "five thousand two thousand" and "two
    // thousand million" are refused.
    if (*scale >= ceiling) return std::nullopt;
    const Words group = words.subspan(group_start, i - group_start);
    std::optional<Int128> value;
    if (auto below = parse_below_thousand(group)) {
      value = *below;
    } else if (group.size() == 1 && digit_led_match(patterns().digit_run, group.front())) {
      value = parse_ascii_digits(group.front());
    }
    // A scale word with no number before it leaves value empty, so a bare "thousand" is refused
    // here, as is "zero thousand". The upper bound keeps the product below at 999 * 10^12 or less,
    // which is why that multiplication needs no check.
    if (!value || *value < 1 || *value > 999) return std::nullopt;
    auto next = checked_add(total, *value * *scale);
    if (!next) return std::nullopt;
    total = *next;
    ceiling = *scale;
    group_start = i + 1;
    any_scale = true;
  }
  if (!any_scale) {
    auto below = parse_below_thousand(words);
    if (!below) return std::nullopt;
    return Int128{*below};
  }
  Words rest = words.subspan(group_start);
  if (rest.empty()) return total;
  // One "and" may join the remainder to the scaled part, but it must have a number after it: "two
  // thousand and" is refused.
  if (rest.front() == "and") {
    if (rest.size() == 1) return std::nullopt;
    rest = rest.subspan(1);
  }
  auto below = parse_below_thousand(rest);
  if (!below) return std::nullopt;
  return checked_add(total, *below);
}

std::optional<int> parse_below_thousand(Words words) {
  const Patterns& p = patterns();
  if (words.empty()) return std::nullopt;
  // A round hundred in digits can be followed by words: "200 and five" is 205. The remainder must
  // be 1 to 99.
  if (words.size() >= 3 && digit_led_match(p.round_hundred, words[0]) && words[1] == "and") {
    auto hundreds = parse_ascii_digits(words[0]);
    auto rest = below_thousand_in(words.subspan(2), 1, 99);
    if (!hundreds || !rest) return std::nullopt;
    return static_cast<int>(*hundreds) + *rest;
  }
  const std::size_t hundreds = count_word(words, "hundred");
  if (hundreds == 0) {
    if (words.size() == 1) return read_below_thousand_word(words[0]);
    if (words.size() == 2) {
      // Two words without "hundred" must be a tens word from "twenty" up and a unit from "one" to
      // "nine": "forty two" is 4 * 10 + 2. Starting past the first entries refuses "ten five" and
      // "twenty zero".
      const auto tens = std::find(kTensWords.begin() + 2, kTensWords.end(), words[0]);
      const auto unit = std::find(kUnitWords.begin() + 1, kUnitWords.begin() + 10, words[1]);
      if (tens == kTensWords.end() || unit == kUnitWords.begin() + 10) return std::nullopt;
      return static_cast<int>((tens - kTensWords.begin()) * 10 + (unit - kUnitWords.begin()));
    }
    return std::nullopt;
  }
  // "hundred" must occur once and as the second word. With a multiplier of 1 to 9, "twelve
  // hundred" gives nothing.
  if (hundreds != 1 || words.size() < 2 || words[1] != "hundred") return std::nullopt;
  const auto multiplier = read_below_thousand_word(words[0]);
  if (!multiplier || *multiplier < 1 || *multiplier > 9) return std::nullopt;
  const int base = *multiplier * 100;
  if (words.size() == 2) return base;
  Words rest = words.subspan(2);
  if (rest.front() == "and") {
    if (rest.size() == 1) return std::nullopt;
    rest = rest.subspan(1);
  }
  // The single "hundred" is already consumed, so this nested read cannot come back to the hundreds
  // branch.
  auto tail = below_thousand_in(rest, 0, 99);
  if (!tail) return std::nullopt;
  return base + *tail;
}

// "zero" and "ten" stand in both tables with the same value, so the order of the two searches does
// not affect the result.
std::optional<int> lookup_number_word(std::string_view word) {
  for (std::size_t i = 0; i < kUnitWords.size(); ++i) {
    if (kUnitWords[i] == word) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < kTensWords.size(); ++i) {
    if (kTensWords[i] == word) return static_cast<int>(i * 10);
  }
  return std::nullopt;
}

std::optional<Int128> scale_word_value(std::string_view word) {
  for (const ScaleWord& scale : kScaleWords) {
    if (scale.word == word) return Int128{scale.value};
  }
  return std::nullopt;
}

bool is_digit_word(std::string_view word) {
  return word == "o" || word == "oh" || std::find(kUnitWords.begin(), kUnitWords.begin() + 10, word) != kUnitWords.begin() + 10;
}

std::string digit_word_text(std::string_view word) {
  if (word == "o" || word == "oh") return "0";
  for (std::size_t i = 0; i < 10; ++i) {
    if (kUnitWords[i] == word) return std::string(1, static_cast<char>('0' + i));
  }
  return std::string(word);
}

std::string format_grouped_decimal(const DecimalValue& value) {
  const bool negative = value.mantissa < 0;
  // The magnitude in unsigned arithmetic, so that the most negative mantissa does not overflow.
  UInt128 magnitude = negative ? UInt128{0} - static_cast<UInt128>(value.mantissa)
                               : static_cast<UInt128>(value.mantissa);
  std::string digits;
  // Digits come out lowest first and are reversed later. The loop body runs before its test so
  // that zero still yields one digit.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  while (digits.size() < value.scale + 1) digits.push_back('0');
  // The padding above guarantees an integer digit: (5, 2) becomes "005" here, which splits into
  // "0" and "05" and prints as "0.05".
  std::reverse(digits.begin(), digits.end());

  const std::string_view integer(digits.data(), digits.size() - value.scale);
  std::string out = negative ? "-" : "";
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // A comma goes in where the digits still to come number a multiple of three: for 2506, three
    // remain at i = 1, giving "2,506".
    if (i > 0 && (integer.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(integer[i]);
  }
  if (value.scale > 0) {
    out.push_back('.');
    out.append(digits, integer.size(), std::string::npos);
  }
  return out;
}

std::string format_trimmed_decimal(const DecimalValue& value) {
  std::string out = format_grouped_decimal(value);
  // Without this test the zeros of a whole number would be stripped too, and "1,500" would become
  // "1,5".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string format_plain_integer(Int128 value) {
  std::string out = format_grouped_decimal(DecimalValue{value, 0});
  std::erase(out, ',');
  return out;
}

std::optional<std::string> number_words_to_digits(Words words, bool allow_small, bool allow_a) {
  auto value = parse_spoken_decimal(words, allow_a);
  if (!value) return std::nullopt;
  // A spoken "point" or a numeral with a dot lets a small value through, so "zero point five" is
  // still written as "0.5".
  if (!allow_small && !has_word(words, "point") &&
      std::none_of(words.begin(), words.end(), [](const std::string& w) { return w.find('.') != std::string::npos; }) &&
      is_below_ten(*value)) {
    return std::nullopt;
  }
  // words cannot be empty here, since the decimal reader gives nothing for empty input.
  const std::string& last = words.back();
  // "2.5 million" keeps its scale word only when that word scales the whole reading before it;
  // "one billion two hundred million" is written out in full.
  if ((last == "million" || last == "billion" || last == "trillion") && !has_scale_word(words.first(words.size() - 1))) {
    static const std::vector<std::string> kOne = {"one"};
    // "a" alone is no number to the decimal reader, so "a million" substitutes "one" and comes out
    // as "1 million". "a hundred million" needs no substitution, because "a hundred" is readable.
    const Words before = allow_a && words.size() == 2 && words[0] == "a" ? Words(kOne) : words.first(words.size() - 1);
    if (auto reading = parse_spoken_decimal(before, allow_a)) {
      return format_grouped_decimal(*reading) + " " + last;
    }
  }
  // The scale has been multiplied in, which can leave fractional zeros that were not spoken: "two
  // point five thousand" is (25000, 1) and is written "2,500". Without a closing scale word the
  // zeros were spoken and stay, as in "3.50".
  if (is_scale_word(last)) return format_trimmed_decimal(*value);
  return format_grouped_decimal(*value);
}

std::optional<std::pair<std::string, std::string>> parse_spoken_range(Words words, bool allow_small) {
  const Patterns& p = patterns();
  if (count_word(words, "to") != 1) return std::nullopt;
  const auto at = find_word(words, "to");
  if (at == 0 || at + 1 == words.size()) return std::nullopt;
  for (const std::string& w : words) {
    if (w == "a" || w == "minus" || w == "negative" || w.starts_with('-')) return std::nullopt;
  }
  const Words left = words.first(at);
  const Words right = words.subspan(at + 1);
  const auto left_value = parse_spoken_decimal(left, false);
  const auto right_value = parse_spoken_decimal(right, false);
  if (!left_value || !right_value) return std::nullopt;

  auto scale_or_hundred_count = [](Words side) {
    return std::count_if(side.begin(), side.end(), [](const std::string& w) { return is_scale_or_hundred(w); });
  };
  // "two hundred to three thousand" is refused, since the left end may or may not share the right
  // end's scale word.
  if (has_word(left, "hundred") && !has_scale_word(left) && has_scale_word(right)) return std::nullopt;
  const auto left_count = scale_or_hundred_count(left);
  const auto right_count = scale_or_hundred_count(right);

  if (left_count == 0 && right_count > 0) {
    // "five to ten thousand": the left end borrows the right end's scale word.
    if (right_count != 1 || !is_scale_word(right.back())) return std::nullopt;
    const auto right_number = parse_spoken_decimal(right.first(right.size() - 1), false);
    if (!right_number || !is_positive_below_thousand(*right_number) || !is_positive_below_thousand(*left_value)) {
      return std::nullopt;
    }
    const auto both = aligned(*left_value, *right_number);
    // The ends must not descend once the scale is shared, so "ten to five thousand" is refused;
    // equal ends pass.
    if (!both || both->first > both->second) return std::nullopt;
    // "thousand" is written out on both sides, giving "5,000" and "10,000". A larger scale word
    // falls through to the end, where "five to ten million" gives "5" and "10 million".
    if (right.back() == "thousand") {
      auto low = scaled_trimmed(*left_value, 1000);
      auto high = scaled_trimmed(*right_number, 1000);
      if (!low || !high) return std::nullopt;
      return std::make_pair(*low, *high);
    }
  } else {
    // A scale or "hundred" on the left alone is refused, as in "five thousand to ten".
    if (right_count == 0 && left_count > 0) return std::nullopt;
    auto has_fraction = [&](Words side) {
      return std::any_of(side.begin(), side.end(), [&](const std::string& w) {
        return w == "point" || digit_led_match(p.digits_with_fraction, w);
      });
    };
    // Only when both ends are below ten and neither has a fraction does the range stay in words:
    // "three to five" gives nothing, "five to ten" gives "5" and "10".
    if (!allow_small && !has_fraction(left) && !has_fraction(right) && is_below_ten(*left_value) &&
        is_below_ten(*right_value)) {
      return std::nullopt;
    }
  }
  // Small ends are allowed here because the range as a whole has already passed the check on small
  // values.
  auto low = number_words_to_digits(left, true, false);
  auto high = number_words_to_digits(right, true, false);
  if (!low || !high) return std::nullopt;
  return std::make_pair(*low, *high);
}

bool is_below_ten(const DecimalValue& value) {
  const Int128 whole = integer_part(value);
  return whole < 10 && whole > -10;
}

bool is_positive_below_thousand(const DecimalValue& value) {
  // The sign test uses the mantissa, so 0.5 counts as positive although its integer part is 0.
  return value.mantissa > 0 && integer_part(value) < 1000;
}

std::optional<Int128> exact_integer(const DecimalValue& value) {
  const Int128 divisor = power_of_ten(value.scale);
  // A nonzero scale can still hold a whole number: (25000, 1) gives 2500, while (25, 1) leaves a
  // remainder of 5 and gives nothing.
  if (value.mantissa % divisor != 0) return std::nullopt;
  return value.mantissa / divisor;
}

}  // namespace vx::punctuation::written_form

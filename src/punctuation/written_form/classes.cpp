/*
 * Rewrites the spoken words of one classified span in written form, such as a date, a price or a
 * version. `convert_number_span` is the entry: it picks a converter by class and passes on the
 * neighbouring text where the meaning depends on it. The converters share the readers for years,
 * decades and ordinals below, which in turn rest on the common cardinal reader. A converter
 * answers none as soon as the words do not fit its class exactly, so a doubtful span is not
 * rewritten in part. The only state is a set of patterns and a set of units, each built on first
 * use and constant afterwards.
 */
#include "punctuation/written_form/classes.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "punctuation/written_form/verbalize.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

namespace {

// Money words kept as spoken after the number.
constexpr std::array<std::string_view, 4> kKeptMoneyWords = {"buck", "bucks", "pound", "pounds"};
constexpr std::array<std::string_view, 2> kCentWords = {"cent", "cents"};

// Nouns after which "a billion" counts as one billion.
constexpr std::array<std::string_view, 6> kCountableNouns = {"bytes", "tokens", "shares",
                                                              "records", "requests", "parameters"};

// Kept apart from the measure units because `convert_measure` passes a different flag to the
// number reader depending on which list holds the unit. Moving a word between the lists changes
// how the number before it is treated.
constexpr std::array<std::string_view, 14> kTimeUnits = {
    "second", "seconds", "minute", "minutes", "hour",  "hours",  "day",
    "days",   "week",    "weeks",  "month",   "months", "year", "years",
};

// One string split at single spaces by `is_measure_unit`. Each piece but the last must end with a
// space, or the words on either side of the break would fuse into one unknown unit.
constexpr std::string_view kMeasureUnits =
    "millisecond milliseconds microsecond microseconds nanosecond nanoseconds gig gigs gigabyte gigabytes "
    "megabyte megabytes kilobyte kilobytes byte bytes bit bits terabyte terabytes hertz kilohertz megahertz "
    "gigahertz volt volts watt watts kilowatt kilowatts amp amps ampere amperes pixel pixels meter meters "
    "metre metres kilometer kilometers kilometre kilometres centimeter centimeters centimetre centimetres "
    "millimeter millimeters millimetre millimetres inch inches foot feet mile miles gram grams kilogram "
    "kilograms milligram milligrams liter liters litre litres pound pounds ounce ounces degree degrees gb mb "
    "kb tb mhz ghz hz db dpi fps ms mbps gbps";

struct VersionPrefix {
  std::string_view word;
  std::string_view written;
};
// The written form brings its own trailing space where one is wanted, so the number is appended
// directly: "v8", but "Python 3".
constexpr std::array<VersionPrefix, 4> kVersionPrefixes = {{
    {"v", "v"},
    {".net", ".NET "},
    {"python", "Python "},
    {"version", "version "},
}};

struct MagnitudeSuffix {
  std::string_view word;
  std::string_view written;
};
// Thousands and millions get a capital, while the multiplier "x" stays small.
constexpr std::array<MagnitudeSuffix, 3> kMagnitudeSuffixes = {{{"k", "K"}, {"m", "M"}, {"x", "x"}}};

// A longer part makes `convert_version` refuse the whole span.
constexpr int kMaxVersionPartDigits = 4;
// A date without a year is checked against a leap year, so February 29 passes.
constexpr Int128 kYearForUndatedDays = 2000;

// Each pattern is anchored at both ends and so judges a whole word. `dotted_version` takes a plain
// "8" as well as "3.11.2", while `digits_with_fraction` needs exactly one point. `ordinal_digits`
// captures the digits and the suffix separately so that they can be checked against each other.
struct Patterns {
  Regex digits_with_fraction = compile_written_form_regex(R"(^\d+\.\d+$)");
  Regex dotted_version = compile_written_form_regex(R"(^\d+(?:\.\d+)*$)");
  Regex ordinal_digits = compile_written_form_regex(R"(^(\d+)(st|nd|rd|th)$)");
  Regex version_part_digits = compile_written_form_regex(R"(^[0-9]+$)");
};

const Patterns& patterns() {
  // Compiled on the first call and shared from then on; the language makes this initialisation
  // happen once even when several threads arrive together.
  static const Patterns compiled;
  return compiled;
}

// The words must not be empty, because the unsigned size minus one would wrap around.
Words without_last(Words words) { return words.first(words.size() - 1); }

std::optional<std::string_view> currency_symbol(std::string_view word) {
  for (const CurrencyUnit& unit : currency_units()) {
    if (word == unit.singular || word == unit.plural) return unit.symbol;
  }
  return std::nullopt;
}

// Gives an empty string when there is no context, which matches none of the words it is compared
// with, so callers need no separate test.
std::string last_context_word(std::string_view context) {
  auto words = written_form_words(context);
  return words.empty() ? std::string() : words.back();
}

std::string first_context_word(std::string_view context) {
  auto words = written_form_words(context);
  return words.empty() ? std::string() : words.front();
}

// Both bounds are inclusive. Years, decades and cents use this to reject numbers that are readable
// but out of place.
std::optional<Int128> cardinal_in(Words words, Int128 low, Int128 high) {
  auto value = parse_cardinal_words(words, false);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::string two_digits(Int128 value) {
  std::string out = format_plain_integer(value);
  // Pads minutes and cents, so 5 becomes "05" and 30 stays as it is.
  if (out.size() < 2) out.insert(0, 1, '0');
  return out;
}

std::optional<std::string> range_text(Words words, bool allow_small) {
  auto range = parse_spoken_range(words, allow_small);
  if (!range) return std::nullopt;
  return range->first + " to " + range->second;
}

std::optional<std::string> convert_cardinal(Words words, std::string_view left_context,
                                            std::string_view right_context) {
  const std::string before = last_context_word(left_context);
  // After "step" or "number" the span is left in words, whatever its value.
  if (before == "step" || before == "number") return std::nullopt;
  if (words.front() == "minus") return std::nullopt;
  if (has_word(words, "to")) return range_text(words, false);
  // "a billion" is accepted only as the entire span and only when a countable noun follows it; the
  // flag is passed on to the number reader.
  const bool allow_a = words.size() == 2 && words[0] == "a" && words[1] == "billion" &&
                       is_one_of(kCountableNouns, first_context_word(right_context));
  return number_words_to_digits(words, false, allow_a);
}

std::optional<std::string> convert_decimal(Words words) {
  const Regex& fraction = patterns().digits_with_fraction;
  // Without a spoken "point" or a token such as "3.5" there is no decimal here, and a whole number
  // under this class is left alone.
  if (!has_word(words, "point") &&
      std::none_of(words.begin(), words.end(), [&](const std::string& w) { return digit_led_match(fraction, w); })) {
    return std::nullopt;
  }
  if (has_word(words, "to")) return range_text(words, true);
  return number_words_to_digits(words, true, false);
}

std::optional<std::string> convert_percent(Words words) {
  if (words.back() != "percent") return std::nullopt;
  const Words amount = without_last(words);
  if (has_word(words, "to")) {
    if (count_word(words, "to") != 1) return std::nullopt;
    const std::size_t to = find_word(words, "to");
    // The sign was spoken on both sides: in "five percent to ten percent" the "to" is at index 2,
    // so the low part is the first 1 word and the high part is 5 - 2 - 2 = 1 word from index 3.
    // The last word is "percent", so "to" is at most the second to last and the subtraction cannot
    // wrap.
    if (to > 0 && words[to - 1] == "percent") {
      auto low = number_words_to_digits(words.first(to - 1), true, true);
      auto high = number_words_to_digits(words.subspan(to + 1, words.size() - to - 2), true, true);
      if (!low || !high) return std::nullopt;
      return *low + "% to " + *high + "%";
    }
    // Here the sign was spoken once, at the end, and is written once after the whole range.
    auto range = range_text(amount, true);
    if (!range) return std::nullopt;
    return *range + "%";
  }
  auto number = number_words_to_digits(amount, true, true);
  if (!number) return std::nullopt;
  return *number + "%";
}

std::optional<std::string> convert_magnitude(Words words) {
  for (const MagnitudeSuffix& suffix : kMagnitudeSuffixes) {
    // The last word picks the suffix, and the words before it must then read as a number; "five k"
    // becomes "5K".
    if (words.back() != suffix.word) continue;
    auto number = number_words_to_digits(without_last(words), true, false);
    if (!number) return std::nullopt;
    return *number + std::string(suffix.written);
  }
  return std::nullopt;
}

std::optional<std::string> convert_date(Words words) {
  std::optional<std::size_t> month_at;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!lookup_month_name(words[i])) continue;
    // A second month name makes the reading ambiguous, so the span is refused.
    if (month_at) return std::nullopt;
    month_at = i;
  }
  // A month at index 1 has a single word before it, which cannot hold both a day and "of". Ruling
  // it out also means that the second form below has at least two words before the month.
  if (!month_at || *month_at == 1) return std::nullopt;
  const int month = *lookup_month_name(words[*month_at]);
  const std::string name(month_name(month));

  if (*month_at == 0) {
    // Month first: tries the shortest day and lengthens it until the rest reads as a year. In
    // "march twenty first" the day 20 leaves "first", which is no year, so the next round takes
    // both words and gives 21. A month with nothing after it skips the loop and yields none.
    for (std::size_t end = 2; end <= words.size(); ++end) {
      const Words day_words = words.subspan(1, end - 1);
      auto day = parse_spoken_ordinal(day_words);
      if (!day) day = parse_cardinal_words(day_words, false);
      if (!day) continue;
      std::optional<Int128> year;
      if (end < words.size()) {
        year = parse_spoken_year(words.subspan(end));
        if (!year) continue;
      }
      // The day is checked against the actual month, so February 29 passes with 2024 and fails
      // with 2023. A failure only moves on to the next split.
      if (*day < 1 || *day > days_in_month(month, year.value_or(kYearForUndatedDays))) continue;
      std::string out = name + " " + format_plain_integer(*day);
      if (year) out += ", " + format_plain_integer(*year);
      return out;
    }
    return std::nullopt;
  }

  // Day first: "the fourth of july" has the month at index 3 and "of" at index 2, leaving "the
  // fourth". The article is set aside for reading and put back in the result. Only an ordinal
  // counts as the day in this form, and it is written with its suffix.
  if (words[*month_at - 1] != "of") return std::nullopt;
  Words day_words = words.first(*month_at - 1);
  const bool the = !day_words.empty() && day_words.front() == "the";
  if (the) day_words = day_words.subspan(1);
  auto day = parse_spoken_ordinal(day_words);
  if (!day) return std::nullopt;
  std::optional<Int128> year;
  // Whatever follows the month has to read as a year in full; trailing words refuse the span
  // instead of being dropped.
  if (*month_at + 1 < words.size()) {
    year = parse_spoken_year(words.subspan(*month_at + 1));
    if (!year) return std::nullopt;
  }
  if (*day < 1 || *day > days_in_month(month, year.value_or(kYearForUndatedDays))) return std::nullopt;
  std::string out = the ? "the " : "";
  out += format_plain_integer(*day) + std::string(ordinal_suffix(*day)) + " of " + name;
  if (year) out += ", " + format_plain_integer(*year);
  return out;
}

std::optional<std::string> convert_time(Words words, std::string_view left_context) {
  // Times spoken with "o'clock" stay in words.
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.find("clock") != std::string::npos; })) {
    return std::nullopt;
  }
  std::string prefix;
  if (words.front() == "at") {
    prefix = "at ";
    words = words.subspan(1);
  }
  std::string suffix;
  if (!words.empty() && (words.back() == "am" || words.back() == "pm")) {
    suffix = words.back() == "am" ? "AM" : "PM";
    words = without_last(words);
  }
  // With AM or PM the hour runs from 1 to 12, otherwise from 0 to 23.
  const Int128 limit = suffix.empty() ? 23 : 12;
  const Int128 lowest = suffix.empty() ? 0 : 1;
  // A bare pair of numbers is a time only with some sign of it: AM or PM, "at" inside the span, or
  // "at" as the word just before it. That outside "at" is not repeated in the result, as it is not
  // part of the span.
  if (prefix.empty() && suffix.empty() && last_context_word(left_context) != "at") return std::nullopt;

  if (auto whole = parse_cardinal_words(words, false)) {
    // A lone number is an hour only with AM/PM: "at five" stays in words.
    if (suffix.empty() || *whole < 1 || *whole > 12) return std::nullopt;
    return prefix + format_plain_integer(*whole) + " " + suffix;
  }
  // Moves the border between hour and minutes to the right until both sides read. For "at twenty
  // one thirty", hour 20 leaves "one thirty", which is no number; the next split gives 21 and 30,
  // hence "at 21:30".
  for (std::size_t split = 1; split < words.size(); ++split) {
    Words minute_words = words.subspan(split);
    // The "oh" in "five oh five pm" only stands for the leading zero, which `two_digits` puts
    // back: "5:05 PM".
    if (minute_words.front() == "o" || minute_words.front() == "oh") minute_words = minute_words.subspan(1);
    const auto hour = parse_cardinal_words(words.first(split), false);
    const auto minutes = parse_cardinal_words(minute_words, false);
    if (!hour || !minutes || *minutes >= 60 || *hour < lowest || *hour > limit) continue;
    std::string out = prefix + format_plain_integer(*hour) + ":" + two_digits(*minutes);
    if (!suffix.empty()) out += " " + suffix;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> convert_ordinal(Words words) {
  auto value = parse_spoken_ordinal(words);
  // Ordinals below the tenth stay in words. Dates call `parse_spoken_ordinal` directly and so are
  // not held to this limit.
  if (!value || *value < 10) return std::nullopt;
  return format_plain_integer(*value) + std::string(ordinal_suffix(*value));
}

// "twenty second" is as much the 22nd as a span of twenty seconds, and "20 second" is wrong
// either way: such a measure stays in words.
bool is_ordinal_second(Words number, std::string_view unit) {
  return unit == "second" && !number.empty() && is_open_number_word(number.back());
}

std::optional<std::string> convert_measure(Words words, std::string_view right_context, std::string_view span_text) {
  const std::string& last = words.back();
  // First case, the unit belongs to the span, so number and unit are both written. The later case,
  // where the unit only follows the span, returns the number alone.
  if (is_measure_unit(last) || is_time_unit(last)) {
    if (is_ordinal_second(without_last(words), last)) return std::nullopt;
    auto number = number_words_to_digits(without_last(words), is_measure_unit(last), false);
    if (!number) return std::nullopt;
    // The unit as recognised keeps its spelling ("GB" stays "GB").
    std::string_view unit = text::trim(span_text);
    // Walks back one code point at a time to the last whitespace and keeps what follows it:
    // "sixteen GB." leaves "GB.", and the loop below strips the point. Stepping by code point
    // avoids cutting a multi-byte character. Text without whitespace is kept whole as the unit.
    for (std::size_t end = unit.size(); end > 0;) {
      const auto d = text::decode_before(unit, end);
      end -= d.length;
      if (text::is_whitespace(d.code_point)) {
        unit.remove_prefix(end + d.length);
        break;
      }
    }
    while (!unit.empty() && std::string_view(".,;:!?").find(unit.back()) != std::string_view::npos) {
      unit.remove_suffix(1);
    }
    return *number + " " + std::string(unit);
  }
  const std::string next = first_context_word(right_context);
  // The same doubt arises when "second" lies outside the span, so it has to be tested before the
  // unit is accepted.
  if (is_ordinal_second(words, next)) return std::nullopt;
  if (is_measure_unit(next) || is_time_unit(next)) return number_words_to_digits(words, is_measure_unit(next), false);
  return std::nullopt;
}

// One part of a version: digits, digit words ("three", "oh"), or a cardinal number.
std::optional<std::string> read_version_part(Words part) {
  if (part.empty()) return std::nullopt;
  // Digits are returned as they stand, which keeps leading zeros that a trip through a number
  // would lose.
  if (part.size() == 1 && digit_led_match(patterns().version_part_digits, part.front())) return part.front();
  // Digit words are joined one by one, so "one two" becomes "12" instead of being refused as a
  // cardinal. This has to come before the cardinal reading.
  if (std::all_of(part.begin(), part.end(), [](const std::string& w) { return is_digit_word(w); })) {
    std::string out;
    for (const std::string& w : part) out += digit_word_text(w);
    return out;
  }
  auto value = parse_cardinal_words(part, false);
  if (!value) return std::nullopt;
  return format_plain_integer(*value);
}

bool is_valid_version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  return !part.empty() && part.size() <= kMaxVersionPartDigits &&
         std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> convert_version(Words words, std::string_view span_text) {
  if (words.size() < 2) return std::nullopt;
  const auto prefix = std::find_if(kVersionPrefixes.begin(), kVersionPrefixes.end(),
                                   [&](const VersionPrefix& p) { return p.word == words.front(); });
  if (prefix == kVersionPrefixes.end()) return std::nullopt;
  const Words rest = words.subspan(1);

  std::vector<std::string> parts;
  if (has_word(rest, "point")) {
    std::size_t start = 0;
    // Runs one step past the end so that the last part is also collected. In "three point eleven"
    // the parts are "three" and "eleven", giving 3.11. Two points in a row, or one at either end,
    // leave an empty part, which refuses the version.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      if (i < rest.size() && rest[i] != "point") continue;
      auto part = read_version_part(rest.subspan(start, i - start));
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
      start = i + 1;
    }
  } else if (rest.size() == 1 && digit_led_match(patterns().dotted_version, rest.front())) {
    // A version recognised as a single token is cut at its points, so "3.11.2" yields three parts
    // that go through the same length check as spoken ones.
    std::string_view dotted = rest.front();
    for (std::size_t start = 0;;) {
      const auto dot = dotted.find('.', start);
      parts.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  } else if (auto whole = parse_cardinal_words(rest, false)) {
    parts.push_back(format_plain_integer(*whole));
  } else if ((prefix->word == ".net" || prefix->word == "python") && rest.size() == 2) {
    for (std::size_t i = 0; i < 2; ++i) {
      auto part = read_version_part(rest.subspan(i, 1));
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
    }
  } else {
    return std::nullopt;
  }
  if (!std::all_of(parts.begin(), parts.end(), is_valid_version_part)) return std::nullopt;

  std::string out(prefix->written);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += parts[i];
  }
  // Keeps a capital V from the original text. The output begins with the prefix, so `front`
  // exists.
  if (prefix->word == "v" && span_text.starts_with('V')) out.front() = 'V';
  return out;
}

std::optional<std::string> convert_ampersand(Words words) {
  // Exactly one "and" between single ASCII letters is accepted, as in "r and d", which gives
  // "R&D". The joined text must still pass `is_ampersand_form`.
  if (count_word(words, "and") != 1) return std::nullopt;
  const bool letters = std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "and" || (w.size() == 1 && ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z')));
  });
  if (!letters) return std::nullopt;
  std::string joined = join_ampersand_letters(words);
  if (!is_ampersand_form(joined)) return std::nullopt;
  return joined;
}

}  // namespace

std::optional<std::string> convert_number_span(Words words, SpanClass span_class, std::string_view left_context,
                                               std::string_view right_context, std::string_view span_text) {
  // The converters look at the first or last word without testing for one, so an empty span has to
  // stop here.
  if (words.empty()) return std::nullopt;
  switch (span_class) {
    case SpanClass::CARDINAL: return convert_cardinal(words, left_context, right_context);
    case SpanClass::DECIMAL: return convert_decimal(words);
    case SpanClass::MONEY: return convert_money_span(words);
    case SpanClass::PERCENT: return convert_percent(words);
    case SpanClass::MAGNITUDE: return convert_magnitude(words);
    case SpanClass::YEAR: {
      // The decade is tried first: "nineteen eighties" gives 1980 and is written "1980s".
      if (auto decade = parse_spoken_decade(words)) return format_plain_integer(*decade) + "s";
      auto year = parse_spoken_year(words);
      if (!year) return std::nullopt;
      return format_plain_integer(*year);
    }
    case SpanClass::DATE: return convert_date(words);
    case SpanClass::TIME: return convert_time(words, left_context);
    case SpanClass::ORDINAL: return convert_ordinal(words);
    case SpanClass::MEASURE: return convert_measure(words, right_context, span_text);
    case SpanClass::VERSION: return convert_version(words, span_text);
    case SpanClass::AMP: return convert_ampersand(words);
    // Model names are not numbers to convert here, so the span is left to stand.
    case SpanClass::MODEL: return std::nullopt;
  }
  return std::nullopt;
}

// Tries the forms in a fixed order: a range, an amount with its money word kept, an amount with a
// symbol and perhaps cents, and last an amount in cents alone. The order matters because the
// earlier forms contain words that the later ones would also accept.
std::optional<std::string> convert_money_span(Words words) {
  if (words.empty()) return std::nullopt;
  if (has_word(words, "to")) {
    const auto symbol = currency_symbol(words.back());
    if (count_word(words, "to") != 1 || !symbol) return std::nullopt;
    const std::size_t to = find_word(words, "to");
    // Each side names its currency, and the two must agree. Both halves are converted by this same
    // function; the only "to" has been cut out, so they cannot reach this branch again.
    if (to > 0) {
      if (const auto left_symbol = currency_symbol(words[to - 1])) {
        if (*left_symbol != *symbol) return std::nullopt;
        auto low = convert_money_span(words.first(to));
        auto high = convert_money_span(words.subspan(to + 1));
        if (!low || !high) return std::nullopt;
        return *low + " to " + *high;
      }
    }
    // The currency was spoken once but is written on both ends, so "twenty to thirty dollars"
    // becomes "$20 to $30".
    auto range = parse_spoken_range(without_last(words), true);
    if (!range) return std::nullopt;
    const std::string sign(*symbol);
    return sign + range->first + " to " + sign + range->second;
  }

  // Checked before the search for a symbol, so these words stay as words even where the currency
  // table lists them too.
  if (is_one_of(kKeptMoneyWords, words.back())) {
    auto number = number_words_to_digits(without_last(words), false, false);
    if (!number) return std::nullopt;
    return *number + " " + words.back();
  }

  std::vector<std::size_t> currency_at;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (currency_symbol(words[i])) currency_at.push_back(i);
  }
  // Two or more currency words outside a range are not combined; such a span can only still match
  // the cents form below.
  if (currency_at.size() == 1) {
    const std::size_t unit = currency_at.front();
    const std::string symbol(*currency_symbol(words[unit]));
    const Words amount_words = words.first(unit);
    auto amount = number_words_to_digits(amount_words, true, true);
    if (!amount) return std::nullopt;
    if (unit + 1 == words.size()) return symbol + *amount;

    std::size_t cents_start = unit + 1;
    if (words[cents_start] == "and") ++cents_start;
    // This check also leaves at least the final cent word at or after `cents_start`, so the length
    // computed on the next line cannot wrap.
    if (cents_start >= words.size() || !is_one_of(kCentWords, words.back())) return std::nullopt;
    // In "five dollars and fifty cents" the currency is at index 1 and the cents start at 3, so 5
    // - 1 - 3 = 1 word, "fifty", is read and the result is "$5.50".
    const auto cents = cardinal_in(words.subspan(cents_start, words.size() - 1 - cents_start), 0, 99);
    const auto value = parse_spoken_decimal(amount_words, true);
    // The cents become the fraction, so the amount before them must be a whole number itself.
    const auto whole = value ? exact_integer(*value) : std::nullopt;
    if (!cents || !whole) return std::nullopt;
    return symbol + format_grouped_decimal(DecimalValue{*whole, 0}) + "." + two_digits(*cents);
  }
  if (is_one_of(kCentWords, words.back())) {
    auto number = number_words_to_digits(without_last(words), true, false);
    if (!number) return std::nullopt;
    return *number + " " + words.back();
  }
  return std::nullopt;
}

std::optional<Int128> parse_spoken_year(Words words) {
  if (words.empty()) return std::nullopt;
  // A year said as one number, such as "two thousand five", is taken first. This range and the
  // century forms below all stay within 1000 to 2999.
  if (auto whole = cardinal_in(words, 1000, 2999)) return whole;
  if (words.back() == "hundred") {
    // "nineteen hundred" gives 19 * 100 = 1900.
    if (auto century = cardinal_in(without_last(words), 10, 29)) return *century * 100;
  }
  // Reads a century and a remainder: "twenty twenty four" splits into 20 and 24, giving 2024, and
  // "twenty oh five" gives 2005. Where the first words do not fit, the border moves on: "twenty
  // one ten" fails as 20 and "one ten", then gives 2110.
  for (std::size_t split = 1; split < words.size(); ++split) {
    const auto century = cardinal_in(words.first(split), 10, 29);
    if (!century) continue;
    Words rest = words.subspan(split);
    std::optional<Int128> low;
    if (rest.front() == "o" || rest.front() == "oh") {
      low = cardinal_in(rest.subspan(1), 0, 9);
    } else {
      // A remainder below 10 needs its "oh", so "nineteen five" is not taken for 1905.
      low = cardinal_in(rest, 10, 99);
    }
    if (low) return *century * 100 + *low;
  }
  return std::nullopt;
}

std::optional<Int128> parse_spoken_decade(Words words) {
  if (words.size() < 2) return std::nullopt;
  const auto decade = lookup_decade_word(words.back());
  if (!decade) return std::nullopt;
  const auto century = cardinal_in(without_last(words), 10, 29);
  if (!century) return std::nullopt;
  // "nineteen eighties" gives 19 * 100 + 8 * 10 = 1980. The lookup counts in tens.
  return *century * 100 + *decade * 10;
}

std::optional<Int128> parse_spoken_ordinal(Words words) {
  if (words.empty()) return std::nullopt;
  if (words.size() == 1) {
    const std::string& word = words.front();
    // A look at the first character spares ordinary words the pattern match.
    const bool digit_led = !word.empty() && may_begin_digit(word.front());
    if (auto m = digit_led ? patterns().ordinal_digits.find(word) : std::nullopt) {
      const auto value = parse_ascii_digits(m->group(word, 1));
      // The suffix has to be the right one for the number: "21st" reads as 21, while "21th" is
      // refused.
      if (!value || ordinal_suffix(*value) != m->group(word, 2)) return std::nullopt;
      return value;
    }
  }
  const auto cardinal = lookup_ordinal_word(words.back());
  if (!cardinal) return std::nullopt;
  // Swaps the last word for its cardinal and reads the whole as a plain number: "twenty second"
  // becomes "twenty two" and so 22. The words are copied because the span belongs to the caller.
  std::vector<std::string> read(words.begin(), words.end());
  read.back() = std::string(*cardinal);
  return parse_cardinal_words(read, false);
}

bool is_measure_unit(std::string_view word) {
  // Asked of every span end the finder tries, so the list is split into a set once.
  static const std::unordered_set<std::string_view> units = [] {
    std::unordered_set<std::string_view> set;
    for (std::size_t start = 0; start < kMeasureUnits.size();) {
      // The last unit has no space after it, and taking the smaller of the two values ends it at
      // the end of the string. The views in the set point into the constant list, which lives as
      // long as the program.
      const auto end = std::min(kMeasureUnits.find(' ', start), kMeasureUnits.size());
      set.insert(kMeasureUnits.substr(start, end - start));
      start = end + 1;
    }
    return set;
  }();
  return units.contains(word);
}

bool is_time_unit(std::string_view word) { return is_one_of(kTimeUnits, word); }

std::string join_ampersand_letters(Words words) {
  std::string out;
  for (const std::string& w : words) {
    if (w == "and") {
      out.push_back('&');
      continue;
    }
    // Only ASCII letters are raised; other bytes pass through unchanged, so multi-byte characters
    // stay intact.
    for (char c : w) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Months count from 0, as the month lookup used by `convert_date` gives them: 1 is February and 3
// is April.
int days_in_month(int month, Int128 year) {
  switch (month) {
    case 3: case 5: case 8: case 10: return 30;
    case 1: {
      // A century year is a leap year only when 400 divides it: 2000 has a February 29, 1900 does
      // not.
      const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
      return leap ? 29 : 28;
    }
    default: return 31;
  }
}

}  // namespace vx::punctuation::written_form

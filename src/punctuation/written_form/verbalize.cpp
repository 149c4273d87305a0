/*
 * Turns a written form such as "$3.50" into the ways it can be said, and tests whether spoken
 * words match one of them. The first rule that recognises the text builds a list of options for
 * each piece, and combine joins these into whole readings. An empty option drops its piece, while
 * an empty list, as from a number that does not read, empties the result, and verbalise_text falls
 * back to the text itself. written_form_reads_back compares spoken words and readings by their
 * spoken_key. The patterns are compiled once, on first use.
 */
#include "punctuation/written_form/verbalize.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

namespace {

// Ordinal words with the cardinal word each one stands for.
struct OrdinalWord {
  std::string_view ordinal;
  std::string_view cardinal;
};
// Searched in both directions: ordinal_words looks up the cardinal to find the ordinal, and
// lookup_ordinal_word does the reverse, so neither column may hold a word twice.
constexpr std::array<OrdinalWord, 32> kOrdinalWords = {{
    {"zeroth", "zero"},           {"first", "one"},           {"second", "two"},
    {"third", "three"},           {"fourth", "four"},         {"fifth", "five"},
    {"sixth", "six"},             {"seventh", "seven"},       {"eighth", "eight"},
    {"ninth", "nine"},            {"tenth", "ten"},           {"eleventh", "eleven"},
    {"twelfth", "twelve"},        {"thirteenth", "thirteen"}, {"fourteenth", "fourteen"},
    {"fifteenth", "fifteen"},     {"sixteenth", "sixteen"},   {"seventeenth", "seventeen"},
    {"eighteenth", "eighteen"},   {"nineteenth", "nineteen"}, {"twentieth", "twenty"},
    {"thirtieth", "thirty"},      {"fortieth", "forty"},      {"fiftieth", "fifty"},
    {"sixtieth", "sixty"},        {"seventieth", "seventy"},  {"eightieth", "eighty"},
    {"ninetieth", "ninety"},      {"hundredth", "hundred"},   {"thousandth", "thousand"},
    {"millionth", "million"},     {"billionth", "billion"},
}};

// Indexed by the decade's tens digit.
constexpr std::array<std::string_view, 10> kDecadeWords = {
    "hundreds", "tens", "twenties", "thirties", "forties", "fifties", "sixties", "seventies", "eighties", "nineties",
};

// The order matters: lookup_month_name returns the position, counted from zero, and month_name
// takes it back.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

// Symbol, singular and plural. A new symbol must also be added to the character classes of the
// currency and range_side patterns and to the first-character test in rule_readings, or it will
// not be recognised.
constexpr std::array<CurrencyUnit, 2> kCurrencyUnits = {{
    {"$", "dollar", "dollars"},
    {"\u20AC", "euro", "euros"},
}};

// Letter abbreviations joined by "&"; these read letter by letter and are the only forms the
// ampersand rule may write.
constexpr std::array<std::string_view, 18> kAmpersandForms = {
    "R&D", "Q&A", "P&L", "M&A", "B&B", "AT&T", "S&P", "H&M", "T&C",
    "R&R", "PB&J", "A&W", "D&D", "B&W", "G&A", "L&D", "O&M", "F&B",
};

// Readings are built from option lists; this bounds the combinations kept after each list.
constexpr std::size_t kMaxCombinations = 512;
// The longest written text, in bytes, that written_form_reads_back will expand; longer texts are
// turned down before any matching.
constexpr std::size_t kMaxWrittenBytes = 2048;

// Digits are either grouped by commas in threes or not grouped at all, so "1,234.5" and "1234"
// match but "1,23" does not. The groups inside do not capture, so using the macro leaves a
// pattern's group numbers alone.
#define VX_AMOUNT R"(-?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?)"
// Adds one capturing group to each pattern that uses it. The space stays outside that group, so
// the capture is "million" and not " million".
#define VX_SCALE R"((?: (million|billion|trillion))?)"

// The rules read captures by number, so adding or removing a capturing group here means changing
// the matching m.group calls too.
struct Patterns {
  Regex leading_one = compile_written_form_regex(R"(^one (hundred\b|thousand\b|million\b|billion\b|trillion\b))");
  // Captures the first character of the next word, because the match consumes it and the
  // replacement has to put it back.
  Regex hundred_and = compile_written_form_regex(R"(hundred (\w))");
  Regex currency = compile_written_form_regex("^([$\u20AC])(" VX_AMOUNT ")" VX_SCALE "$");
  Regex percent = compile_written_form_regex("^(" VX_AMOUNT ")" VX_SCALE "%$");
  Regex suffix = compile_written_form_regex("^(" VX_AMOUNT ")([KMx])$");
  Regex month_day = compile_written_form_regex(
      R"(^(January|February|March|April|May|June|July|August|September|October|November|December) (\d{1,2})(?:, (\d{4}))?$)");
  // The month is any single word here; rule_readings checks it with lookup_month_name, which
  // ignores case.
  Regex day_of_month = compile_written_form_regex(R"(^([Tt]he )?(\d{1,2})(?:st|nd|rd|th) of (\w+)(?:, (\d{4}))?$)");
  // Minutes and AM/PM are both optional, so a bare "7" matches as well; time_readings declines
  // that case.
  Regex time = compile_written_form_regex(R"(^([Aa]t )?(\d{1,2})(?::(\d{2}))?(?: (AM|PM))?$)");
  Regex version = compile_written_form_regex(R"(^([Vv]|[Vv]ersion |Python |\.NET )(\d+(?:\.\d+)*)$)");
  Regex ordinal = compile_written_form_regex(R"(^(\d+)(st|nd|rd|th)$)");
  // Splits "1980s" into the century "19" and the tens digit "8".
  Regex decade = compile_written_form_regex(R"(^([12]\d)(\d)0s$)");
  // The symbol and percent groups have their "?" inside the parentheses, so they take part in a
  // match as empty text. Only the scale, group 3, can be absent.
  Regex range_side = compile_written_form_regex("^([$\u20AC]?)(" VX_AMOUNT ")" VX_SCALE "(%?)$");
  Regex amount_with_unit = compile_written_form_regex("^(" VX_AMOUNT ")" VX_SCALE "(?: ([A-Za-z]+))?$");
};

#undef VX_AMOUNT
#undef VX_SCALE

// A local static is built on the first call, and the language makes that initialisation happen
// once even when threads race to it.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

using Options = std::vector<std::string>;

void push_unique(std::vector<std::string>& readings, std::string reading) {
  if (std::find(readings.begin(), readings.end(), reading) == readings.end()) readings.push_back(std::move(reading));
}

// Keeps the first occurrence of each reading in its original order. The order counts, because
// spoken_key takes the first reading of a number.
std::vector<std::string> deduplicated(std::vector<std::string> readings) {
  std::vector<std::string> out;
  out.reserve(readings.size());
  // Readings come by the dozen: looking through those kept costs less than hashing copies.
  if (readings.size() <= 128) {
    for (std::string& r : readings) push_unique(out, std::move(r));
    return out;
  }
  std::unordered_set<std::string> seen;
  for (std::string& r : readings) {
    // insert stores a copy, so the reading itself can still be moved into the result.
    if (seen.insert(r).second) out.push_back(std::move(r));
  }
  return out;
}

void append_all(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Every choice of one option from each list, in order (the first list varies slowest), joined
// by single spaces with empty options left out.
std::vector<std::string> combine(const std::vector<Options>& lists) {
  // Starts with a single empty head, so the first list is taken over as it is. If a list has no
  // options, no combination survives it and the result is empty; callers use this to signal a
  // number that does not read.
  std::vector<std::string> combos = {""};
  for (const Options& options : lists) {
    std::vector<std::string> next;
    next.reserve(std::min(kMaxCombinations, combos.size() * options.size()));
    for (const std::string& head : combos) {
      for (const std::string& option : options) {
        // Past the limit the later combinations are dropped, not the later lists. With 512 heads
        // and 3 options, the first 170 heads keep all their options, the next keeps 2, and the
        // following list is then applied to those 512.
        if (next.size() == kMaxCombinations) break;
        std::string& joined = next.emplace_back();
        joined.reserve(head.size() + 1 + option.size());
        joined += head;
        if (!head.empty() && !option.empty()) joined.push_back(' ');
        joined += option;
      }
      if (next.size() == kMaxCombinations) break;
    }
    combos = std::move(next);
  }
  // Different choices can give the same text, for example when two lists hold both a word and the
  // empty option.
  return deduplicated(std::move(combos));
}

std::string replace_word(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again. It
  // matches plain substrings, with no check for word boundaries.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Reads digit by digit, so "05" gives "zero five" and leading zeros are kept. The characters must
// be 0 to 9, since each one becomes a table index; the callers check this first.
std::string ones_words_of_digits(std::string_view digits) {
  std::string out;
  for (char c : digits) {
    if (!out.empty()) out.push_back(' ');
    out.append(kUnitWords[static_cast<std::size_t>(c - '0')]);
  }
  return out;
}

// Works recursively from the largest part down and skips zero remainders, so only the value 0
// itself says "zero". 12345 is split into 12 and 345, giving "twelve thousand three hundred forty
// five", without hyphens or "and".
std::string cardinal_magnitude(UInt128 value) {
  if (value < 20) return std::string(kUnitWords[static_cast<std::size_t>(value)]);
  if (value < 100) {
    std::string out(kTensWords[static_cast<std::size_t>(value / 10)]);
    if (value % 10 != 0) out += " " + std::string(kUnitWords[static_cast<std::size_t>(value % 10)]);
    return out;
  }
  if (value < 1000) {
    std::string out = std::string(kUnitWords[static_cast<std::size_t>(value / 100)]) + " hundred";
    if (value % 100 != 0) out += " " + cardinal_magnitude(value % 100);
    return out;
  }
  // The loop keeps the last entry that does not exceed the value, which is the largest only while
  // kScaleWords is in ascending order.
  const ScaleWord* scale = &kScaleWords.front();
  for (const ScaleWord& s : kScaleWords) {
    if (static_cast<UInt128>(s.value) <= value) scale = &s;
  }
  const auto unit = static_cast<UInt128>(scale->value);
  std::string out = cardinal_magnitude(value / unit) + " " + std::string(scale->word);
  if (value % unit != 0) out += " " + cardinal_magnitude(value % unit);
  return out;
}

// The group as written (without the space a prefix group carries), or the empty option.
Options optional_group(const Regex::Match& m, std::string_view subject, std::size_t group) {
  return {std::string(text::trim(m.group(subject, group)))};
}

// The digits of a group; the patterns' \d also matches other scripts' digits, which no rule reads.
std::optional<Int128> group_value(const Regex::Match& m, std::string_view subject, std::size_t group) {
  return parse_ascii_digits(m.group(subject, group));
}

// An absent group gives one empty option, so the piece is left out. A group that is present but
// does not read gives an empty list, which makes the whole combination empty.
Options verbalised_or_nothing(const Regex::Match& m, std::string_view subject, std::size_t group) {
  if (!m.has_group(group)) return {""};
  return verbalise_number(m.group(subject, group));
}


// Spells the form out one letter at a time, so "AT&T" becomes "A T and T".
std::vector<std::string> ampersand_readings(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!out.empty()) out.push_back(' ');
    if (c == '&') {
      out += "and";
    } else {
      out.push_back(c);
    }
  }
  return {out};
}

// Offers singular and plural whatever the amount is. A symbol not in the table, the empty one
// included, gives one empty option and adds no word.
Options unit_pair(std::string_view symbol) {
  for (const CurrencyUnit& unit : kCurrencyUnits) {
    if (unit.symbol == symbol) return {std::string(unit.singular), std::string(unit.plural)};
  }
  return {""};
}

// Reads the amount as one number before the unit, as in "three point five zero dollars", and adds
// the dollars-and-cents form where it applies.
std::vector<std::string> currency_readings(const Regex::Match& m, std::string_view text) {
  const std::string_view symbol = m.group(text, 1);
  const std::string_view amount = m.group(text, 2);
  std::vector<std::string> readings =
      combine({verbalise_number(amount), optional_group(m, text, 3), unit_pair(symbol)});
  const auto dot = amount.find('.');
  // Cents make sense only with one or two decimals and no scale word: "$3.50" qualifies, "$3.50
  // million" and "$3.505" do not.
  if (!m.has_group(3) && dot != std::string_view::npos && amount.size() - dot - 1 <= 2) {
    std::string cents(amount.substr(dot + 1));
    // Pads a single decimal on the right, so "$3.5" reads as fifty cents and not as five.
    cents.resize(2, '0');
    append_all(readings, combine({verbalise_number(amount.substr(0, dot)), unit_pair(symbol), {"and", ""},
                                  verbalise_number(cents), {"cent", "cents"}}));
  }
  return deduplicated(std::move(readings));
}

std::optional<std::vector<std::string>> time_readings(const Regex::Match& m, std::string_view text) {
  // With neither minutes nor AM/PM this is just a number, as in "7", so it is left to the later
  // rules.
  if (!m.has_group(3) && !m.has_group(4)) return std::nullopt;
  Options minutes = {""};
  if (m.has_group(3)) {
    const auto minute = group_value(m, text, 3);
    if (!minute) return std::nullopt;
    const Int128 value = *minute;
    const std::string words = cardinal_words(value);
    minutes = {words};
    // A minute below ten can be said with its leading zero: "7:05" gives "seven five", "seven oh
    // five" and "seven o five".
    if (value < 10) {
      minutes.push_back("oh " + words);
      minutes.push_back("o " + words);
    }
    minutes.push_back(format_plain_integer(value));
  }
  return combine({optional_group(m, text, 1), verbalise_number(m.group(text, 2)), minutes, optional_group(m, text, 4)});
}

// Reads the number part by part, with "point" between parts, and puts the trimmed prefix in front
// as a word of its own, so "v3.11" begins "v 3 point 11".
std::vector<std::string> version_readings(const Regex::Match& m, std::string_view text) {
  const std::string prefix(text::trim(m.group(text, 1)));
  const std::string_view number = m.group(text, 2);
  std::vector<std::string_view> parts;
  // Cuts the number at its dots; the last part has no dot after it and ends the loop.
  for (std::size_t start = 0;;) {
    const auto dot = number.find('.', start);
    parts.push_back(number.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<Options> per_part;
  std::string as_digits;
  std::string spaced;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = parse_ascii_digits(parts[i]);
    // A part that does not read leaves the text as written as the only reading.
    if (!value) return {std::string(text)};
    if (i > 0) {
      per_part.push_back({"point"});
      as_digits += " point ";
      spaced += " ";
    }
    // Each part can be said as a number, digit by digit, or kept as digits: "11" gives "eleven",
    // "one one" and "11". The choices are independent for each part, so long versions can reach
    // the limit in combine.
    per_part.push_back({cardinal_words(*value), ones_words_of_digits(parts[i]), std::string(parts[i])});
    as_digits += parts[i];
    spaced += parts[i];
  }
  std::vector<std::string> versions = {as_digits};
  append_all(versions, combine(per_part));
  // These two names may also be followed by the parts without "point", as in "Python 3 11".
  if (prefix == "Python" || prefix == ".NET") versions.push_back(spaced);
  versions.emplace_back(number);
  return combine({{prefix}, deduplicated(std::move(versions))});
}

// One end of a range. The views point into the text that was matched, so that text must outlive
// the struct.
struct RangeSide {
  std::string_view symbol;
  std::string_view amount;
  std::optional<std::string_view> scale;
  bool percent = false;
};

std::optional<RangeSide> read_range_side(std::string_view side) {
  auto m = patterns().range_side.find(side);
  if (!m) return std::nullopt;
  RangeSide out{m->group(side, 1), m->group(side, 2), std::nullopt, !m->group(side, 4).empty()};
  if (m->has_group(3)) out.scale = m->group(side, 3);
  return out;
}

Options scale_option(const RangeSide& side) { return {side.scale ? std::string(*side.scale) : std::string()}; }

// The amount of a range end divided by 1000, when it is a whole number from 1,000 to 999,999.
std::optional<std::string> in_thousands(std::string_view amount) {
  // The amount goes in as a list of one word, which is the form parse_spoken_decimal takes.
  const std::vector<std::string> word = {std::string(amount)};
  auto value = parse_spoken_decimal(word, false);
  // Three is added to the scale below, so this check keeps the final scale at 36 or less.
  if (!value || value->scale >= 34) return std::nullopt;
  auto whole = exact_integer(*value);
  if (!whole || *whole < 1000 || *whole > 999'999) return std::nullopt;
  // Raising the scale by 3 divides by 1000 without rounding: 1500 becomes "1.5".
  return format_trimmed_decimal(DecimalValue{value->mantissa, value->scale + 3});
}

// Reads "A to B" in up to three ways: each end on its own, both ends sharing one unit after the
// second, and both ends sharing "thousand" as well. The text is split at the first " to ".
std::optional<std::vector<std::string>> range_readings(std::string_view text) {
  const auto at = text.find(" to ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view left_text = text.substr(0, at);
  const std::string_view right_text = text.substr(at + 4);
  const auto left = read_range_side(left_text);
  const auto right = read_range_side(right_text);
  if (!left || !right || left->symbol != right->symbol) return std::nullopt;

  std::vector<std::string> readings;
  // Leaves out the separate reading when only the right end of a currency range has a scale. "$3
  // to $5 million" would otherwise give "three dollars to five million dollars"; the shared
  // reading "three to five million dollars" is still added below.
  if (!(!left->symbol.empty() && !left->scale && right->scale)) {
    // The recursion stops after one level, because both ends matched range_side, which leaves no
    // room for another " to ".
    append_all(readings, combine({verbalise_text(left_text), {"to"}, verbalise_text(right_text)}));
  }
  Options unit = unit_pair(right->symbol);
  if (right->symbol.empty()) unit = {right->percent ? "percent" : ""};
  // The unit can move to the end only if the left end has no percent sign of its own: "5 to 10%"
  // gives "five to ten percent", while "5% to 10%" keeps just the separate reading.
  if (!left->percent && (!right->percent || right->symbol.empty())) {
    append_all(readings, combine({verbalise_number(left->amount), scale_option(*left), {"to"},
                                  verbalise_number(right->amount), scale_option(*right), unit}));
    if (!left->scale && !right->scale) {
      const auto low = in_thousands(left->amount);
      const auto high = in_thousands(right->amount);
      // Both ends must divide, so that one "thousand" covers them: "$10,000 to $15,000" gives "ten
      // to fifteen thousand dollars".
      if (low && high) {
        append_all(readings, combine({verbalise_number(*low), {"to"}, verbalise_number(*high), {"thousand"}, unit}));
      }
    }
  }
  return deduplicated(std::move(readings));
}

// "one hundred" (and the like) at the start said as "a hundred".
std::optional<std::string> with_article(const std::string& reading) {
  // The pattern begins with "one ", which most readings do not.
  if (!reading.starts_with("one ")) return std::nullopt;
  const Patterns& p = patterns();
  auto m = p.leading_one.find(reading);
  if (!m) return std::nullopt;
  // The pattern matches from the start, so the text after m->end is the untouched rest: "one
  // hundred five" becomes "a hundred five".
  return "a " + std::string(m->group(reading, 1)) + reading.substr(m->end);
}

}  // namespace

std::string cardinal_words(Int128 value) {
  // The negation is done in the unsigned type, because the smallest Int128 has no positive
  // counterpart and negating it as signed would overflow.
  if (value < 0) return "minus " + cardinal_magnitude(UInt128{0} - static_cast<UInt128>(value));
  return cardinal_magnitude(static_cast<UInt128>(value));
}

// Only the last word changes, so 21 goes from "twenty one" to "twenty first". A last word that is
// not in the table gets a plain "th".
std::string ordinal_words(Int128 value) {
  std::string words = cardinal_words(value);
  const auto space = words.rfind(' ');
  const std::size_t last_start = space == std::string::npos ? 0 : space + 1;
  const std::string_view last = std::string_view(words).substr(last_start);
  for (const OrdinalWord& entry : kOrdinalWords) {
    if (entry.cardinal == last) return words.substr(0, last_start) + std::string(entry.ordinal);
  }
  return words + "th";
}

std::string_view ordinal_suffix(Int128 value) {
  int last_two = static_cast<int>(value % 100);
  // The remainder takes the sign of the value in C++, so it is made positive before the digit
  // tests.
  if (last_two < 0) last_two = -last_two;
  // The teens break the last-digit rule: 11, 12 and 13 take "th", and so does 112, while 21 falls
  // through to "st".
  if (last_two >= 10 && last_two <= 20) return "th";
  switch (last_two % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

// The match is exact, so the word must already be in lower case.
std::optional<std::string_view> lookup_ordinal_word(std::string_view word) {
  for (const OrdinalWord& entry : kOrdinalWords) {
    if (entry.ordinal == word) return entry.cardinal;
  }
  return std::nullopt;
}

// Returns the tens digit, the position in the table: "eighties" gives 8 and "hundreds" gives 0.
std::optional<int> lookup_decade_word(std::string_view word) {
  const auto at = std::find(kDecadeWords.begin(), kDecadeWords.end(), word);
  if (at == kDecadeWords.end()) return std::nullopt;
  return static_cast<int>(at - kDecadeWords.begin());
}

std::optional<int> lookup_month_name(std::string_view word) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (text::equals_ascii_ci(kMonthNames[i], word)) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Takes the zero-based index from lookup_month_name; at() throws std::out_of_range for an index
// outside 0 to 11, including a negative one, which the cast makes very large.
std::string_view month_name(int index) { return kMonthNames.at(static_cast<std::size_t>(index)); }

std::span<const CurrencyUnit> currency_units() { return kCurrencyUnits; }

// Compares exactly, so "r&d" is not one of the forms.
bool is_ampersand_form(std::string_view text) {
  return std::find(kAmpersandForms.begin(), kAmpersandForms.end(), text) != kAmpersandForms.end();
}

// Builds the readings in stages: the plain words, then variants with "a" and with "and", then the
// sign, and last the digits themselves. Each stage works on the results of the one before, so
// their order decides which variants combine. An amount that does not parse gives an empty list.
std::vector<std::string> verbalise_number(std::string_view number) {
  const Patterns& p = patterns();
  std::string plain;
  for (char c : number) {
    if (c != ',') plain.push_back(c);
  }
  std::string_view rest = plain;
  const bool negative = rest.starts_with('-');
  if (negative) rest.remove_prefix(1);
  const auto dot = rest.find('.');
  std::string_view integer_text = rest.substr(0, dot);
  const std::optional<std::string_view> fraction =
      dot == std::string_view::npos ? std::nullopt : std::optional(rest.substr(dot + 1));
  if (integer_text.starts_with('+')) integer_text.remove_prefix(1);
  const auto integer = parse_ascii_digits(integer_text);
  if (!integer) return {};
  // A dot must be followed by ASCII digits alone; "3." and a fraction in another script give no
  // readings.
  if (fraction && (fraction->empty() || !std::all_of(fraction->begin(), fraction->end(),
                                                     [](char c) { return c >= '0' && c <= '9'; }))) {
    return {};
  }

  const std::string whole_words = cardinal_words(*integer);
  std::vector<std::string> readings;
  if (fraction) {
    const std::string digits = ones_words_of_digits(*fraction);
    readings.push_back(whole_words + " point " + digits);
    // A leading zero may go unsaid: "0.5" is also "point five".
    if (*integer == 0) readings.push_back("point " + digits);
    // Two decimals can be read as one number, so "3.14" is also "three point fourteen". With a
    // leading zero this would turn "05" into "five" and lose a digit.
    if (fraction->size() == 2 && fraction->front() != '0') {
      const std::string pair = cardinal_words(*parse_ascii_digits(*fraction));
      readings.push_back(whole_words + " point " + pair);
      if (*integer == 0) readings.push_back("point " + pair);
    }
    if (digits.find("zero") != std::string::npos) {
      // Both replacements start from this copy, since readings grows while the loops run. "3.05"
      // gains "three point oh five" and "three point o five".
      const std::vector<std::string> so_far = readings;
      for (const std::string& r : so_far) readings.push_back(replace_word(r, "zero", "oh"));
      for (const std::string& r : so_far) readings.push_back(replace_word(r, "zero", "o"));
    }
  } else {
    readings.push_back(whole_words);
    const Int128 value = *integer;
    // Reads 1500 as "one point five thousand". Whole thousands are left out because their plain
    // words already end that way. The recursive call gets a number with a fraction, so it takes
    // the other branch and cannot recurse again.
    if (value >= 1000 && value <= 999'999 && value % 1000 != 0) {
      for (const std::string& r : verbalise_number(format_trimmed_decimal(DecimalValue{value, 3}))) {
        readings.push_back(r + " thousand");
      }
    }
    if (value >= 1000 && value <= 2999) {
      // Year-style: "nineteen ninety nine", "nineteen oh five", "twenty hundred".
      const std::string high = cardinal_words(value / 100);
      const Int128 low = value % 100;
      if (low == 0) {
        // Here 1900 gives "nineteen hundred"; 1905 and 1999 go to the branches below.
        readings.push_back(high + " hundred");
      } else if (low < 10) {
        readings.push_back(high + " oh " + cardinal_words(low));
        readings.push_back(high + " o " + cardinal_words(low));
      } else {
        readings.push_back(high + " " + cardinal_words(low));
      }
    }
  }

  // A copy is looped over, because pushing into readings could move its elements while they are
  // being read.
  const std::vector<std::string> base = readings;
  for (const std::string& r : base) {
    if (auto variant = with_article(r)) readings.push_back(std::move(*variant));
  }
  // Taken after the "a" variants were added, so "one hundred five" yields both "one hundred and
  // five" and "a hundred and five".
  const std::vector<std::string> with_a = readings;
  for (const std::string& r : with_a) {
    if (r.find("hundred ") == std::string::npos) continue;  // the pattern's literal
    std::string variant = p.hundred_and.replace_all_with(
        r, [&](const Regex::Match& m) { return "hundred and " + std::string(m.group(r, 1)); });
    if (variant != r) readings.push_back(std::move(variant));
  }
  // The sign comes after the variants, since with_article looks for "one" at the very start.
  // "-100" therefore also gives "minus a hundred".
  if (negative) {
    std::vector<std::string> signed_readings;
    for (const std::string& r : readings) {
      signed_readings.push_back("minus " + r);
      signed_readings.push_back("negative " + r);
    }
    readings = std::move(signed_readings);
  }
  // The digits, without commas but with any sign, go last, so that the first reading is in words.
  readings.push_back(plain);
  return deduplicated(std::move(readings));
}

namespace {

// The readings of the first rule that recognises the text; empty when none does, or when the
// rule's numbers do not read (digits of another script).
std::vector<std::string> rule_readings(std::string_view text) {
  const Patterns& p = patterns();
  // An exact list lookup, so it can come before the patterns without taking texts that belong to
  // them.
  if (is_ampersand_form(text)) return ampersand_readings(text);
  // Every pattern is anchored on a few first (or last) characters, so a text that has none of
  // them skips the match; `led` tells whether the text may begin (or end) as the pattern must.
  const char first = text.empty() ? '\0' : text.front();
  const char last = text.empty() ? '\0' : text.back();
  const bool digit_first = may_begin_digit(first);
  const bool amount_first = first == '-' || digit_first;
  auto find = [&](const Regex& pattern, bool led) { return led ? pattern.find(text) : std::nullopt; };
  if (auto m = find(p.currency, first == '$' || text.starts_with("\u20AC"))) return currency_readings(*m, text);
  if (auto m = find(p.percent, amount_first && last == '%')) {
    return combine({verbalise_number(m->group(text, 1)), optional_group(*m, text, 2), {"percent"}});
  }
  // The letter is kept as a letter and not expanded: "5K" gives "five K".
  if (auto m = find(p.suffix, amount_first && (last == 'K' || last == 'M' || last == 'x'))) {
    return combine({verbalise_number(m->group(text, 1)), {std::string(m->group(text, 2))}});
  }
  if (auto m = find(p.month_day, std::string_view("JFMASOND").find(first) != std::string_view::npos)) {
    // If the day does not read, the text goes on to the later rules instead of ending here.
    if (const auto day = group_value(*m, text, 2)) {
      // The comma before the year is not part of any option, so "May 5, 2020" can read "May fifth
      // twenty twenty".
      return combine({{std::string(m->group(text, 1))},
                      {ordinal_words(*day), cardinal_words(*day), std::string(m->group(text, 2))},
                      verbalised_or_nothing(*m, text, 3)});
    }
  }
  if (auto m = find(p.day_of_month, first == 'T' || first == 't' || digit_first); m && lookup_month_name(m->group(text, 3))) {
    if (const auto day = group_value(*m, text, 2)) {
      return combine({optional_group(*m, text, 1), {ordinal_words(*day)}, {"of"}, {std::string(m->group(text, 3))},
                      verbalised_or_nothing(*m, text, 4)});
    }
  }
  if (auto m = find(p.time, first == 'A' || first == 'a' || digit_first)) {
    if (auto readings = time_readings(*m, text)) return *readings;
  }
  if (auto m = find(p.version, first == 'V' || first == 'v' || first == 'P' || first == '.')) {
    return version_readings(*m, text);
  }
  if (auto m = find(p.ordinal, digit_first)) {
    const auto value = group_value(*m, text, 1);
    // The suffix has to agree with the number: "2nd" passes, "2th" goes on to the later rules.
    if (value && ordinal_suffix(*value) == m->group(text, 2)) {
      return deduplicated({ordinal_words(*value), std::string(text)});
    }
  }
  if (auto m = find(p.decade, first == '1' || first == '2')) {
    // "1980s" is said "nineteen eighties", "1900s" "nineteen hundreds".
    const auto century = group_value(*m, text, 1);
    const auto decade = group_value(*m, text, 2);
    if (century && decade) {
      // The pattern limits the decade to one digit, so once parsed it is a valid index into the
      // ten words.
      return {cardinal_words(*century) + " " + std::string(kDecadeWords[static_cast<std::size_t>(*decade)]),
              std::string(text)};
    }
  }
  if (auto readings = range_readings(text)) return *readings;
  // The broadest rule comes last: a number with an optional scale and one optional word after it,
  // as in "5 km". Bare numbers that the time rule declined also arrive here.
  if (auto m = find(p.amount_with_unit, amount_first)) {
    return combine({verbalise_number(m->group(text, 1)), optional_group(*m, text, 2), optional_group(*m, text, 3)});
  }
  return {};
}

}  // namespace

std::vector<std::string> verbalise_text(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string> readings = rule_readings(text);
  // A text that no rule reads stands for itself, so a non-empty text always has at least one
  // reading.
  if (readings.empty()) readings.emplace_back(text);
  return readings;
}

namespace {

// The key of a text that is already lower-case words of a to z, one space apart, as the readings
// are: its words without "and". Nothing else of the full key can apply to it, unless a lone "a"
// or "p" before "m" makes a time of day; then, and for any other text, nothing.
std::optional<std::string> plain_key(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Position 0 is not a space, as checked above, so looking at text[i - 1] stays inside the
    // text.
    if (c == ' ' ? text[i - 1] == ' ' : (c < 'a' || c > 'z')) return std::nullopt;
  }
  std::string key;
  key.reserve(text.size());
  std::string_view previous;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    const std::string_view word = text.substr(start, end - start);
    // "a m" and "p m" may need joining into a time of day, so they are left to the full key.
    if (word == "m" && (previous == "a" || previous == "p")) return std::nullopt;
    if (word != "and") {
      if (!key.empty()) key.push_back(' ');
      key += word;
    }
    previous = word;
    start = end + 1;
  }
  return key;
}

}  // namespace

// Reduces a text to a form in which equal speech compares equal: "and" is dropped and numbers
// become words. Texts that plain_key cannot handle are split into words, and their digit groups
// joined, before the same steps.
std::string spoken_key(std::string_view text) {
  if (auto key = plain_key(text)) return std::move(*key);
  const std::vector<std::string> words = join_digit_groups(written_form_words(text));
  std::string key;
  for (const std::string& word : words) {
    if (word == "and") continue;
    std::string piece = word;
    // The pattern begins with "-" or a digit.
    if (!word.empty() && (word[0] == '-' || may_begin_digit(word[0])) && signed_decimal_pattern().is_match(word)) {
      auto readings = verbalise_number(word);
      // The first reading is the plain cardinal, so "5" and "five" share a key. A number that does
      // not read stays as it is.
      if (!readings.empty()) piece = std::move(readings.front());
    }
    if (!key.empty()) key.push_back(' ');
    key += piece;
  }
  return key;
}

// Tells whether the spoken words are one of the ways to say the written form. Both sides go
// through the same key, so differences such as "and" do not count.
bool written_form_reads_back(std::string_view spoken, std::string_view written) {
  if (written.size() > kMaxWrittenBytes) return false;
  std::vector<std::string> readings;
  for (std::string& reading : verbalise_text(text::trim(written))) {
    // Worked out before the reading is moved away on the next line. It adds forms that
    // verbalise_number does not make, such as "a hundred first" for "101st".
    auto variant = with_article(reading);
    push_unique(readings, std::move(reading));
    if (variant) push_unique(readings, std::move(*variant));
  }
  const std::string target = spoken_key(spoken);
  // Plain readings key cheaply, so they are compared first; the others only when none matches.
  std::vector<const std::string*> others;
  // Pointers into readings are kept from here on, so nothing may be added to it after this point.
  for (const std::string& reading : readings) {
    if (auto key = plain_key(reading)) {
      if (*key == target) return true;
    } else {
      others.push_back(&reading);
    }
  }
  return std::any_of(others.begin(), others.end(), [&](const std::string* reading) { return spoken_key(*reading) == target; });
}

}  // namespace vx::punctuation::written_form

/*
 * Decides whether a model's whole-text reply may stand in for the input, and gives the first
 * failing guard's status when it may not. check_smart_reply runs cheap checks on size and openings
 * first, then splits both texts into words, lower-cases them once and shares those lists among the
 * number, vocabulary and deletion guards. Repetitions that may be dropped are worked out from the
 * input alone, a table search tests whether dropping some of them gives the reply's words, and the
 * remaining differences must be accepted as formatting edits. Each stage relies on limits checked
 * before it, so the order matters.
 */
#include "cleanup/smart.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "cleanup/proposals.hpp"
#include "cleanup/smart_words.hpp"
#include "cleanup/spoken_address.hpp"
#include "cleanup/words.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

// Indexed by the numeric value of SmartStatus, so the names must stay in the enum's order; a
// status inserted in one place only would shift every later name.
constexpr std::array<std::string_view, 17> kStatusNames = {
    "number_changed", "protected_span_changed", "novel_content_words", "length_ratio",
    "reply_or_refusal", "empty_output", "timeout", "length_stop", "incomplete_output", "model_error",
    "unsafe_deletion_or_reordering", "unsafe_formatting", "cancelled", "cleanup_stopped", "context_limit",
    "input_limit", "mode_not_clean"};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// ASCII digits, and numeric characters from the superscripts on.
bool holds_digit(std::string_view text) {
  // Steps by decoded length, not by byte, so that a multi-byte numeric character such as a
  // superscript two is seen whole.
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_at(text, i);
    if ((d.code_point >= U'0' && d.code_point <= U'9') || (d.code_point >= U'\u00B2' && text::is_numeric(d.code_point))) {
      return true;
    }
    i += d.length;
  }
  return false;
}

// Into `parts`, which is reused from word to word.
void split_at_hyphens(std::string_view text, std::vector<std::string_view>& parts) {
  parts.clear();
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find('-', from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return;
    from = at + 1;
  }
}

bool all_number_words(const std::vector<std::string_view>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_number_word(p); });
}

bool any_number_word(const std::vector<std::string_view>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return is_number_word(p); });
}

// The piece with the quoting and clause marks taken off both ends, then its trailing periods.
std::string_view number_token(std::string_view piece) {
  // Periods are left out of this set because one at the front may begin a decimal such as ".5". In
  // "(1,000.)," the marks go first, leaving "1,000.", and then the period goes, leaving "1,000"; a
  // piece made of marks alone gives an empty token.
  constexpr std::string_view kEdgeMarks = "!\"(),:;?";
  const std::size_t first = piece.find_first_not_of(kEdgeMarks);
  if (first == std::string_view::npos) return {};
  piece = piece.substr(first, piece.find_last_not_of(kEdgeMarks) - first + 1);
  while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
  return piece;
}

bool add_checked(std::uint64_t& to, std::uint64_t value) {
  // Compares against the remaining room before adding, since an unsigned sum would wrap silently.
  // On failure `to` keeps its old value.
  if (to > std::numeric_limits<std::uint64_t>::max() - value) return false;
  to += value;
  return true;
}

bool multiply_checked(std::uint64_t& to, std::uint64_t factor) {
  // The test for zero comes first because the limit is divided by `factor`.
  if (factor != 0 && to > std::numeric_limits<std::uint64_t>::max() / factor) return false;
  to *= factor;
  return true;
}

std::optional<std::uint64_t> scale_value(std::string_view word) {
  for (const auto& [name, value] : smart_words::kScaleWords) {
    if (name == word) return value;
  }
  return std::nullopt;
}

// The written value of a run, or none when a part has no place in a spoken number.
std::optional<std::string> evaluate_number_run(std::span<const std::string> parts) {
  std::size_t at = 0;
  std::string sign;
  if (!parts.empty()) {
    if (parts[0] == "plus" || parts[0] == "positive") {
      at = 1;
    } else if (parts[0] == "minus" || parts[0] == "negative") {
      sign = "-";
      at = 1;
    }
  }
  // Without a point word this stays at the end, so the loop below covers the whole run and the
  // fraction step is skipped.
  std::size_t point = parts.size();
  for (std::size_t i = at; i < parts.size(); ++i) {
    if (parts[i] == "point" || parts[i] == "decimal") {
      point = i;
      break;
    }
  }
  std::uint64_t total = 0;
  std::uint64_t group = 0;
  for (std::size_t i = at; i < point; ++i) {
    const std::string& part = parts[i];
    if (part == "and") continue;
    if (const auto value = number_word_value(part)) {
      if (!add_checked(group, *value)) return std::nullopt;
      continue;
    }
    const std::optional<std::uint64_t> scale = scale_value(part);
    if (part != "hundred" && !scale) return std::nullopt;
    // A scale word with no count before it counts as one, so "hundred" alone gives 100, not 0.
    if (group == 0) group = 1;
    if (part == "hundred") {
      if (!multiply_checked(group, 100)) return std::nullopt;
    } else {
      if (!multiply_checked(group, *scale) || !add_checked(total, group)) return std::nullopt;
      group = 0;
    }
  }
  // Whatever follows the last scale word is still in `group`, as is the whole value when there was
  // no scale word.
  if (!add_checked(total, group)) return std::nullopt;
  std::string written = sign + std::to_string(total);
  if (point < parts.size()) {
    // A point with nothing after it is no number; the caller then falls back to the joined words.
    if (point + 1 == parts.size()) return std::nullopt;
    written += '.';
    for (std::size_t i = point + 1; i < parts.size(); ++i) {
      const auto digit = number_word_value(parts[i]);
      // Each part after the point gives exactly one decimal digit, so "two point five zero" is
      // written "2.50", while "two point twenty" gives none.
      if (!digit || *digit > 9) return std::nullopt;
      written += static_cast<char>('0' + *digit);
    }
  }
  // Brings the spoken value to the same form as digit tokens, so that "2.50" and "2.5" compare
  // equal and a negative zero loses its sign.
  return normalize_number_text(written);
}

// The fallback form of a run that has no value. Hyphens were split away before, so hyphenated and
// spaced spellings of the same words join to the same text.
std::string join_parts(std::span<const std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

// Gives one core per word at the same index; the functions that take both lists depend on that
// pairing.
std::vector<std::string> lower_cores(std::string_view text, std::span<const CleanupWord> words) {
  std::vector<std::string> cores;
  cores.reserve(words.size());
  for (const CleanupWord& w : words) {
    const std::string_view core = text.substr(w.core_start, w.core_end - w.core_start);
    // The full lower-casing maps ASCII as ASCII does; only other text needs ICU.
    const bool ascii = std::all_of(core.begin(), core.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    cores.push_back(ascii ? text::ascii_lower(core) : lowercase_core(text, w));
  }
  return cores;
}

// An empty gap passes too. A line break does not, which keeps a repetition that spans two lines
// from being dropped.
bool only_blanks(std::string_view gap) { return gap.find_first_not_of(" \t") == std::string_view::npos; }

std::size_t count_occurrences(std::string_view text, std::string_view piece) {
  // An empty piece is found at every position and would never move the search on, so the loop
  // would not end.
  if (piece.empty()) return 0;
  std::size_t count = 0;
  // Resumes after the whole match, so overlapping matches count once: "aa" occurs twice in "aaaa".
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

std::string lower_without_leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Decoded d = text::decode_at(text, i);
    if (!text::is_whitespace(d.code_point)) break;
    i += d.length;
  }
  return text::to_lower(text.substr(i));
}

// A stop gives its own status; any other failure of a guard step gives that step's status.
SmartStatus step_failure(const std::string& error, SmartStatus otherwise) {
  // ModelError is what the mapping gives for any text that is not a control sentence, so here it
  // means an ordinary failure and is replaced by the step's own status.
  const SmartStatus status = smart_status_for_text(error);
  return status == SmartStatus::ModelError ? otherwise : status;
}

std::optional<SmartStatus> stop_status(const StopCheck& stop) {
  if (auto text = check_stop(stop)) return smart_status_for_text(*text);
  return std::nullopt;
}

// The deletions of dropped first copies that turn the input's words into the reply's, or none
// when the reply drops, adds or reorders anything else.
// Equal numbers for equal lower cores, so that the table compares numbers.
class CoreNumbers {
 public:
  explicit CoreNumbers(std::size_t expected) { numbers_.reserve(expected); }
  // Numbering carries on from call to call, so a reply word equal to an input word gets the input
  // word's number. A new core takes the table's current size, starting from 0.
  std::vector<std::uint32_t> number(std::span<const std::string> cores) {
    std::vector<std::uint32_t> out;
    out.reserve(cores.size());
    for (const std::string& core : cores) {
      out.push_back(numbers_.try_emplace(core, static_cast<std::uint32_t>(numbers_.size())).first->second);
    }
    return out;
  }
  // Tells input words from new ones only while the reply's cores have not been numbered yet, since
  // numbering adds them to the same table.
  bool known(std::string_view core) const { return numbers_.contains(core); }

 private:
  // The keys are views of the callers' strings, so the core lists passed to number() must stay
  // alive and unchanged as long as this object is used.
  std::unordered_map<std::string_view, std::uint32_t> numbers_;
};

// A cell (i, j) is 1 when input words from i on can become reply words from j on. The table is
// filled from the end, then walked from the start to collect the deletions. For input "a b a b x",
// reply "a b x" and a permitted skip from 0 to 2, cell (2, 0) is 1 through three matches, cell (0,
// 0) becomes 1 through the skip, and the walk deletes the text from word 0 up to word 2.
SmartResult<std::vector<CleanupProposal>> repeated_fragment_deletions(
    std::string_view input, std::span<const CleanupWord> words, std::span<const std::uint32_t> c,
    std::span<const std::uint32_t> d, const std::vector<std::vector<std::size_t>>& skips, std::string_view revision,
    const StopCheck& stop) {
  const std::size_t n = c.size();
  const std::size_t m = d.size();
  // Only deletions are allowed, so words i.. of the input can become words j.. of the reply only
  // when i - (n - m) <= j <= i: every other cell of the (n + 1) x (m + 1) table is zero. The table
  // keeps just that band, row i holding j = i - (n - m) + offset for offset 0 to n - m, which
  // spares filling and paging in cells that cannot be reached.
  if (m > n) return std::unexpected(SmartStatus::UnsafeDeletionOrReordering);
  const std::size_t spare = n - m;
  const std::size_t width = spare + 1;
  // The array starts zeroed, which the fill relies on for cells it leaves alone. The caller's word
  // limit of 2048 keeps it to at most 2049 x 2049 bytes.
  auto band = std::make_unique<unsigned char[]>((n + 1) * width);
  auto at = [&](std::size_t i, std::size_t j) -> unsigned char {
    // Cells outside the band read as unreachable. The comparison is written as j + spare < i
    // because i - spare would wrap for small i.
    if (j > i || j + spare < i || j > m) return 0;
    return band[i * width + (j + spare - i)];
  };
  band[n * width] = 1;  // (n, m)
  auto matches = [&](std::size_t i, std::size_t j) { return j < m && c[i] == d[j] && at(i + 1, j + 1) != 0; };
  // Goes backwards because row i reads row i + 1 and the rows its skips lead to, all of which lie
  // below it.
  for (std::size_t i = n; i-- > 0;) {
    if (auto s = stop_status(stop)) return std::unexpected(*s);
    // Cell (i, j) and cell (i + 1, j + 1) share an offset, so a match reads the same offset of the
    // row below; a skip to row k reads offset o - (k - i) of that row.
    unsigned char* row = &band[i * width];
    const unsigned char* below = &band[(i + 1) * width];
    const std::uint32_t word = c[i];
    // j >= 0 from offset `first`; j <= m up to `last`; a match needs j < m.
    const std::size_t first = i < spare ? spare - i : 0;
    const std::size_t last = std::min(spare, n - i);
    const std::size_t last_match = std::min(spare, n - i - 1);
    for (std::size_t o = first; o <= last_match; ++o) {
      // Both operands are evaluated every time, which the loop's bounds permit: `first` keeps the
      // index into d from wrapping below zero, and `last_match` keeps it under m.
      row[o] = static_cast<unsigned char>((d[i + o - spare] == word) & (below[o] != 0));
    }
    for (std::size_t k : skips[i]) {
      const std::size_t shift = k - i;
      const unsigned char* after = &band[k * width];
      // Adds to the match result, so a cell is reachable by either way. Starting no lower than
      // `shift` keeps o - shift from wrapping.
      for (std::size_t o = std::max(first, shift); o <= last; ++o) row[o] |= after[o - shift];
    }
  }
  if (at(0, 0) == 0) return std::unexpected(SmartStatus::UnsafeDeletionOrReordering);
  std::vector<CleanupProposal> deletions;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n) {
    if (auto s = stop_status(stop)) return std::unexpected(*s);
    // A match is preferred to a skip whenever both lead to the end, so no more is deleted at this
    // point than the reply requires.
    if (matches(i, j)) {
      ++i;
      ++j;
      continue;
    }
    // The skips are listed by increasing length, so this takes the shortest one from which the
    // rest of the reply can still be reached.
    const auto skip = std::find_if(skips[i].begin(), skips[i].end(), [&](std::size_t k) { return at(k, j) != 0; });
    if (skip == skips[i].end()) return std::unexpected(SmartStatus::UnsafeDeletionOrReordering);
    // The deletion runs to the start of the next copy, so the blank between the copies goes too
    // and none is left doubled. The walk only moves forward, so the proposals come out in text
    // order without overlap.
    deletions.push_back(make_rule_proposal(input, words[i].start, words[*skip].start, "",
                                           kSmartRepeatedFragmentOrigin, revision));
    i = *skip;
  }
  return deletions;
}

}  // namespace

std::string_view smart_status_name(SmartStatus status) {
  const auto index = static_cast<std::size_t>(status);
  // A value outside the enum, such as one cast from a stored byte, gets a name as well instead of
  // reading past the table.
  return index < kStatusNames.size() ? kStatusNames[index] : "model_error";
}

SmartStatus smart_status_for_text(std::string_view text) {
  if (text == kCleanupStopped) return SmartStatus::CleanupStopped;
  if (text == kGenerationCancelled) return SmartStatus::Cancelled;
  if (text == kCleanupDeadlineReached) return SmartStatus::Timeout;
  return SmartStatus::ModelError;
}

std::optional<SmartStatus> check_smart_control(const GenerationControl& control) {
  if (auto checked = check_generation_control(control); !checked) return smart_status_for_text(checked.error());
  return std::nullopt;
}

bool is_number_word(std::string_view word) {
  // Asked for every word of both texts, so the table is searched sorted.
  static const auto sorted = [] {
    auto words = smart_words::kNumberWords;
    std::sort(words.begin(), words.end());
    return words;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), word);
}

std::optional<std::uint64_t> number_word_value(std::string_view word) {
  for (const auto& [name, value] : smart_words::kNumberWordValues) {
    if (name == word) return value;
  }
  return std::nullopt;
}

bool is_connector_word(std::string_view word) { return in_table(smart_words::kConnectorWords, word); }

bool is_smart_protected_word(std::string_view text, std::size_t core_start, std::size_t core_end, std::size_t index,
                             std::span<const VocabularyTerm> terms) {
  const std::string_view core = text.substr(core_start, core_end - core_start);
  // The first word of the text is exempt because its capital may be mere sentence casing;
  // check_smart_reply compares that word's casing separately. A capital after a later sentence end
  // still counts as protected. The vocabulary test below applies at every index, including 0.
  if (index != 0 && !core.empty()) {
    const char32_t first = text::decode_at(core, 0).code_point;
    const bool upper = (first >= U'A' && first <= U'Z') || (first >= U'\u00C0' && text::is_uppercase(first));
    if (upper && !is_prose_function_word(core)) return true;
  }
  return std::any_of(terms.begin(), terms.end(), [core](const VocabularyTerm& term) {
    return term.confirmed && term.written.size() == core.size() && text::equals_ascii_ci(term.written, core);
  });
}

std::optional<std::string> normalize_number_text(std::string_view text) {
  std::string digits;
  for (char ch : text) {
    // Commas are dropped wherever they stand, without checking that they group three digits.
    if (ch != ',') digits += ch;
  }
  std::string_view rest = digits;
  std::string_view sign;
  if (rest.starts_with('-')) {
    sign = "-";
    rest.remove_prefix(1);
  } else if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  const std::size_t point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  std::string_view fraction;
  if (point != std::string_view::npos) {
    fraction = rest.substr(point + 1);
    // A second point, as in "1.2.3", makes the text no decimal; spoken_number_values then keeps it
    // as a literal.
    if (fraction.find('.') != std::string_view::npos) return std::nullopt;
  } else if (whole.empty()) {
    // Refuses an empty text and a lone sign. With a point the whole part may be missing, so ".5"
    // becomes "0.5".
    return std::nullopt;
  }
  auto ascii_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (!ascii_digits(whole) || !ascii_digits(fraction)) return std::nullopt;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  if (whole.empty()) whole = "0";
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Returns before the sign is added, so "-0.0" and "0" have one form.
  if (whole == "0" && fraction.empty()) return std::string("0");
  std::string written = std::string(sign) + std::string(whole);
  if (!fraction.empty()) written += "." + std::string(fraction);
  return written;
}

std::vector<std::string> spoken_number_values(std::string_view text, std::span<const CleanupWord> words) {
  return spoken_number_values(text, words, lower_cores(text, words));
}

// Digits are tried first, then the longest run of number words from n on. Each run yields one
// value, so "twenty-one" and "twenty one" both give "21"; a run that cannot be evaluated yields
// its words instead.
std::vector<std::string> spoken_number_values(std::string_view text, std::span<const CleanupWord> words,
                                              std::span<const std::string> lowered) {
  std::vector<std::string> values;
  std::vector<std::string_view> pieces;
  std::size_t n = 0;
  while (n < words.size()) {
    const std::string_view token = number_token(word_text(text, words[n]));
    if (holds_digit(token)) {
      // Digits that form no plain decimal, as in "3rd", are kept as "literal:3rd", so any change
      // to them still shows in the comparison.
      values.push_back(normalize_number_text(token).value_or("literal:" + std::string(token)));
      ++n;
      continue;
    }
    std::vector<std::string> parts;
    std::size_t next = n;
    while (next < words.size()) {
      const CleanupWord& w = words[next];
      const std::string& lower = lowered[next];
      split_at_hyphens(lower, pieces);
      if (all_number_words(pieces)) {
        parts.insert(parts.end(), pieces.begin(), pieces.end());
      } else if (lower == "and" && !parts.empty() && next + 1 < words.size() &&
                 is_number_word(lowered[next + 1])) {
        parts.emplace_back("and");
      } else {
        break;
      }
      ++next;
      // Marks after the core end the run, but the word itself is already counted in. "one, two"
      // therefore gives "1" and "2", not a single sum.
      if (w.core_end != w.end) break;
    }
    if (parts.empty()) {
      ++n;
      continue;
    }
    values.push_back(evaluate_number_run(parts).value_or(join_parts(parts)));
    n = next;
  }
  return values;
}

std::vector<std::string> number_bearing_words(std::string_view text, std::span<const CleanupWord> words) {
  return number_bearing_words(text, words, lower_cores(text, words));
}

std::vector<std::string> number_bearing_words(std::string_view text, std::span<const CleanupWord> words,
                                              std::span<const std::string> lowered) {
  std::vector<std::string> found;
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const CleanupWord& w = words[i];
    const std::string& lower = lowered[i];
    // Digit words keep their casing, so a changed letter in a code shows as a difference; number
    // words are lower-cased below so that sentence casing does not.
    if (holds_digit(lower)) {
      found.emplace_back(word_text(text, w));
    } else if (split_at_hyphens(lower, pieces); any_number_word(pieces)) {
      found.push_back(text::to_lower(word_text(text, w)));
    }
  }
  return found;
}

std::vector<std::string> protected_smart_words(std::string_view text, std::span<const CleanupWord> words,
                                               std::span<const VocabularyTerm> terms) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const CleanupWord& w = words[i];
    // The word's index is passed on because the capital test treats the first word differently.
    if (w.casing_protected || is_smart_protected_word(text, w.core_start, w.core_end, i, terms)) {
      found.emplace_back(word_text(text, w));
    }
  }
  return found;
}

// Only the input is looked at here; whether the reply really dropped a copy is decided later. In
// "a b c a b c d" a length of 3 at index 0 gives the skip target 3, provided the word tests below
// also pass.
SmartResult<std::vector<std::vector<std::size_t>>> repeated_fragment_skips(std::string_view text,
                                                                         std::span<const CleanupWord> words,
                                                                         std::span<const std::string> c,
                                                                         std::span<const VocabularyTerm> terms,
                                                                         const StopCheck& stop) {
  const std::size_t n = words.size();
  std::vector<std::vector<std::size_t>> skips(n);
  auto kept_as_is = [&](std::size_t k) {
    const CleanupWord& w = words[k];
    return w.casing_protected || w.literal || is_smart_protected_word(text, w.core_start, w.core_end, k, terms);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = stop_status(stop)) return std::unexpected(*s);
    // The strict bound demands a word after the second copy, so a repetition that ends the text is
    // never offered for dropping.
    for (std::size_t length = 2; length <= 8 && i + 2 * length < n; ++length) {
      const std::size_t copies_end = i + 2 * length;
      if (!std::equal(c.begin() + i, c.begin() + i + length, c.begin() + i + length)) continue;
      bool allowed = true;
      // Includes the word after the second copy, hence <=, whereas the next loop covers the two
      // copies only.
      for (std::size_t k = i; allowed && k <= copies_end; ++k) allowed = !kept_as_is(k);
      for (std::size_t k = i; allowed && k < copies_end; ++k) {
        const CleanupWord& w = words[k];
        // Both copies must be bare words separated by blanks. A mark or line break inside or right
        // after them may show that the repetition was meant, and dropping a negation or number
        // could change what is said.
        allowed = !is_meaning_sensitive_word(c[k]) && !is_number_word(c[k]) && w.start == w.core_start &&
                  w.end == w.core_end && only_blanks(gap_after(text, words, k));
      }
      if (!allowed) continue;
      const auto first_copy = c.subspan(i, length);
      const bool has_function = std::any_of(first_copy.begin(), first_copy.end(),
                                            [](const std::string& w) { return is_prose_function_word(w); });
      const bool has_other = std::any_of(first_copy.begin(), first_copy.end(),
                                         [](const std::string& w) { return !is_prose_function_word(w); });
      // Needs a function word and some other word in the copy, so repetitions made wholly of one
      // kind are kept.
      if (!has_function || !has_other) continue;
      // Passes when the copy opens with a connector, or when a connector comes second after a word
      // that is not a function word.
      if (!is_connector_word(c[i]) && (is_prose_function_word(c[i]) || !is_connector_word(c[i + 1]))) continue;
      if (std::any_of(first_copy.begin(), first_copy.end(),
                      [](const std::string& w) { return in_table(smart_words::kFirstCopyExcluded, w); })) {
        continue;
      }
      // Lengths are tried in rising order, which keeps this list sorted; the deletion walk depends
      // on that to find the shortest skip.
      skips[i].push_back(i + length);
    }
  }
  return skips;
}

std::string line_and_mark_sequence(std::string_view text) {
  std::string marks;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '!' || ch == '?') marks += ch;
  }
  return marks;
}

std::optional<SmartStatus> check_smart_reply(std::string_view input, std::string_view reply,
                                             std::span<const VocabularyTerm> terms, const StopCheck& stop) {
  if (auto s = stop_status(stop)) return s;
  // An identical reply changes nothing, so it is accepted before the size limits and all other
  // guards.
  if (reply == input) return std::nullopt;
  if (text::trim(reply).empty() && !text::trim(input).empty()) return SmartStatus::EmptyOutput;
  if (input.size() > kSmartInputLimitBytes || reply.size() > kSmartReplyLimitBytes) return SmartStatus::InputLimit;

  const std::string reply_lower = lower_without_leading_space(reply);
  const std::string input_lower = lower_without_leading_space(input);
  for (std::string_view opening : smart_words::kReplyOpenings) {
    // An opening is refused only when the input does not begin with it too, since a speaker may
    // really have started that way.
    if (reply_lower.starts_with(opening) && !input_lower.starts_with(opening)) return SmartStatus::ReplyOrRefusal;
  }
  if (reply_lower.find("<think>") != std::string::npos || reply_lower.find("</think>") != std::string::npos) {
    return SmartStatus::ReplyOrRefusal;
  }

  auto input_words = split_cleanup_words(input, stop);
  if (!input_words) return smart_status_for_text(input_words.error());
  auto reply_words = split_cleanup_words(reply, stop);
  if (!reply_words) return smart_status_for_text(reply_words.error());
  // Each word is lower-cased once; every later step reads these.
  const std::vector<std::string> c = lower_cores(input, *input_words);
  const std::vector<std::string> d = lower_cores(reply, *reply_words);
  // Both comparisons are needed for a change of notation: "five" turned into "5" has the same
  // value, but the words that bear the number differ.
  if (spoken_number_values(input, *input_words, c) != spoken_number_values(reply, *reply_words, d) ||
      number_bearing_words(input, *input_words, c) != number_bearing_words(reply, *reply_words, d)) {
    return SmartStatus::NumberChanged;
  }
  if (protected_smart_words(input, *input_words, terms) != protected_smart_words(reply, *reply_words, terms)) {
    return SmartStatus::ProtectedSpanChanged;
  }

  const auto spans = find_preserved_address_spans(input, stop);
  if (!spans) return SmartStatus::ProtectedSpanChanged;
  for (const auto& span : *spans) {
    const std::string_view piece = input.substr(span.start, span.end - span.start);
    // Compares how often each address occurs, so one copy lost or added is noticed even when
    // another remains.
    if (count_occurrences(input, piece) != count_occurrences(reply, piece)) return SmartStatus::ProtectedSpanChanged;
  }
  if (auto s = stop_status(stop)) return s;

  CoreNumbers numbers(c.size() + d.size());
  const std::vector<std::uint32_t> input_ids = numbers.number(c);
  for (const std::string& core : d) {
    // Must run before the reply's cores are numbered. A new function word gets past this test, but
    // it matches no input word, so the deletion search refuses it.
    if (!numbers.known(core) && !is_prose_function_word(core)) {
      return SmartStatus::NovelContentWords;
    }
  }

  const std::size_t characters_in = text::count_code_points(input);
  const std::size_t characters_out = text::count_code_points(reply);
  // Whole-number form of a ratio between 0.5 and 1.2, both ends allowed: 100 characters may become
  // 50 to 120. Code points are counted, so accented text is not judged by its byte length.
  if (2 * characters_out < characters_in || 5 * characters_out > 6 * characters_in) return SmartStatus::LengthRatio;
  // Has to come before the deletion search, whose table can grow with the square of the word
  // count.
  if (c.size() > kSmartWordLimit || d.size() > kSmartWordLimit) return SmartStatus::InputLimit;
  // Closes the gap left by the first-word exemption in is_smart_protected_word: if the first word
  // is kept, its casing must be kept as well.
  if (!c.empty() && !d.empty() && c[0] == d[0] &&
      word_core(input, input_words->front()) != word_core(reply, reply_words->front())) {
    return SmartStatus::ProtectedSpanChanged;
  }

  const auto skips = repeated_fragment_skips(input, *input_words, c, terms, stop);
  if (!skips) return skips.error();
  const auto input_revision = source_revision(input, stop);
  if (!input_revision) return smart_status_for_text(input_revision.error());
  const std::vector<std::uint32_t> reply_ids = numbers.number(d);
  const auto deletions =
      repeated_fragment_deletions(input, *input_words, input_ids, reply_ids, *skips, *input_revision, stop);
  if (!deletions) return deletions.error();
  // The repetitions are taken out first because the next step compares wording, so the reply must
  // then differ from this text in formatting alone.
  const auto deduplicated = apply_rule_edits(input, *deletions, stop);
  if (!deduplicated) return step_failure(deduplicated.error(), SmartStatus::UnsafeDeletionOrReordering);

  // The formatting proposals refer to positions in the shortened text, so they need its revision,
  // not the input's.
  const auto revision = source_revision(*deduplicated, stop);
  if (!revision) return smart_status_for_text(revision.error());
  const auto proposals = validate_copy_edit_candidate(*deduplicated, *revision, reply, terms, stop);
  if (!proposals) return step_failure(proposals.error(), SmartStatus::UnsafeFormatting);
  const auto spliced = apply_rule_edits(*deduplicated, *proposals, stop);
  if (!spliced) return step_failure(spliced.error(), SmartStatus::UnsafeFormatting);
  // Applying the accepted edits must rebuild the reply byte for byte; any difference the proposals
  // do not account for is refused here.
  if (*spliced != reply) return SmartStatus::UnsafeFormatting;
  if (line_and_mark_sequence(input) != line_and_mark_sequence(reply)) return SmartStatus::UnsafeFormatting;
  // A stop that arrives during the last comparisons is still reported, not passed over as an
  // accepted reply.
  return stop_status(stop);
}

}  // namespace vx::cleanup

/*
 * Splits a text into words delimited by white space and records each as byte offsets into that
 * text, so the helpers need the very text the words were split from. One forward scan carries the
 * quotation and code-span state from word to word, and each finished word has its marks trimmed
 * and then its casing protection decided. Edits are proposals against an unchanged source, sorted
 * and spliced in one pass that fails at the first one that does not fit. The long loops poll the
 * stop check and return its sentence as their error.
 */
#include "cleanup/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

constexpr std::string_view kEditMismatch = "Cleanup edit does not match its immutable source occurrence.";

// Quotes, hyphens and square brackets are not marks, so they stay in a word's core and the later
// casing and number tests see them.
bool is_word_mark(char32_t c) {
  switch (c) {
    case U'!':
    case U'(':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'\u2026':
      return true;
    default:
      return false;
  }
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// UTF-8 continuation bytes have the form 10xxxxxx, so a position on one lies inside a character. A
// position at or past the end also counts as a boundary, so the range has to be checked
// separately.
bool is_character_boundary(std::string_view text, std::size_t p) {
  return p == 0 || p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
}

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return word == w; });
}

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // At least one digit must stand before or after the point: "5." and ".5" pass, while "." and "+"
  // fail.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters make the whole string fail, so "1,000" and "12a" are not numbers.
  return i == s.size();
}

// Trims marks from both ends, one whole character at a time, and leaves inner marks alone. For
// "(well)," at bytes 0 to 7, s moves to 1 and e moves back to 5, which leaves "well".
void compute_core(std::string_view text, CleanupWord& w) {
  std::size_t s = w.start;
  while (s < w.end) {
    const text::Decoded d = text::decode_at(text, s);
    if (!is_word_mark(d.code_point)) break;
    s += d.length;
  }
  if (s == w.end) {  // only marks: an empty core at the piece's start
    w.core_start = w.core_end = w.start;
    return;
  }
  std::size_t e = w.end;
  while (e > s) {
    const text::Decoded d = text::decode_before(text, e);
    if (!is_word_mark(d.code_point)) break;
    e -= d.length;
  }
  w.core_start = s;
  w.core_end = e;
}

// Needs the core offsets and the literal flag to be set already. True means that the word must
// keep its casing.
bool compute_casing_protected(std::string_view text, const CleanupWord& w) {
  if (w.literal || w.core_start == w.core_end) return true;
  const std::string_view core = text.substr(w.core_start, w.core_end - w.core_start);
  // A straight apostrophe at either edge, as in 'tis, may be a quotation mark, so the word is
  // protected. Inner apostrophes, as in don't, are allowed.
  if (core.front() == '\'' || core.back() == '\'') return true;
  bool first = true;
  for (std::size_t i = 0; i < core.size();) {
    const text::Decoded d = text::decode_at(core, i);
    const char32_t c = d.code_point;
    if (!text::is_alphabetic(c) && !is_apostrophe(c)) return true;
    // A capital after the first character protects the word: "iPhone" is protected, "Hello" is
    // not. The table lookup is used only above U+00BF, as ASCII capitals are tested directly.
    if (!first && ((c >= U'A' && c <= U'Z') || (c > U'\u00BF' && text::is_uppercase(c)))) return true;
    first = false;
    i += d.length;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_stop(const StopCheck& stop) {
  // Calling an empty std::function would throw, so it is tested first.
  if (!stop) return std::nullopt;
  return stop();
}

StopCheck deadline_stop_check(std::chrono::steady_clock::time_point deadline) {
  // The deadline is captured by value, so the returned callable does not depend on the caller's
  // variable. The steady clock keeps changes to the system time from moving it.
  return [deadline]() -> std::optional<std::string> {
    if (std::chrono::steady_clock::now() >= deadline) return std::string("Local cleanup reached its deadline.");
    return std::nullopt;
  };
}

// The three open flags outlive a word, which is how a span of several words is marked. In: say
// "big red dog" now, the first quote opens the span, "red" starts while it is open, the quote
// after dog closes it, and now starts with all flags clear, so only the three quoted words are
// literal.
Result<std::vector<CleanupWord>> split_cleanup_words(std::string_view text, const StopCheck& stop) {
  if (auto e = check_stop(stop)) return fail(*e);
  bool double_open = false;
  bool single_open = false;
  bool code_open = false;
  std::uint64_t characters = 0;
  std::vector<CleanupWord> words;
  std::optional<CleanupWord> piece;

  // The order matters: the core is computed from the end offset, and the casing protection reads
  // both the core and the literal flag. A piece must be open when this is called.
  auto finish_piece = [&](std::size_t end) -> Result<> {
    piece->end = end;
    compute_core(text, *piece);
    piece->casing_protected = compute_casing_protected(text, *piece);
    words.push_back(*piece);
    piece.reset();
    if (auto e = check_stop(stop)) return fail(*e);
    return {};
  };

  std::size_t i = 0;
  while (i < text.size()) {
    // Counts characters, not bytes; the check runs at characters 0, 256, 512 and so on, white
    // space included, so a very long word or gap cannot delay a stop.
    if (characters++ % 256 == 0) {
      if (auto e = check_stop(stop)) return fail(*e);
    }
    const text::Decoded d = text::decode_at(text, i);
    const char32_t c = d.code_point;
    if (text::is_whitespace(c)) {
      if (piece) VX_RETURN_IF_ERROR(finish_piece(i));
      i += d.length;
      continue;
    }
    if (!piece) {
      if (auto e = check_stop(stop)) return fail(*e);
      piece = CleanupWord{};
      piece->start = i;
      // A word that begins inside an open span is literal even when the span closes within it.
      piece->literal = double_open || single_open || code_open;
    }
    // Straight and curly double quotes share one flag and each one toggles it, whatever its
    // direction. An unclosed quote therefore keeps the following words literal until the next one.
    if (c == U'"' || c == U'\u201C' || c == U'\u201D') {
      double_open = !double_open;
      piece->literal = true;
    } else if (c == U'`') {
      code_open = !code_open;
      piece->literal = true;
    } else {
      bool opened = false;
      // A single quote opens a span only at the start of the text or after white space, "(" or
      // ":", so the apostrophe in don't never opens one.
      if ((c == U'\'' || c == U'\u2018') && !single_open) {
        const bool before_ok = i == 0 || [&] {
          const char32_t b = text::decode_before(text, i).code_point;
          return text::is_whitespace(b) || b == U'(' || b == U':';
        }();
        if (before_ok) {
          single_open = true;
          piece->literal = true;
          opened = true;
        }
      }
      // The opened flag keeps a straight quote that has just opened a span from closing it in the
      // same step, as would happen when white space follows it.
      if (!opened && (c == U'\'' || c == U'\u2019') && single_open) {
        const std::size_t next = i + d.length;
        // A closing quote must be followed by the end of the text, white space or one of these
        // marks, so an apostrophe inside a quoted don't leaves the span open.
        const bool after_ok = next >= text.size() || [&] {
          const char32_t a = text::decode_at(text, next).code_point;
          return text::is_whitespace(a) || a == U'!' || a == U',' || a == U'.' || a == U':' || a == U';' || a == U'?';
        }();
        if (after_ok) {
          single_open = false;
          piece->literal = true;
        }
      }
    }
    i += d.length;
  }
  // A text that does not end in white space still has its last word open here.
  if (piece) VX_RETURN_IF_ERROR(finish_piece(text.size()));
  return words;
}

Result<std::string> source_revision(std::string_view text, const StopCheck& stop) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t block = 0; block < text.size(); block += 256) {
    if (auto e = check_stop(stop)) return fail(*e);
    const std::size_t end = std::min(text.size(), block + 256);
    for (std::size_t i = block; i < end; ++i) {
      // FNV-1a mixes the byte in before it multiplies. The cast matters where char is signed: a
      // byte of 0x80 or more would otherwise be sign-extended and change the hash. The
      // multiplication wraps modulo 2^64 as the hash intends.
      hash ^= static_cast<unsigned char>(text[i]);
      hash *= 0x100000001b3ULL;
    }
  }
  if (auto e = check_stop(stop)) return fail(*e);
  return fmt::format("r{:016x}", hash);
}

Result<std::string> apply_rule_edits(std::string_view text, std::span<const CleanupProposal> proposals,
                                     const StopCheck& stop) {
  if (auto e = check_stop(stop)) return fail(*e);
  // Sorts indices rather than the proposals, since the span is read-only and copying the strings
  // would be wasted work.
  std::vector<std::size_t> order(proposals.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps two insertions at one position in the order they were given. An insertion also
  // sorts before a replacement that starts at the same byte, because its end is smaller.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const CleanupProposal& x = proposals[a];
    const CleanupProposal& y = proposals[b];
    return x.startByte != y.startByte ? x.startByte < y.startByte : x.endByte < y.endByte;
  });
  std::string out;
  out.reserve(text.size());
  std::uint64_t previous_end = 0;
  for (const std::size_t index : order) {
    if (auto e = check_stop(stop)) return fail(*e);
    const CleanupProposal& p = proposals[index];
    // The range tests come first, so the length cannot underflow and substr cannot throw. A start
    // equal to previous_end is accepted, so adjacent edits are fine and only real overlaps fail.
    if (p.startByte < previous_end || p.endByte < p.startByte || p.endByte > text.size() ||
        !is_character_boundary(text, p.startByte) || !is_character_boundary(text, p.endByte) ||
        text.substr(p.startByte, p.endByte - p.startByte) != p.source) {
      return fail(std::string(kEditMismatch));
    }
    // Copies the untouched bytes since the last edit, then the replacement. Deleting bytes 2 to 5
    // of "a um b" appends "a ", then nothing, and the tail "b" follows after the loop, giving "a
    // b".
    out.append(text.substr(previous_end, p.startByte - previous_end));
    out.append(p.replacement);
    previous_end = p.endByte;
  }
  out.append(text.substr(previous_end));
  if (auto e = check_stop(stop)) return fail(*e);
  return out;
}

// Requires start <= end and start within the text, as substr throws for a start past the end. The
// strings are copied, so the proposal does not depend on the views passed in.
CleanupProposal make_rule_proposal(std::string_view text, std::size_t start, std::size_t end,
                                   std::string_view replacement, std::string_view origin, std::string_view revision) {
  CleanupProposal p;
  p.startByte = start;
  p.endByte = end;
  p.source = std::string(text.substr(start, end - start));
  p.replacement = std::string(replacement);
  p.origin = std::string(origin);
  p.sourceRevision = std::string(revision);
  return p;
}

std::string_view word_core(std::string_view text, const CleanupWord& w) {
  return text.substr(w.core_start, w.core_end - w.core_start);
}
std::string_view word_text(std::string_view text, const CleanupWord& w) {
  return text.substr(w.start, w.end - w.start);
}
std::string_view leading_part(std::string_view text, const CleanupWord& w) {
  return text.substr(w.start, w.core_start - w.start);
}
// For a piece made only of marks the core is empty at its start, so the whole piece counts as
// trailing. That is how the sentence and comma tests below see a free-standing mark.
std::string_view trailing_part(std::string_view text, const CleanupWord& w) {
  return text.substr(w.core_end, w.end - w.core_end);
}
std::string_view gap_after(std::string_view text, std::span<const CleanupWord> words, std::size_t i) {
  if (i + 1 >= words.size()) return {};
  return text.substr(words[i].end, words[i + 1].start - words[i].end);
}

std::string lowercase_slice(std::string_view text, std::size_t start, std::size_t end) {
  return text::to_lower(text.substr(start, end - start));
}
std::string lowercase_core(std::string_view text, const CleanupWord& w) {
  return lowercase_slice(text, w.core_start, w.core_end);
}

// The gap after word last - 1 is included, so the range also covers a line break just before word
// last. A last beyond the word count is cut off at the end.
bool has_sentence_boundary(std::string_view text, std::span<const CleanupWord> words, std::size_t first,
                           std::size_t last) {
  for (std::size_t i = first; i < last && i < words.size(); ++i) {
    if (trailing_part(text, words[i]).find_first_of(".?!") != std::string_view::npos) return true;
    if (gap_after(text, words, i).find_first_of(".?!\n\r") != std::string_view::npos) return true;
  }
  return false;
}

bool comma_before_word(std::string_view text, std::span<const CleanupWord> words, std::size_t i) {
  if (i == 0 || i >= words.size()) return false;
  return trailing_part(text, words[i - 1]).find(',') != std::string_view::npos ||
         gap_after(text, words, i - 1).find(',') != std::string_view::npos;
}

bool comma_after_word(std::string_view text, std::span<const CleanupWord> words, std::size_t i) {
  if (i >= words.size()) return false;
  return trailing_part(text, words[i]).find(',') != std::string_view::npos ||
         gap_after(text, words, i).find(',') != std::string_view::npos;
}

bool is_word_or_number(std::string_view text, const CleanupWord& w) {
  // An empty core has to be refused here, because the loop below would leave lettered true for it.
  if (w.core_start == w.core_end || w.literal) return false;
  const std::string_view core = word_core(text, w);
  bool lettered = true;
  for (std::size_t i = 0; i < core.size() && lettered;) {
    const text::Decoded d = text::decode_at(core, i);
    lettered = text::is_alphabetic(d.code_point) || is_apostrophe(d.code_point);
    i += d.length;
  }
  return lettered || is_decimal_number(core);
}

// Lets sentence_state_after treat the period of "Dr." or of an initial such as "J." as part of the
// word. A single digit also counts as one character, so "5." does not end a sentence either.
bool is_abbreviation_word(std::string_view core) {
  const std::string lower = text::ascii_lower(core);
  if (in_list(lower, {"prof", "mrs", "etc", "mr", "ms", "dr", "sr", "jr", "st", "vs"})) return true;
  if (core.empty() || text::decode_at(core, 0).length != core.size()) return false;
  return !in_list(core, {"a", "A", "i", "I"});
}

// The rest is taken from the source after the first character's own length, so an upper-case form
// with a different byte length does no harm.
std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  const text::Decoded d = text::decode_at(text, 0);
  std::string out = text::to_upper(text.substr(0, d.length));
  out.append(text.substr(d.length));
  return out;
}

bool is_prose_function_word(std::string_view word) {
  // The array size must match the list: a larger one would leave empty entries that match an empty
  // word, and a smaller one does not compile.
  static constexpr std::array<std::string_view, 53> kWords = {
      "a",     "an",    "or",    "of",    "to",    "in",    "on",    "at",    "by",     "my",   "we",
      "it",    "he",    "if",    "as",    "is",    "be",    "the",   "and",   "but",    "nor",  "for",
      "our",   "its",   "you",   "she",   "how",   "why",   "who",   "are",   "was",    "with", "from",
      "into",  "your",  "this",  "that",  "they",  "what",  "when",  "then",  "than",   "were", "been",
      "their", "these", "those", "where", "which", "whose", "since", "being", "because"};
  const std::string lower = text::ascii_lower(word);
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

// Compares the whole word, so marks must be trimmed first: "no," matches nothing.
bool is_meaning_sensitive_word(std::string_view word) {
  static constexpr std::array<std::string_view, 49> kWords = {
      "no",      "if",      "not",     "nor",     "may",     "can",      "one",      "two",      "six",     "ten",
      "none",    "must",    "only",    "zero",    "four",    "five",     "nine",     "never",    "can't",   "don't",
      "won't",   "isn't",   "might",   "could",   "would",   "until",    "after",    "maybe",    "three",   "seven",
      "eight",   "cannot",  "didn't",  "wasn't",  "should",  "unless",   "before",   "except",   "neither", "doesn't",
      "mustn't", "without", "perhaps", "hundred", "million", "wouldn't", "probably", "possibly", "thousand"};
  const std::string lower = text::to_lower(word);
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

bool is_spoken_pause_marks(std::string_view text) {
  // A lone period is an ordinary sentence end, whereas "..", "..." and a single ellipsis character
  // all pass.
  if (text.empty() || text == ".") return false;
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_at(text, i);
    if (d.code_point != U'.' && d.code_point != U'\u2026') return false;
    i += d.length;
  }
  return true;
}

// Reads the word's text twice from the end: once to see whether a quote closes it, and once to
// find the sentence marks beneath quotes and brackets. For done." the candidate is 2, stripping
// the quote leaves one period, and the result is 2; for done.) it is 1.
int sentence_state_after(std::string_view text, const CleanupWord& w) {
  const std::string_view whole = word_text(text, w);
  auto is_closing_quote = [](char32_t c) { return c == U'"' || c == U'\u201D' || c == U'\'' || c == U'\u2019'; };
  std::string_view s = whole;
  while (!s.empty() && (s.back() == ')' || s.back() == ']' || s.back() == '}')) s.remove_suffix(1);
  const int candidate = !s.empty() && is_closing_quote(text::decode_before(s, s.size()).code_point) ? 2 : 1;
  s = whole;
  while (!s.empty()) {
    const text::Decoded d = text::decode_before(s, s.size());
    if (!is_closing_quote(d.code_point) && d.code_point != U')' && d.code_point != U']' && d.code_point != U'}') break;
    s.remove_suffix(d.length);
  }
  std::size_t stripped = 0;
  bool only_periods = true;
  while (!s.empty() && (s.back() == '.' || s.back() == '?' || s.back() == '!')) {
    only_periods = only_periods && s.back() == '.';
    s.remove_suffix(1);
    ++stripped;
  }
  // Without a final mark, or with nothing before the marks, the word does not end a sentence.
  if (stripped == 0 || s.empty()) return 0;
  // A run of periods alone is a pause, so "well..." stays inside the sentence, while "what?!" ends
  // it.
  if (only_periods && stripped > 1) return 0;
  if (is_abbreviation_word(word_core(text, w))) return 0;
  return candidate;
}

}  // namespace vx::cleanup

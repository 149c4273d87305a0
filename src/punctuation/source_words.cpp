/*
 * Cuts a text into words and marks those that punctuation must leave alone. build_source_words
 * gathers byte ranges from the address finder, backtick pairs, technical tokens, digit groups and
 * vocabulary matches, merges them and flags each word that overlaps one. The words must be found
 * before the digit groups and flags, and the ranges merged before the flag sweep, which relies on
 * their order. The result owns a copy of the text that its offsets refer to. Vocabulary patterns
 * are compiled once per list and shared through a locked cache.
 */
#include "punctuation/source_words.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "punctuation/marks.hpp"
#include "punctuation/rules.hpp"

namespace vx::punctuation {

namespace {

// Meant for fixed patterns only, as a failed build ends the process. The callers keep the result
// in function-local statics, so compiling happens at first use.
Regex static_pattern(std::string_view pattern, const char* failure) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) {
    // The patterns are the system's own; a build failure is a broken installation.
    std::fprintf(stderr, "%s\n", failure);
    std::abort();
  }
  return std::move(*compiled);
}

// Returns true for an empty string, so a caller that needs content must check for it.
template <typename Pred>
bool all_of_code_points(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (!pred(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

// Symbols such as "/", "@" and "_" are absent on purpose of the trimming: they stay in the token,
// where protect_technical_token looks for them.
bool is_outer_mark(char32_t c) {
  if (text::is_whitespace(c)) return true;
  switch (c) {
    case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'-': case U'.':
    case U':': case U';': case U'?': case U'[': case U']': case U'{': case U'}':
    case U'\u2013': case U'\u2014': case U'\u2018': case U'\u2019': case U'\u201C': case U'\u201D':
    case U'\u2026':
      return true;
    default:
      return false;
  }
}

// The range without its outer marks at both ends; empty when nothing is left.
ByteRange trim_outer_marks(std::string_view text, ByteRange r) {
  // Trims the front first, then the back only as far as the new start. "(3.5)," becomes "3.5", and
  // a piece made of marks alone ends with start equal to end.
  while (r.start < r.end) {
    const text::Decoded d = text::decode_at(text, r.start);
    if (!is_outer_mark(d.code_point)) break;
    r.start += d.length;
  }
  while (r.end > r.start) {
    const text::Decoded d = text::decode_before(text, r.end);
    if (!is_outer_mark(d.code_point)) break;
    r.end -= d.length;
  }
  return r;
}

std::string_view slice(std::string_view text, ByteRange r) { return text.substr(r.start, r.end - r.start); }

// True for a piece with a word in it that also holds a digit, another symbol or a capital after
// its first character: "mp3", "iPhone" and "USA" qualify, "Hello" and "don't" do not.
bool needs_protection_as_piece(std::string_view piece) {
  const std::vector<Regex::Match> matches = word_pattern().find_all(piece);
  if (matches.empty()) return false;
  bool first = true;
  for (std::size_t i = 0; i < piece.size();) {
    const text::Decoded d = text::decode_at(piece, i);
    const char32_t c = d.code_point;
    if (!(text::is_alphabetic(c) || c == U'\'' || c == U'\u2019')) return true;
    if (!first && text::is_uppercase(c)) return true;
    first = false;
    i += d.length;
  }
  return false;
}

// Protected ranges of one technical token: paths, addresses, handles, numbers, and
// pieces with digits, inner capitals or other symbols.
void protect_technical_token(std::string_view text, ByteRange raw, std::vector<ByteRange>& spans) {
  const ByteRange trimmed = trim_outer_marks(text, raw);
  if (trimmed.start >= trimmed.end) return;
  const std::string_view token = slice(text, trimmed);
  // These tokens are protected whole, before any split at dashes, so a path or address containing
  // "--" stays in one range.
  if (token.find_first_of("/\\@_") != std::string_view::npos || token.starts_with("www.")) {
    spans.push_back(trimmed);
    return;
  }
  // Stays true when the token has no word at all, so a lone "+" is protected like "3.5", whose
  // words are "3" and "5".
  bool digits_only = true;
  for (const Regex::Match& m : word_pattern().find_all(token)) {
    if (!all_of_code_points(m.text(token), text::is_numeric)) {
      digits_only = false;
      break;
    }
  }
  if (digits_only) {
    spans.push_back(trimmed);
    return;
  }
  std::size_t piece_start = trimmed.start;
  auto protect_piece = [&](std::size_t piece_end) {
    const ByteRange piece = trim_outer_marks(text, {piece_start, piece_end});
    if (piece.start < piece.end && needs_protection_as_piece(slice(text, piece))) spans.push_back(piece);
  };
  for (const Regex::Match& dash : dash_pattern().find_all(token)) {
    // Dash offsets count from the token's start, so trimmed.start is added to get positions in the
    // text.
    protect_piece(trimmed.start + dash.start);
    piece_start = trimmed.start + dash.end;
  }
  // The part after the last dash, or the whole token when there is none, is handled here.
  protect_piece(trimmed.end);
}

std::vector<ByteRange> merge_spans(std::vector<ByteRange> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& s : spans) {
    // Ranges that only touch stay separate: 0 to 5 and 3 to 8 become 0 to 8, while 8 to 10 remains
    // its own range. Afterwards both starts and ends ascend.
    if (!merged.empty() && s.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

}  // namespace

const Regex& word_pattern() {
  // An apostrophe counts only between letters or digits: "don't" is one word, while the quotes
  // around 'yes' stay in the gaps. "3.5" gives two words.
  static const Regex pattern = static_pattern("[\\p{L}\\p{N}]+(?:['\u2019][\\p{L}\\p{N}]+)*", "static word regex");
  return pattern;
}

const Regex& dash_pattern() {
  static const Regex pattern = static_pattern("[\u2014\u2013]|--", "static dash regex");
  return pattern;
}

std::string lowercase_word(std::string_view word) {
  return text::is_ascii(word) ? text::ascii_lower(word) : text::to_lower(word);
}

PunctuationResult<SourceWords> build_source_words(std::string_view text, std::span<const VocabularyEntry> vocabulary,
                                                  const CancelFlag& cancel,
                                                  const AddressSpanFinder& find_address_spans) {
  if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
  SourceWords out;
  out.text = std::string(text);
  // Offsets found in the argument hold for out.text as well, because it is a byte-for-byte copy.
  for (const Regex::Match& m : word_pattern().find_all(text)) out.words.push_back({m.start, m.end, false});

  auto tokens = tokenize_source_words(text, cancel);
  if (!tokens) return std::unexpected(tokens.error());

  std::vector<ByteRange> spans;
  if (find_address_spans) {
    auto addresses = find_address_spans(text, *tokens, cancel);
    if (!addresses) {
      // Cancelled passes through; every other failure of the finder is reported as Output.
      return std::unexpected(addresses.error() == PunctuationFailure::Cancelled ? PunctuationFailure::Cancelled
                                                                                : PunctuationFailure::Output);
    }
    for (const ByteRange& r : *addresses) {
      // The finder comes from the caller, so its ranges are checked before anything slices the
      // text with them. An empty range is accepted.
      if (r.start > r.end || r.end > text.size()) return std::unexpected(PunctuationFailure::Output);
      spans.push_back(r);
    }
  }

  // Code spans: single backticks paired from left to right.
  std::optional<std::size_t> opener;
  // A last backtick without a partner adds no range, unlike in quotation_spans, where an open span
  // runs to the end.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '`') continue;
    if (opener) {
      spans.push_back({*opener, i + 1});
      opener.reset();
    } else {
      opener = i;
    }
  }

  // Only the raw range of a token is read here; its protected flag is for the address finder.
  for (const SourceToken& token : *tokens) protect_technical_token(text, {token.raw_start, token.raw_end}, spans);

  // Neighbouring numbers are joined in pairs, and merging chains them. "10 000 000" gives 0 to 6
  // and 3 to 10, which merge into 0 to 10.
  for (std::size_t i = 0; i + 1 < out.words.size(); ++i) {
    const std::string_view a = out.word_text(i);
    const std::string_view b = out.word_text(i + 1);
    if (!all_of_code_points(a, text::is_numeric) || !all_of_code_points(b, text::is_numeric)) continue;
    const std::string_view gap = word_gap(out, i);
    const bool joins = all_of_code_points(gap, [](char32_t c) {
      return text::is_whitespace(c) || c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'\u2013';
    });
    if (joins) spans.push_back({out.words[i].start, out.words[i + 1].end});
  }

  auto patterns = vocabulary_term_patterns(vocabulary, cancel);
  if (!patterns) return std::unexpected(patterns.error());
  // The outer dereference opens the result, the inner one the shared pointer. Holding that pointer
  // keeps the list alive if another thread replaces the cache meanwhile.
  for (const Regex& pattern : **patterns) {
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    for (const Regex::Match& m : pattern.find_all(text)) spans.push_back({m.start, m.end});
  }

  out.protected_spans = merge_spans(std::move(spans));

  // Words and merged ranges both ascend, so s only moves forward, past ranges that end before the
  // current word. The inner search uses its own index because one range may cover several words.
  std::size_t s = 0;
  for (SourceWord& w : out.words) {
    while (s < out.protected_spans.size() && out.protected_spans[s].end <= w.start) ++s;
    for (std::size_t k = s; k < out.protected_spans.size() && out.protected_spans[k].start < w.end; ++k) {
      if (out.protected_spans[k].end > w.start) {
        w.is_protected = true;
        break;
      }
    }
  }
  // No mark ever goes inside 3.5, e-mail or 10:30.
  for (std::size_t i = 0; i + 1 < out.words.size(); ++i) {
    const std::string_view gap = word_gap(out, i);
    // Gaps that is_dash_gap accepts are excepted, so the words beside such a dash stay open to
    // change. Words flagged here gain no entry in protected_spans, so the flags can cover more
    // than the ranges.
    if (!holds_whitespace(gap) && !is_dash_gap(gap)) {
      out.words[i].is_protected = true;
      out.words[i + 1].is_protected = true;
    }
  }

  // Needs the finished word list and the copied text, and has to be set before the casing rules
  // read it.
  out.names = build_names_set(out);
  return out;
}

// The index is not checked, so i must be a valid word. "Hi, Bob!" has the gaps ", " and "!"; text
// before the first word belongs to no gap.
std::string_view word_gap(const SourceWords& words, std::size_t i) {
  const std::size_t from = words.words[i].end;
  const std::size_t to = i + 1 < words.words.size() ? words.words[i + 1].start : words.text.size();
  return std::string_view(words.text).substr(from, to - from);
}

std::vector<std::string> collect_word_gaps(const SourceWords& words, std::size_t from, std::size_t to) {
  std::vector<std::string> gaps;
  // A to beyond the last word is cut off there, and a from at or past to gives an empty list.
  for (std::size_t i = from; i < to && i < words.words.size(); ++i) gaps.emplace_back(word_gap(words, i));
  return gaps;
}

bool same_words(std::string_view a, std::string_view b) {
  const std::vector<Regex::Match> wa = word_pattern().find_all(a);
  const std::vector<Regex::Match> wb = word_pattern().find_all(b);
  // With equal counts the loop can compare by index. Gaps play no part, so "Hello, world" equals
  // "hello world".
  if (wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    const std::string_view x = wa[i].text(a);
    const std::string_view y = wb[i].text(b);
    if (x == y) continue;
    // Two ASCII words are compared without building lowered copies. A straight and a curly
    // apostrophe still differ, as lowering does not unify them.
    if (text::is_ascii(x) && text::is_ascii(y)) {
      if (!text::equals_ascii_ci(x, y)) return false;
    } else if (text::to_lower(x) != text::to_lower(y)) {
      return false;
    }
  }
  return true;
}

namespace {

std::string escape_literal(std::string_view term) {
  std::string pattern;
  for (const char ch : term) {
    const auto c = static_cast<unsigned char>(ch);
    // Everything but ASCII letters and digits is escaped, so "C++" matches literally instead of as
    // a repeat. Bytes from 0x80 on pass unchanged, because escaping them singly would break up a
    // UTF-8 character.
    const bool plain = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (plain) {
      pattern.push_back(ch);
    } else {
      const std::uint8_t byte = c;
      pattern += "\\x{" + hex_lower(std::span(&byte, 1)) + "}";
    }
  }
  return pattern;
}

struct PatternCache {
  std::mutex mutex;
  // Empty until the first build. A plain vector would make an empty vocabulary look cached at the
  // start and return a null pattern list, which build_source_words dereferences.
  std::optional<std::vector<std::string>> texts;
  VocabularyPatterns patterns;
};

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

}  // namespace

PunctuationResult<VocabularyPatterns> vocabulary_term_patterns(std::span<const VocabularyEntry> vocabulary,
                                                               const CancelFlag& cancel) {
  // This list is the cache key. It keeps the entries' order and duplicates, so reordering the
  // vocabulary causes a rebuild, while changes to disabled entries do not.
  std::vector<std::string> texts;
  for (const VocabularyEntry& entry : vocabulary) {
    if (!entry.enabled) continue;
    if (!entry.heard.empty()) texts.push_back(entry.heard);
    if (!entry.written.empty()) texts.push_back(entry.written);
  }
  PatternCache& cache = pattern_cache();
  // Held through compilation, so a second caller with the same list waits and then takes the
  // cached result.
  const std::lock_guard lock(cache.mutex);
  if (cache.texts && *cache.texts == texts) return cache.patterns;
  auto built = std::make_shared<std::vector<Regex>>();
  built->reserve(texts.size());
  // The cache is written only after the loop, so a cancelled or failed build leaves the previous
  // list and its key intact.
  for (const std::string& t : texts) {
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    auto compiled = Regex::compile(escape_literal(t), RegexOptions{.caseless = true});
    if (!compiled) return std::unexpected(PunctuationFailure::Config);
    built->push_back(std::move(*compiled));
  }
  // The key may be moved away only now, since the loop above still reads it. Both fields change
  // under the same lock and so stay a pair.
  cache.texts = std::move(texts);
  cache.patterns = std::move(built);
  return cache.patterns;
}

// The ranges are neither merged nor sorted across patterns and may overlap, unlike
// protected_spans.
std::vector<ByteRange> vocabulary_occurrences(const std::vector<Regex>& patterns, std::string_view text) {
  std::vector<ByteRange> ranges;
  for (const Regex& pattern : patterns) {
    for (const Regex::Match& m : pattern.find_all(text)) ranges.push_back({m.start, m.end});
  }
  return ranges;
}

}  // namespace vx::punctuation

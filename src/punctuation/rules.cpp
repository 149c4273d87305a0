/*
 * Judges, from a word and the gaps around it, whether a sentence ends there, which label its gap
 * gets and how the word is cased. None of the functions edits text: they return flags, label bytes
 * or a WordCase. piece_ends_sentence is the centre, asking is_abbreviation_period about the period
 * and next_word_opens_sentence about the word after it, and casing_decision calls it for the new
 * gap and for the source gap. build_names_set has to run before the casing rules, because they
 * read its result from words.names.
 */
#include "punctuation/rules.hpp"

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "punctuation/english_words.hpp"
#include "punctuation/marks.hpp"

namespace vx::punctuation {

namespace {

// Entries must be lower case, since adjust_label looks up the lowercased word. The size is written
// out, so a new word needs the count raised too.
constexpr std::array<std::string_view, 19> kFunctionWords = {
    "a",     "an",    "my",  "or",   "if",   "of",    "the",   "our",     "its",    "and",
    "but",   "nor",   "your", "than", "onto", "their", "every", "because", "whether",
};

// Spelled with straight apostrophes because casing_decision folds curly ones before the lookup.
constexpr std::array<std::string_view, 5> kPronounForms = {"i", "i'm", "i'll", "i've", "i'd"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// A–Z, or a Unicode upper-case letter from U+00C0 on.
bool is_capital(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && text::is_uppercase(c)); }

bool starts_with_capital(std::string_view word) {
  return !word.empty() && is_capital(text::decode_at(word, 0).code_point);
}

bool holds_any(std::string_view s, std::string_view characters) {
  return s.find_first_of(characters) != std::string_view::npos;
}

// For i > 0 this is the same text as word_gap(words, i - 1); for the first word it is whatever
// precedes it, which word_gap cannot reach.
std::string_view gap_before(const SourceWords& words, std::size_t i) {
  const std::size_t from = i == 0 ? 0 : words.words[i - 1].end;
  return std::string_view(words.text).substr(from, words.words[i].start - from);
}

bool is_label_mark(std::uint8_t label) { return label >= 1 && label <= 4; }

}  // namespace

std::unordered_set<std::string> build_names_set(const SourceWords& words) {
  std::unordered_set<std::string> names;
  // Starts at 1 because the first word's capital comes from its position and says nothing about a
  // name.
  for (std::size_t i = 1; i < words.words.size(); ++i) {
    const std::string_view word = words.word_text(i);
    if (!starts_with_capital(word)) continue;
    const std::string_view before = gap_before(words, i);
    // A capital after one of these marks may also come from position. In "met Anna. Then Bob" this
    // keeps "anna" and "bob" but skips "Then". The curly quote is searched as a whole string,
    // since find_first_of would match its single bytes.
    if (holds_any(before, ".?!:\"") || before.find("\u201C") != std::string_view::npos) continue;
    names.insert(lowercase_word(word));
  }
  return names;
}

bool is_abbreviation_period(const SourceWords& words, std::size_t i) {
  if (!word_gap(words, i).starts_with('.')) return false;
  const std::string_view word = words.word_text(i);
  const std::string lowered = lowercase_word(word);
  if (lowered == "vs" || lowered == "etc") return true;
  const bool one_character = text::count_code_points(word) == 1;
  // "I" is left out because it is also a pronoun, so the period in "so do I." counts as a normal
  // one.
  if (one_character && is_capital(text::decode_at(word, 0).code_point) && word != "I") return true;
  if (one_character && i > 0) {
    const std::string_view previous = words.word_text(i - 1);
    // The gap must be exactly ".", so "e. g." with a space is not taken as the abbreviation.
    if (text::count_code_points(previous) == 1 && word_gap(words, i - 1) == ".") {
      const std::string pair = lowercase_word(previous) + lowered;
      // "e.g." and "i.e." (the second letter is word i).
      if (pair == "eg" || pair == "ie") return true;
    }
  }
  return false;
}

bool next_word_opens_sentence(const SourceWords& words, std::optional<std::size_t> next) {
  if (!next || *next >= words.words.size()) return false;
  const std::string_view word = words.word_text(*next);
  // The size is in bytes, so "A" and "I" are refused: their capital is no sign of a new sentence.
  if (word.size() < 2 || !starts_with_capital(word) || words.words[*next].is_protected) return false;
  const std::string lowered = lowercase_word(word);
  return !words.names.contains(lowered) && is_common_english_word(lowered);
}

bool piece_ends_sentence(const SourceWords& words, std::size_t i, std::string_view piece, std::uint8_t label) {
  if (piece.empty()) return false;
  // Question and exclamation marks are tested first, so they end a sentence even after an
  // abbreviation such as "etc.?".
  if (holds_any(piece, "?!")) return true;
  if (!holds_any(piece, ".")) return false;
  if (!is_abbreviation_period(words, i)) return true;
  const std::string_view word = words.word_text(i);
  // "vs.", "etc." and the "g." of "e.g." never end a sentence; an initial may.
  if (word.size() != 1 || word[0] < 'A' || word[0] > 'Z') return false;
  if (!holds_whitespace(piece)) return false;
  if (gap_before(words, i) == ".") return false;  // a chain of initials: "U.S."
  // After a single initial the label decides if it is a sentence mark; otherwise the next word
  // does. "plan B. Then" with label 255 ends a sentence if "then" is a common word and not in
  // names.
  if (label == static_cast<std::uint8_t>(PunctuationLabel::Period) ||
      label == static_cast<std::uint8_t>(PunctuationLabel::Question)) {
    return true;
  }
  return next_word_opens_sentence(words, i + 1);
}

std::uint8_t adjust_label(const SourceWords& words, std::size_t i, std::uint8_t label, std::string_view editable,
                          std::string_view protected_prefix) {
  const bool is_last = i + 1 == words.words.size();
  // The last gap accepts only a period or a question mark; with another label it stays as it was.
  if (is_last && label != static_cast<std::uint8_t>(PunctuationLabel::Period) &&
      label != static_cast<std::uint8_t>(PunctuationLabel::Question)) {
    label = kKeepGap;
  }
  // A stray period after a word that cannot end a sentence.
  if (!is_last && label == kKeepGap && !words.words[i].is_protected &&
      one_of(lowercase_word(words.word_text(i)), kFunctionWords) &&
      std::count(editable.begin(), editable.end(), '.') == 1 && !holds_any(editable, "?!,;:") &&
      implied_gap_mark(editable, false) == ".") {
    // None is used because kKeepGap would leave the period in place. Only gaps without a label get
    // here, so a given label is not overruled.
    label = static_cast<std::uint8_t>(PunctuationLabel::None);
  }
  // Runs last so that it also beats the last-word rule: a prefix holding "?" gets None even when
  // the label was Period, which avoids a second mark.
  if (holds_any(protected_prefix, ".?!")) label = static_cast<std::uint8_t>(PunctuationLabel::None);
  return label;
}

std::uint8_t apply_dash_and_ellipsis(std::uint8_t label, std::string_view editable, bool is_last_word) {
  const auto fallback = static_cast<std::uint8_t>(is_last_word ? PunctuationLabel::Period : PunctuationLabel::Comma);
  // Dashes are tested before dots and override the label, so " - " labelled Question still becomes
  // a comma mid-text. An ellipsis instead keeps a label from 1 to 4.
  if (editable.find('-') != std::string_view::npos || editable.find("\u2013") != std::string_view::npos ||
      editable.find("\u2014") != std::string_view::npos) {
    return fallback;
  }
  if (editable.find("..") != std::string_view::npos || editable.find("\u2026") != std::string_view::npos) {
    return is_label_mark(label) ? label : fallback;
  }
  return label;
}

WordCase casing_decision(const SourceWords& words, std::size_t i, std::string_view previous_piece,
                         std::uint8_t previous_label, bool casing_switch, bool labels_given) {
  const std::string lowered = lowercase_word(words.word_text(i));
  const bool is_i = one_of(with_straight_apostrophes(lowered), kPronounForms);
  const bool starts = i == 0 || piece_ends_sentence(words, i - 1, previous_piece, previous_label);
  // Judges the source gap with no label, to learn whether the word opened a sentence before the
  // marks changed.
  const bool started_before = i > 0 && piece_ends_sentence(words, i - 1, word_gap(words, i - 1), kKeepGap);
  const bool lost_end = started_before && !starts;
  if ((is_i || starts) && (casing_switch || labels_given)) return WordCase::Capitalise;
  // Lowering is limited to words whose sentence start has gone. If "home. Then we" loses its
  // period, "Then" may be lowered, provided it is a common word and not a name.
  if (!lost_end || !is_common_english_word(lowered) || words.names.contains(lowered)) return WordCase::Keep;
  const std::string_view word = words.word_text(i);
  const std::size_t first = text::decode_at(word, 0).length;
  // Skips the first letter and looks for a further capital, so a word like "NASA" keeps its case.
  for (std::size_t k = first; k < word.size();) {
    const text::Decoded d = text::decode_at(word, k);
    if (text::is_uppercase(d.code_point)) return WordCase::Keep;
    k += d.length;
  }
  return WordCase::Lower;
}

}  // namespace vx::punctuation

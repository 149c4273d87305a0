/*
 * Judges each transcribed window against the rest and decides whether its text stays, is emptied
 * or loses its annotations. A first pass adds up speech units per detected language, leaving out
 * windows that hold no speech; a second pass takes a window's own share back out of those totals
 * and looks for a dominant language in what remains. The text helpers count units, recognise
 * fillers and cut bracketed annotations. Nothing is kept between calls.
 */
#include "engines/qwen_fragments.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "common/unicode.hpp"

namespace vx::engines {

namespace {

constexpr std::uint64_t kDominantUnits = 10;
constexpr std::uint64_t kShortFragmentUnits = 3;
// Four units still count as short when the text holds a CJK character, since each such character
// is a unit of its own; four words in Latin letters are not short.
constexpr std::uint64_t kShortCjkFragmentUnits = 4;

constexpr std::array<char32_t, 6> kFillers = {U'\u5443', U'\u54B3', U'\u5514', U'\u554A', U'\u55EF', U'\u5BF9'};

// Entries must be lower case and free of outer white space, because the bracketed text is
// lower-cased and trimmed before it is compared with them as a whole.
constexpr std::array<std::string_view, 20> kAnnotationWords = {
    "sigh",  "sighs",  "cough",   "coughs",   "coughing", "laugh",    "laughs",    "laughing", "laughter", "music",
    "noise", "sneeze", "sneezes", "silence", "applause", "breathing", "\u54B3", "\u54B3\u55FD", "\u7B11\u58F0",
    "\u97F3\u4E50"};

bool is_letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

bool has_cjk(const std::vector<char32_t>& points) { return std::any_of(points.begin(), points.end(), is_cjk_char); }

char32_t closing_of(char32_t opening) {
  switch (opening) {
    case U'(': return U')';
    case U'[': return U']';
    case U'*': return U'*';
    default: return 0;
  }
}

bool is_annotation_word(const std::vector<char32_t>& points, std::size_t from, std::size_t to) {
  const std::vector<char32_t> inner(points.begin() + static_cast<std::ptrdiff_t>(from),
                                    points.begin() + static_cast<std::ptrdiff_t>(to));
  const std::string word = text::to_lower(text::trim(text::from_code_points(inner)));
  return std::find(kAnnotationWords.begin(), kAnnotationWords.end(), word) != kAnnotationWords.end();
}

// The most units among the languages with at least ten; none on a tie for the most.
std::optional<std::string> dominant_language_in_other_windows(const std::map<std::string, std::uint64_t>& others) {
  std::optional<std::string> best;
  std::uint64_t best_units = 0;
  bool tie = false;
  for (const auto& [language, units] : others) {
    if (units < kDominantUnits) continue;
    // A larger count also clears an earlier tie: 12, 12, 15 gives the language with 15, while 12,
    // 15, 15 gives none.
    if (!best || units > best_units) {
      best = language;
      best_units = units;
      tie = false;
    } else if (units == best_units) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

}  // namespace

bool is_cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x323AF);
}

std::uint64_t count_speech_units(std::string_view text) {
  std::uint64_t units = 0;
  bool in_run = false;
  for (const char32_t c : text::code_points(text)) {
    // Tested before the letter check so that adjacent CJK characters do not merge into one run.
    // Ending the run here makes "ab", one CJK character and "cd" three units.
    if (is_cjk_char(c)) {
      ++units;
      in_run = false;
    } else if (is_letter_or_digit(c)) {
      if (!in_run) ++units;
      in_run = true;
    } else if (c != U'\'' && c != U'\u2019') {
      // An apostrophe skips this line and leaves the run open, so "don't stop" is two units, not
      // three.
      in_run = false;
    }
  }
  return units;
}

bool is_filler_only(std::string_view text) {
  bool any = false;
  for (const char32_t c : text::code_points(text)) {
    if (!is_letter_or_digit(c)) continue;
    if (std::find(kFillers.begin(), kFillers.end(), c) == kFillers.end()) return false;
    // Text without a letter or digit does not get here, so blank or purely punctuated text is not
    // filler.
    any = true;
  }
  return any;
}

std::string strip_non_speech_annotations(std::string_view text) {
  const std::vector<char32_t> points = text::code_points(text);
  std::vector<char32_t> kept;
  bool removed = false;
  std::size_t i = 0;
  while (i < points.size()) {
    const char32_t closing = closing_of(points[i]);
    // A bracket touching a letter or digit on its outer side is part of the text: "f(music)"
    // stays, "f (music)" loses the annotation. The check reads the original neighbour, so adjacent
    // annotations can both go.
    const bool opens = closing != 0 && (i == 0 || !is_letter_or_digit(points[i - 1]));
    if (opens) {
      const auto found = std::find(points.begin() + static_cast<std::ptrdiff_t>(i) + 1, points.end(), closing);
      const std::size_t close = static_cast<std::size_t>(found - points.begin());
      const bool closes = found != points.end() && (close + 1 == points.size() || !is_letter_or_digit(points[close + 1]));
      if (closes && is_annotation_word(points, i + 1, close)) {
        removed = true;
        i = close + 1;
        continue;
      }
    }
    kept.push_back(points[i]);
    ++i;
  }
  // Only untouched text keeps its spacing; after a removal the words are rejoined with single
  // spaces.
  if (!removed) return std::string(text);
  // Punctuation left alone counts as nothing, so "(laughs)." becomes empty rather than ".".
  if (std::none_of(kept.begin(), kept.end(), is_letter_or_digit)) return {};
  std::string joined;
  std::vector<char32_t> word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += text::from_code_points(word);
    word.clear();
  };
  for (const char32_t c : kept) {
    if (text::is_whitespace(c)) {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return joined;
}

bool is_non_speech_text(std::string_view text) {
  return is_filler_only(text) || (!is_blank(text) && is_blank(strip_non_speech_annotations(text)));
}

std::vector<FragmentVerdict> classify_qwen_fragment(const std::vector<QwenWindowResult>& windows) {
  std::map<std::string, std::uint64_t> totals;
  std::vector<std::uint64_t> contribution(windows.size(), 0);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const QwenWindowResult& window = windows[i];
    if (!window.detected_language || is_non_speech_text(window.text)) continue;
    contribution[i] = count_speech_units(window.text);
    totals[*window.detected_language] += contribution[i];
  }

  std::vector<FragmentVerdict> verdicts;
  verdicts.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const QwenWindowResult& window = windows[i];
    std::map<std::string, std::uint64_t> others = totals;
    // Without this a long window could become its own dominant language. With 12 English units
    // here and 5 elsewhere, 5 remain, below the ten needed.
    if (window.detected_language && contribution[i] > 0) others[*window.detected_language] -= contribution[i];
    const std::optional<std::string> dominant = dominant_language_in_other_windows(others);
    const bool differs = window.detected_language && dominant && *window.detected_language != *dominant;
    const bool alone = !window.detected_language || others[*window.detected_language] == 0;

    FragmentVerdict verdict{window.id, window.text, std::nullopt};
    const std::uint64_t units = count_speech_units(window.text);
    const bool short_text = units <= kShortFragmentUnits ||
                            (units == kShortCjkFragmentUnits && has_cjk(text::code_points(window.text)));
    const std::string stripped = strip_non_speech_annotations(window.text);
    // The first matching case wins. A short annotation such as "(laughs)" in a differing language
    // is therefore reported here, not as isolated non-speech.
    if (differs && !is_blank(window.text) && short_text) {
      verdict = {window.id, {}, "short_cross_language_fragment"};
    } else if (is_blank(stripped) && !is_blank(window.text)) {
      verdict = {window.id, {}, "isolated_non_speech"};
    } else if (is_filler_only(window.text)) {
      // A filler survives when its language does not differ from a dominant one and another window
      // has speech in that same language.
      if (differs || alone) verdict = {window.id, {}, "isolated_non_speech"};
    } else if (differs && stripped != window.text) {
      verdict = {window.id, stripped, "cross_language_annotation"};
    }
    verdicts.push_back(std::move(verdict));
  }
  return verdicts;
}

}  // namespace vx::engines

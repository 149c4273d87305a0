/*
 * Judges from text alone whether an edit is a spelling fix worth learning and whether a stored
 * entry bears on a new text. For an edit, the words shared at both ends are set aside and the
 * differing middle passes through is_learnable_edit to is_short_spelling_correction, which
 * compares letters by edit distance. For a stored entry, its phrase is searched word by word and
 * the neighbours of each occurrence are held against the entry's scope. That search walks two word
 * lists by the same index: one keeps punctuation to find sentence ends, the other is stripped and
 * lower-cased for comparing.
 */
#include "dictation/learning_rules.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/unicode.hpp"

namespace vx::dictation {

namespace {

constexpr std::size_t kMaxSpellingSideBytes = 64;
constexpr std::size_t kMaxSpellingWords = 3;
constexpr std::size_t kMinSpellingLetters = 3;
constexpr std::size_t kMaxEditDistance = 3;
constexpr std::size_t kMaxEditCharacters = 120;
constexpr std::size_t kContextWords = 4;
// Counted in bytes. A shorter scope word makes learned_entry_applies refuse the entry, except
// under kDiscussionScope, which itself contains the two-byte word "ai".
constexpr std::size_t kMinScopeWordBytes = 3;

// Words that change what a text says rather than how a word is spelt.
constexpr std::array<std::string_view, 89> kQuantityWords = {
    "no",       "if",       "or",       "do",       "on",       "not",      "all",       "any",       "and",
    "can",      "may",      "off",      "one",      "two",      "six",      "ten",       "none",      "only",
    "cant",     "dont",     "does",     "must",     "will",     "wont",     "deny",      "stop",      "keep",
    "save",     "send",     "open",     "zero",     "four",     "five",     "nine",      "half",      "days",
    "feet",     "never",    "would",    "after",    "until",    "allow",    "start",     "close",     "three",
    "seven",    "eight",    "forty",    "fifty",    "sixty",    "hours",    "meter",     "grams",     "unless",
    "cannot",   "should",   "before",   "enable",   "delete",   "remove",   "eleven",    "twelve",    "twenty",
    "thirty",   "eighty",   "ninety",   "meters",   "liters",   "inches",   "disable",   "fifteen",   "sixteen",
    "seventy",  "hundred",  "million",  "billion",  "quarter",  "percent",  "seconds",   "minutes",   "increase",
    "decrease", "thirteen", "fourteen", "eighteen", "nineteen", "thousand", "seventeen", "kilograms",
};
// The month May is caught by "may" in kQuantityWords. The declared size has to match the list,
// since a larger one would silently add empty strings.
constexpr std::array<std::string_view, 46> kPositionWords = {
    "left",     "right",    "up",        "down",     "above",    "below",     "top",      "bottom",
    "front",    "back",     "forward",   "backward", "north",    "south",     "east",     "west",
    "before",   "after",    "next",      "previous", "first",    "second",    "third",    "today",
    "tomorrow", "yesterday", "morning",  "evening",  "monday",   "tuesday",   "wednesday", "thursday",
    "friday",   "saturday", "sunday",    "january",  "february", "march",     "april",    "june",
    "july",     "august",   "september", "october",  "november", "december",
};
// Kept in lower case because they are compared with words that are already lower-cased.
constexpr std::array<std::string_view, 7> kModelContextWords = {"llm",        "asr",        "model",     "models",
                                                                "inference", "checkpoint", "parameters"};
constexpr std::string_view kDiscussionScope = "ai model discussion";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Splits on Unicode white space and copies the bytes of each word unchanged, punctuation included.
// Runs of white space produce no empty words.
std::vector<std::string> plain_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    if (text::is_whitespace(d.code_point)) {
      if (!current.empty()) words.push_back(std::move(current));
      // The string was moved from just above, so it is cleared to give it a known empty state
      // before the next word.
      current.clear();
    } else {
      current.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Only the ends are trimmed: "(don't)," becomes "don't", and a word of punctuation alone becomes
// empty.
std::string stripped(std::string_view word) {
  std::size_t begin = 0;
  std::size_t end = word.size();
  while (begin < end) {
    const text::Decoded d = text::decode_at(word, begin);
    if (text::is_alphanumeric(d.code_point)) break;
    begin += d.length;
  }
  while (end > begin) {
    // Steps back by whole characters, so a multi-byte character at the end is never cut in half.
    const text::Decoded d = text::decode_before(word, end);
    if (text::is_alphanumeric(d.code_point)) break;
    end -= d.length;
  }
  return std::string(word.substr(begin, end - begin));
}

// Joins the half-open range from..to; an empty range gives an empty string, which is how
// derive_correction_from_edit notices a pure insertion or deletion.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::vector<std::string> lowered(std::vector<std::string> words) {
  for (std::string& word : words) word = text::to_lower(word);
  return words;
}

// The side's lower-cased letters without its spaces, or none when the side breaks a rule.
std::optional<std::vector<char32_t>> spelling_letters(std::string_view side) {
  if (side.size() > kMaxSpellingSideBytes || text::trim(side).empty()) return std::nullopt;
  const std::vector<std::string> words = plain_words(side);
  if (words.size() > kMaxSpellingWords) return std::nullopt;
  for (std::size_t at = 0; at < side.size();) {
    const text::Decoded d = text::decode_at(side, at);
    // Only the plain space is let through. A tab or a no-break space separates words in
    // plain_words but makes the side fail here, as do digits, hyphens and apostrophes.
    if (d.code_point != U' ' && !text::is_alphabetic(d.code_point)) return std::nullopt;
    at += d.length;
  }
  for (const std::string& word : words) {
    const std::string lower = text::to_lower(word);
    if (listed(kQuantityWords, lower) || listed(kPositionWords, lower)) return std::nullopt;
  }
  std::vector<char32_t> letters = text::code_points(text::to_lower(side));
  // With the spaces gone, a word split in two costs nothing: "key board" and "keyboard" both give
  // the same eight letters, at distance 0.
  std::erase(letters, U' ');
  return letters;
}

// Levenshtein distance with a single row: after pass i, row[j] is the cost of turning the first i
// letters of a into the first j letters of b. It works on code points, so an accented letter
// counts as one change.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] must be saved before it is overwritten, because it becomes the diagonal of
      // the next column.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Looks anywhere in the word, so "3.5" ends a sentence too. It needs words from plain_words, since
// edit_words strips a closing mark.
bool has_sentence_mark(std::string_view word) { return word.find_first_of(".?!;") != std::string_view::npos; }

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

// The edit words within four words before and after the occurrence, inside its sentence.
std::vector<std::string_view> context_of(const std::vector<std::string>& words, const std::vector<std::string>& plain,
                                         std::size_t at, std::size_t length) {
  // The views point into words, which therefore has to outlive the result.
  std::vector<std::string_view> context;
  for (std::size_t k = at, taken = 0; k > 0 && taken < kContextWords; ++taken) {
    --k;
    // A mark on an earlier word closes the previous sentence, so that word is left out. In "Done.
    // Ask the cluster team" the context of "cluster" is "the", "ask" and "team".
    if (has_sentence_mark(plain[k])) break;
    context.push_back(words[k]);
  }
  const std::size_t last = at + length - 1;
  // When the phrase itself ends the sentence, nothing after it belongs to the context.
  if (has_sentence_mark(plain[last])) return context;
  for (std::size_t k = last + 1; k < words.size() && k <= last + kContextWords; ++k) {
    context.push_back(words[k]);
    // Going forward, the word that carries the mark still belongs to this sentence, so it is added
    // before the loop stops.
    if (has_sentence_mark(plain[k])) break;
  }
  return context;
}

}  // namespace

// Emptied words are not dropped, so index i names the same word here and in plain_words;
// learned_entry_applies depends on that.
std::vector<std::string> edit_words(std::string_view text) {
  std::vector<std::string> words = plain_words(text);
  for (std::string& word : words) word = stripped(word);
  return words;
}

bool is_short_spelling_correction(std::string_view heard, std::string_view written) {
  const auto a = spelling_letters(heard);
  if (!a) return false;
  const auto b = spelling_letters(written);
  if (!b || a->size() < kMinSpellingLetters || b->size() < kMinSpellingLetters) return false;
  const std::size_t longer = std::max(a->size(), b->size());
  // The integer division sets the allowance: "Jon" and "John" have 3 and 4 letters, so 4 / 3
  // allows 1 change, and they differ by 1. Ten letters or more stay capped at 3.
  return edit_distance(*a, *b) <= std::min(kMaxEditDistance, longer / 3);
}

bool is_learnable_edit(std::string_view heard, std::string_view written) {
  const std::string_view a = text::trim(heard);
  const std::string_view b = text::trim(written);
  if (a.empty() || b.empty()) return false;
  // A change of ASCII letter case alone teaches nothing. The sizes are compared first, so only
  // sides of equal length can be refused here.
  if (a.size() == b.size() && text::equals_ascii_ci(a, b)) return false;
  for (std::string_view side : {a, b}) {
    if (has_line_break(side) || text::count_code_points(side) > kMaxEditCharacters) return false;
    if (plain_words(side).size() > kMaxSpellingWords) return false;
    if (side.find_first_of("0123456789") != std::string_view::npos) return false;
  }
  return is_short_spelling_correction(a, b);
}

std::optional<DerivedCorrection> derive_correction_from_edit(std::string_view published, std::string_view edited) {
  if (text::trim(published) == text::trim(edited)) return std::nullopt;
  if (has_line_break(published) || has_line_break(edited)) return std::nullopt;
  // Compared without outer punctuation, so an edit that only adds a comma leaves no differing
  // middle and teaches nothing. Letter case still counts as a difference.
  const std::vector<std::string> before = edit_words(published);
  const std::vector<std::string> after = edit_words(edited);
  if (before.empty() || after.empty()) return std::nullopt;
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t prefix = 0;
  while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
  // The suffix may only use words the prefix has not taken. Otherwise "a b" edited to "a b b"
  // would count the same "b" twice, and the range of the middle would run backwards.
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
  if (prefix + suffix < 2) return std::nullopt;
  // "please open Jon file" edited to "please open John file" has a prefix of 2 and a suffix of 1,
  // which leaves the pair "Jon" and "John".
  DerivedCorrection pair{std::string(text::trim(joined(before, prefix, before.size() - suffix))),
                         std::string(text::trim(joined(after, prefix, after.size() - suffix)))};
  if (pair.heard.empty() || pair.written.empty() || !is_learnable_edit(pair.heard, pair.written)) return std::nullopt;
  return pair;
}

// A single occurrence outside the scope makes the whole entry not apply, even if others fit, so
// the answer holds for the text as a whole.
bool learned_entry_applies(std::string_view text, const LearnedEntry& entry) {
  if (!entry.enabled || (entry.kind != LearnedKind::correction && entry.kind != LearnedKind::canonical)) return false;
  if (!validate_learned_entry(entry)) return false;
  std::string_view phrase;
  if (entry.heard) {
    phrase = *entry.heard;
  } else if (entry.kind == LearnedKind::canonical) {
    // A canonical entry without a heard phrase is searched for by its own spelling. A correction
    // without one keeps an empty phrase and is refused below.
    phrase = entry.text;
  }
  if (text::trim(phrase).empty() || !entry.scope) return false;

  const std::vector<std::string> plain = plain_words(text);
  const std::vector<std::string> words = lowered(edit_words(text));
  const std::vector<std::string> wanted = lowered(edit_words(phrase));
  const std::vector<std::string> scope = lowered(edit_words(*entry.scope));
  if (wanted.empty() || scope.empty()) return false;
  const bool discussion = joined(scope, 0, scope.size()) == kDiscussionScope;
  if (!discussion && std::any_of(scope.begin(), scope.end(),
                                 [](const std::string& word) { return word.size() < kMinScopeWordBytes; })) {
    return false;
  }

  bool found = false;
  // Written as a sum so that a phrase longer than the text ends the loop at once instead of
  // wrapping an unsigned subtraction.
  for (std::size_t j = 0; j + wanted.size() <= words.size(); ++j) {
    if (!std::equal(wanted.begin(), wanted.end(), words.begin() + static_cast<std::ptrdiff_t>(j))) continue;
    found = true;
    const std::vector<std::string_view> context = context_of(words, plain, j, wanted.size());
    const auto in_context = [&](std::string_view word) {
      return std::find(context.begin(), context.end(), word) != context.end();
    };
    // An ordinary scope needs all of its words near the phrase, in whatever order; the discussion
    // scope needs just one of the model words.
    const bool passes = discussion ? std::any_of(kModelContextWords.begin(), kModelContextWords.end(), in_context)
                                   : std::all_of(scope.begin(), scope.end(), in_context);
    if (!passes) return false;
  }
  return found;
}

}  // namespace vx::dictation

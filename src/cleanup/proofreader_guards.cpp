#include "cleanup/proofreader_guards.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "cleanup/smart.hpp"
#include "cleanup/words.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::cleanup {
namespace {

constexpr std::string_view kInvalidResponse = "invalid_response";
constexpr std::string_view kIncompleteResponse = "incomplete_response";
constexpr std::string_view kResponseMarkers = "response_markers";

// Markup a reasoning model or a tool call leaves in its text.
constexpr std::array<std::string_view, 13> kReasoningMarkers = {
    "<think", "</think", "<analysis", "</analysis", "<reasoning", "</reasoning", "[analysis]",
    "[reasoning]", "<tool", "</tool", "[tool", "<|", "```"};

// A model talking about its corrections instead of making them.
constexpr std::array<std::string_view, 10> kCommentaryPhrases = {
    "corrected spelling", "spelling corrected", "grammar corrected", "no changes needed", "no corrections needed",
    "changes made:", "i corrected", "i fixed", "note:", "explanation:"};

// A model answering the user instead of returning the text.
constexpr std::array<std::string_view, 18> kChattyOpenings = {
    "here is", "here's", "sure,", "sure!", "certainly", "corrected text:", "proofread text:", "proofread version:",
    "corrected version:", "answer:", "reasoning:", "analysis:", "final:", "assistant:", "i can't", "i cannot",
    "i'd be happy", "as an ai"};

struct QuotePair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<QuotePair, 4> kQuotePairs = {
    QuotePair{"\"", "\""}, QuotePair{"'", "'"}, QuotePair{"\u201C", "\u201D"}, QuotePair{"\u2018", "\u2019"}};

constexpr std::string_view kEmDash = "\u2014";

// Every character that ends a line, each counted on its own: a reply may turn none into another.
constexpr std::array<char32_t, 7> kLineBreaks = {U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u2028', U'\u2029'};

// Markdown and HTML markup: a reply may not bring more of any of them than the text had.
constexpr std::string_view kMarkupCharacters = "*_`~<>[]|#";

// Words that name a day or a date.
constexpr std::array<std::string_view, 23> kDateWords = {
    "monday",   "tuesday",  "wednesday", "thursday",  "friday",  "saturday", "sunday",    "january",
    "february", "april",    "june",      "july",      "august",  "september", "october", "november",
    "december", "today",    "tomorrow",  "yesterday", "tonight", "noon",     "midnight"};
// Month names that are everyday words too: dates only when written with a capital.
constexpr std::array<std::string_view, 2> kCapitalDateWords = {"may", "march"};

constexpr std::array<std::string_view, 11> kNegationWords = {
    "not", "no", "never", "nor", "neither", "none", "nobody", "nothing", "nowhere", "cannot", "without"};
// Prefixes that turn a word into its opposite ("agree", "disagree"), on stems long enough that the
// pair is not an accident ("to", "into").
constexpr std::array<std::string_view, 8> kNegatingPrefixes = {"un", "dis", "non", "in", "im", "il", "ir", "mis"};
constexpr std::size_t kNegatedStemBytes = 4;

// Replies may insert at most this many words in all, or one in ten of the text's words when that
// is more: a few words in one place, and no more than a few over the whole text.
constexpr std::size_t kInsertedWordsFloor = 3;
constexpr std::size_t kWordsPerInsertion = 10;

// A web address with a scheme or "www.", an e-mail address, or a bare domain with an optional path.
constexpr std::string_view kProtectedTextPattern =
    R"re((?i)(?:[a-z][a-z0-9+.-]*://|www\.)[^\s<>\x22]+|[\w.!#$%&'*+/=?^`{|}~-]+@[\w.-]+\.[\p{L}]{2,}|\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}(?:[/?#][^\s<>\x22]*)?)re";
constexpr std::string_view kNumberPattern = R"re(\p{N}+(?:[.,:/-]\p{N}+)*)re";

const Regex& number_pattern() {
  static const Regex pattern = Regex::built_in(kNumberPattern);
  return pattern;
}

const Regex& protected_text_pattern() {
  static const Regex pattern = Regex::built_in(kProtectedTextPattern);
  return pattern;
}

ProofreaderVerdict rejected(std::string_view reason) { return {"rejected", std::string(reason), std::nullopt}; }

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool has_no_more(std::string_view reply, std::string_view input, std::span<const std::string_view> needles) {
  return std::all_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return count_occurrences(reply, needle) <= count_occurrences(input, needle);
  });
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Decoded d = text::decode_at(text, at);
    if (!text::is_whitespace(d.code_point)) break;
    at += d.length;
  }
  return text.substr(at);
}

std::size_t heading_lines(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_start(line).starts_with('#')) ++count;
    if (end == text.size()) break;
    start = end + 1;
  }
  return count;
}

// A member that is absent, null or an empty array carries nothing.
bool carries_nothing(const json::Value& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() || (it->is_array() && it->empty());
}

bool has_visible_character(std::string_view text) { return !text::trim(text).empty(); }

std::size_t count_code_point(std::string_view text, char32_t wanted) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    if (d.code_point == wanted) ++count;
    at += d.length;
  }
  return count;
}

bool same_line_breaks(std::string_view reply, std::string_view input) {
  return std::all_of(kLineBreaks.begin(), kLineBreaks.end(),
                     [&](char32_t c) { return count_code_point(reply, c) == count_code_point(input, c); });
}

bool adds_markup(std::string_view reply, std::string_view input) {
  return std::any_of(kMarkupCharacters.begin(), kMarkupCharacters.end(), [&](char c) {
    return std::count(reply.begin(), reply.end(), c) > std::count(input.begin(), input.end(), c);
  });
}

// Characters that show nothing or steer how text shows: format characters (zero-width, bidi
// controls, soft hyphen) and control characters other than tab and the line ends.
bool invisible(char32_t c) {
  if (c == U'\t' || std::find(kLineBreaks.begin(), kLineBreaks.end(), c) != kLineBreaks.end()) return false;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR || text::is_control(c);
}

bool adds_invisible_characters(std::string_view reply, std::string_view input) {
  std::map<char32_t, std::ptrdiff_t> surplus;
  for (const char32_t c : text::code_points(reply)) {
    if (invisible(c)) ++surplus[c];
  }
  for (const char32_t c : text::code_points(input)) {
    if (invisible(c)) --surplus[c];
  }
  return std::any_of(surplus.begin(), surplus.end(), [](const auto& entry) { return entry.second > 0; });
}

// A word without the punctuation around it (inner apostrophes and hyphens stay).
std::string_view bare_core(std::string_view word) {
  std::size_t start = 0;
  while (start < word.size()) {
    const text::Decoded d = text::decode_at(word, start);
    if (text::is_alphanumeric(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = word.size();
  while (end > start) {
    const text::Decoded d = text::decode_before(word, end);
    if (text::is_alphanumeric(d.code_point)) break;
    end -= d.length;
  }
  return word.substr(start, end - start);
}

bool starts_upper(std::string_view core) { return !core.empty() && text::is_uppercase(text::decode_at(core, 0).code_point); }

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The words of a text as the meaning guards compare them: cores, lower-cased.
struct ComparedWord {
  std::string lower;
  bool capital = false;
};

std::vector<ComparedWord> compared_words(std::span<const std::string_view> words) {
  std::vector<ComparedWord> out;
  out.reserve(words.size());
  for (const std::string_view word : words) {
    const std::string_view core = bare_core(word);
    if (core.empty()) continue;
    out.push_back({text::to_lower(core), starts_upper(core)});
  }
  return out;
}

// Spelled-out numbers in order, each part of a hyphenated one on its own ("twenty-one").
std::vector<std::string> number_words(std::span<const ComparedWord> words) {
  std::vector<std::string> out;
  for (const ComparedWord& word : words) {
    std::string_view rest = word.lower;
    while (true) {
      const std::size_t dash = rest.find('-');
      const std::string_view part = rest.substr(0, dash);
      if (is_number_word(part)) out.emplace_back(part);
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
  }
  return out;
}

std::vector<std::string> date_words(std::span<const ComparedWord> words) {
  std::vector<std::string> out;
  for (const ComparedWord& word : words) {
    if (in_list(kDateWords, word.lower) || (word.capital && in_list(kCapitalDateWords, word.lower))) {
      out.push_back(word.lower);
    }
  }
  return out;
}

bool is_negation(std::string_view lower) {
  return in_list(kNegationWords, lower) || lower.ends_with("n't") || lower.ends_with("n\u2019t");
}

std::size_t negations(std::span<const ComparedWord> words) {
  return static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [](const ComparedWord& w) { return is_negation(w.lower); }));
}

std::set<std::string_view> lower_set(std::span<const ComparedWord> words) {
  std::set<std::string_view> out;
  for (const ComparedWord& word : words) out.insert(word.lower);
  return out;
}

// A word of one text that is a word of the other with a negating prefix, or the other way round.
bool negated_counterpart(const std::set<std::string_view>& from, const std::set<std::string_view>& other) {
  for (const std::string_view word : from) {
    if (other.contains(word)) continue;
    for (const std::string_view prefix : kNegatingPrefixes) {
      if (word.size() >= prefix.size() + kNegatedStemBytes && word.starts_with(prefix) &&
          other.contains(word.substr(prefix.size()))) {
        return true;
      }
    }
  }
  return false;
}

// A name: a word written with a capital that is not a small function word or "I" (with its
// contractions).
bool name_like(const ComparedWord& word) {
  if (!word.capital) return false;
  if (word.lower == "i" || word.lower.starts_with("i'") || word.lower.starts_with("i\u2019")) return false;
  return !is_prose_function_word(word.lower);
}

// The names of `from` missing, in any case, from the words of `other` and from the allowed words.
std::size_t names_missing(std::span<const ComparedWord> from, const std::set<std::string_view>& other,
                          const std::set<std::string>& allowed) {
  std::set<std::string_view> missing;
  for (const ComparedWord& word : from) {
    if (name_like(word) && !other.contains(word.lower) && !allowed.contains(word.lower)) missing.insert(word.lower);
  }
  return missing.size();
}

// Words that end a sentence with more words after them: a reply may not start a sentence the text
// did not have, though it may end the last one.
std::size_t inner_sentence_ends(std::span<const std::string_view> words) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::size_t end = words[i].find_last_not_of(")]}\"'");
    if (end == std::string_view::npos) continue;
    const char last = words[i][end];
    if (last == '.' || last == '!' || last == '?') ++count;
  }
  return count;
}

}  // namespace

std::vector<std::string> collect_number_matches(std::string_view text) {
  std::vector<std::string> out;
  for (const Regex::Match& m : number_pattern().find_all(text)) out.emplace_back(m.text(text));
  return out;
}

std::vector<std::string> collect_protected_matches(std::string_view text) {
  std::vector<std::string> out;
  for (const Regex::Match& m : protected_text_pattern().find_all(text)) {
    std::string_view match = m.text(text);
    // Sentence punctuation after an address is not part of it.
    const std::size_t kept = match.find_last_not_of(".,!?;:)]");
    match = kept == std::string_view::npos ? std::string_view() : match.substr(0, kept + 1);
    out.emplace_back(match);
  }
  return out;
}

std::vector<std::string_view> proofreader_words(std::string_view text) { return punctuation::written_form::split_white_space(text); }

std::optional<std::string_view> check_word_alignment(std::span<const std::string_view> input,
                                                     std::span<const std::string_view> reply) {
  const std::size_t n = input.size();
  const std::size_t m = reply.size();
  const std::size_t width = m + 1;
  // Longest common subsequence of the suffixes; 2,048 words keep every length within 16 bits.
  std::vector<std::uint16_t> table((n + 1) * width, 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * width + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = input[i] == reply[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                      : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t net_deletions = 0;
  std::size_t inserted_words = 0;
  while (true) {
    while (i < n && j < m && input[i] == reply[j]) {
      ++i;
      ++j;
    }
    if (i == n && j == m) break;
    const std::size_t i0 = i;
    const std::size_t j0 = j;
    while (!(i == n && j == m)) {
      if (i == n) {
        ++j;
      } else if (j == m) {
        ++i;
      } else if (input[i] == reply[j]) {
        break;
      } else if (at(i + 1, j) < at(i, j + 1)) {
        ++j;
      } else {
        // A tie drops an input word.
        ++i;
      }
    }
    const std::size_t inserted = j - j0;
    const std::size_t deleted = i - i0;
    if (inserted > 3) return "edit_run_too_long";
    if (inserted >= 1 && deleted > 3) return "edit_run_too_long";
    if (deleted > 8) return "deletion_run_too_long";
    if (deleted >= inserted) net_deletions += deleted - inserted;
    inserted_words += inserted;
  }
  if (5 * net_deletions > n) return "too_many_deletions";
  if (inserted_words > std::max(kInsertedWordsFloor, n / kWordsPerInsertion)) return "too_many_insertions";
  return std::nullopt;
}

std::optional<std::string_view> check_proofreader_guards(std::string_view reply, std::string_view input,
                                                         std::span<const std::string> terms) {
  const std::string_view reply_trimmed = text::trim(reply);
  const std::string_view input_trimmed = text::trim(input);
  for (const QuotePair& pair : kQuotePairs) {
    const auto wrapped = [&](std::string_view t) { return t.starts_with(pair.open) && t.ends_with(pair.close); };
    if (wrapped(reply_trimmed) && !wrapped(input_trimmed)) return kResponseMarkers;
  }
  if (!has_no_more(text::to_lower(reply), text::to_lower(input), kReasoningMarkers)) return kResponseMarkers;
  const std::string reply_lower = text::to_lower(reply_trimmed);
  const std::string input_lower = text::to_lower(input_trimmed);
  if (!has_no_more(reply_lower, input_lower, kCommentaryPhrases)) return kResponseMarkers;
  for (std::string_view opening : kChattyOpenings) {
    if (reply_lower.starts_with(opening) && !input_lower.starts_with(opening)) return kResponseMarkers;
  }
  if (heading_lines(reply) > heading_lines(input)) return kResponseMarkers;
  // The reply may not add commentary or markup: no character of it either.
  if (adds_markup(reply, input)) return kResponseMarkers;
  if (adds_invisible_characters(reply, input)) return "format_characters_added";
  if (count_occurrences(reply, kEmDash) > count_occurrences(input, kEmDash)) return "em_dash_added";
  if (!same_line_breaks(reply, input)) return "line_breaks_changed";
  if (collect_number_matches(reply) != collect_number_matches(input)) return "digits_changed";

  const std::vector<std::string_view> input_words = proofreader_words(input);
  const std::vector<std::string_view> reply_words = proofreader_words(reply);
  const std::vector<ComparedWord> input_compared = compared_words(input_words);
  const std::vector<ComparedWord> reply_compared = compared_words(reply_words);
  // A number said in words is a number too.
  if (number_words(reply_compared) != number_words(input_compared)) return "digits_changed";
  if (collect_protected_matches(reply) != collect_protected_matches(input)) return "address_changed";
  if (date_words(reply_compared) != date_words(input_compared)) return "dates_changed";
  const std::set<std::string_view> input_set = lower_set(input_compared);
  const std::set<std::string_view> reply_set = lower_set(reply_compared);
  if (negations(reply_compared) != negations(input_compared) || negated_counterpart(reply_set, input_set) ||
      negated_counterpart(input_set, reply_set)) {
    return "negation_changed";
  }

  if (input_words.size() > kProofreaderMaxWords || reply_words.size() > kProofreaderMaxWords) return "word_limit";
  if (const auto reason = check_word_alignment(input_words, reply_words)) return reason;
  if (inner_sentence_ends(reply_words) > inner_sentence_ends(input_words)) return "sentence_added";

  // Names stay as spoken, unless the reply spells one as the speaker's vocabulary does: each name
  // it drops must give way to a vocabulary word it brings.
  std::set<std::string> vocabulary;
  for (const std::string& term : terms) {
    for (const ComparedWord& word : compared_words(proofreader_words(term))) vocabulary.insert(word.lower);
  }
  const std::size_t gained_terms = static_cast<std::size_t>(std::count_if(
      vocabulary.begin(), vocabulary.end(), [&](const std::string& w) { return reply_set.contains(w) && !input_set.contains(w); }));
  if (names_missing(reply_compared, input_set, vocabulary) > 0 ||
      names_missing(input_compared, reply_set, {}) > gained_terms) {
    return "names_changed";
  }
  return std::nullopt;
}

ProofreaderVerdict judge_proofreader_reply(const json::Value& reply, std::string_view input,
                                           std::span<const std::string> terms) {
  if (!reply.is_object() || reply.contains("error")) return rejected(kInvalidResponse);
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->size() != 1) return rejected(kInvalidResponse);
  const json::Value& choice = choices->front();
  if (!choice.is_object()) return rejected(kIncompleteResponse);
  if (choice.contains("error")) return rejected(kInvalidResponse);
  const auto finish = choice.find("finish_reason");
  if (finish == choice.end() || !finish->is_string() || finish->get_ref<const std::string&>() != "stop") {
    return rejected(kIncompleteResponse);
  }
  const auto message = choice.find("message");
  if (message == choice.end()) return rejected(kInvalidResponse);
  const std::string* content = nullptr;
  if (message->is_object()) {
    const auto role = message->find("role");
    if (role != message->end() && role->is_string() && role->get_ref<const std::string&>() != "assistant") {
      return rejected(kInvalidResponse);
    }
    if (!carries_nothing(*message, "tool_calls") || !carries_nothing(*message, "function_call") ||
        !carries_nothing(*message, "refusal")) {
      return rejected(kResponseMarkers);
    }
    const auto text = message->find("content");
    if (text != message->end() && text->is_string()) content = &text->get_ref<const std::string&>();
  }
  if (content == nullptr || !has_visible_character(*content)) return rejected("empty_response");
  if (content->size() > kProofreaderMaxReplyBytes) return rejected("output_limit");
  if (*content == input) return {"unchanged", "unchanged", *content};
  if (const auto reason = check_proofreader_guards(*content, input, terms)) return rejected(*reason);
  return {"accepted", "accepted", *content};
}

}  // namespace vx::cleanup

#include "cleanup/proofreader_guards.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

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
  }
  if (5 * net_deletions > n) return "too_many_deletions";
  return std::nullopt;
}

std::optional<std::string_view> check_proofreader_guards(std::string_view reply, std::string_view input) {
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
  if (count_occurrences(reply, kEmDash) > count_occurrences(input, kEmDash)) return "em_dash_added";
  if (std::count(reply.begin(), reply.end(), '\n') != std::count(input.begin(), input.end(), '\n') ||
      std::count(reply.begin(), reply.end(), '\r') != std::count(input.begin(), input.end(), '\r')) {
    return "line_breaks_changed";
  }
  if (collect_number_matches(reply) != collect_number_matches(input)) return "digits_changed";
  if (collect_protected_matches(reply) != collect_protected_matches(input)) return "address_changed";
  const std::vector<std::string_view> input_words = proofreader_words(input);
  const std::vector<std::string_view> reply_words = proofreader_words(reply);
  if (input_words.size() > kProofreaderMaxWords || reply_words.size() > kProofreaderMaxWords) return "word_limit";
  return check_word_alignment(input_words, reply_words);
}

ProofreaderVerdict judge_proofreader_reply(const json::Value& reply, std::string_view input) {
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
  if (const auto reason = check_proofreader_guards(*content, input)) return rejected(*reason);
  return {"accepted", "accepted", *content};
}

}  // namespace vx::cleanup

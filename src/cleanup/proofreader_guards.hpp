#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// What a proofreading model's reply must be before it may replace the dictation text: one
// finished assistant message, free of commentary, markup, invisible characters, em dashes and
// headings, with the same numbers (in digits or words), addresses, dates, names, negations,
// sentences and line breaks as the text, and only a few small local word edits.
namespace vx::cleanup {

inline constexpr std::size_t kProofreaderMaxReplyBytes = 32'768;
inline constexpr std::size_t kProofreaderMaxWords = 2'048;

// A judged reply: "accepted" or "unchanged" with the reply as output, or "rejected" and the reason.
struct ProofreaderVerdict {
  std::string status;
  std::string reason;
  std::optional<std::string> output;

  friend bool operator==(const ProofreaderVerdict&, const ProofreaderVerdict&) = default;
};

// The reply document's structure, then (unless the content equals the input) the guards.
ProofreaderVerdict judge_proofreader_reply(const json::Value& reply, std::string_view input,
                                           std::span<const std::string> terms = {});

// The first guard that the reply content fails against the input, as its reason code; none when
// every guard passes. A name may become one of the speaker's vocabulary `terms`.
std::optional<std::string_view> check_proofreader_guards(std::string_view reply, std::string_view input,
                                                         std::span<const std::string> terms = {});

// Every non-overlapping run of number characters, with its . , : / - continuations, in order.
std::vector<std::string> collect_number_matches(std::string_view text);
// Every web address, e-mail address and bare domain name, in order, each without its trailing
// ". , ! ? ; : ) ]".
std::vector<std::string> collect_protected_matches(std::string_view text);

// The maximal runs of non-white-space characters (Unicode White_Space), in order.
std::vector<std::string_view> proofreader_words(std::string_view text);

// The longest-common-subsequence walk from the input words to the reply words: the reason code of
// the first edit run that is too long, of too many net deletions, or of more inserted words in all
// than three or a tenth of the input's words; none when the edits are small. Each list holds at
// most 2,048 words.
std::optional<std::string_view> check_word_alignment(std::span<const std::string_view> input,
                                                     std::span<const std::string_view> reply);

}  // namespace vx::cleanup

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/layout_checks.hpp"
#include "common/json.hpp"

// What the layout stage says to the local text model and how it reads the class answer: the class
// prompt and the five rewrite prompts (embedded documents), the application hints, the request
// bodies, the token count of a "/tokenize" answer and the checks of a one-token class answer with
// its log probabilities. Pure functions.
namespace vx::cleanup {

// A layout class, 'A' to 'F'.
using LayoutClass = char;
inline constexpr std::size_t kLayoutClasses = 6;

// One focused-application category: its diagnostic name and the hint text the prompts carry.
struct LayoutAppHint {
  std::string_view name;
  std::string_view text;
};
// Index 0 mail, 1 tasks, 2 chat, 3 notes.
inline constexpr std::array<LayoutAppHint, 4> kLayoutAppHints = {{
    {"mail", "an email app (Mail, Outlook or Gmail)"},
    {"tasks", "a to-do or checklist app (Reminders, Things or Todoist)"},
    {"chat", "a messaging app (Slack, Messages or Teams)"},
    {"notes", "a notes or document app (Notes, Obsidian or Word)"},
}};

// The index of a hint text; none for no hint or a text that is not one of the four.
std::optional<std::size_t> app_hint_index(std::optional<std::string_view> hint);
// "mail", "tasks", "chat", "notes", or "none".
std::string_view app_hint_name(std::optional<std::size_t> index);

// The class prompt (carriage return and line feed between its lines).
std::string_view layout_class_prompt();
// The rewrite prompt of class B to F: the common rules, the class instruction and its constraints;
// empty for any other letter.
std::string layout_rewrite_prompt(LayoutClass layout_class);
// The prompt unchanged without a hint, else followed by the sentence that names the application.
std::string with_app_hint(std::string_view system_prompt, std::optional<std::string_view> hint);

// A deterministic, uncached chat request of a system prompt and a user text, thinking off.
json::Value build_chat_request(std::string_view system_prompt, std::string_view user_text, std::uint32_t max_tokens);
// The one-token class request with the 20 most likely tokens and their log probabilities.
json::Value build_class_request(std::optional<std::string_view> hint, std::string_view input);

// The length of the answer's "tokens" array; tokenization_failed when it is missing, not an array
// or empty.
std::expected<std::size_t, LayoutReason> token_count_of(const json::Value& answer);

// The letter of a text that, trimmed of white space, is one character from "A" to "F".
std::optional<LayoutClass> class_letter_of(std::string_view text);

struct ClassAnswer {
  LayoutClass layout_class = 'A';
  // Summed probabilities of the tokens of each letter, A first.
  std::array<double, kLayoutClasses> probabilities{};
};

// The class the answer chose when its log probabilities are sound and make it the one most
// probable class; else invalid_classification, missing_logprobs, invalid_logprobs or
// ambiguous_classification.
std::expected<ClassAnswer, LayoutReason> parse_class_response(const json::Value& answer);

// The largest probability, the later letter on a tie.
LayoutClass most_probable_class(const std::array<double, kLayoutClasses>& probabilities);
// Another letter than `chosen` has exactly its probability.
bool has_tied_class(const std::array<double, kLayoutClasses>& probabilities, LayoutClass chosen);

}  // namespace vx::cleanup

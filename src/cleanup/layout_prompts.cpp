/*
 * Builds the texts and request bodies used to have a text model sort a dictation into a class A to
 * F and rewrite it, and decides whether the model's class answer can be accepted.
 * build_class_request asks for a single letter together with the likeliest alternatives;
 * parse_class_response then checks that reply step by step and adds up the alternatives per
 * letter. The letter it returns can go to layout_rewrite_prompt, which has texts for B to F.
 * Nothing is kept between calls.
 */
#include "cleanup/layout_prompts.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "common/json_members.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

// The listed tokens are alternatives for one position, so their probabilities add up to at most 1.
// The small excess admits rounding in the exponentials and the sum: 1.000005 passes, 1.0001 does
// not.
constexpr double kProbabilitySumLimit = 1.00001;

// An unknown name gives an empty text instead of an error, so the names used below must match the
// embedded ones exactly.
std::string_view document(std::string_view name) { return embedded_document(name).value_or(std::string_view()); }

// Callers must pass 'A' to 'F', because the result indexes six-element arrays unchecked; 'C' gives
// 2.
std::size_t class_index(LayoutClass letter) { return static_cast<std::size_t>(letter - 'A'); }

}  // namespace

// The whole text has to match, case included; a hint that differs in one character counts as none.
std::optional<std::size_t> app_hint_index(std::optional<std::string_view> hint) {
  if (!hint) return std::nullopt;
  for (std::size_t i = 0; i < kLayoutAppHints.size(); ++i) {
    if (kLayoutAppHints[i].text == *hint) return i;
  }
  return std::nullopt;
}

std::string_view app_hint_name(std::optional<std::size_t> index) {
  return index && *index < kLayoutAppHints.size() ? kLayoutAppHints[*index].name : std::string_view("none");
}

std::string_view layout_class_prompt() { return document("cleanup/layout/class.txt"); }

std::string layout_rewrite_prompt(LayoutClass layout_class) {
  // Class A has no rewrite texts, so it gives an empty prompt like any letter out of range.
  if (layout_class < 'B' || layout_class > 'F') return {};
  // The document names carry the lower-case letter: 'C' becomes 'c' and selects
  // "cleanup/layout/c-instruction.txt".
  const char lower = static_cast<char>(layout_class - 'A' + 'a');
  return fmt::format("{}\n\n{}\n\nAdditional constraints:\n{}", document("cleanup/layout/rules.txt"),
                     document(fmt::format("cleanup/layout/{}-instruction.txt", lower)),
                     document(fmt::format("cleanup/layout/{}-constraints.txt", lower)));
}

// The hint goes into the sentence as given; it is not compared with kLayoutAppHints here.
std::string with_app_hint(std::string_view system_prompt, std::optional<std::string_view> hint) {
  if (!hint) return std::string(system_prompt);
  return fmt::format(
      "{}\nThe text will be pasted into {}; prefer its natural layout when the spoken words support it, without "
      "inventing any content.",
      system_prompt, *hint);
}

json::Value build_chat_request(std::string_view system_prompt, std::string_view user_text, std::uint32_t max_tokens) {
  json::Value body = json::Value::object();
  body["messages"] = json::Value::array({json::Value{{"role", "system"}, {"content", std::string(system_prompt)}},
                                         json::Value{{"role", "user"}, {"content", std::string(user_text)}}});
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  // Nothing of a dictation may stay in the server's prompt cache.
  body["cache_prompt"] = false;
  body["chat_template_kwargs"] = json::Value{{"enable_thinking", false}};
  return body;
}

json::Value build_class_request(std::optional<std::string_view> hint, std::string_view input) {
  json::Value body = build_chat_request(with_app_hint(layout_class_prompt(), hint), input, 1);
  body["logprobs"] = true;
  body["top_logprobs"] = 20;
  // Asks for the model's own probabilities, before sampling at temperature 0 narrows them to the
  // pick; the ranking and tie checks need the real spread between letters.
  body["post_sampling_probs"] = false;
  return body;
}

std::expected<std::size_t, LayoutReason> token_count_of(const json::Value& answer) {
  const json::Value* tokens = json::find_member(&answer, "tokens");
  if (tokens == nullptr || !tokens->is_array() || tokens->empty()) {
    return std::unexpected(LayoutReason::TokenizationFailed);
  }
  return tokens->size();
}

std::optional<LayoutClass> class_letter_of(std::string_view text) {
  // Tokens often carry a leading space, so " B" counts as B, while "b" and "B." give none.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.size() != 1 || trimmed[0] < 'A' || trimmed[0] > 'F') return std::nullopt;
  return trimmed[0];
}

LayoutClass most_probable_class(const std::array<double, kLayoutClasses>& probabilities) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < probabilities.size(); ++i) {
    // "At least as large" moves the choice to the later letter: with 0.4 for both B and D the
    // result is D, and with all six at zero it is F.
    if (probabilities[i] >= probabilities[best]) best = i;
  }
  return static_cast<LayoutClass>('A' + best);
}

// The comparison is exact, so 0.4 against 0.4000001 is not a tie.
bool has_tied_class(const std::array<double, kLayoutClasses>& probabilities, LayoutClass chosen) {
  const std::size_t at = class_index(chosen);
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    if (i != at && probabilities[i] == probabilities[at]) return true;
  }
  return false;
}

// The checks run from the reply's shape and letter, through the presence of the log probabilities,
// to their values and ranking; the first one that fails decides the reason.
std::expected<ClassAnswer, LayoutReason> parse_class_response(const json::Value& answer) {
  const auto rejected = [](LayoutReason reason) { return std::unexpected(reason); };
  const json::Value* choices = json::find_member(&answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return rejected(LayoutReason::InvalidClassification);
  }
  const json::Value* choice = &(*choices)[0];
  const json::Value* finish = json::find_member(choice, "finish_reason");
  // A reply cut at the one-token limit reports "length", so that is a normal end here, as is
  // "stop".
  if (finish == nullptr || !finish->is_string() ||
      (finish->get<std::string>() != "length" && finish->get<std::string>() != "stop")) {
    return rejected(LayoutReason::InvalidClassification);
  }
  const json::Value* content = json::find_member(json::find_member(choice, "message"), "content");
  const std::optional<LayoutClass> letter =
      content != nullptr && content->is_string() ? class_letter_of(content->get<std::string>()) : std::nullopt;
  if (!letter) return rejected(LayoutReason::InvalidClassification);

  const json::Value* chosen_list = json::find_member(json::find_member(choice, "logprobs"), "content");
  // One token was asked for, so exactly one entry must describe it.
  if (chosen_list == nullptr || !chosen_list->is_array() || chosen_list->size() != 1) {
    return rejected(LayoutReason::MissingLogprobs);
  }
  const json::Value& chosen = (*chosen_list)[0];
  const json::Value* chosen_token = json::find_member(&chosen, "token");
  if (chosen_token == nullptr || !chosen_token->is_string()) return rejected(LayoutReason::MissingLogprobs);
  const std::string token = chosen_token->get<std::string>();
  // Letters are compared, not raw texts, because the token may be " B" where the message says "B".
  // A token that is no class letter fails here too.
  if (class_letter_of(token) != letter) return rejected(LayoutReason::InvalidClassification);
  const json::Value* top = json::find_member(&chosen, "top_logprobs");
  if (top == nullptr || !top->is_array() || top->empty()) return rejected(LayoutReason::MissingLogprobs);

  ClassAnswer result;
  result.layout_class = *letter;
  double sum = 0.0;
  // Holds raw token texts: a repeated one would count its probability twice, whereas "B" and " B"
  // are different tokens and both may appear.
  std::set<std::string> seen;
  for (const json::Value& entry : *top) {
    const json::Value* entry_token = json::find_member(&entry, "token");
    const json::Value* logprob = json::find_member(&entry, "logprob");
    if (entry_token == nullptr || !entry_token->is_string() || logprob == nullptr || !logprob->is_number()) {
      return rejected(LayoutReason::InvalidLogprobs);
    }
    const double value = logprob->get<double>();
    // A logarithm above 0 would mean a probability above 1, and a value that is not finite would
    // spoil the sum.
    if (!std::isfinite(value) || value > 0.0) return rejected(LayoutReason::InvalidLogprobs);
    if (!seen.insert(entry_token->get<std::string>()).second) return rejected(LayoutReason::InvalidLogprobs);
    const double p = std::exp(value);
    sum += p;
    if (const std::optional<LayoutClass> entry_letter = class_letter_of(entry_token->get<std::string>())) {
      // Spellings of one letter add up: "B" at 0.6 and " B" at 0.1 make 0.7 for B. Tokens that are
      // no class letter count only towards the total.
      result.probabilities[class_index(*entry_letter)] += p;
    }
  }
  // The chosen token must itself be among the alternatives. Its letter can still be zero when the
  // exponential underflows, as for a logarithm of -800.
  if (sum > kProbabilitySumLimit || !seen.contains(token) || result.probabilities[class_index(*letter)] == 0.0) {
    return rejected(LayoutReason::InvalidLogprobs);
  }
  // The tie needs its own test because most_probable_class settles ties by the later letter: with
  // B and D both at 0.4, an answer of D would otherwise pass.
  if (most_probable_class(result.probabilities) != *letter || has_tied_class(result.probabilities, *letter)) {
    return rejected(LayoutReason::AmbiguousClassification);
  }
  return result;
}

}  // namespace vx::cleanup

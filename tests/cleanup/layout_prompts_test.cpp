// The layout prompts as embedded, the request bodies, the token count of a "/tokenize" answer and
// the checks of a one-token class answer with its log probabilities.
#include "cleanup/layout_prompts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/layout_answers.hpp"
#include "common/embedded.hpp"

namespace vx::cleanup {
namespace {

using json::Value;
using test::class_answer;

// Lets the cases give probabilities, which are easier to add up; the answer itself carries their
// logarithms.
Value top(const std::vector<std::pair<std::string, double>>& entries) { return test::top_probabilities(entries); }

// Folds both outcomes into one text, the class letter or the name of the reason, so one table can
// hold accepted and refused answers.
std::string reason_of(const std::expected<ClassAnswer, LayoutReason>& parsed) {
  if (!parsed) return std::string(layout_reason_name(parsed.error()));
  return std::string(1, parsed->layout_class);
}

TEST(LayoutPrompts, TheEmbeddedPromptsAreByteExact) {
  const std::string_view class_prompt = layout_class_prompt();
  // The exact size catches edits that the checks on the wording below would miss, such as a
  // changed space or line ending.
  EXPECT_EQ(class_prompt.size(), 3'638u);
  // Every line break is a carriage return and a line feed, and the text ends without one.
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < class_prompt.size(); ++i) {
    if (class_prompt[i] != '\n') continue;
    ++breaks;
    // Guards the look at the byte before, which does not exist for a line feed at position 0.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(class_prompt[i - 1], '\r') << "at byte " << i;
  }
  EXPECT_EQ(breaks, 26u);
  EXPECT_TRUE(class_prompt.starts_with("Classify the structure already present in a dictation. Return exactly one"));
  EXPECT_TRUE(class_prompt.ends_with("it is not evidence for sectioned notes."));
  EXPECT_NE(class_prompt.find("\r\n\r\nExamples:\r\nThe screen looks crowded."), std::string_view::npos);

  // A missing document becomes an empty text, so it fails on its size instead of on an access to
  // an empty optional.
  const std::string_view rules = embedded_document("cleanup/layout/rules.txt").value_or("");
  EXPECT_EQ(rules.size(), 1'345u);
  EXPECT_EQ(rules.find('\n'), std::string_view::npos);

  struct Sizes {
    char letter;
    std::size_t instruction;
    std::size_t constraints;
  };
  // The letters start at b because class A has no rewrite texts, as the end of this test shows.
  for (const Sizes& s : {Sizes{'b', 354, 347}, Sizes{'c', 491, 405}, Sizes{'d', 510, 338}, Sizes{'e', 429, 363},
                         Sizes{'f', 450, 402}}) {
    const std::string name(1, s.letter);
    const std::string_view instruction = embedded_document("cleanup/layout/" + name + "-instruction.txt").value_or("");
    const std::string_view constraints = embedded_document("cleanup/layout/" + name + "-constraints.txt").value_or("");
    EXPECT_EQ(instruction.size(), s.instruction) << name;
    EXPECT_EQ(constraints.size(), s.constraints) << name;
    // Unlike the class prompt, these texts hold no carriage returns. They also have no line feed
    // at the end and no space at the start, because the rewrite prompt joins them with its own
    // separators.
    for (std::string_view text : {instruction, constraints}) {
      EXPECT_EQ(text.find('\r'), std::string_view::npos) << name;
      EXPECT_FALSE(text.ends_with('\n')) << name;
      EXPECT_FALSE(text.starts_with(' ')) << name;
    }
    // The files are named in lower case and the classes in upper case: 'c' - 'a' + 'A' is 'C'.
    const std::string rewrite = layout_rewrite_prompt(static_cast<LayoutClass>(s.letter - 'a' + 'A'));
    EXPECT_EQ(rewrite, std::string(rules) + "\n\n" + std::string(instruction) + "\n\nAdditional constraints:\n" +
                           std::string(constraints));
  }
  const std::string c_prompt = layout_rewrite_prompt('C');
  EXPECT_NE(c_prompt.find("Return the laid-out transcript only.\n\nList: keep all introductory wording"),
            std::string::npos);
  EXPECT_NE(c_prompt.find("Clean towels\n\nAdditional constraints:\nList only distinct"), std::string::npos);
  EXPECT_TRUE(c_prompt.ends_with("- The preview is crowded."));
  // A has no rewrite and G is no class; both give an empty prompt, not an error.
  EXPECT_EQ(layout_rewrite_prompt('A'), "");
  EXPECT_EQ(layout_rewrite_prompt('G'), "");
}

TEST(LayoutPrompts, HintsNameTheApplicationAndItsIndex) {
  EXPECT_EQ(with_app_hint("Prompt.", std::nullopt), "Prompt.");
  EXPECT_EQ(with_app_hint("Prompt.", "a messaging app (Slack, Messages or Teams)"),
            "Prompt.\nThe text will be pasted into a messaging app (Slack, Messages or Teams); prefer its natural "
            "layout when the spoken words support it, without inventing any content.");

  struct Case {
    std::optional<std::string_view> hint;
    std::optional<std::size_t> index;
    std::string_view name;
  };
  // A hint has to match the whole known text: "an email app" without its list of names gets no
  // index. A missing hint and an unknown one end the same way, as "none".
  for (const Case& c : {Case{"an email app (Mail, Outlook or Gmail)", 0, "mail"},
                        Case{"a to-do or checklist app (Reminders, Things or Todoist)", 1, "tasks"},
                        Case{"a messaging app (Slack, Messages or Teams)", 2, "chat"},
                        Case{"a notes or document app (Notes, Obsidian or Word)", 3, "notes"},
                        Case{"an email app", std::nullopt, "none"}, Case{std::nullopt, std::nullopt, "none"}}) {
    EXPECT_EQ(app_hint_index(c.hint), c.index) << c.hint.value_or("(none)");
    EXPECT_EQ(app_hint_name(app_hint_index(c.hint)), c.name);
  }
  // An index past the known hints also falls back to "none".
  EXPECT_EQ(app_hint_name(7), "none");
}

TEST(LayoutPrompts, RequestBodies) {
  // The whole body is compared, so an added or missing field fails as well as a changed value.
  const Value chat = build_chat_request("System.", "user text", 1'664);
  EXPECT_EQ(chat, (Value{{"messages", Value::array({Value{{"role", "system"}, {"content", "System."}},
                                                    Value{{"role", "user"}, {"content", "user text"}}})},
                         {"temperature", 0},
                         {"max_tokens", 1'664},
                         {"stream", false},
                         {"cache_prompt", false},
                         {"chat_template_kwargs", {{"enable_thinking", false}}}}));

  // The hint becomes part of the system message, and the user message stays the bare input.
  const Value with_hint = build_class_request("an email app (Mail, Outlook or Gmail)", "the input");
  EXPECT_EQ(with_hint["messages"][0]["content"],
            with_app_hint(layout_class_prompt(), "an email app (Mail, Outlook or Gmail)"));
  EXPECT_EQ(with_hint["messages"][1]["content"], "the input");
  // The answer is a single letter, so one token is enough, and its log probabilities carry the
  // rest of the information.
  EXPECT_EQ(with_hint["max_tokens"], 1);
  EXPECT_EQ(with_hint["logprobs"], true);
  EXPECT_EQ(with_hint["top_logprobs"], 20);
  EXPECT_EQ(with_hint["post_sampling_probs"], false);
  EXPECT_EQ(with_hint["cache_prompt"], false);
  EXPECT_EQ(build_class_request(std::nullopt, "x")["messages"][0]["content"], layout_class_prompt());
}

TEST(LayoutPrompts, TokenCountOfATokenizeAnswer) {
  EXPECT_EQ(token_count_of(Value{{"tokens", {5, 9, 12}}}), 3u);
  // An empty token list is a failure and not a count of zero. The other bodies have tokens that
  // are not an array, lack the field, or are not an object at all.
  for (const Value& bad : {Value{{"tokens", Value::array()}}, Value{{"tokens", "1 2"}}, Value{{"ids", {1}}},
                           Value::array({1, 2})}) {
    const auto count = token_count_of(bad);
    ASSERT_FALSE(count.has_value()) << bad.dump();
    EXPECT_EQ(count.error(), LayoutReason::TokenizationFailed);
  }
}

TEST(LayoutPrompts, TheClassAnswerIsCheckedStepByStep) {
  // "C" and " C" stand for the same letter, so C gets 0.7 + 0.05 = 0.75. The entries add up to
  // 0.95, which is fine: the top entries need not cover everything.
  const Value good_top = top({{"C", 0.7}, {"A", 0.2}, {" C", 0.05}});
  struct Case {
    const char* what;
    Value answer;
    std::string expected;
  };
  Value no_choices = Value{{"choices", Value::array()}};
  Value no_logprobs = class_answer("C", "C", good_top);
  no_logprobs["choices"][0].erase("logprobs");
  Value two_tokens = class_answer("C", "C", good_top);
  // Repeats the one token entry, because an answer with two chosen tokens has to be refused even
  // when both are well formed.
  two_tokens["choices"][0]["logprobs"]["content"].push_back(two_tokens["choices"][0]["logprobs"]["content"][0]);
  Value logprob_as_text = class_answer("C", "C", good_top);
  // Breaks the entry of "A", not that of the chosen "C", so looking at the chosen entry alone
  // would not find it.
  logprob_as_text["choices"][0]["logprobs"]["content"][0]["top_logprobs"][1]["logprob"] = "-1";
  // The logarithm is the integer 0, not 0.0. It has to be accepted as a number and means a
  // probability of 1.
  Value integer_zero = class_answer("E", "E", Value::array({Value{{"token", "E"}, {"logprob", 0}}}));
  // The finish, the letter and its token give invalid_classification; absent or misshapen log
  // probabilities give missing_logprobs; bad values give invalid_logprobs. For the sum, 0.7 +
  // 0.30002 = 1.00002 is over the limit. The chosen token has to be listed exactly: " C" does not
  // stand in for "C", though both count for the same letter. Last, the chosen letter has to be
  // strictly ahead, so 0.45 against 0.45 is ambiguous, while a tie between two smaller letters
  // does no harm.
  const std::vector<Case> cases = {
      {"stop finish", class_answer("C", "C", good_top, "stop"), "C"},
      {"length finish and padded content", class_answer(" C\n", "C", good_top), "C"},
      {"a spaced token counts for its letter", class_answer("C", " C", top({{" C", 0.7}, {"A", 0.2}})), "C"},
      {"log probability zero", integer_zero, "E"},
      {"no choices", no_choices, "invalid_classification"},
      {"other finish", class_answer("C", "C", good_top, "tool_calls"), "invalid_classification"},
      {"two letters", class_answer("CD", "C", good_top), "invalid_classification"},
      {"letter outside A to F", class_answer("G", "G", top({{"G", 0.9}})), "invalid_classification"},
      {"lower case", class_answer("c", "c", top({{"c", 0.9}})), "invalid_classification"},
      {"token of another letter", class_answer("C", "D", good_top), "invalid_classification"},
      {"no logprobs", no_logprobs, "missing_logprobs"},
      {"two chosen tokens", two_tokens, "missing_logprobs"},
      {"chosen token not a text", class_answer("C", 3, good_top), "missing_logprobs"},
      {"empty top list", class_answer("C", "C", Value::array()), "missing_logprobs"},
      {"positive log probability", class_answer("C", "C", Value::array({Value{{"token", "C"}, {"logprob", 0.01}}})),
       "invalid_logprobs"},
      {"log probability as text", logprob_as_text, "invalid_logprobs"},
      {"repeated token", class_answer("C", "C", top({{"C", 0.5}, {"A", 0.1}, {"C", 0.2}})), "invalid_logprobs"},
      {"sum above 1.00001", class_answer("C", "C", top({{"C", 0.7}, {"A", 0.30002}})), "invalid_logprobs"},
      {"sum at 1.00001 passes", class_answer("C", "C", top({{"C", 0.7}, {"A", 0.3}})), "C"},
      {"chosen token missing", class_answer("C", "C", top({{" C", 0.7}, {"A", 0.2}})), "invalid_logprobs"},
      {"chosen class more probable elsewhere", class_answer("C", "C", top({{"C", 0.3}, {"A", 0.6}})),
       "ambiguous_classification"},
      {"equal to a later letter", class_answer("C", "C", top({{"C", 0.45}, {"D", 0.45}})), "ambiguous_classification"},
      {"a tie of two other letters", class_answer("C", "C", top({{"C", 0.5}, {"A", 0.25}, {"B", 0.25}})), "C"},
      {"tied largest", class_answer("D", "D", top({{"C", 0.5}, {"D", 0.5}})), "ambiguous_classification"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_of(parse_class_response(c.answer)), c.expected) << c.what;

  const auto parsed = parse_class_response(class_answer("C", "C", good_top));
  ASSERT_TRUE(parsed.has_value());
  // The array runs from A at 0 to F at 5, so index 2 is C with the sum of its two tokens. The
  // comparison allows for rounding, because the values went through a logarithm and back.
  EXPECT_DOUBLE_EQ(parsed->probabilities[2], 0.75);
  EXPECT_DOUBLE_EQ(parsed->probabilities[0], 0.2);
  // No entry named B, so its value is exactly zero.
  EXPECT_EQ(parsed->probabilities[1], 0.0);
}

TEST(LayoutPrompts, TheLaterLetterWinsATie) {
  // A and C are level at 0.4 and C wins as the later one. With all six at zero the same rule gives
  // F.
  EXPECT_EQ(most_probable_class({0.4, 0.0, 0.4, 0.0, 0.0, 0.0}), 'C');
  EXPECT_EQ(most_probable_class({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}), 'F');
  EXPECT_EQ(most_probable_class({0.9, 0.0, 0.1, 0.0, 0.0, 0.0}), 'A');
  // The letter passed in is tied if another one has the same probability: C matches A's 0.4 here,
  // but not with 0.3 in the next line.
  EXPECT_TRUE(has_tied_class({0.4, 0.0, 0.4, 0.0, 0.0, 0.0}, 'A'));
  EXPECT_FALSE(has_tied_class({0.4, 0.0, 0.3, 0.0, 0.0, 0.0}, 'A'));
}

}  // namespace
}  // namespace vx::cleanup

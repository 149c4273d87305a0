/*
 * Checks how a spoken model name becomes its written form and how that form is verified against
 * the speech. Table rows pass a span, with optional text on either side, through
 * render_model_name, then hand the result to model_name_reads_back with the same context, so one
 * row covers both directions. Later tests call the read-back check, the version reader and the
 * parser directly, which lets them try pairs that do not match. A refused span gives no value,
 * which the tables show as "none".
 */
#include "punctuation/written_form/models.hpp"

#include <gtest/gtest.h>

#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {
namespace {

struct Case {
  std::string span;
  std::string expected;  // "none" when the span stays as spoken
  // The context fields default to empty, so a row sets them only where the surrounding words
  // decide the outcome.
  std::string before = "";
  std::string after = "";
};

std::string render(const Case& c) {
  const auto out = render_model_name(c.span, c.before, c.after);
  return out ? *out : "none";
}

void expect_renders(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = render(c);
    EXPECT_EQ(got, c.expected) << c.span;
    // Everything the renderer writes must read back as the span it came from.
    if (got != "none") {
      // The context must be the same as for rendering, because some spans are accepted as names
      // only beside certain words.
      EXPECT_TRUE(model_name_reads_back(c.span, got, c.before, c.after)) << c.span << " -> " << got;
    }
  }
}

// The separator between name, version, tier and size varies by family: a hyphen, a space or
// nothing. Two bare numbers can form a decimal, so "four seven" gives 4.7, and a spoken trailing
// zero is kept, so "four point two zero" gives 4.20 and not 4.2. Before a size letter, "one
// twenty" reads as 120.
TEST(RenderModelName, VersionsTiersAndSizes) {
  expect_renders({
      {"gpt five point five pro", "GPT-5.5 Pro"},
      {"gpt five point three codex", "GPT-5.3-Codex"},
      {"gpt six soul", "GPT-6 Sol"},
      {"g p t four", "GPT-4"},
      {"gpt", "GPT"},
      {"qwen three thirty b a three b", "Qwen3-30B-A3B"},
      {"qwen three asr one point seven b", "Qwen3-ASR-1.7B"},
      {"quinn three asr", "Qwen3-ASR"},
      {"deepseek r one", "DeepSeek-R1"},
      {"deepseek v four pro", "DeepSeek-V4-Pro"},
      {"kimi kay two point six", "Kimi K2.6"},
      {"minimax m three", "MiniMax-M3"},
      {"grok four seven", "Grok 4.7"},
      {"grok four point two zero", "Grok 4.20"},
      {"whisper one", "whisper-1"},
      {"whisper large v three turbo", "Whisper large-v3-turbo"},
      {"parakeet t d t zero point six b v three", "Parakeet-TDT-0.6B-v3"},
      {"gpt oss one twenty b", "gpt-oss-120b"},
      {"gemma three n e four b", "Gemma 3n E4B"},
      {"granite four point oh h small", "Granite-4.0-H-Small"},
      {"o three pro", "o3-pro"},
      {"o four", "o4"},
      {"opus five point five", "Opus 5.5"},
      {"cloud sonnet five point five", "Claude Sonnet 5.5"},
      {"claude opus four point one", "Claude Opus 4.1"},
      {"gemini three flash lite", "Gemini 3 Flash-Lite"},
      {"llama four scout", "Llama 4 Scout"},
      {"glm four point six air", "GLM-4.6-Air"},
      {"lfm two point five one point two b", "LFM2.5-1.2B"},
  });
}

// The more a word looks like ordinary speech, the more evidence it needs. A misheard family word
// followed by "two" is refused, but the same word followed by "four point five" is accepted, since
// a decimal rarely follows it by chance. A tier word that is refused alone passes once a number
// follows.
TEST(RenderModelName, AmbiguousAndRefusedSpans) {
  expect_renders({
      {"cloud", "none"},
      {"claude", "none"},
      {"opus", "none"},
      {"deepseek pro", "none"},
      {"o four point one", "none"},     // a decimal version where the family takes none
      {"gbt", "none"},                  // a misheard family word alone
      {"queen", "none"},
      {"typesafe jev", "none"},
      {"jeff model", "none"},
      {"gpt oss", "gpt-oss"},           // the family word alone, as spoken
      {"gpt oss safeguard", "none"},    // gpt-oss needs a size
      // A misheard ambiguous family word with only a plain number after it is ordinary speech.
      {"twin three", "none"},
      {"cloud two", "none"},
      {"oh three", "none"},
      {"octopus four", "none"},
      {"emma three", "none"},
      {"cloud four point five", "Claude 4.5"},
      {"kimmy k two", "Kimi K2"},
      {"opus four", "Opus 4"},
      {"hello world", "none"},
      {"", "none"},
  });
  std::string long_span = "gpt five";
  for (int i = 0; i < 35; ++i) long_span += " pro";  // 37 words
  EXPECT_FALSE(render_model_name(long_span, "", ""));
}

// Only the name is rewritten, and the trailing words are kept. The exception is "x high", which is
// joined into "xhigh", while "extra high" stays two words.
TEST(RenderModelName, EffortPhrasesStayAfterTheName) {
  expect_renders({
      {"gpt six astra on x high", "GPT-6 Astra on xhigh"},
      {"gpt six on extra high", "GPT-6 on extra high"},
      {"gpt six extra high", "GPT-6 extra high"},
      {"claude sonnet five with no thinking", "Claude Sonnet 5 with no thinking"},
      {"gpt five model", "GPT-5 model"},
  });
}

// A misheard product name is refused by itself but accepted when a telling word stands on one
// side: "coding" before it or "cli" after it is enough.
TEST(RenderModelName, ProductsAndTheirContext) {
  expect_renders({
      {"claude code", "Claude Code"},
      {"cloud code", "none"},
      {"cloud code", "Claude Code", "my coding", "is fast"},
      {"cloud code", "Claude Code", "", "cli works"},
      {"claude md", "CLAUDE.md"},
      {"llama dot cpp", "llama.cpp"},
      {"v zero", "v0"},
      {"hugging face", "Hugging Face"},
      {"cursor", "none"},   // ambiguous product
      {"devon", "none"},
  });
}

TEST(ModelNameReadsBack, ComparesParsesAndProducts) {
  EXPECT_TRUE(model_name_reads_back("gpt five point five pro", "GPT-5.5 Pro", "", ""));
  EXPECT_FALSE(model_name_reads_back("gpt five point five pro", "GPT-5.4 Pro", "", ""));
  EXPECT_FALSE(model_name_reads_back("gpt five point five pro", "GPT-5.5", "", ""));
  EXPECT_FALSE(model_name_reads_back("claude opus four", "Opus 4", "", ""));  // tier alone differs
  EXPECT_TRUE(model_name_reads_back("codex cli", "Codex CLI", "", ""));
  EXPECT_FALSE(model_name_reads_back("codex cli", "Codex Cloud", "", ""));
  // Identical text is not enough: the words must also read as a model or product name.
  EXPECT_FALSE(model_name_reads_back("hello", "hello", "", ""));
  // Letter case in the effort word does not matter.
  EXPECT_TRUE(model_name_reads_back("gpt six on x high", "GPT-6 on XHIGH", "", ""));
}

TEST(ModelVersionWords, ReadsSpokenVersions) {
  struct VersionCase {
    std::string words;
    bool decimal_pair;
    std::string expected;
  };
  // The result is text, so "4.20" keeps its zero. With decimal_pair set, two separate numbers join
  // as whole part and fraction, so "four seven" gives 4.7; without it they are refused. "twenty
  // five" is one number, 25, in either position, hence "one point twenty five" gives 1.25. A
  // version needs a whole part and at most one point.
  const std::vector<VersionCase> cases = {
      {"five", false, "5"},
      {"5.5", false, "5.5"},
      {"five point five", false, "5.5"},
      {"four point two zero", false, "4.20"},
      {"four point oh", false, "4.0"},
      {"one point twenty five", false, "1.25"},
      {"four seven", true, "4.7"},
      {"four seven", false, "none"},
      {"twenty five", false, "25"},
      {"a hundred", false, "none"},
      {"ten thousand", false, "none"},
      {"minus one", false, "none"},
      {"one point two point three", false, "none"},
      {"point five", false, "none"},
      {"one point one two three four five", false, "none"},
  };
  for (const VersionCase& c : cases) {
    const auto words = written_form_words(c.words);
    const auto got = version_words(words, c.decimal_pair);
    EXPECT_EQ(got.value_or("none"), c.expected) << c.words;
  }
}

TEST(ParseModelName, EqualNamesCompareTailsWithoutCase) {
  const auto spoken = parse_model_name("qwen three thirty b a three b");
  const auto written = parse_model_name("Qwen3-30B-A3B");
  // Both results are dereferenced below, so the test must stop here if either is empty.
  ASSERT_TRUE(spoken && written);
  EXPECT_EQ(*spoken, *written);
  // The seven spoken words reduce to three items: the version 3, the size 30 and a second size
  // whose letter "A" is kept apart as a prefix.
  ASSERT_EQ(spoken->items.size(), 3u);
  EXPECT_EQ(spoken->items[0].text, "3");
  EXPECT_EQ(spoken->items[1].text, "30");
  EXPECT_EQ(spoken->items[2].size_prefix, "A");
}

}  // namespace
}  // namespace vx::punctuation::written_form

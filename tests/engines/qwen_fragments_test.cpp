/*
 * Checks how transcribed windows are filtered once their languages are known. The first two tests
 * pin down the text measures: counting speech units, spotting fillers and cutting out sound
 * annotations. The guard tests then pass a whole list of windows to classify_qwen_fragment, which
 * answers with one verdict per window in the same order. A verdict carries the text to keep and,
 * if the window was emptied or trimmed, a reason. Each window is measured against the dominant
 * language of the others, so the surrounding windows matter as much as the judged one.
 */
#include "engines/qwen_fragments.hpp"

#include <gtest/gtest.h>

namespace vx::engines {
namespace {

// The same text fills the first two fields. The initialiser is positional, so it depends on the
// field order of QwenWindowResult.
QwenWindowResult window(std::uint64_t id, std::string text, std::optional<std::string> language) {
  return {text, text, std::move(language), id, false};
}

// Ten English windows of five words each (50 units), ids 1..10.
std::vector<QwenWindowResult> english_windows() {
  std::vector<QwenWindowResult> windows;
  for (std::uint64_t id = 1; id <= 10; ++id) windows.push_back(window(id, "we met at the station", "english"));
  return windows;
}

TEST(QwenFragmentUnits, CountsAndClasses) {
  struct Case {
    const char* text;
    std::uint64_t units;
    bool filler_only;
  };
  // A CJK character is a unit by itself and also ends a run of letters: "ab", one character, "cd"
  // gives 3. An apostrophe, straight or curly, stays inside its word, while a hyphen splits it.
  // Text with no units is not filler: "..." counts 0 and gives false.
  const Case cases[] = {
      {"don't stop", 2, false},          {"it\u2019s 42nd", 2, false}, {"\u4F60\u597D", 2, false},
      {"ab\u4F60cd", 3, false},          {"\u55EF", 1, true},          {"\u55EF\uFF0C\u554A\u3002", 2, true},
      {"\u55EF ok", 2, false},           {"...", 0, false},            {"", 0, false},
      {"\uD55C\uAD6D", 2, false},        {"caf\u00E9-bar", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_speech_units(c.text), c.units);
    EXPECT_EQ(is_filler_only(c.text), c.filler_only);
  }
  EXPECT_TRUE(is_cjk_char(U'\u3042'));
  EXPECT_TRUE(is_cjk_char(U'\U00020000'));
  // The ideographic space sits among the CJK code points but must not count as a character.
  EXPECT_FALSE(is_cjk_char(U'\u3000'));
  EXPECT_FALSE(is_cjk_char(U'a'));
}

TEST(QwenFragmentAnnotations, StrippingTable) {
  struct Case {
    const char* text;
    const char* stripped;
    bool non_speech;
  };
  // The two results are separate. A lone filler survives stripping unchanged and is still
  // non-speech, whereas empty text strips to empty and is not. Spaces around a removed annotation
  // collapse to one.
  const Case cases[] = {
      {"(music)", "", true},
      {"( Music )", "", true},
      {"[applause]   thank  you", "thank you", false},
      {"well *sigh* ok", "well ok", false},
      {"ha(laughs)", "ha(laughs)", false},        // the opening follows a letter
      {"(laughs)x", "(laughs)x", false},          // the closing is followed by a letter
      {"(hello) world", "(hello) world", false},  // not an annotation word
      {"(\u7B11\u58F0)", "", true},
      {"(music). (noise)!", "", true},            // no letter or digit left
      {"\u55EF", "\u55EF", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_non_speech_annotations(c.text), c.stripped);
    EXPECT_EQ(is_non_speech_text(c.text), c.non_speech);
  }
}

TEST(QwenFragmentGuard, VerdictsAgainstTheOtherWindows) {
  using Verdict = std::pair<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    QwenWindowResult judged;
    Verdict expected;
  };
  // The limit for "short" depends on the script: four Chinese characters are dropped, four French
  // words are kept. The short check wins over the non-speech check, so a French "(music)" gets the
  // cross-language reason. Annotations are cut from longer text only when its language differs
  // from the dominant one.
  const Case cases[] = {
      {"two Chinese characters among English", window(11, "\u4F60\u597D", "chinese"),
       {"", "short_cross_language_fragment"}},
      {"four Chinese characters", window(11, "\u4F60\u597D\u4F60\u597D", "chinese"),
       {"", "short_cross_language_fragment"}},
      {"four French words are not short", window(11, "je suis tr\u00E8s content", "french"),
       {"je suis tr\u00E8s content", std::nullopt}},
      {"music without a language", window(11, "(music)", std::nullopt), {"", "isolated_non_speech"}},
      {"music in the dominant language", window(11, "(music)", "english"), {"", "isolated_non_speech"}},
      {"music in another language is short", window(11, "(music)", "french"),
       {"", "short_cross_language_fragment"}},
      {"annotation and words, dominant", window(11, "(music) we met them there", "english"),
       {"(music) we met them there", std::nullopt}},
      {"annotation and words, another language", window(11, "(music) nous sommes tous ici", "french"),
       {"nous sommes tous ici", "cross_language_annotation"}},
      {"laughs after a letter", window(11, "ha(laughs) we met them there", "french"),
       {"ha(laughs) we met them there", std::nullopt}},
      {"filler in the dominant language", window(11, "\u55EF", "english"), {"\u55EF", std::nullopt}},
      {"filler without a language", window(11, "\u55EF", std::nullopt), {"", "isolated_non_speech"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QwenWindowResult> windows = english_windows();
    windows.push_back(c.judged);
    const std::vector<FragmentVerdict> verdicts = classify_qwen_fragment(windows);
    ASSERT_EQ(verdicts.size(), windows.size());
    // The extra window must leave the ten English ones untouched, whatever its own verdict is.
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(verdicts[i], (FragmentVerdict{i + 1, "we met at the station", std::nullopt}));
    }
    EXPECT_EQ(verdicts[10].id, 11u);
    EXPECT_EQ((Verdict{verdicts[10].text, verdicts[10].reason}), c.expected);
  }
}

TEST(QwenFragmentGuard, NoDominantLanguage) {
  struct Case {
    const char* name;
    std::vector<QwenWindowResult> windows;
  };
  // "hola" would be dropped as a short fragment if the other windows had a dominant language. In
  // the first case English and French tie at 10 units; in the second, English has 5 + 4 = 9, one
  // below the minimum.
  const Case cases[] = {
      {"a tie between two languages",
       {window(1, "one two three four five six seven eight nine ten", "english"),
        window(2, "un deux trois quatre cinq six sept huit neuf dix", "french"), window(3, "hola", "spanish")}},
      {"fewer than ten units elsewhere",
       {window(1, "one two three four five", "english"), window(2, "six seven eight nine", "english"),
        window(3, "hola", "spanish")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FragmentVerdict> verdicts = classify_qwen_fragment(c.windows);
    ASSERT_EQ(verdicts.size(), c.windows.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      EXPECT_EQ(verdicts[i].text, c.windows[i].text);
      EXPECT_FALSE(verdicts[i].reason);
    }
  }
}

TEST(QwenFragmentGuard, AWindowIsJudgedWithoutItsOwnUnits) {
  // Twelve Spanish units in one window and nothing else: alone it sets no dominant language for itself.
  const std::vector<QwenWindowResult> windows = {
      window(1, "uno dos tres cuatro cinco seis siete ocho nueve diez once doce", "spanish"),
      window(2, "hi", "english")};
  const std::vector<FragmentVerdict> verdicts = classify_qwen_fragment(windows);
  EXPECT_FALSE(verdicts[0].reason);
  // Seen from this window the other one supplies 12 Spanish units, enough for dominance, so the
  // single English word goes.
  EXPECT_EQ(verdicts[1].reason, "short_cross_language_fragment");
}

}  // namespace
}  // namespace vx::engines

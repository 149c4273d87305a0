/*
 * Checks the lexicon that lists model families and products, along with the helpers that match
 * spoken words against it. Some tests read the embedded document through model_lexicon() and pin
 * its exact counts, positions and forms, so a data edit can require a matching edit here. Others
 * exercise the splitter that turns text into lower-case words and the prefix matchers that compare
 * such words with the stored forms. The parsing test supplies its own small JSON documents and
 * expects errors as values, while the last test expects the loader to end the process.
 */
#include "punctuation/written_form/lexicon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vx::punctuation::written_form {
namespace {

// The search takes the first family with this id. That is also the sole match while ids stay
// unique, which the first test checks.
const LexiconFamily& family(std::string_view id) {
  const auto& families = model_lexicon().families;
  const auto it = std::find_if(families.begin(), families.end(), [&](const LexiconFamily& f) { return f.id == id; });
  EXPECT_NE(it, families.end()) << id;
  return *it;
}

// The iterators point at const char*, which do not convert to std::string, so the braces select
// the range constructor instead of building a two-element list.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(ModelLexicon, EmbeddedDocumentHoldsTheFamiliesAndProductsInOrder) {
  const Lexicon& lexicon = model_lexicon();
  // ASSERT stops the test here on a wrong count, so front() and back() below never run on an empty
  // vector.
  ASSERT_EQ(lexicon.families.size(), 33u);
  ASSERT_EQ(lexicon.products.size(), 50u);
  EXPECT_EQ(lexicon.families.front().id, "gpt");
  EXPECT_EQ(lexicon.families.back().id, "julia");
  EXPECT_EQ(std::count_if(lexicon.products.begin(), lexicon.products.end(), [](const LexiconName& p) { return p.ambiguous; }),
            19);
  // A set drops duplicates, so its size reaches the family count only if no id repeats.
  std::set<std::string> ids;
  for (const LexiconFamily& f : lexicon.families) ids.insert(f.id);
  EXPECT_EQ(ids.size(), 33u) << "family ids are unique";

  // Only claude may start a name with a tier word.
  for (const LexiconFamily& f : lexicon.families) EXPECT_EQ(f.tier_alone_anchor, f.id == "claude") << f.id;

  const LexiconFamily& deepseek = family("deepseek");
  EXPECT_EQ(deepseek.canonical, "DeepSeek");
  EXPECT_EQ(deepseek.version_join, "-");
  EXPECT_EQ(deepseek.version_format, "V{major}[.{minor}] | R{major}");
  EXPECT_FALSE(deepseek.ambiguous);
  EXPECT_TRUE(family("jev").version_format.empty());
  EXPECT_TRUE(family("qwen").version_join.empty());

  const LexiconFamily& glm = family("glm");
  // The exact size is asserted first because tiers[5] is indexed below.
  ASSERT_EQ(glm.tiers.size(), 6u);
  EXPECT_EQ(glm.tiers[0].join, std::optional<std::string>("-"));
  EXPECT_EQ(glm.tiers[5].canonical, "V");
  EXPECT_EQ(glm.tiers[5].join, std::optional<std::string>(""));
  const LexiconFamily& gpt = family("gpt");
  // No value is distinct from an empty string: this tier sets no join of its own, whereas tiers[5]
  // above sets one that is explicitly empty.
  EXPECT_EQ(gpt.tiers[0].join, std::nullopt);
  EXPECT_EQ(gpt.tiers[7].canonical, "Codex");
  EXPECT_EQ(gpt.tiers[7].join, std::optional<std::string>("-"));
}

TEST(ModelLexicon, FormsAreSpokenThenMisheardThenCanonical) {
  const LexiconFamily& claude = family("claude");
  // The comparison covers order and repeats. The first word returns at the end because the
  // canonical name, split into lower-case words, is appended without removing duplicates.
  const std::vector<LexiconForm> expected = {
      words({"claude"}), words({"cloud"}), words({"clawed"}), words({"claud"}),
      words({"clod"}),   words({"clyde"}), words({"claude"}),
  };
  EXPECT_EQ(claude.forms, expected);

  const LexiconName& size = family("qwen").tiers[0];
  EXPECT_TRUE(size.is_size_pattern());
  // The spoken pattern is two words, but the canonical one stays a single word: the splitter does
  // not cut after the {n} placeholder as it cuts "30B" into "30" and "b".
  EXPECT_EQ(size.forms, (std::vector<LexiconForm>{words({"{n}", "b"}), words({"{n}b"})}));

  const auto& swe = family("swe").forms;
  EXPECT_EQ(swe[2], words({"s", "w", "e"}));
  EXPECT_EQ(family("gpt-oss").forms.back(), words({"gpt", "oss"}));
}

TEST(ModelLexicon, WordSplit) {
  struct SplitCase {
    std::string text;
    std::vector<std::string> expected;
  };
  // Spaces, hyphens, underscores and letter-digit boundaries split words. A dot inside a word
  // stays, as in "5.5", but a trailing one is dropped, so "gpt." gives "gpt".
  const std::vector<SplitCase> cases = {
      {"GPT-5.5", words({"gpt", "5.5"})},
      {"Qwen3", words({"qwen", "3"})},
      {"Qwen3-30B-A3B", words({"qwen", "3", "30", "b", "a", "3", "b"})},
      {"llama.cpp", words({"llama.cpp"})},
      {"CLAUDE.md", words({"claude.md"})},
      {"gpt.", words({"gpt"})},
      {"snake_case name", words({"snake", "case", "name"})},
      {"", {}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(lexicon_words(c.text), c.expected) << c.text;
}

TEST(ModelLexicon, LongestFormPrefix) {
  const auto text = words({"gpt", "oss", "twenty", "b"});
  // The result is the number of words matched from the start, with 0 for no match. Here a two-word
  // form covers the first two of four words, and the rest is ignored.
  EXPECT_EQ(longest_form_prefix(text, family("gpt-oss").forms), 2u);
  EXPECT_EQ(longest_form_prefix(text, family("gpt").forms), 1u);
  EXPECT_EQ(longest_form_prefix(words({"sonnet"}), family("gpt").forms), 0u);
  EXPECT_EQ(longest_form_prefix({}, family("gpt").forms), 0u);
  EXPECT_EQ(longest_form_prefix(text, {LexiconForm{}}), 0u) << "an empty form never matches";
}

TEST(ModelLexicon, BeginsWithModelName) {
  EXPECT_TRUE(begins_with_model_name(words({"gpt", "five"})));
  EXPECT_TRUE(begins_with_model_name(words({"opus", "five"})));        // a claude tier alone
  EXPECT_FALSE(begins_with_model_name(words({"sol", "five"})));        // gpt tiers never stand alone
  EXPECT_TRUE(begins_with_model_name(words({"cursor"})));              // ambiguous products count
  EXPECT_TRUE(begins_with_model_name(words({"hugging", "face", "hub"})));
  EXPECT_FALSE(begins_with_model_name(words({"hugging"})));
  EXPECT_FALSE(begins_with_model_name(words({"the", "gpt"})));
  EXPECT_FALSE(begins_with_model_name({}));
}

TEST(ModelLexicon, DocumentErrorsNameTheField) {
  // A complete family entry without a tier_alone_anchor key. Being complete, it lets the row that
  // uses it fail on its product instead, and the check at the end shows that the absent key reads
  // as false.
  const std::string family =
      R"({"id": "x", "canonical": "X", "spoken": ["x"], "misheard": [], "ambiguous": false,)"
      R"( "version_join": "", "version_format": "", "tiers": []})";
  struct DocCase {
    std::string document;
    std::string error;  // empty when it loads
  };
  // Each error is a fragment to find inside the message, not the whole text. An unknown key is
  // accepted, while a repeated or missing one is an error.
  const std::vector<DocCase> cases = {
      {R"({"families": [], "products": []})", ""},
      {R"({"families": [], "products": [], "effort_words": [], "unknown": 1})", ""},
      {R"({"families": []})", "missing field `products`"},
      {R"({"families": [], "products": [], "products": []})", "duplicate field `products`"},
      {R"({"families": [)" + family + R"(], "products": [{"canonical": "P"}]})", "missing field `spoken`"},
      {R"({"families": [{"id": "x"}], "products": []})", "missing field `canonical`"},
      {R"({"families": [], "products": [{"canonical": "P", "spoken": "p"}]})", "invalid type"},
      {R"({"families": [], "products": [{"canonical": "P", "spoken": [], "ambiguous": 1}]})", "invalid type"},
      {R"({"families": {}, "products": []})", "invalid type"},
      {"not json", "at line 1"},
  };
  for (const DocCase& c : cases) {
    const auto lexicon = parse_lexicon(c.document);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(lexicon.has_value()) << c.document << ": " << lexicon.error();
    } else {
      ASSERT_FALSE(lexicon.has_value()) << c.document;
      EXPECT_NE(lexicon.error().find(c.error), std::string::npos) << lexicon.error();
    }
  }
  const auto loaded = parse_lexicon(R"({"families": [)" + family + R"(], "products": []})");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->families[0].tier_alone_anchor);
}

TEST(ModelLexiconDeathTest, BrokenDocumentStopsTheProcess) {
  // The statement runs in a child process, which must die with this text on its error stream.
  // GoogleTest runs suites whose names end in DeathTest before the others.
  EXPECT_DEATH(load_lexicon_or_stop(R"({"families": []})"), "embedded model lexicon");
}

}  // namespace
}  // namespace vx::punctuation::written_form

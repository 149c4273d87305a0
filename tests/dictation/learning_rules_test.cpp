/*
 * Exercises the rules that decide whether a user's edit teaches a spelling and where a learned
 * entry may be applied. A single changed word is first isolated from the published and edited
 * texts, then has to pass the short spelling check. An entry then applies to a text when it is
 * valid, enabled and its scope fits around the heard word. Most tests are tables of inputs and
 * expected answers, so a changed threshold shows up as a named row.
 */
#include "dictation/learning_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::dictation {
namespace {

TEST(LearningRules, ShortSpellingCorrection) {
  struct Case {
    std::string heard;
    std::string written;
    bool expected;
  };
  // The rows of 65 and 64 letters each differ from their partner by a single letter, so length
  // alone decides between them.
  const std::vector<Case> cases = {
      {"colour", "color", true},        // distance 1, limit 2
      {"Jon", "John", true},            // distance 1, limit 1
      {"cat", "dog", false},            // distance 3, limit 1
      {"two", "too", false},            // a quantity word
      {"Monday", "Munday", false},      // a position and time word
      {"AB", "ABC", false},             // fewer than 3 letters on one side
      {"R2D2", "R2-D2", false},         // digits and a hyphen
      {"New York", "Newyork", true},    // spaces dropped before the distance
      {"one two three four", "one two three", false},
      {"kwen three", "qwen", false},
      {std::string(65, 'a'), std::string(64, 'a'), false},
      {std::string(64, 'a'), std::string(63, 'a'), true},
      {"don't", "dont", false},         // an apostrophe
      {"Jon\t", "John", false},         // a tab
      {"kubernetis", "kubernetes", true},
      {"kubernetis", "kubrnetos", true},  // two changes within nine letters
      {"abcdefgh", "abxdxfxh", false},    // three changes within eight letters
      {"Zoë", "Zoe", true},               // letters beyond ASCII, compared as characters
      {"   ", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_short_spelling_correction(c.heard, c.written), c.expected) << c.heard << " / " << c.written;
  }
}

TEST(LearningRules, DerivedFromAnEdit) {
  struct Case {
    std::string published;
    std::string edited;
    std::optional<DerivedCorrection> expected;
  };
  // Finding one changed word is not enough. "cat" to "dog" and "two" to "too" sit among unchanged
  // words but fail the spelling check, as in the table above. The line break row gives nothing
  // although three unchanged words surround the name.
  const std::vector<Case> cases = {
      {"please call Jon tomorrow morning", "please call John tomorrow morning", DerivedCorrection{"Jon", "John"}},
      {"Please call Jon tomorrow morning.", "Please call John tomorrow morning.", DerivedCorrection{"Jon", "John"}},
      {"we use kubernetis daily", "we use kubernetes daily", DerivedCorrection{"kubernetis", "kubernetes"}},
      {"Jon called", "John called", std::nullopt},        // one anchoring word only
      {"hello, Jon.", "hello Jon", std::nullopt},         // punctuation only
      {"I use ios daily", "I use iOS daily", std::nullopt},  // letter case only
      {"please call Jon\ntomorrow", "please call John\ntomorrow", std::nullopt},
      {"please call Jon tomorrow", "please call Jon tomorrow ", std::nullopt},
      {"send two apples now", "send too apples now", std::nullopt},
      {"the cat sat here", "the dog sat here", std::nullopt},
      {"   ", "call John now", std::nullopt},
      {"meet at room 12 now", "meet at room 13 now", std::nullopt},  // digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_correction_from_edit(c.published, c.edited), c.expected) << c.published << " -> " << c.edited;
  }
}

// Works on the bare pair, so no surrounding words are needed. Outer spaces are ignored, while a
// change of case alone, an empty side, digits or a line break rule the edit out.
TEST(LearningRules, LearnableEdit) {
  EXPECT_TRUE(is_learnable_edit(" Jon ", "John"));
  EXPECT_FALSE(is_learnable_edit("JON", "jon"));
  EXPECT_FALSE(is_learnable_edit("Jon", ""));
  EXPECT_FALSE(is_learnable_edit("Jon2", "John2"));
  EXPECT_FALSE(is_learnable_edit("Jon\nDoe", "John\nDoe"));
}

// Leaves kind and the other flags at their defaults, which makes an automatic correction. Such an
// entry is invalid without a source, hence the "r1"; the row that clears it below expects false.
LearnedEntry entry(std::string heard, std::optional<std::string> scope) {
  LearnedEntry e;
  e.id = "e1";
  e.heard = std::move(heard);
  e.text = "Qwen";
  e.scope = std::move(scope);
  e.sourceIds = {"r1"};
  return e;
}

TEST(LearningRules, EntryAppliesInItsScope) {
  struct Case {
    std::string text;
    LearnedEntry entry;
    bool expected;
  };
  // Takes the entry by value, so each row alters its own copy and the shared entries stay as they
  // are.
  const auto with = [](LearnedEntry e, auto change) {
    change(e);
    return e;
  };
  const LearnedEntry model = entry("kwen", "model");
  // This scope accepts "we benchmarked kwen inference yesterday", which shares no word with it,
  // and refuses the neighbour sentence. It is therefore not matched by its literal words alone.
  const LearnedEntry discussion = entry("kwen", "ai model discussion");
  const std::vector<Case> cases = {
      {"the kwen model is fast", model, true},
      {"The KWEN, model is fast", model, true},
      {"kwen arrived. The model is fast", model, false},  // the sentence ends before "The"
      {"the model said kwen", model, true},
      {"the model. kwen is here", model, false},
      {"one two three four five model kwen", model, true},
      {"model one two three four kwen", model, false},     // five words away
      {"kwen model and then some more words kwen alone", model, false},  // every occurrence must pass
      {"nothing to see", model, false},
      {"we benchmarked kwen inference yesterday", discussion, true},
      {"kwen is my neighbour", discussion, false},
      {"kwen model", entry("kwen", "ai"), false},          // a scope word under 3 bytes
      {"kwen model", entry("kwen", std::nullopt), false},  // no scope
      {"kwen model", with(model, [](LearnedEntry& e) { e.enabled = false; }), false},
      {"kwen model", with(model, [](LearnedEntry& e) { e.kind = LearnedKind::style; }), false},
      {"kwen model", with(model, [](LearnedEntry& e) { e.sourceIds.clear(); }), false},  // invalid entry
      {"the open ai model", with(entry("", "model"),
                                 [](LearnedEntry& e) {
                                   // Turns the entry into a valid manual one: no sources, manual
                                   // type and pinned, all together. With no heard text, the
                                   // entry's own text "open ai" is what gets looked for in the
                                   // sentence.
                                   e.heard.reset();
                                   e.kind = LearnedKind::canonical;
                                   e.text = "open ai";
                                   e.sourceIds.clear();
                                   e.sourceType = "manual";
                                   e.userPinned = true;
                                 }),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(learned_entry_applies(c.text, c.entry), c.expected) << c.text << " / " << c.entry.scope.value_or("-");
  }
}

TEST(LearningRules, EditWordsKeepTheirPlaces) {
  // The lone dash has nothing left once punctuation is stripped, but it keeps its place as an
  // empty string. Dropping it would shift the later words by one position.
  EXPECT_EQ(edit_words("  Hello, (Jon) — there!  "), (std::vector<std::string>{"Hello", "Jon", "", "there"}));
  EXPECT_TRUE(edit_words(" \t ").empty());
}

}  // namespace
}  // namespace vx::dictation

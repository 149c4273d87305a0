#include "setup/model_choices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vx::setup {
namespace {

TEST(ModelChoicesTest, SpeechModelsThenTextModelsThenRules) {
  const auto choices = setup_speech_model_choices("/nonexistent");
  ASSERT_GE(choices.size(), 8u);
  EXPECT_EQ(choices[0], (ModelChoice{"moonshine-medium", ModelChoiceKind::Speech}));
  EXPECT_EQ(choices[1], (ModelChoice{"moonshine-small", ModelChoiceKind::Speech}));
  EXPECT_EQ(choices.back(), (ModelChoice{"local-rules", ModelChoiceKind::Text}));
  // Every speech choice comes before every text choice, and no id is offered twice.
  const auto first_text = std::find_if(choices.begin(), choices.end(),
                                       [](const ModelChoice& c) { return c.kind == ModelChoiceKind::Text; });
  EXPECT_TRUE(std::all_of(first_text, choices.end(), [](const ModelChoice& c) { return c.kind == ModelChoiceKind::Text; }));
  EXPECT_EQ(std::distance(first_text, choices.end()), 6);
  std::set<std::string> ids;
  for (const auto& choice : choices) EXPECT_TRUE(ids.insert(choice.id).second) << choice.id;

  struct Case {
    const char* id;
    bool speech, text, notes;
  };
  for (const Case& c : {Case{"moonshine-medium", true, false, false}, Case{"parakeet-tdt-0.6b-v2", true, false, false},
                        Case{"qwen3-asr-1.7b-q8-cuda", true, false, false}, Case{"lfm2.5-1.2b", false, true, true},
                        Case{"lumenquill-mini-q4_k_m", false, true, true}, Case{"local-rules", false, true, false},
                        Case{"openrouter", false, false, false}, Case{"Moonshine-medium", false, false, false}}) {
    EXPECT_EQ(is_speech_choice(choices, c.id), c.speech) << c.id;
    EXPECT_EQ(is_text_choice(choices, c.id), c.text) << c.id;
    EXPECT_EQ(is_local_notes_choice(choices, c.id), c.notes) << c.id;
  }
}

}  // namespace
}  // namespace vx::setup

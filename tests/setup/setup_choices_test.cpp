/*
 * Checks what a setup choice leads to: the models to download, the settings that result and the
 * memory the models may need. Each test walks a table of cases and compares whole results, so an
 * unexpected extra change fails as well. The functions under test take plain values and touch no
 * files. The memory test runs against the real catalog for some rows and against a small lookup
 * function with made-up figures for the others.
 */
#include "setup/setup_choices.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vx::setup {
namespace {

using store::SetupProfile;

// The largest 64-bit value, at which the memory sums have to stop instead of wrapping round to a
// small number.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// The order is speech, punctuation, then Notes. A model that serves two purposes is listed once,
// at its first place: lfm2.5-1.2b for both speech and Notes gives two ids, not three.
TEST(SetupChoicesTest, DownloadIdsListSpeechPunctuationAndALocalNotesModelOnce) {
  struct Case {
    std::string asr, notes;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"moonshine-medium", "openrouter", {"moonshine-medium", "voxtane-punct-v2"}},
      {"whisper-small", "qwen3-4b-instruct-2507", {"whisper-small", "voxtane-punct-v2", "qwen3-4b-instruct-2507"}},
      {"lfm2.5-1.2b", "lfm2.5-1.2b", {"lfm2.5-1.2b", "voxtane-punct-v2"}},
      {"whisper-small", "voxtane-punct-v2", {"whisper-small", "voxtane-punct-v2"}},
      // Exact comparison: only the text "openrouter" means the cloud.
      {"whisper-small", "OpenRouter", {"whisper-small", "voxtane-punct-v2", "OpenRouter"}},
  };
  for (const Case& c : cases) {
    store::Settings settings = store::default_settings();
    settings.asrModel = c.asr;
    settings.notesModel = c.notes;
    settings.cleanupModel = "lfm2.5-2.6b";  // never downloaded by setup
    EXPECT_EQ(setup_download_ids(settings), c.ids) << c.asr << " / " << c.notes;
  }
}

TEST(SetupChoicesTest, ApplyingAChoiceChangesOnlyWhatItNames) {
  // The last member has no counterpart in the settings, so its text must not turn up in the
  // result.
  const ModelRecommendation recommendation{"whisper-small", "lfm2.5-1.2b", "openrouter", {"ignored"}};
  struct Case {
    std::string_view name;
    std::optional<SetupProfile> before;
    SetupProfile chosen;
    bool with_recommendation;
    // Expected value of both punctuation flags. They start out false in the default settings, so
    // false here means left alone.
    bool flags_after;
  };
  const std::vector<Case> cases = {
      {"a first profile sets both flags", std::nullopt, SetupProfile::Accurate, true, true},
      {"a later profile leaves them", SetupProfile::Balanced, SetupProfile::Accurate, true, false},
      {"custom never touches them", std::nullopt, SetupProfile::Custom, false, false},
      {"no recommendation: profile and flags only", std::nullopt, SetupProfile::Light, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Settings before = store::default_settings();
    before.setupProfile = c.before;
    before.theme = store::Theme::Slate;
    const store::Settings untouched = before;
    const store::Settings after =
        apply_model_choice(before, c.chosen, c.with_recommendation ? std::optional(recommendation) : std::nullopt);
    // The caller's settings must stay as they were; the choice comes back as a new value.
    EXPECT_EQ(before, untouched);

    // Built from the settings before the choice, so the comparison also proves that unrelated
    // values such as the Slate theme survive.
    store::Settings expected = before;
    expected.setupProfile = c.chosen;
    expected.punctuationRecommendationAcknowledged = c.flags_after;
    expected.punctuationV2RecommendationAcknowledged = c.flags_after;
    if (c.with_recommendation) {
      expected.asrModel = "whisper-small";
      expected.cleanupModel = "lfm2.5-1.2b";
      expected.notesModel = "openrouter";
    }
    EXPECT_EQ(after, expected);
  }
}

// "huge" leaves room for just 10 more, so adding "small" or an overhead passes the limit. Other
// ids have no figure.
std::optional<std::uint64_t> fixture_maximum(std::string_view id) {
  if (id == "huge") return kMost - 10;
  if (id == "most") return kMost;
  if (id == "small") return 1000;
  return std::nullopt;
}

// The first figure is speech plus cleanup plus 668,435,456, the second is Notes plus 268,435,456.
// Three times "small" gives 2,000 + 668,435,456 = 668,437,456 and 1,000 + 268,435,456 =
// 268,436,456. If the speech or the Notes model has no figure, there is no estimate at all.
TEST(SetupChoicesTest, MemoryEstimatesAddMaximaAndSaturate) {
  struct Case {
    std::string_view name;
    ModelRecommendation choice;
    bool catalog;
    std::optional<ChoiceMemoryEstimate> estimate;
  };
  const std::vector<Case> cases = {
      // Maxima of the catalog: 838,860,800 + 0 (+ overhead); 5,138,022,400 for the Notes model.
      {"catalog models", {"moonshine-medium", "local-rules", "qwen3-4b-instruct-2507", {}}, true,
       ChoiceMemoryEstimate{838'860'800 + 668'435'456, 5'138'022'400 + 268'435'456}},
      {"speech model without an estimate", {"no-such-model", "local-rules", "qwen3-4b-instruct-2507", {}}, true, std::nullopt},
      {"Notes model without an estimate, not a partial pair", {"moonshine-medium", "local-rules", "openrouter", {}}, true,
       std::nullopt},
      {"small figures", {"small", "small", "small", {}}, false, ChoiceMemoryEstimate{2000 + 668'435'456, 1000 + 268'435'456}},
      {"the overhead saturates", {"huge", "small", "huge", {}}, false, ChoiceMemoryEstimate{kMost, kMost}},
      {"two maxima saturate", {"most", "most", "small", {}}, false, ChoiceMemoryEstimate{kMost, 1000 + 268'435'456}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload with one argument uses the catalog; the other takes the lookup function.
    EXPECT_EQ(c.catalog ? choice_memory_estimate(c.choice) : choice_memory_estimate(c.choice, fixture_maximum), c.estimate);
  }
}

}  // namespace
}  // namespace vx::setup

/*
 * Checks the model policy cache kept as a JSON file in the data folder: which texts load, how
 * missing and repeated members resolve, when a stamp is fresh, and the exact text written. A load
 * gives a whole cache or nothing, so a bad, missing or linked file looks the same to the caller.
 * Lookups then work on the loaded value. The recommended effort map stays optional from file to
 * lookup, because an absent map and an empty one give different answers.
 */
#include "ai/policy_cache.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;

// A temporary folder with the cache file's place in it. dir is computed from tmp, so tmp must stay
// declared first.
struct DataFolder {
  test::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  fs::path file() const { return dir / kModelPolicyFileName; }
  // Const although it writes, since only the file on disk changes. A later call on the same folder
  // replaces the text, which the tests that load twice rely on.
  std::optional<PolicyCache> load(std::string_view text) const {
    test::write_text_file(file(), text);
    return load_model_policy_cache(dir);
  }
};

// One id listed in both maps. Its stamp of 100 is long stale, yet the record loads: reading does
// not judge freshness.
constexpr std::string_view kReasoningOfOne =
    R"({"version": 1, "fetchedAt": 100, "models": {"a/b": {"mandatory": true, "defaultEffort": "low",
       "supportedEfforts": ["low", "high"], "maxCompletionTokens": 4096}}, "proofreaderModels":
       {"a/b": {"supportedParameters": ["temperature"], "trainingRequired": true}}})";

TEST(AiPolicyCache, ReadingDecidesUsableFromUnusable) {
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // Unknown members are passed over at any depth, but a repeated version or mandatory member
  // refuses the whole record. The token ceiling has to fit 32 bits, so 4294967295 loads and
  // 4294967296 does not.
  const Case cases[] = {
      {"the full record", std::string(kReasoningOfOne), true},
      {"version 2 is another format", R"({"version": 2, "fetchedAt": 1})", false},
      {"no version", R"({"fetchedAt": 1})", false},
      {"version given twice", R"({"version": 1, "version": 1})", false},
      {"a model's own member twice", R"({"version": 1, "models": {"a/b": {"mandatory": true, "mandatory": false}}})",
       false},
      {"a token ceiling above 32 bits", R"({"version": 1, "models": {"a/b": {"maxCompletionTokens": 4294967296}}})",
       false},
      {"the largest 32-bit token ceiling", R"({"version": 1, "models": {"a/b": {"maxCompletionTokens": 4294967295}}})",
       true},
      {"a wrong type", R"({"version": 1, "fetchedAt": "yesterday"})", false},
      {"a negative stamp", R"({"version": 1, "fetchedAt": -1})", false},
      {"characters after the record", R"({"version": 1} x)", false},
      {"unknown members anywhere", R"({"version": 1, "extra": {"a": [1]}, "models": {"a/b": {"future": 1}}})", true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"version\": 1}", true},
      {"not JSON", "version 1", false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no case can load what the one before it left.
    DataFolder folder;
    EXPECT_EQ(folder.load(c.text).has_value(), c.usable) << c.what;
  }
}

TEST(AiPolicyCache, MissingMembersTakeTheirDefaultsAndALaterIdWins) {
  DataFolder folder;
  // The second "c/d" replaces the first whole. Had the two been merged, mandatory would still be
  // true from the first.
  auto cache = folder.load(R"({"version": 1, "models": {"a/b": {}, "c/d": {"mandatory": true}, "c/d": {}}})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->fetchedAt, 0u);
  EXPECT_EQ(cache->models.at("a/b"), ModelReasoning{});
  EXPECT_EQ(cache->models.at("c/d"), ModelReasoning{}) << "the later of two equal ids is kept";
  EXPECT_TRUE(cache->proofreaderModels.empty());
  EXPECT_FALSE(cache->recommendedEfforts);

  cache = folder.load(kReasoningOfOne);
  ASSERT_TRUE(cache);
  // The lookups answer an unlisted id with a null pointer, so the test stops on null before
  // reading through it.
  const ModelReasoning* reasoning = model_reasoning(*cache, "a/b");
  ASSERT_NE(reasoning, nullptr);
  EXPECT_TRUE(reasoning->mandatory);
  EXPECT_EQ(reasoning->defaultEffort, "low");
  EXPECT_EQ(reasoning->supportedEfforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(reasoning->maxCompletionTokens, 4096u);
  EXPECT_EQ(model_reasoning(*cache, "A/B"), nullptr) << "ids are exact";
  ASSERT_NE(proofreader_policy(*cache, "a/b"), nullptr);
  EXPECT_TRUE(proofreader_policy(*cache, "a/b")->trainingRequired);
}

TEST(AiPolicyCache, AMissingOrLinkedFileIsNoCache) {
  DataFolder folder;
  EXPECT_FALSE(load_model_policy_cache(folder.dir));
  test::TempDir elsewhere;
  // The target is a record that would load as a plain file, so the refusal below can only come
  // from the link.
  test::write_text_file(elsewhere / "real.json", R"({"version": 1})");
  fs::create_symlink(elsewhere / "real.json", folder.file());
  EXPECT_FALSE(load_model_policy_cache(folder.dir));
  EXPECT_FALSE(write_model_policy_cache(folder.dir, PolicyCache{})) << "nor is a link written through";
  // Read back to show that the refused write left the link's target as it was.
  EXPECT_EQ(test::read_text_file(elsewhere / "real.json"), R"({"version": 1})");
}

TEST(AiPolicyCache, TheRecommendedEffortHasThreeStates) {
  DataFolder folder;
  // Absent (missing or null): the built-in recommendations answer.
  for (const char* text : {R"({"version": 1})", R"({"version": 1, "recommendedEfforts": null})"}) {
    auto cache = folder.load(text);
    ASSERT_TRUE(cache) << text;
    EXPECT_EQ(recommended_effort(&*cache, "openai/gpt-6-luna"), "xhigh") << text;
    EXPECT_EQ(recommended_effort(&*cache, "a/b"), std::nullopt) << text;
  }
  // No cache at all is treated like an absent map: the built-in recommendations answer.
  EXPECT_EQ(recommended_effort(nullptr, "anthropic/claude-sonnet-5.5"), "medium");
  // Present: only the map answers, empty or not.
  auto cache = folder.load(R"({"version": 1, "recommendedEfforts": {}})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(recommended_effort(&*cache, "openai/gpt-6-luna"), std::nullopt);
  // The later of two equal ids wins here as well, so the answer is "max" and not "low".
  cache = folder.load(R"({"version": 1, "recommendedEfforts": {"a/b": "low", "a/b": "max"}})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(recommended_effort(&*cache, "a/b"), "max");
  EXPECT_EQ(recommended_effort(&*cache, "openai/gpt-6-luna"), std::nullopt);
}

// Six hours are 6 x 60 x 60 = 21,600 seconds. That age is still fresh, and one second more is
// stale.
TEST(AiPolicyCache, FreshnessIsSixHoursAndAFutureStampIsFresh) {
  PolicyCache cache;
  cache.fetchedAt = 1'000'000;
  EXPECT_TRUE(model_policy_is_fresh(cache, 1'000'000 + 21'600));
  EXPECT_FALSE(model_policy_is_fresh(cache, 1'000'000 + 21'601));
  // The clock reads 10 and the stamp 1,000,000. A plain unsigned subtraction would wrap to a huge
  // age and call the cache stale.
  EXPECT_TRUE(model_policy_is_fresh(cache, 10)) << "a stamp ahead of the clock";
  cache.fetchedAt = 0;
  EXPECT_FALSE(model_policy_is_fresh(cache, unix_now_seconds())) << "no stamp is stale";
  cache.fetchedAt = UINT64_MAX;
  EXPECT_TRUE(model_policy_is_fresh(cache, 0)) << "no wrap-around";
  // Shows that the clock counts from the Unix epoch and not from the start of the program.
  EXPECT_GT(unix_now_seconds(), 1'700'000'000u);
}

TEST(AiPolicyCache, WritingGivesTheExactFileAndReadsBack) {
  DataFolder folder;
  PolicyCache cache;
  cache.fetchedAt = 42;
  // Added before "a/a" but expected after it in the file: ids are written in sorted order,
  // whatever the order of insertion.
  cache.models["z/z"] = ModelReasoning{};
  cache.models["a/a"] = ModelReasoning{true, true, "high", {"low", "high"}, 8192};
  cache.proofreaderModels["a/a"] = ProofreaderModelPolicy{{"temperature", "reasoning"}, false};
  ASSERT_TRUE(write_model_policy_cache(folder.dir, cache));
  // Compared byte for byte, with no newline at the end. Unset values inside a model are written as
  // null and empty lists as [], so each model shows its full set of keys.
  EXPECT_EQ(test::read_text_file(folder.file()), R"({
  "version": 1,
  "fetchedAt": 42,
  "models": {
    "a/a": {
      "mandatory": true,
      "defaultEnabled": true,
      "defaultEffort": "high",
      "supportedEfforts": [
        "low",
        "high"
      ],
      "maxCompletionTokens": 8192
    },
    "z/z": {
      "mandatory": false,
      "defaultEnabled": false,
      "defaultEffort": null,
      "supportedEfforts": [],
      "maxCompletionTokens": null
    }
  },
  "proofreaderModels": {
    "a/a": {
      "supportedParameters": [
        "temperature",
        "reasoning"
      ],
      "trainingRequired": false
    }
  }
})") << "an absent effort map leaves its key out";
  // An optional is compared with a plain cache, so a file that failed to load would fail here too.
  EXPECT_EQ(load_model_policy_cache(folder.dir), cache);

  // Makes the map present but empty. It has to be written as {}, since a key left out would read
  // back as absent and bring the built-in recommendations in again.
  cache.recommendedEfforts.emplace();
  ASSERT_TRUE(write_model_policy_cache(folder.dir, cache));
  EXPECT_NE(test::read_text_file(folder.file()).find("\"recommendedEfforts\": {}"), std::string::npos);
  EXPECT_EQ(load_model_policy_cache(folder.dir), cache);
}

}  // namespace
}  // namespace vx::ai

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/policy_cache.hpp"
#include "ai/vocabulary_review.hpp"
#include "commands/row_sets.hpp"
#include "commands/rows.hpp"
#include "dictation/history.hpp"
#include "dictation/vocabulary.hpp"
#include "models/resource_support.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;

// The row reads the history and the vocabulary file itself: a word the user already has in the
// vocabulary is not suggested again.
TEST(CommandsVocabularyReview, TheRowReadsTheHistoryAndTheUsersVocabulary) {
  test::TempDir dir;
  const store::StoreContext store = store::StoreContext::create(fs::canonical(dir.path()));
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  const std::atomic<bool> never{false};
  ASSERT_TRUE(ai::save_openrouter_key(store, "sk-or-v1-rows-test", never));
  test::write_text_file(dir / "ai-settings.json", R"({"backend": "openrouter", "model": "vendor/model"})");
  ai::PolicyCache cache;
  cache.fetchedAt = ai::unix_now_seconds();
  cache.recommendedEfforts.emplace();
  ASSERT_TRUE(ai::write_model_policy_cache(dir.path(), cache));
  fs::create_directories(dir / "dictations");
  // The two texts differ only in casing and punctuation: `gpt` became `GPT` and `grok` became
  // `Grok`.
  dictation::DictationRecord record;
  record.id = "r-1";
  record.createdAt = "2026-01-02T03:04:05Z";
  record.raw = "we use gpt and grok daily";
  record.published = "We use GPT and Grok daily.";
  ASSERT_TRUE(dictation::store_dictation_record(store, dictation::dictation_record_path(store, record.id), record));

  test::OpenRouterSite site;
  // The suggestions are a JSON array inside the `content` string, so they are parsed separately
  // from the completion around them. Their reason `r` does not appear in the expected answers,
  // which carry a fixed sentence instead.
  const nlohmann::ordered_json completion = {
      {"id", "gen-1"},
      {"choices",
       nlohmann::ordered_json::array(
           {{{"index", 0},
             {"finish_reason", "stop"},
             {"message",
              {{"role", "assistant"},
               {"content", R"([{"heard":"gpt","written":"GPT","reason":"r"},{"heard":"grok","written":"GROK","reason":"r"}])"}}}}})}};
  test::ScriptedReply reply;
  reply.body = completion.dump();
  site.server.script("/api/v1/chat/completions", reply);

  // The host below keeps plain pointers to the slot and the resource manager, so both must outlive
  // it.
  ai::AiOperationSlot slot{std::string(store::kOperationInterrupted)};
  models::test::Machine machine;
  models::test::ManualClock clock;
  models::ResourceManager resources{models::test::options_for(machine, clock)};
  auto host = std::make_shared<ai::VocabularyCommandHost>(ai::VocabularyReviewSources(store, dir / "models"));
  // Calls the continuation at once with a fixed gate, in place of real application state.
  host->with_state = [](const std::function<Result<ai::AiOperationGuard>(const ai::ReviewGate&)>& then) {
    return then(ai::ReviewGate{false, "idle"});
  };
  host->slot = &slot;
  host->resources = &resources;
  auto table = RowTable::create(vocabulary_review_rows(host));
  ASSERT_TRUE(table) << table.error();

  struct Case {
    const char* what;
    std::vector<dictation::VocabularyEntry> vocabulary;
    std::string expected;
  };
  // The second entry is heard as `GROK` while the model says `grok`; the suggestion is dropped all
  // the same, so the comparison ignores case. That leaves `gpt` alone.
  const Case cases[] = {
      {"no vocabulary", {},
       R"([{"heard":"gpt","written":"GPT","reason":"Casing for a word in recent dictations."},)"
       R"({"heard":"grok","written":"GROK","reason":"Casing for a word in recent dictations."}])"},
      {"grok already in the vocabulary, in other capitals", {{"", "GROK", "Grok", true, std::nullopt}},
       R"([{"heard":"gpt","written":"GPT","reason":"Casing for a word in recent dictations."}])"},
  };
  for (const Case& c : cases) {
    // Saved before the run because the row reads the file itself. The same table serves both
    // cases, so a vocabulary remembered from the first run would show up as a wrong second answer.
    ASSERT_TRUE(dictation::save_vocabulary_file(store, c.vocabulary)) << c.what;
    auto answer = run_body(table->find("suggest_vocabulary"), Arguments{}, Caller{});
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    // Compared as text, so the member order `heard`, `written`, `reason` is fixed as well.
    EXPECT_EQ(answer->page_json(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vx::commands

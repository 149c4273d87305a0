/*
 * Builds the table rows that tie AI command names to their bodies. Each row's callable runs one
 * body, passes its error on or wraps its value in an `Answer`, and owns what it captures, so rows
 * stay usable after the function that built them returns. The vocabulary row also depends on
 * dictation data, which is wired into its host before the row is made.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/cancellation.hpp"
#include "ai/catalog_commands.hpp"
#include "ai/addresses.hpp"
#include "ai/settings.hpp"
#include "ai/vocabulary_review.hpp"
#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "dictation/history.hpp"
#include "dictation/session.hpp"
#include "setup/external_links.hpp"

namespace vx::commands {

// Without a store the rows that read from it are left out rather than made to fail, so the table
// has no entry for those names; the remaining rows need no store.
std::vector<Row> ai_rows(std::shared_ptr<const store::StoreContext> store) {
  std::vector<Row> rows;
  if (store) {
    // The shared pointer is captured by value, so the store lives at least as long as any row
    // using it.
    rows.push_back({"get_ai_settings", [store](const Arguments&, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(ai::AiSettingsView view, ai::ai_settings_view(*store));
                      return Answer(ai::ai_settings_view_value(view));
                    }});
    rows.push_back({"list_ai_models", [store](const Arguments&, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(auto entries, ai::list_ai_models_body(store->data_dir()));
                      return Answer(ai::ai_model_list_value(entries));
                    }});
    rows.push_back({"list_ai_catalog", [store](const Arguments&, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(auto entries, ai::list_ai_catalog_body(store->data_dir()));
                      return Answer(ai::ai_model_list_value(entries));
                    }});
  }
  rows.push_back({"check_ai_model", [](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const ai::AiModelCheck check,
                                        ai::check_ai_model_body(args.get<std::string>("model")));
                    return Answer(ai::ai_model_check_value(check));
                  }});
  rows.push_back(null_row("open_openrouter_privacy", []() -> Result<> {
    return setup::open_external_link(task_pool(), ai::kOpenRouterPrivacyPage, ai::kOpenRouterPrivacyLabel);
  }));
  // Answers success whether or not a sign-in was under way, since nothing is checked here.
  rows.push_back(null_row("cancel_ai_connect", []() -> Result<> {
    ai::cancel_sign_in_job();
    return {};
  }));
  return rows;
}

// `host` must not be null, and its `sources.store` must be set beforehand, because the fallbacks
// copy it now. Sources the caller already supplied are kept; the others are filled in on the
// caller's own host object.
std::vector<Row> vocabulary_review_rows(std::shared_ptr<ai::VocabularyCommandHost> host) {
  ai::VocabularyReviewSources& sources = host->sources;
  if (!sources.recent_dictations) {
    // Captures the store and not the host: the host owns this callable, so holding the host here
    // would form a cycle that never frees either.
    sources.recent_dictations = [store = sources.store](std::size_t limit) -> Result<std::vector<ai::DictationTexts>> {
      VX_ASSIGN_OR_RETURN(dictation::DictationListing listing, dictation::list_dictation_history(store, limit));
      std::vector<ai::DictationTexts> texts;
      // The listing is local to this call, so its strings can be moved out; the pairs keep the
      // listing's order.
      for (dictation::DictationRecord& record : listing.records) {
        texts.push_back({std::move(record.raw), std::move(record.published)});
      }
      return texts;
    };
  }
  if (!sources.vocabulary_heard) {
    sources.vocabulary_heard = [store = sources.store]() -> Result<std::vector<std::string>> {
      VX_ASSIGN_OR_RETURN(std::vector<dictation::VocabularyEntry> entries, dictation::load_session_vocabulary(store));
      std::vector<std::string> heard;
      for (dictation::VocabularyEntry& entry : entries) heard.push_back(std::move(entry.heard));
      return heard;
    };
  }
  std::vector<Row> rows;
  // This moves `host` away, so every change to its sources has to come before; from here on the
  // row sees the host as const.
  rows.push_back({"suggest_vocabulary",
                  [host = std::shared_ptr<const ai::VocabularyCommandHost>(std::move(host))](
                      const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const auto suggestions, ai::suggest_vocabulary(*host));
                    return Answer(ai::vocabulary_suggestions_value(suggestions));
                  }});
  return rows;
}

}  // namespace vx::commands

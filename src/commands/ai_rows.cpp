#include <utility>

#include <nlohmann/json.hpp>

#include "ai/cancellation.hpp"
#include "ai/catalog_commands.hpp"
#include "ai/addresses.hpp"
#include "ai/settings.hpp"
#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "setup/external_links.hpp"

namespace vx::commands {

std::vector<Row> ai_rows(std::shared_ptr<const store::StoreContext> store) {
  std::vector<Row> rows;
  if (store) {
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
  rows.push_back(null_row("cancel_ai_connect", []() -> Result<> {
    ai::cancel_sign_in_job();
    return {};
  }));
  return rows;
}

}  // namespace vx::commands

#include <utility>

#include <nlohmann/json.hpp>

#include "ai/cancellation.hpp"
#include "ai/settings.hpp"
#include "commands/row_sets.hpp"

namespace vx::commands {

std::vector<Row> ai_rows(std::shared_ptr<const store::StoreContext> store) {
  std::vector<Row> rows;
  if (store) {
    rows.push_back({"get_ai_settings", [store](const Arguments&, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(ai::AiSettingsView view, ai::ai_settings_view(*store));
                      return Answer(ai::ai_settings_view_value(view));
                    }});
  }
  rows.push_back(null_row("cancel_ai_connect", []() -> Result<> {
    ai::cancel_sign_in_job();
    return {};
  }));
  return rows;
}

}  // namespace vx::commands

/*
 * Offers the single command connect_openrouter, which runs the sign-in on a host built from the
 * shared store at each call and answers with the resulting AI settings view.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "ai/sign_in.hpp"
#include "commands/row_sets.hpp"

namespace vx::commands {

std::vector<Row> sign_in_rows(std::shared_ptr<const store::StoreContext> store) {
  std::vector<Row> rows;
  rows.push_back({"connect_openrouter", [store](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const ai::AiSettingsView view, ai::connect_openrouter(ai::SignInHost(*store)));
                    return Answer(ai::ai_settings_view_value(view));
                  }});
  return rows;
}

}  // namespace vx::commands

#include "commands/row_sets.hpp"
#include "setup/permissions.hpp"

namespace vx::commands {

std::vector<Row> setup_rows() {
  std::vector<Row> rows;
  rows.push_back({"permission_drag", [](const Arguments&, const Caller& caller) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(setup::permission_drag(caller.window_label));
                    return Answer::null();
                  }});
  return rows;
}

}  // namespace vx::commands

#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"

namespace vx::commands {

std::vector<Row> audio_rows(std::function<Result<std::string>()> system_audio_status) {
  std::vector<Row> rows;
  if (!system_audio_status) return rows;
  // The status is a bare JSON text at the top of the result, not an object.
  rows.push_back({"system_audio_status", [status = std::move(system_audio_status)](const Arguments&,
                                                                                  const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(std::string label, status());
                    return Answer(json::Value(std::move(label)));
                  }});
  return rows;
}

}  // namespace vx::commands

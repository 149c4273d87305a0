#include "commands/row_sets.hpp"
#include "dictation/session.hpp"

namespace vx::commands {

std::vector<Row> dictation_rows() {
  std::vector<Row> rows;
  rows.push_back(null_row("cancel_vocabulary_suggestions", []() -> Result<> {
    dictation::cancel_vocabulary_suggestions_job();
    return {};
  }));
  return rows;
}

}  // namespace vx::commands

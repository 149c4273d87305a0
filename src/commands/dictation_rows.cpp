/*
 * Binds command names to the dictation functions, which share one signature and so can be
 * registered from a single table.
 */
#include <utility>

#include "commands/dictation_commands.hpp"
#include "commands/row_sets.hpp"
#include "dictation/session.hpp"

namespace vx::commands {

std::vector<Row> dictation_rows(std::shared_ptr<const DictationCommandHost> host) {
  std::vector<Row> rows;
  rows.push_back(null_row("cancel_vocabulary_suggestions", []() -> Result<> {
    dictation::cancel_vocabulary_suggestions_job();
    return {};
  }));
  // The row above needs no host, so it is registered even when this is null.
  if (!host) return rows;
  using Command = Result<Answer> (*)(const DictationCommandHost&);
  const std::pair<std::string_view, Command> commands[] = {
      {"start_dictation", start_dictation}, {"stop_dictation", stop_dictation}, {"cancel_dictation", cancel_dictation},
      {"stop_cleanup", stop_cleanup},       {"test_microphone", test_microphone},
  };
  for (const auto& [name, command] : commands) {
    // Host and function pointer are captured by copy, because the table and the loop's names end
    // with this function while the rows live on.
    rows.push_back({name, [host, command](const Arguments&, const Caller&) { return command(*host); }});
  }
  return rows;
}

}  // namespace vx::commands

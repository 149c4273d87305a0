#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/settings.hpp"

// Where a command name received over the CLI socket becomes a call of one command body. The
// table of every command name is fixed; a command is served once its body has been plugged in as
// a row, so a name without a body is unknown rather than answered by a stand-in.
namespace vx::cli_server {

inline constexpr std::string_view kStillStarting = "Voxtane is still starting. Try again in a moment.";
inline constexpr std::string_view kQuitRequestedEvent = "cli-quit-requested";

// One entry of the command table: the name and its argument summary ("" for none; "?" marks a key
// that may be left out).
struct CommandEntry {
  std::string_view command;
  std::string_view args;
};

// The whole table in the order `commands` lists it.
std::span<const CommandEntry> command_table();

// "Unknown command `{name}`. Run `voxtane-cli commands` for the list."
std::string unknown_command_text(std::string_view name);

// A command body behind its argument readers and result writer: takes the request's `args` and
// gives the reply's result or one error text.
using CommandBody = std::function<Result<json::Value>(const json::Value& args)>;

struct CommandRow {
  std::string_view command;  // a name of the command table
  CommandBody run;
};

// What `ping` reports about the running application.
struct AppIdentity {
  std::string version;
  std::uint32_t pid = 0;
};
// This process with this build's version.
AppIdentity this_application();

class Dispatcher {
 public:
  // `ready` tells whether the application's shared state is available yet; until it is, every
  // request is refused as still starting. `ping` and `commands` are the dispatcher's own rows. A row
  // whose name is not in the table, or that is given twice, is refused.
  [[nodiscard]] static Result<Dispatcher> create(std::vector<CommandRow> rows, std::function<bool()> ready,
                                                 AppIdentity identity);

  // Whether the name is served (exact, case-sensitive).
  bool has_command(std::string_view name) const;
  // Readiness, lookup, arguments, body, result; the outcome is a result value or an error text.
  [[nodiscard]] Result<json::Value> dispatch(std::string_view name, const json::Value& args) const;
  // [{"command": …, "args": …}, …] of the served commands, in table order.
  json::Value command_list() const;

 private:
  Dispatcher() = default;
  const CommandBody* find(std::string_view name) const;

  std::vector<std::pair<std::string_view, CommandBody>> served_;  // in table order
  std::function<bool()> ready_;
  AppIdentity identity_;
};

// Rows for bodies built elsewhere. Each reads its command's arguments by the table's rules, calls
// the body and writes the command's result form; the body gives the encoded result where the form
// belongs to its own subsystem (the snapshot, the diagnostics record).

// A command without arguments: `get_state`, `get_snapshot`, `get_diagnostics` and the like.
CommandRow no_argument_row(std::string_view command, std::function<Result<json::Value>()> body);
// `show_page`: `page` text; result null.
CommandRow show_page_row(std::function<Result<>(const std::string& page)> body);
// `save_settings`: `settings` a whole settings record; the body answers with the snapshot's value.
CommandRow save_settings_row(std::function<Result<json::Value>(const store::Settings& settings)> body);
// `quit_app`: records "cli-quit-requested" with `pid`, starts the quit without waiting for it and
// answers {"quitting": true}.
CommandRow quit_app_row(std::function<void()> start_quit, std::uint32_t pid);

}  // namespace vx::cli_server

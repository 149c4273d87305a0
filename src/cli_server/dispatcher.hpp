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
#include "commands/arguments.hpp"
#include "commands/rows.hpp"

// Where a command name received over the CLI socket becomes a call of one command body, the same
// body a page's command of that name reaches. Every name of the table is served: its arguments are
// read by the console's rules, and a command whose body is not in this version then refuses.
namespace vx::cli_server {

inline constexpr std::string_view kStillStarting = "Voxtane is still starting. Try again in a moment.";

// One entry of the command table: the name and its argument summary ("" for none; "?" marks a key
// that may be left out).
struct CommandEntry {
  std::string_view command;
  std::string_view args;
};

// The whole table in the order `commands` lists it.
std::span<const CommandEntry> command_table();
// The arguments the console reads for a name of the table, in order, with its fallbacks for
// absent keys; empty for any other name.
std::vector<commands::ArgumentRule> console_arguments(std::string_view command);

// "Unknown command `{name}`. Run `voxtane-cli commands` for the list."
std::string unknown_command_text(std::string_view name);

// What `ping` reports about the running application.
struct AppIdentity {
  std::string version;
  std::uint32_t pid = 0;
};
// This process with this build's version.
AppIdentity this_application();

// A detached request prepared before its "started" answer goes out. A request that names a stored
// meeting (`id`) is marked on it while it runs, and a refusal that left the meeting as it was stays
// on it until the meeting's status or error changes: the console's `get_meeting` then carries
// `detachedJob` ({"state": "running"} or {"state": "refused", "error": …}), so that a later wait
// does not take the unchanged record for the job's success.
class DetachedRun {
 public:
  struct Outcomes;
  DetachedRun(const DetachedRun&) = delete;
  DetachedRun& operator=(const DetachedRun&) = delete;
  // A run that never ran takes its mark away.
  ~DetachedRun();
  // Dispatches the request; its outcome reaches nobody but the meeting's mark.
  void run();

 private:
  friend class Dispatcher;
  DetachedRun() = default;
  const class Dispatcher* dispatcher_ = nullptr;
  std::shared_ptr<Outcomes> outcomes_;
  std::string command_;
  std::shared_ptr<const json::Value> args_;
  std::string meeting_id_;      // empty: the request names no stored meeting
  std::string fingerprint_;     // the meeting's status and error before the run
  std::uint64_t generation_ = 0;
  bool ran_ = false;
};

class Dispatcher {
 public:
  // `ready` tells whether the application's shared state is available yet; until it is, every
  // request is refused as still starting. `ping` and `commands` are the dispatcher's own; the other
  // names run their row of `rows` (none: no rows), or refuse as not in this version.
  [[nodiscard]] static Result<Dispatcher> create(std::shared_ptr<const commands::RowTable> rows,
                                                 std::function<bool()> ready, AppIdentity identity);

  // Whether the name is served (exact, case-sensitive).
  bool has_command(std::string_view name) const;
  // Readiness, lookup, arguments, body, result; the outcome is a result value or an error text.
  [[nodiscard]] Result<json::Value> dispatch(std::string_view name, const json::Value& args) const;
  // [{"command": …, "args": …}, …] of every command, in table order.
  json::Value command_list() const;
  // The run of a detached request, marked on its meeting from now on; the dispatcher must outlive it.
  std::shared_ptr<DetachedRun> prepare_detached(std::string_view name, std::shared_ptr<const json::Value> args) const;

 private:
  friend class DetachedRun;
  Dispatcher() = default;
  // dispatch without a meeting's detached mark.
  [[nodiscard]] Result<json::Value> dispatch_plain(std::string_view name, const json::Value& args) const;
  std::shared_ptr<DetachedRun::Outcomes> detached_;

  std::shared_ptr<const commands::RowTable> rows_;
  std::function<bool()> ready_;
  AppIdentity identity_;
};

}  // namespace vx::cli_server

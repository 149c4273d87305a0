#pragma once

#include <span>
#include <string>

#include "cli/command_line.hpp"

// The `agents` commands: the agent integration run inside the client, one printed row per target.
namespace vx::cli {

// `status`, `install`, `remove` (and the unlisted `ensure` and `uninstall`): prints the rows as a
// JSON array, then fails when any row failed.
ClientResult<> run_agents_command(const ParsedCommandLine& command_line, std::span<const std::string> words);

}  // namespace vx::cli

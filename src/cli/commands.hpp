#pragma once

#include <string>
#include <string_view>

#include "cli/command_line.hpp"

// The client's top-level commands: from the positionals to one request (or none) and the output.
namespace vx::cli {

// Runs the command the positionals name; its output is written when it returns.
ClientResult<> dispatch_command(const ParsedCommandLine& command_line);

// The full path of this executable, or "voxtane-cli" when the system cannot tell it.
std::string client_executable_path();

// The agent guide with this client's path in it; ends with a line feed.
std::string agent_guide_text();

// An absolute path unchanged; a relative one joined to the current folder.
ClientResult<std::string> absolute_client_path(std::string_view path);

// The whole program: parses the arguments after the program name, runs the command, writes a
// failure to standard error, and gives the exit code (0 to 3).
int run_client(int argc, char** argv);

}  // namespace vx::cli

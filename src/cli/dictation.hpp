#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/command_line.hpp"
#include "cli/connection.hpp"

// The client's `dictation` command: start, stop and cancel a dictation in the running application,
// list the saved ones and copy the last one.
namespace vx::cli {

inline constexpr std::uint64_t kDefaultDictationLimit = 20;

// The one positional after `dictation`; a usage error before any request for anything else.
ClientResult<> run_dictation_command(const ParsedCommandLine& command_line, std::span<const std::string> words,
                                     const AppCall& call);

}  // namespace vx::cli

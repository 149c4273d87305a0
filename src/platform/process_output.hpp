#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/process.hpp"

// Short runs of a program whose answer may come on either standard stream (llama-server prints
// its device list and its version on standard error).
namespace vx::platform {

// What run_collecting_output collected: how the program ended (none when it was still running at
// its time limit) and at most the cap of each stream.
struct CollectedOutput {
  std::optional<ExitStatus> status;
  std::string out;
  std::string err;
};

// Runs the command (its stdin null, both output streams captured) until it ends or the limit
// passes; a stream that reaches `max_per_stream` bytes is closed, which ends a program that keeps
// on writing. The whole process group is ended before returning. None when it cannot be started.
std::optional<CollectedOutput> run_collecting_output(ProcessCommand command, std::chrono::milliseconds limit,
                                                     std::size_t max_per_stream);

}  // namespace vx::platform

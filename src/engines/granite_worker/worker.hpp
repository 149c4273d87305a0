#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

// The Granite worker: the application executable started with "--granite-worker" and nothing
// else. It watches the application that started it, keeps its standard output for the protocol
// alone (whatever the runtime prints goes to the log on standard error), loads Granite once and
// transcribes sections until its input ends or a request fails. Every ending by error is one line
// on standard error and exit code 1.
namespace vx::engines::granite {

inline constexpr std::string_view kGraniteWorkerFlag = "--granite-worker";
inline constexpr std::string_view kGraniteOwnerVariable = "VOXTANE_GRANITE_OWNER";

// For the process entry, before anything else: with "--granite-worker" as the first argument this
// runs the worker and ends the process; otherwise it returns.
void run_granite_worker_if_requested(int argc, char** argv);

// The worker itself; it returns only with the text that ends it.
[[nodiscard]] Result<> granite_worker_main();

// The owner's process id from the variable's text: decimal (an optional leading "+"), fitting 32
// bits, above 1 and not `own_pid`.
std::optional<std::uint32_t> parse_granite_owner(std::string_view text, std::uint32_t own_pid);

}  // namespace vx::engines::granite

#pragma once

#include <filesystem>
#include <stop_token>

// The application's start-up check of the agent integration: the client beside the running
// program is installed once per client path, and the run's summary goes to the diagnostics log.
namespace vx::cli_server {

// Runs to its end on the calling thread; `stop` ends a waiting outside command early. Logs
// "agent-integration" with a `summary` when an install ran; nothing when the check ended early.
void run_agent_integration_check(const std::filesystem::path& data_dir, std::stop_token stop);

}  // namespace vx::cli_server

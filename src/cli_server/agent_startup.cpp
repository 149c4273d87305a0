#include "cli_server/agent_startup.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli_server/agent_integration.hpp"
#include "common/json.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "store/diagnostics.hpp"

namespace vx::cli_server {

void run_agent_integration_check(const std::filesystem::path& data_dir, std::stop_token stop) {
  auto executable = platform::current_executable_path();
  if (!executable) return;
  const std::filesystem::path client = executable->parent_path() / platform::names::kCliExecutable;
  IntegrationEnvironment environment = IntegrationEnvironment::from_process();
  environment.stop = std::move(stop);
  const auto rows = ensure_agent_integration(client, data_dir, environment);
  if (!rows || !store::recognition_log_configured()) return;
  try {
    // The standard line carries no text but a model id; the summary is a member of its own, with
    // the keys kept in ascending order as every reader of the log expects.
    const std::string standard =
        store::format_recognition_event_line("agent-integration", "", static_cast<std::uint32_t>(::getpid()), 0, 0, 0);
    auto parsed = json::parse_strict(standard);
    if (!parsed) return;
    nlohmann::json line = nlohmann::json(*parsed);
    line["summary"] = integration_summary(*rows);
    auto log = store::lock_recognition_log();
    if (!log || !(*log)->folder) return;
    store::append_recognition_log_line(*(*log)->folder, json::write_compact(json::Value(line)) + "\n");
  } catch (...) {
    // A diagnostics line that cannot be written is lost, like every other one.
  }
}

}  // namespace vx::cli_server

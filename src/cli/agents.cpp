/*
 * Carries out the agent-integration action named by a single word, prints one JSON row per target
 * and then fails if a row failed. The word, the client's own path and the data directory are all
 * settled before an action runs, so an error in any of them leaves the targets untouched and
 * prints no rows.
 */
#include "cli/agents.hpp"

#include <nlohmann/json.hpp>

#include "cli_server/agent_integration.hpp"
#include "platform/process.hpp"
#include "store/data_location.hpp"

namespace vx::cli {

namespace {

using cli_server::IntegrationMode;

constexpr std::string_view kAgentsUsage = "Use `agents status|install|remove`.";
constexpr std::string_view kSomeFailed = "Some targets could not be updated; see `detail`.";

json::Value rows_value(const std::vector<cli_server::TargetOutcome>& rows) {
  json::Value array = json::Value::array();
  for (const auto& row : rows) {
    json::Value object = json::Value::object();
    object["target"] = row.target;
    object["state"] = row.state;
    // The member is left out when there is no detail, so readers must test for its presence.
    if (row.detail) object["detail"] = *row.detail;
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace

ClientResult<> run_agents_command(const ParsedCommandLine&, std::span<const std::string> words) {
  if (words.size() != 1) return std::unexpected(usage_error(std::string(kAgentsUsage)));
  const std::string& word = words[0];
  if (word != "status" && word != "install" && word != "remove" && word != "ensure" && word != "uninstall") {
    return std::unexpected(usage_error(std::string(kAgentsUsage)));
  }
  auto client = platform::current_executable_path();
  if (!client) return std::unexpected(failed(client.error()));
  // The application's own rule, so that both read and write one marker.
  const auto data_dir = store::data_dir_by_rule();
  if (!data_dir) return std::unexpected(failed("Set VOXTANE_DATA_DIR to a writable data directory."));
  const auto environment = cli_server::IntegrationEnvironment::from_process();

  std::vector<cli_server::TargetOutcome> rows;
  if (word == "ensure") {
    // When the call yields no rows, the still empty vector is used, so an empty array is printed
    // and the command succeeds.
    rows = cli_server::ensure_agent_integration(*client, *data_dir, environment).value_or(rows);
  } else {
    // Both remove and uninstall reach the last arm; they differ only in the marker file handled
    // below.
    const IntegrationMode mode = word == "status"    ? IntegrationMode::status
                                 : word == "install" ? IntegrationMode::install
                                                     : IntegrationMode::remove;
    rows = cli_server::apply_agent_integration(mode, *client, *data_dir, environment);
    // The next start of the application installs again.
    if (word == "uninstall") cli_server::remove_marker_file(*data_dir);
  }
  // Printed before the failure test, so the details that the error message refers to are already
  // on standard output.
  print_json(rows_value(rows));
  for (const auto& row : rows) {
    if (row.state == "failed") return std::unexpected(failed(std::string(kSomeFailed)));
  }
  return {};
}

}  // namespace vx::cli

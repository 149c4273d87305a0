#include "app/cli_rows.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/settings_file.hpp"
#include "app/snapshot.hpp"

namespace vx::app {

namespace {

Result<json::Value> snapshot_value(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(runtime));
  return snapshot_to_value(snapshot);
}

}  // namespace

std::vector<cli_server::CommandRow> desktop_cli_rows(DesktopCommands commands) {
  auto runtime = commands.runtime;
  auto events = commands.events;
  std::vector<cli_server::CommandRow> rows;
  rows.push_back(cli_server::no_argument_row("get_state", [runtime] { return snapshot_value(*runtime); }));
  rows.push_back(cli_server::no_argument_row("get_snapshot", [runtime] { return snapshot_value(*runtime); }));
  rows.push_back(cli_server::save_settings_row([runtime, events](const Settings& settings) -> Result<json::Value> {
    VX_RETURN_IF_ERROR(store_settings(runtime->store(), settings));
    {
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
      main->settings = settings;
    }
    publish_app_state(*runtime, *events);
    return snapshot_value(*runtime);
  }));
  rows.push_back(cli_server::show_page_row(std::move(commands.show_page)));
  rows.push_back(cli_server::quit_app_row(std::move(commands.start_quit), cli_server::this_application().pid));
  return rows;
}

}  // namespace vx::app

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "cli_server/dispatcher.hpp"
#include "common/result.hpp"
#include "meetings/recording.hpp"

// The CLI commands the desktop application serves today, bound to its Runtime and event bus.
namespace vx::app {

class Runtime;

struct DesktopCommands {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> events;
  // Opens the main window at a page (and switches an open one to it).
  std::function<Result<>(const std::string& page)> show_page;
  // Starts the quit without waiting for it.
  std::function<void()> start_quit;
  // Makes a changed hotkey text the global shortcut in place of the old one; none: no shortcut.
  std::function<Result<>(const std::string& hotkey)> change_hotkey;
  // The screen tab's part in a meeting start; empty members where there is no tab.
  meetings::RecordingScreenTab recording_tab;
};

// get_state, get_snapshot, save_settings, show_page and quit_app.
std::vector<cli_server::CommandRow> desktop_cli_rows(DesktopCommands commands);

}  // namespace vx::app

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
#include "app/screen_tab_commands.hpp"
#include "commands/rows.hpp"
#include "common/result.hpp"
#include "meetings/recording.hpp"

namespace vx::reports {
class CrashReports;
struct UpdateRestart;
}
namespace vx::commands {
struct DictationCommandHost;
struct SettingsSaveHost;
}

// The command bodies the desktop application serves today, bound to its Runtime and event bus;
// the pages and the console reach the same rows.
namespace vx::app {

class Runtime;

struct DesktopCommands {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> events;
  // This run's crash bookkeeping; none leaves the crash commands out.
  std::shared_ptr<reports::CrashReports> crash_reports;
  // Opens the main window at a page (and switches an open one to it).
  std::function<Result<>(const std::string& page)> show_page;
  // Drags the screen tab when the calling window is the tab.
  std::function<Result<>(std::string_view calling_window)> drag_screen_tab;
  // Starts the quit without waiting for it.
  std::function<void()> start_quit;
  // Quits, then starts the swapped-in update in this process; `abandoned` (with why) when the
  // quit cannot begin, after the old files are back. None: an install ends in its failure.
  std::function<void(reports::UpdateRestart restart, std::function<void(std::string_view why)> abandoned)>
      restart_for_update;
  // Makes a changed hotkey text the global shortcut in place of the old one; none: no shortcut.
  std::function<Result<>(const std::string& hotkey)> change_hotkey;
  // The screen tab's part in a meeting start; empty members where there is no tab.
  meetings::RecordingScreenTab recording_tab;
  // The dictation commands' host; none leaves them out.
  std::shared_ptr<const commands::DictationCommandHost> dictation;
  // The screen tab and the native box of its recording reminder; none leaves out what needs them.
  std::shared_ptr<ScreenTab> screen_tab;
  ConsentDialogBox consent_dialog;
};

// The settings save's view of the Runtime, over the process's resource manager, model checks,
// launch at login and this run's shortcut (none: a changed hotkey is only stored).
std::shared_ptr<commands::SettingsSaveHost> settings_save_host(std::shared_ptr<Runtime> runtime,
                                                               std::shared_ptr<EventBus> events,
                                                               std::function<Result<>(const std::string&)> change_hotkey,
                                                               std::function<void()> destroy_cursor_window);

// Every row whose body exists in this build.
std::vector<commands::Row> desktop_cli_rows(DesktopCommands commands);
// The same as the table both dispatchers share.
[[nodiscard]] Result<std::shared_ptr<const commands::RowTable>> desktop_command_rows(DesktopCommands commands);

}  // namespace vx::app

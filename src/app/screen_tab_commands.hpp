#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "app/events.hpp"
#include "commands/meeting_consent.hpp"
#include "commands/row_sets.hpp"
#include "commands/screen_tab.hpp"
#include "common/result.hpp"

// The screen tab commands' view of the Runtime: the tab's window, its focus slot, the dictation
// bodies, the settings save, the meeting start and the native reminder dialog.
namespace vx::app {

class Runtime;
class ScreenTab;

// The native modal box for the reminder: the index of the pressed button, none when closed.
using ConsentDialogBox = std::function<Result<std::optional<std::size_t>>(const commands::ConsentReminder&)>;

struct ScreenTabCommandParts {
  // None where there is no window shell: set_screen_tab is left out, the tab counts as hidden.
  std::shared_ptr<ScreenTab> tab;
  std::shared_ptr<const commands::DictationCommandHost> dictation;
  std::shared_ptr<const commands::SettingsSaveHost> settings;
  commands::MeetingBodies meetings;
  // None leaves screen_tab_meeting out.
  ConsentDialogBox dialog;
};

std::shared_ptr<commands::ScreenTabCommandHost> screen_tab_command_host(std::shared_ptr<Runtime> runtime,
                                                                        std::shared_ptr<EventBus> events,
                                                                        ScreenTabCommandParts parts);

}  // namespace vx::app

/*
 * Fills a table of callables through which the tab commands reach the running application. The
 * closures hold their own copies of the shared handles they use, so runtime, events and tab live
 * at least as long as the host that keeps them. State is read again at each call, so nothing is
 * cached here. A missing tab, dialog or recording host leaves the matching entries unassigned.
 */
#include "app/screen_tab_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/consent_dialog.hpp"
#include "app/meeting_capture.hpp"
#include "app/runtime.hpp"
#include "app/screen_tab.hpp"
#include "app/snapshot.hpp"
#include "commands/dictation_commands.hpp"

namespace vx::app {

std::shared_ptr<commands::ScreenTabCommandHost> screen_tab_command_host(std::shared_ptr<Runtime> runtime,
                                                                        std::shared_ptr<EventBus> events,
                                                                        ScreenTabCommandParts parts) {
  auto host = std::make_shared<commands::ScreenTabCommandHost>();
  std::shared_ptr<ScreenTab> tab = parts.tab;
  if (tab) {
    host->show_screen_tab = [tab](bool visible, std::optional<bool> expanded, bool focus,
                                  bool pinned) -> Result<commands::Answer> {
      // Value and text are made from the same snapshot and so agree. A failed write fails the call
      // although the tab has already changed.
      VX_ASSIGN_OR_RETURN(const AppSnapshot snapshot, tab->show_screen_tab(visible, expanded, focus, pinned));
      std::string text;
      VX_RETURN_IF_ERROR(write_app_snapshot_json(snapshot, text));
      return commands::Answer(snapshot_to_value(snapshot), std::move(text));
    };
    // A state that cannot be read counts as hidden: the error is dropped and the answer is false.
    host->screen_tab_visible = [tab] {
      auto state = tab->state();
      return state && state->revealed;
    };
  }
  host->snapshot = [runtime]() -> Result<commands::ScreenTabView> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return commands::ScreenTabView{std::move(snapshot.settings), std::string(to_text(snapshot.state)),
                                   snapshot.meetingRecording};
  };
  host->kept_focus_target = [runtime]() -> Result<std::optional<FocusTarget>> {
    VX_ASSIGN_OR_RETURN(auto slot, operation_interrupted_error(runtime->screen_tab_focus));
    return *slot;
  };
  host->dictation = std::move(parts.dictation);
  host->system_audio_status = [runtime, events]() -> Result<std::string> {
    VX_ASSIGN_OR_RETURN(const PermissionState status, system_audio_status(*runtime, *events));
    return std::string(system_audio_status_label(status));
  };
  host->screen_tab_can_record = [runtime](std::uint64_t counter) { return screen_tab_can_record(*runtime, counter); };
  if (parts.dialog) {
    ConsentDialogSurfaces surfaces;
    surfaces.show_dialog = std::move(parts.dialog);
    // Without a tab the dialog is still offered, with both surfaces unassigned. Hiding passes no
    // expanded value, which keeps that flag as it is; showing again asks for the expanded tab
    // without focus and unpinned, so as a temporary showing.
    if (tab) {
      surfaces.hide_screen_tab = [tab]() -> Result<> {
        VX_RETURN_IF_ERROR(tab->show_screen_tab(false, std::nullopt, false, false));
        return {};
      };
      surfaces.show_screen_tab_expanded = [tab]() -> Result<> {
        VX_RETURN_IF_ERROR(tab->show_screen_tab(true, true, false, false));
        return {};
      };
    }
    host->run_consent_dialog = [runtime, surfaces = std::move(surfaces)](const commands::ConsentReminder& reminder,
                                                                         std::uint64_t counter) {
      return run_consent_dialog(*runtime, surfaces, reminder, counter);
    };
  }
  host->settings = std::move(parts.settings);
  // Tested before the move below hands the bodies to the closure, which then owns them for later
  // starts.
  if (parts.meetings.recording_host) {
    host->start_meeting = [meetings = std::move(parts.meetings)](std::string_view title, std::string_view source) {
      return commands::start_meeting(meetings, title, source);
    };
  }
  return host;
}

}  // namespace vx::app

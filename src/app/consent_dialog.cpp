#include "app/consent_dialog.hpp"

#include "app/runtime.hpp"
#include "app/snapshot.hpp"

namespace vx::app {

Result<bool> screen_tab_can_record(Runtime& runtime, std::uint64_t counter) {
  VX_ASSIGN_OR_RETURN(const AppSnapshot snapshot, build_app_snapshot(runtime));
  const bool settled = snapshot.state == DictationState::Idle || snapshot.state == DictationState::Error;
  return !snapshot.meetingRecording && settled && runtime.action_counter.load() == counter;
}

Result<std::optional<std::string>> run_consent_dialog(Runtime& runtime, const ConsentDialogSurfaces& surfaces,
                                                      const commands::ConsentReminder& reminder,
                                                      std::uint64_t counter) {
  VX_ASSIGN_OR_RETURN(const bool may_record, screen_tab_can_record(runtime, counter));
  if (!may_record) return fail(std::string(commands::kMeetingStartCancelled));
  // The tab would sit above the box; a tab that cannot be hidden does not keep the reminder away.
  if (surfaces.hide_screen_tab) (void)surfaces.hide_screen_tab();
  VX_ASSIGN_OR_RETURN(const std::optional<std::size_t> pressed, surfaces.show_dialog(reminder));
  VX_ASSIGN_OR_RETURN(const bool still, screen_tab_can_record(runtime, counter));
  // The answer counts even when the tab cannot come back.
  if (still && surfaces.show_screen_tab_expanded) (void)surfaces.show_screen_tab_expanded();
  if (!pressed || *pressed >= reminder.buttons.size()) return std::optional<std::string>();
  return std::optional<std::string>(reminder.buttons[*pressed]);
}

}  // namespace vx::app

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commands/meeting_consent.hpp"
#include "common/result.hpp"

// The screen tab's recording reminder: whether a meeting may still start from the tab, and the
// native dialog that asks before the first one.
namespace vx::app {

class Runtime;

// No meeting records, the dictation is "idle" or "error", and no dictation action came since the
// action counter read `counter`.
[[nodiscard]] Result<bool> screen_tab_can_record(Runtime& runtime, std::uint64_t counter);

// What the dialog needs of the windows.
struct ConsentDialogSurfaces {
  std::function<Result<>()> hide_screen_tab;
  std::function<Result<>()> show_screen_tab_expanded;
  // The native modal box: the index of the pressed button, none when it was closed without one.
  std::function<Result<std::optional<std::size_t>>(const commands::ConsentReminder& reminder)> show_dialog;
};

// Asks with the reminder while a meeting may start from the tab ("MEETING_START_CANCELLED" when
// it may not): the tab hidden while the box is up, shown again expanded when a meeting may still
// start. The label of the pressed button, or none when the box was closed without one.
[[nodiscard]] Result<std::optional<std::string>> run_consent_dialog(Runtime& runtime,
                                                                    const ConsentDialogSurfaces& surfaces,
                                                                    const commands::ConsentReminder& reminder,
                                                                    std::uint64_t counter);

}  // namespace vx::app

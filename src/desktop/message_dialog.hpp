#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vx::desktop {

class Shell;

inline constexpr std::string_view kDialogEnded = "The dialog ended without an answer.";

// A native message box: its window title, its text and its buttons, left to right.
struct MessageDialogContent {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};

// Shows the box as a modal dialog on the shell's main thread and waits for it (never call it on
// that thread): the index of the pressed button, or none when it was closed without one (Escape,
// the close button). Fails when the loop has ended or `stop` was raised first.
[[nodiscard]] Result<std::optional<std::size_t>> run_message_dialog(Shell& shell, MessageDialogContent content,
                                                                    std::stop_token stop = {});

}  // namespace vx::desktop

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/rows.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "dictation/session.hpp"
#include "platform/x11_focus.hpp"

// The five dictation commands: start, microphone test, stop, cancel and stop of clean-up. Each
// decides at arrival which session it is meant for (the action counter a start saw, the ticket a
// stop-like request drew), then does its work on the blocking pool and answers with the snapshot.
namespace vx::commands {

inline constexpr std::string_view kFinalTextBeingCopied = "The final text is already being copied.";

// What the bodies need of the application.
struct DictationCommandHost {
  // The session bodies' view of the Runtime.
  std::shared_ptr<dictation::SessionHost> sessions;
  // The action counter now, without moving it.
  std::function<std::uint64_t()> action_counter;
  // Moves the action counter on and names the session shown now.
  std::function<Result<dictation::SessionIdentity>()> next_action_id;
  // The window that has the focus now; none when it is one of ours.
  std::function<std::optional<platform::FocusTarget>()> capture_focus_target;
  // Under the main state (the caller holds the dictation control record): the shown dictation
  // back to idle with nothing of the last one left.
  std::function<Result<>()> reset_shown_dictation;
  std::function<void()> destroy_cursor_window;
  std::function<void()> publish;
  // A fresh snapshot as the command's answer.
  std::function<Result<Answer>()> snapshot;
  // Where the blocking parts run; the process's pool when null.
  TaskPool* pool = nullptr;
};

[[nodiscard]] Result<Answer> start_dictation(const DictationCommandHost& host);
[[nodiscard]] Result<Answer> test_microphone(const DictationCommandHost& host);
[[nodiscard]] Result<Answer> stop_dictation(const DictationCommandHost& host);
[[nodiscard]] Result<Answer> cancel_dictation(const DictationCommandHost& host);
[[nodiscard]] Result<Answer> stop_cleanup(const DictationCommandHost& host);

// The cancellation itself, for the ticket drawn when the request arrived.
[[nodiscard]] Result<Answer> cancel_dictation_for(const DictationCommandHost& host,
                                                  const dictation::SessionIdentity& ticket);

}  // namespace vx::commands

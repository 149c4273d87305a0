#pragma once

#include <functional>
#include <memory>

#include "app/events.hpp"
#include "app/runtime.hpp"
#include "dictation/session.hpp"

// The Runtime's side of the dictation session bodies: its sections, its live state and
// publication, as the start, the stop and the stop of clean-up use them.
namespace vx::app {

// The windows a dictation start shows; an empty member does nothing.
struct DictationWindows {
  // The screen tab visible and expanded, without taking the focus.
  std::function<Result<>()> show_screen_tab_expanded;
  // The screen tab's window made to match the state.
  std::function<Result<>()> refresh_overlay_window;
  // The status window beside the caret.
  std::function<Result<>()> create_cursor_window;
};

std::shared_ptr<dictation::SessionHost> make_session_host(std::shared_ptr<Runtime> runtime,
                                                         std::shared_ptr<EventBus> events,
                                                         DictationWindows windows = {});

}  // namespace vx::app

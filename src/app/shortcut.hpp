#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/settings.hpp"
#include "app/snapshot.hpp"
#include "app/triggers.hpp"
#include "common/result.hpp"
#include "platform/x11_shortcut.hpp"

// The global dictation shortcut: its registration from the settings' text and what each press and
// release does in the current dictation state.
namespace vx::app {

enum class ShortcutAction { None, Start, Stop, Cancel };

// The action for one key state of the shortcut in a dictation state and hotkey mode.
ShortcutAction decide_shortcut_action(DictationState state, HotkeyMode mode, platform::KeyState key);

// Parses the settings' hotkey text (spaces anywhere are ignored); a bad text gives "Invalid
// keyboard shortcut: " and the parser's reason.
[[nodiscard]] Result<platform::Shortcut> parse_hotkey(std::string_view hotkey);

// Registers the hotkey text as the global shortcut; press and release go to `handler` on the
// shortcut's thread. The error is the parse or registration sentence.
[[nodiscard]] Result<std::unique_ptr<platform::X11GlobalShortcut>> register_global_shortcut(
    std::string_view hotkey, platform::X11GlobalShortcut::Handler handler);

// The dictation work a shortcut event leads to, supplied by the dictation pipeline.
struct ShortcutActions {
  // Records the focus target while the user's application still has the focus.
  std::function<void()> capture_focus_target;
  // Starts a dictation unless the action counter has moved past `counter`.
  std::function<void(std::uint64_t counter)> start;
  std::function<void(const StopStamp&)> stop;
  std::function<void(const StopStamp&)> cancel;
};

// Handles one press or release: decides from the snapshot's state and the settings' mode, reads
// the counter and takes a stop stamp as the action needs, and calls the matching action. A stop
// or cancel without a stamp (poisoned state) does nothing.
void on_global_shortcut(Runtime& runtime, const AppSnapshot& snapshot, platform::KeyState key,
                        const ShortcutActions& actions);

}  // namespace vx::app

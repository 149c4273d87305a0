#include "app/shortcut.hpp"

#include <string>

#include "app/runtime.hpp"

namespace vx::app {

using platform::KeyState;

ShortcutAction decide_shortcut_action(DictationState state, HotkeyMode mode, KeyState key) {
  const bool pressed = key == KeyState::pressed;
  if (state == DictationState::Cleaning) return pressed ? ShortcutAction::Cancel : ShortcutAction::None;
  const bool idle = state == DictationState::Idle || state == DictationState::Error;
  if (mode == HotkeyMode::Toggle) {
    if (!pressed || state == DictationState::Finishing) return ShortcutAction::None;
    return idle ? ShortcutAction::Start : ShortcutAction::Stop;
  }
  // Hold: every release stops; the stop's own session check makes a stray one harmless.
  if (!pressed) return ShortcutAction::Stop;
  return idle ? ShortcutAction::Start : ShortcutAction::None;
}

Result<platform::Shortcut> parse_hotkey(std::string_view hotkey) {
  std::string text;
  for (char c : hotkey)
    if (c != ' ') text += c;
  auto shortcut = platform::parse_shortcut(text);
  if (!shortcut) return fail("Invalid keyboard shortcut: " + shortcut.error());
  return shortcut;
}

Result<std::unique_ptr<platform::X11GlobalShortcut>> register_global_shortcut(
    std::string_view hotkey, platform::X11GlobalShortcut::Handler handler) {
  VX_ASSIGN_OR_RETURN(platform::Shortcut shortcut, parse_hotkey(hotkey));
  return platform::X11GlobalShortcut::register_shortcut(shortcut, std::move(handler));
}

void on_global_shortcut(Runtime& runtime, const AppSnapshot& snapshot, KeyState key,
                        const ShortcutActions& actions) {
  const ShortcutAction action = decide_shortcut_action(snapshot.state, snapshot.settings.hotkeyMode, key);
  if (action == ShortcutAction::None) return;
  if (action == ShortcutAction::Start) {
    if (actions.capture_focus_target) actions.capture_focus_target();
    if (actions.start) actions.start(runtime.action_counter.load());
    return;
  }
  auto stamp = next_action_id(runtime);
  if (!stamp) return;
  const auto& act = action == ShortcutAction::Cancel ? actions.cancel : actions.stop;
  if (act) act(*stamp);
}

}  // namespace vx::app

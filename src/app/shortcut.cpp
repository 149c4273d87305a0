/*
 * Turns the key events of one global shortcut into dictation work. An event builds a fresh
 * snapshot, a pure decision picks the action from dictation state, hotkey mode and key, and the
 * matching callback passes a service call to spawn_dictation_action. Registration is separate and
 * runs under mutex_, which guards registration_; on_key does not take that lock. The key handler
 * keeps a plain pointer to its GlobalShortcut, so the object has to outlive the registration.
 */
#include "app/shortcut.hpp"

#include <string>
#include <utility>

#include "app/focus_target.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"

namespace vx::app {

using platform::KeyState;

ShortcutAction decide_shortcut_action(DictationState state, store::HotkeyMode mode, KeyState key) {
  const bool pressed = key == KeyState::pressed;
  // During clean-up a press stops the clean-up: what was said is still delivered and kept.
  if (state == DictationState::Cleaning) return pressed ? ShortcutAction::StopCleanup : ShortcutAction::None;
  const bool idle = state == DictationState::Idle || state == DictationState::Error;
  // In toggle mode releases do nothing: from Idle a press gives Start, its release None, and the
  // next press Stop if a dictation is then running. A press in Error starts afresh, one in
  // Finishing is ignored.
  if (mode == store::HotkeyMode::Toggle) {
    if (!pressed || state == DictationState::Finishing) return ShortcutAction::None;
    return idle ? ShortcutAction::Start : ShortcutAction::Stop;
  }
  // Hold: every release stops; the stop's own session check makes a stray one harmless.
  if (!pressed) return ShortcutAction::Stop;
  return idle ? ShortcutAction::Start : ShortcutAction::None;
}

Result<platform::Shortcut> parse_hotkey(std::string_view hotkey) {
  // Only the space character is dropped: "Ctrl + K" is parsed as "Ctrl+K", while a tab stays in
  // the text.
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
  // The order matters: the start callback of on_key copies the target the capture has just filled,
  // so starting first would pass on an empty one. The counter is only read here, whereas a stop
  // takes a stamp.
  if (action == ShortcutAction::Start) {
    if (actions.capture_focus_target) actions.capture_focus_target();
    if (actions.start) actions.start(runtime.action_counter.load());
    return;
  }
  auto stamp = next_action_id(runtime);
  if (!stamp) return;
  const auto& act = action == ShortcutAction::StopCleanup ? actions.stop_cleanup : actions.stop;
  if (act) act(*stamp);
}

GlobalShortcut::GlobalShortcut(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                               DictationServices services)
    : runtime_(std::move(runtime)), events_(std::move(events)), services_(std::move(services)) {}

GlobalShortcut::~GlobalShortcut() {
  // Declared outside the block so that the registration is destroyed after the mutex is released,
  // yet before the members its handler uses are gone.
  std::unique_ptr<platform::X11GlobalShortcut> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(registration_);
  }
}

platform::X11GlobalShortcut::Handler GlobalShortcut::handler() {
  return [this](KeyState key) { on_key(key); };
}

Result<> GlobalShortcut::register_hotkey(std::string_view hotkey) {
  // Parsing comes first, so a malformed text returns before the current registration is touched.
  VX_ASSIGN_OR_RETURN(platform::Shortcut wanted, parse_hotkey(hotkey));
  std::lock_guard lock(mutex_);
  if (registration_ && registration_->shortcut() == wanted) return {};
  std::optional<platform::Shortcut> previous;
  if (registration_) previous = registration_->shortcut();
  // The X server hands a key combination to one grab only.
  registration_.reset();
  auto registered = platform::X11GlobalShortcut::register_shortcut(wanted, handler());
  if (!registered) {
    if (previous) {
      // If the old shortcut cannot be had again either, registration_ stays empty and registered()
      // gives none; the caller gets the new hotkey's error both ways.
      if (auto back = platform::X11GlobalShortcut::register_shortcut(*previous, handler())) {
        registration_ = std::move(*back);
      }
    }
    return fail(registered.error());
  }
  registration_ = std::move(*registered);
  return {};
}

std::optional<std::string> GlobalShortcut::registered() const {
  std::lock_guard lock(mutex_);
  if (!registration_) return std::nullopt;
  return platform::shortcut_text(registration_->shortcut());
}

void GlobalShortcut::on_key(KeyState key) {
  auto snapshot = build_app_snapshot(*runtime_);
  if (!snapshot) return;
  // The callbacks may refer to this local because on_global_shortcut calls them before it returns;
  // the spawned work holds its own copy.
  std::optional<FocusTarget> target;
  ShortcutActions actions;
  actions.capture_focus_target = [&target] { target = capture_focus_target(); };
  actions.start = [this, &target](std::uint64_t counter) {
    spawn_dictation_action(runtime_, events_, [start = services_.start, target, counter]() -> Result<> {
      return start ? start(target, counter) : Result<>{};
    });
  };
  actions.stop = [this](const StopStamp& stamp) {
    spawn_dictation_action(runtime_, events_, [stop = services_.stop, stamp]() -> Result<> {
      return stop ? stop(stamp) : Result<>{};
    });
  };
  actions.stop_cleanup = [this](const StopStamp& stamp) {
    spawn_dictation_action(runtime_, events_, [stop_cleanup = services_.stop_cleanup, stamp]() -> Result<> {
      return stop_cleanup ? stop_cleanup(stamp) : Result<>{};
    });
  };
  on_global_shortcut(*runtime_, *snapshot, key, actions);
}

Result<> register_startup_shortcut(GlobalShortcut& shortcut, Runtime& runtime, EventBus& events) {
  VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(runtime));
  // The caller sees success even when registration fails, and the early return leaves the
  // capability flag untouched.
  if (auto registered = shortcut.register_hotkey(snapshot.settings.hotkey); !registered) {
    publish_error(runtime, events, registered.error());
    return {};
  }
  if (auto main = lock_runtime(runtime.main)) (*main)->capabilities.globalShortcut = true;
  return {};
}

}  // namespace vx::app

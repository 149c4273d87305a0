#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/snapshot.hpp"
#include "app/triggers.hpp"
#include "common/result.hpp"
#include "platform/x11_shortcut.hpp"
#include "store/settings.hpp"

// The global dictation shortcut: its registration from the settings' text and what each press and
// release does in the current dictation state.
namespace vx::app {

enum class ShortcutAction { None, Start, Stop, StopCleanup };

// The action for one key state of the shortcut in a dictation state and hotkey mode.
ShortcutAction decide_shortcut_action(DictationState state, store::HotkeyMode mode, platform::KeyState key);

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
  // Ends the clean-up early; the text so far is delivered and kept.
  std::function<void(const StopStamp&)> stop_cleanup;
};

// Handles one press or release: decides from the snapshot's state and the settings' mode, reads
// the counter and takes a stop stamp as the action needs, and calls the matching action. A stop
// or cancel without a stamp (poisoned state) does nothing.
void on_global_shortcut(Runtime& runtime, const AppSnapshot& snapshot, platform::KeyState key,
                        const ShortcutActions& actions);

class EventBus;

// The application's one global shortcut: registered from the hotkey text at start-up and again
// whenever the hotkey changes. Every press and release is decided against a fresh snapshot; the
// focus target, counter and stamp are taken at once, the dictation service runs on a blocking
// thread and its error is published.
class GlobalShortcut {
 public:
  GlobalShortcut(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events, DictationServices services);
  // Releases the shortcut.
  ~GlobalShortcut();
  GlobalShortcut(const GlobalShortcut&) = delete;
  GlobalShortcut& operator=(const GlobalShortcut&) = delete;

  // Makes the hotkey text the registered shortcut. The shortcut registered before is released
  // first, so that it no longer starts dictation (and so that the same keys written another way
  // can be had again); when the new one cannot be registered, the old one is taken back and the
  // error is the parse or registration sentence. The same shortcut again changes nothing.
  [[nodiscard]] Result<> register_hotkey(std::string_view hotkey);
  // The registered shortcut's canonical text, none while nothing is registered.
  std::optional<std::string> registered() const;

 private:
  platform::X11GlobalShortcut::Handler handler();
  void on_key(platform::KeyState key);

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventBus> events_;
  DictationServices services_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::X11GlobalShortcut> registration_;
};

// The start-up registration: the live settings' hotkey becomes the shortcut and the capability
// `globalShortcut` turns true; a registration failure is published and the start goes on. The
// error is only a snapshot that cannot be built.
[[nodiscard]] Result<> register_startup_shortcut(GlobalShortcut& shortcut, Runtime& runtime, EventBus& events);

}  // namespace vx::app

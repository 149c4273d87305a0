#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/shortcut_text.hpp"

// A global keyboard shortcut on the X server of the session: a passive grab of the key on the
// root window, whatever the state of NumLock and CapsLock.
namespace vx::platform {

enum class KeyState { pressed, released };

class X11GlobalShortcut {
 public:
  // Called on the shortcut's own thread: once when the shortcut goes down (auto-repeat of a held
  // key does not call again) and once when its key comes up.
  using Handler = std::function<void(KeyState)>;

  // Grabs the shortcut; the error is the sentence for a key that the keyboard lacks, a shortcut
  // that another program holds or an unreachable X server.
  [[nodiscard]] static Result<std::unique_ptr<X11GlobalShortcut>> register_shortcut(const Shortcut& shortcut,
                                                                                   Handler handler);
  // Releases the grab and ends the thread.
  ~X11GlobalShortcut();
  X11GlobalShortcut(const X11GlobalShortcut&) = delete;
  X11GlobalShortcut& operator=(const X11GlobalShortcut&) = delete;

  const Shortcut& shortcut() const { return shortcut_; }

  class Impl;

 private:
  X11GlobalShortcut(Shortcut shortcut, std::unique_ptr<Impl> impl);
  Shortcut shortcut_;
  std::unique_ptr<Impl> impl_;
};

// Whether the key of a registered shortcut is down now. While it is, the X server hands every key
// event to the shortcut's grab, so keys sent to another window (a paste) would land nowhere.
bool x11_shortcut_key_down();

}  // namespace vx::platform

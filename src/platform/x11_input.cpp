/*
 * Turns a paste chord into an ordered list of key events, feeds that list to the X server through
 * XTest, and reads the keyboard state to see whether a modifier is held. The full chord is its
 * presses followed by the release list, so sending a chord and releasing it afterwards share one
 * release order. Server access goes through query_x11, and the calls that return a result fall
 * back to false or 0 when it yields nothing.
 */
#include "platform/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/x11_connection.hpp"

namespace vx::platform {
namespace {

bool has_xtest(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
}

using KeyEvents = std::vector<std::pair<KeySym, bool>>;  // a key and whether it is pressed

// Sends key events in order; returns how many were accepted, stopping at the first refusal.
int send_keys(Display* display, const KeyEvents& keys) {
  if (!has_xtest(display)) return 0;
  int accepted = 0;
  X11ErrorTrap trap(display);
  for (const auto& [symbol, press] : keys) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    // A keysym that no key carries gives keycode 0; the loop stops there, so the count covers an
    // unbroken run from the first event.
    if (code == 0 || XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime) == 0) break;
    ++accepted;
  }
  // Server errors arrive later than the calls that caused them, so they cannot be tied to one
  // event and the whole count becomes 0.
  if (!trap.ok()) return 0;
  return accepted;
}

struct ChordKeys {
  std::vector<KeySym> modifiers;  // pressed in this order
  KeySym key;
};

ChordKeys chord_keys(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrl_v:
      return {{XK_Control_L}, XK_v};
    case PasteChord::ctrl_shift_v:
      return {{XK_Control_L, XK_Shift_L}, XK_v};
    case PasteChord::shift_insert:
      return {{XK_Shift_L}, XK_Insert};
  }
  return {{XK_Control_L}, XK_v};
}

// The releases alone: the key, then the modifiers in reverse.
KeyEvents releases(const ChordKeys& keys) {
  KeyEvents events{{keys.key, false}};
  for (auto it = keys.modifiers.rbegin(); it != keys.modifiers.rend(); ++it) events.emplace_back(*it, false);
  return events;
}

KeyEvents chord_events(const ChordKeys& keys) {
  KeyEvents events;
  for (KeySym modifier : keys.modifiers) events.emplace_back(modifier, true);
  events.emplace_back(keys.key, true);
  const KeyEvents up = releases(keys);
  events.insert(events.end(), up.begin(), up.end());
  return events;
}

}  // namespace

// Counts the very list that x11_send_paste_shortcut sends: 4 for Ctrl+V, 6 for Ctrl+Shift+V.
int paste_chord_event_count(PasteChord chord) { return static_cast<int>(chord_events(chord_keys(chord)).size()); }

bool x11_shortcut_modifier_down() {
  return query_x11([](Display* display) {
           char keys[32] = {};
           XQueryKeymap(display, keys);
           constexpr std::array modifiers{XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R,
                                          XK_Alt_L,     XK_Alt_R,     XK_Super_L, XK_Super_R};
           for (KeySym symbol : modifiers) {
             const KeyCode code = XKeysymToKeycode(display, symbol);
             // The keymap holds one bit per keycode: keycode 37 is bit 5 of byte 4. Keycode 0
             // means the keyboard lacks that modifier.
             if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) return true;
           }
           return false;
         })
      .value_or(false);
}

int x11_send_paste_shortcut(PasteChord chord) {
  const KeyEvents events = chord_events(chord_keys(chord));
  return query_x11([&](Display* display) { return send_keys(display, events); }).value_or(0);
}

void x11_release_paste_keys(PasteChord chord) {
  const KeyEvents events = releases(chord_keys(chord));
  query_x11([&](Display* display) { return send_keys(display, events); });
}

}  // namespace vx::platform

#include "platform/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>

#include "platform/x11_connection.hpp"

namespace vx::platform {
namespace {

bool has_xtest(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
}

// Sends key events in order; returns how many were accepted, stopping at the first refusal.
int send_keys(Display* display, std::initializer_list<std::pair<KeySym, bool>> keys) {
  if (!has_xtest(display)) return 0;
  int accepted = 0;
  X11ErrorTrap trap(display);
  for (const auto& [symbol, press] : keys) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0 || XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime) == 0) break;
    ++accepted;
  }
  if (!trap.ok()) return 0;
  return accepted;
}

}  // namespace

bool x11_shortcut_modifier_down() {
  return query_x11([](Display* display) {
           char keys[32] = {};
           XQueryKeymap(display, keys);
           constexpr std::array modifiers{XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R,
                                          XK_Alt_L,     XK_Alt_R,     XK_Super_L, XK_Super_R};
           for (KeySym symbol : modifiers) {
             const KeyCode code = XKeysymToKeycode(display, symbol);
             if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) return true;
           }
           return false;
         })
      .value_or(false);
}

int x11_send_paste_shortcut() {
  return query_x11([](Display* display) {
           return send_keys(display, {{XK_Control_L, true}, {XK_v, true}, {XK_v, false}, {XK_Control_L, false}});
         })
      .value_or(0);
}

void x11_release_paste_keys() {
  query_x11([](Display* display) { return send_keys(display, {{XK_v, false}, {XK_Control_L, false}}); });
}

}  // namespace vx::platform

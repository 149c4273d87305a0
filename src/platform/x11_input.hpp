#pragma once

// Keyboard state and synthetic key presses on the X server of the session.
namespace vx::platform {

// Whether a shortcut modifier is down: either Control, Shift or Alt key, or either Super
// (Windows) key. False when no X server can be reached.
bool x11_shortcut_modifier_down();

// Sends Ctrl+V as four key events (Control down, V down, V up, Control up) through XTest to
// whatever has the keyboard focus; returns how many the server accepted (0 to 4).
int x11_send_paste_shortcut();

// Releases V and Control again (after a paste whose events were only partly accepted).
void x11_release_paste_keys();

}  // namespace vx::platform

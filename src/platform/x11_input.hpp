#pragma once

#include "platform/paste_chord.hpp"

// Keyboard state and synthetic key presses on the X server of the session.
namespace vx::platform {

// Whether a shortcut modifier is down: either Control, Shift or Alt key, or either Super
// (Windows) key. False when no X server can be reached.
bool x11_shortcut_modifier_down();

// How many key events the chord is: a press and a release of each of its keys.
int paste_chord_event_count(PasteChord chord);

// Sends the chord through XTest to whatever has the keyboard focus: its modifiers pressed in
// order, the key pressed and released, the modifiers released in reverse (Ctrl+V: Control down,
// V down, V up, Control up). Returns how many events the server accepted, stopping at the first
// refusal (0 to paste_chord_event_count).
int x11_send_paste_shortcut(PasteChord chord);

// Releases the chord's key and modifiers again (after a paste whose events were only partly
// accepted).
void x11_release_paste_keys(PasteChord chord);

}  // namespace vx::platform

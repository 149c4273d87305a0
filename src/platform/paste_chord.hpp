#pragma once

#include <string_view>

#include "platform/x11_focus.hpp"

// The key chord that makes a program paste. Most programs paste the clipboard on Ctrl+V; no
// terminal does, since Ctrl+V is a key of its own there: VTE terminals, Konsole, kitty, Alacritty
// and WezTerm paste the clipboard on Ctrl+Shift+V, xterm and rxvt paste the primary selection on
// Shift+Insert. Programs are told apart by their windows' WM_CLASS.
namespace vx::platform {

enum class PasteChord {
  ctrl_v,
  ctrl_shift_v,
  shift_insert,  // pastes the primary selection, not the clipboard
};

// "ctrl+v", "ctrl+shift+v" or "shift+insert".
std::string_view paste_chord_name(PasteChord chord);

// Whether the program pastes the primary selection on the chord, so the text must be there too.
bool paste_chord_reads_primary(PasteChord chord);

// The chord for a window of the given WM_CLASS instance and class names (compared without
// regard to ASCII case, the class first); Ctrl+V for any program not known to differ.
PasteChord paste_chord_for_class(std::string_view instance, std::string_view class_name);

// The chord for a window, from its WM_CLASS, or from the focused window's when the top level has
// none; Ctrl+V when neither has one or no X server can be reached.
PasteChord x11_paste_chord(WindowId top_level, WindowId focus);

}  // namespace vx::platform

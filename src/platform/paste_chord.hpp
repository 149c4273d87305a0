#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/x11_focus.hpp"

// The key chord that makes a program paste. Most programs paste the clipboard on Ctrl+V; no
// terminal does, since Ctrl+V is a key of its own there: VTE terminals, Konsole, kitty, Alacritty,
// WezTerm, st, QTerminal and Terminology paste the clipboard on Ctrl+Shift+V, xterm and rxvt paste
// the primary selection on Shift+Insert. Programs are told apart by their windows' WM_CLASS, and a
// program no table names by what it is: a terminal emulator holds the master side of a
// pseudo-terminal open.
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

// How a chord was chosen: by the class table, by looking at the program (a terminal holds a
// pseudo-terminal master, anything else takes Ctrl+V), or by nothing (the plain Ctrl+V fallback
// for a program that could not be looked at).
enum class ChordBasis { table, recognised, fallback };

struct PasteChoice {
  PasteChord chord = PasteChord::ctrl_v;
  ChordBasis basis = ChordBasis::fallback;
  bool operator==(const PasteChoice&) const = default;
};

// Whether the process holds the master side of a pseudo-terminal open; none when its open files
// cannot be read (gone, another user's, or not dumpable).
std::optional<bool> process_holds_pty_master(std::uint32_t process);

// The chord for a window, from its WM_CLASS, or from the focused window's when the top level has
// none; for a class no table names, Ctrl+Shift+V when `process` (the window's owner) holds a
// pseudo-terminal master and Ctrl+V when it holds none. The fallback Ctrl+V when the process cannot
// be looked at or no X server can be reached.
PasteChoice x11_paste_chord(WindowId top_level, WindowId focus, std::uint32_t process);

}  // namespace vx::platform

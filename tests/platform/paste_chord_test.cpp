/*
 * Checks how a window's names lead to a paste chord and what each chord means for the code that
 * sends it. Both tests walk a table and call functions that take plain strings or a chord, so no
 * window or X server is needed. Recognition by the owning process is not part of this; only the
 * names count here.
 */
#include "platform/paste_chord.hpp"

#include <gtest/gtest.h>

#include "platform/x11_input.hpp"

namespace vx::platform {
namespace {

TEST(PasteChord, ChosenFromTheWindowClass) {
  // An X window carries two names, an instance and a class, and each row gives both in that order.
  struct Case {
    const char* instance;
    const char* class_name;
    PasteChord chord;
  };
  // The class is looked up first and the instance only helps when the class is unknown: "kitty"
  // with "XTerm" gives Shift+Insert, but "kitty" with "Dropdown" gives Ctrl+Shift+V. Names must
  // match whole apart from case, so "xterm-256color" or a stray space falls through to Ctrl+V, as
  // two empty names do.
  const Case cases[] = {
      // Terminals that paste the clipboard on Ctrl+Shift+V, as each names its windows.
      {"gnome-terminal-server", "Gnome-terminal", PasteChord::ctrl_shift_v},
      {"gnome-terminal", "Gnome-terminal", PasteChord::ctrl_shift_v},
      {"xfce4-terminal", "Xfce4-terminal", PasteChord::ctrl_shift_v},
      {"lxterminal", "Lxterminal", PasteChord::ctrl_shift_v},
      {"tilix", "Tilix", PasteChord::ctrl_shift_v},
      {"terminator", "Terminator", PasteChord::ctrl_shift_v},
      {"sakura", "Sakura", PasteChord::ctrl_shift_v},
      {"konsole", "konsole", PasteChord::ctrl_shift_v},
      {"kitty", "kitty", PasteChord::ctrl_shift_v},
      {"Alacritty", "Alacritty", PasteChord::ctrl_shift_v},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteChord::ctrl_shift_v},
      {"mate-terminal", "Mate-terminal", PasteChord::ctrl_shift_v},
      {"qterminal", "qterminal", PasteChord::ctrl_shift_v},
      {"terminology", "terminology", PasteChord::ctrl_shift_v},
      {"tilda", "Tilda", PasteChord::ctrl_shift_v},
      {"st-256color", "St", PasteChord::ctrl_shift_v},
      {"stterm", "stterm", PasteChord::ctrl_shift_v},
      // Terminals that paste the primary selection on Shift+Insert.
      {"xterm", "XTerm", PasteChord::shift_insert},
      {"uxterm", "UXTerm", PasteChord::shift_insert},
      {"urxvt", "URxvt", PasteChord::shift_insert},
      {"rxvt-unicode", "URxvt", PasteChord::shift_insert},
      {"rxvt", "Rxvt", PasteChord::shift_insert},
      // Case does not matter.
      {"XTERM", "XTERM", PasteChord::shift_insert},
      {"LXTERMINAL", "lxTerminal", PasteChord::ctrl_shift_v},
      // Either name is enough: a renamed instance (xterm -name), a renamed class.
      {"scratchpad", "XTerm", PasteChord::shift_insert},
      {"kitty", "Dropdown", PasteChord::ctrl_shift_v},
      // The class decides when the two disagree.
      {"kitty", "XTerm", PasteChord::shift_insert},
      // Everything else pastes on Ctrl+V, also names that only resemble a terminal's.
      {"delivery_target", "Delivery_target", PasteChord::ctrl_v},
      {"gedit", "Gedit", PasteChord::ctrl_v},
      {"navigator", "firefox-esr", PasteChord::ctrl_v},
      {"wish", "Tk_paste_target", PasteChord::ctrl_v},
      {"xterm-256color", "XTerm-256color", PasteChord::ctrl_v},
      {"gnome-terminal-preferences", "Gnome-terminal-preferences", PasteChord::ctrl_v},
      {" xterm", "xterm ", PasteChord::ctrl_v},
      {"", "", PasteChord::ctrl_v},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " / " + c.class_name);
    // Both arguments are text, so swapping them would still compile; the row that pairs "kitty"
    // with "XTerm" would then fail.
    EXPECT_EQ(paste_chord_for_class(c.instance, c.class_name), c.chord);
  }
}

TEST(PasteChord, NamesEventsAndSelection) {
  struct Case {
    PasteChord chord;
    std::string_view name;
    int events;
    bool primary;
  };
  // The event count is a press and a release for each key: two keys make 4, three make 6.
  // Shift+Insert is the one chord here that takes its text from the primary selection, so text
  // placed only on the clipboard would not be what it pastes.
  const Case cases[] = {
      {PasteChord::ctrl_v, "ctrl+v", 4, false},
      {PasteChord::ctrl_shift_v, "ctrl+shift+v", 6, false},
      {PasteChord::shift_insert, "shift+insert", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paste_chord_name(c.chord), c.name);
    EXPECT_EQ(paste_chord_event_count(c.chord), c.events);
    EXPECT_EQ(paste_chord_reads_primary(c.chord), c.primary);
  }
}

}  // namespace
}  // namespace vx::platform

/*
 * Chooses the key chord to send for pasting into a window by falling through three sources.
 * x11_paste_chord first reads the class names of the top-level window, or of the focused one, and
 * looks them up in a fixed table. A window the table doesn't settle is judged by its process,
 * whose open descriptors under /proc show whether it holds a pseudo-terminal master. When that
 * can't be told either, plain Ctrl+V is the answer, and the returned basis records which step
 * decided. An empty optional means "not known" throughout and is what moves the choice to the next
 * step.
 */
#include "platform/paste_chord.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/x11_connection.hpp"

namespace vx::platform {
namespace {

// Lower-cased instance or class names as the programs set them, with the names of their
// server and wrapper programs.
constexpr std::array<std::pair<std::string_view, PasteChord>, 23> kChords{{
    {"gnome-terminal", PasteChord::ctrl_shift_v},
    {"gnome-terminal-server", PasteChord::ctrl_shift_v},
    {"xfce4-terminal", PasteChord::ctrl_shift_v},
    {"lxterminal", PasteChord::ctrl_shift_v},
    {"tilix", PasteChord::ctrl_shift_v},
    {"terminator", PasteChord::ctrl_shift_v},
    {"sakura", PasteChord::ctrl_shift_v},
    {"konsole", PasteChord::ctrl_shift_v},
    {"kitty", PasteChord::ctrl_shift_v},
    {"alacritty", PasteChord::ctrl_shift_v},
    {"org.wezfurlong.wezterm", PasteChord::ctrl_shift_v},
    {"mate-terminal", PasteChord::ctrl_shift_v},
    {"qterminal", PasteChord::ctrl_shift_v},
    {"terminology", PasteChord::ctrl_shift_v},
    {"tilda", PasteChord::ctrl_shift_v},
    // st (Debian's stterm) names its windows after its terminal type, its class "St".
    {"st", PasteChord::ctrl_shift_v},
    {"st-256color", PasteChord::ctrl_shift_v},
    {"stterm", PasteChord::ctrl_shift_v},
    {"xterm", PasteChord::shift_insert},
    {"uxterm", PasteChord::shift_insert},
    {"rxvt", PasteChord::shift_insert},
    {"urxvt", PasteChord::shift_insert},
    {"rxvt-unicode", PasteChord::shift_insert},
}};

// Only A to Z change, whatever the locale; bytes of a UTF-8 name pass through untouched.
std::string ascii_lower(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

// The name must match a whole entry, not a prefix: "XTerm" becomes "xterm" and gives shift_insert,
// while "xterm-dev" gives none. Entries of kChords must therefore be written in lower case, or
// they could never match.
std::optional<PasteChord> known_chord(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const auto& [known, chord] : kChords)
    if (known == lower) return chord;
  return std::nullopt;
}

struct WindowClass {
  std::string instance;
  std::string class_name;
};

// None means that no class could be read. A class that was read but has empty names is still a
// value, so the caller doesn't go on to the focused window for it.
std::optional<WindowClass> read_window_class(Display* display, Window window) {
  if (window == None) return std::nullopt;
  X11ErrorTrap trap(display);  // the window may be gone by now
  XClassHint hint{};
  const Status got = XGetClassHint(display, window, &hint);
  std::optional<WindowClass> read;
  if (got != 0) {
    read = WindowClass{hint.res_name != nullptr ? hint.res_name : "", hint.res_class != nullptr ? hint.res_class : ""};
    // Xlib allocates both strings for the caller. They are freed only after WindowClass has copied
    // them.
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (!trap.ok()) return std::nullopt;
  return read;
}

}  // namespace

std::string_view paste_chord_name(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrl_v:
      return "ctrl+v";
    case PasteChord::ctrl_shift_v:
      return "ctrl+shift+v";
    case PasteChord::shift_insert:
      return "shift+insert";
  }
  // Reached only by a value outside the enumerators, which is named as the default chord.
  return "ctrl+v";
}

bool paste_chord_reads_primary(PasteChord chord) { return chord == PasteChord::shift_insert; }

namespace {

// None means the table has no entry, which differs from a known ctrl_v. For a window with instance
// "kitty" and class "XTerm" the class decides, giving shift_insert.
std::optional<PasteChord> chord_for_class(std::string_view instance, std::string_view class_name) {
  // The instance name is the user's to change (xterm -name), the class rarely.
  if (auto chord = known_chord(class_name)) return chord;
  return known_chord(instance);
}

}  // namespace

PasteChord paste_chord_for_class(std::string_view instance, std::string_view class_name) {
  return chord_for_class(instance, class_name).value_or(PasteChord::ctrl_v);
}

// One matching descriptor is enough for true, but false needs the whole folder to have been read.
std::optional<bool> process_holds_pty_master(std::uint32_t process) {
  if (process == 0) return std::nullopt;
  const std::string folder = "/proc/" + std::to_string(process) + "/fd";
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    // Kept apart from the scan's own error: a descriptor closed between listing and reading its
    // link is skipped, and the scan goes on.
    std::error_code link_error;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_error);
    // Every master comes from the multiplexer, whichever way it was opened.
    if (!link_error && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) return true;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Without this check a half-read folder would be answered as false.
  if (error) return std::nullopt;
  return false;
}

PasteChoice x11_paste_chord(WindowId top_level, WindowId focus, std::uint32_t process) {
  const std::optional<PasteChord> named =
      query_x11([&](Display* display) -> std::optional<PasteChord> {
        auto found = read_window_class(display, static_cast<Window>(top_level));
        if (!found && focus != top_level) found = read_window_class(display, static_cast<Window>(focus));
        // Uses chord_for_class rather than paste_chord_for_class, whose ctrl_v default would look
        // like a table match and keep the process from being examined.
        return found ? chord_for_class(found->instance, found->class_name) : std::nullopt;
      }).value_or(std::nullopt);
  if (named) return {*named, ChordBasis::table};
  // The condition tests whether the process could be looked at; the answer itself is *terminal. A
  // false answer is thus still recognised, with Ctrl+V, and not a fallback.
  if (const auto terminal = process_holds_pty_master(process)) {
    return {*terminal ? PasteChord::ctrl_shift_v : PasteChord::ctrl_v, ChordBasis::recognised};
  }
  return {PasteChord::ctrl_v, ChordBasis::fallback};
}

}  // namespace vx::platform

/*
 * Turns shortcut text into modifier bits plus an X keysym, and back into one canonical spelling.
 * Parsing splits the text at each plus sign, lowers each part and looks it up among the modifiers,
 * then the named keys, then the patterns for letters, digits, function keys and number pad.
 * Modifiers must come before the single key. Writing uses a fixed modifier order, so different
 * spellings of one shortcut end up as the same text.
 */
#include "platform/shortcut_text.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vx::platform {
namespace {

// One accepted spelling of a modifier. Names must be lower case, because they are compared with
// lowered input; several may share a bit, so "cmd" and "super" parse alike.
struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

// On this platform the "command" names of other systems stand for Control and Super as the
// settings of a shared profile expect.
constexpr std::array kModifiers{
    NamedModifier{"shift", kShortcutShift},          NamedModifier{"ctrl", kShortcutControl},
    NamedModifier{"control", kShortcutControl},      NamedModifier{"commandorcontrol", kShortcutControl},
    NamedModifier{"commandorctrl", kShortcutControl}, NamedModifier{"cmdorctrl", kShortcutControl},
    NamedModifier{"cmdorcontrol", kShortcutControl}, NamedModifier{"alt", kShortcutAlt},
    NamedModifier{"option", kShortcutAlt},           NamedModifier{"super", kShortcutSuper},
    NamedModifier{"meta", kShortcutSuper},           NamedModifier{"cmd", kShortcutSuper},
    NamedModifier{"command", kShortcutSuper},
};

// The views point at literals in the table. pattern_key leaves both empty and hands its composed
// name out as a string, since a view of it would dangle.
struct NamedKey {
  std::string_view name;  // lower case
  std::string_view canonical;
  std::uint32_t keysym;
};

// Aliases repeat the canonical name and keysym, so "esc" and "escape" give equal shortcuts. A plus
// sign cannot be listed as a key, because the parser splits on it.
constexpr std::array kKeys{
    NamedKey{"space", "Space", XK_space},
    NamedKey{"enter", "Enter", XK_Return},
    NamedKey{"return", "Enter", XK_Return},
    NamedKey{"tab", "Tab", XK_Tab},
    NamedKey{"escape", "Escape", XK_Escape},
    NamedKey{"esc", "Escape", XK_Escape},
    NamedKey{"backspace", "Backspace", XK_BackSpace},
    NamedKey{"delete", "Delete", XK_Delete},
    NamedKey{"insert", "Insert", XK_Insert},
    NamedKey{"home", "Home", XK_Home},
    NamedKey{"end", "End", XK_End},
    NamedKey{"pageup", "PageUp", XK_Page_Up},
    NamedKey{"pagedown", "PageDown", XK_Page_Down},
    NamedKey{"up", "Up", XK_Up},
    NamedKey{"arrowup", "Up", XK_Up},
    NamedKey{"down", "Down", XK_Down},
    NamedKey{"arrowdown", "Down", XK_Down},
    NamedKey{"left", "Left", XK_Left},
    NamedKey{"arrowleft", "Left", XK_Left},
    NamedKey{"right", "Right", XK_Right},
    NamedKey{"arrowright", "Right", XK_Right},
    NamedKey{"comma", "Comma", XK_comma},
    NamedKey{",", "Comma", XK_comma},
    NamedKey{"period", "Period", XK_period},
    NamedKey{".", "Period", XK_period},
    NamedKey{"minus", "Minus", XK_minus},
    NamedKey{"-", "Minus", XK_minus},
    NamedKey{"equal", "Equal", XK_equal},
    NamedKey{"=", "Equal", XK_equal},
    NamedKey{"slash", "Slash", XK_slash},
    NamedKey{"/", "Slash", XK_slash},
    NamedKey{"backslash", "Backslash", XK_backslash},
    NamedKey{"\\", "Backslash", XK_backslash},
    NamedKey{"semicolon", "Semicolon", XK_semicolon},
    NamedKey{";", "Semicolon", XK_semicolon},
    NamedKey{"quote", "Quote", XK_apostrophe},
    NamedKey{"'", "Quote", XK_apostrophe},
    NamedKey{"backquote", "Backquote", XK_grave},
    NamedKey{"`", "Backquote", XK_grave},
    NamedKey{"bracketleft", "BracketLeft", XK_bracketleft},
    NamedKey{"[", "BracketLeft", XK_bracketleft},
    NamedKey{"bracketright", "BracketRight", XK_bracketright},
    NamedKey{"]", "BracketRight", XK_bracketright},
    NamedKey{"printscreen", "PrintScreen", XK_Print},
    NamedKey{"pause", "Pause", XK_Pause},
};

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Letters, digits ("Digit5", "Key5" too), function keys and the number pad.
std::optional<NamedKey> pattern_key(const std::string& name, std::string& canonical) {
  std::string_view rest = name;
  // The length test demands exactly one character after the prefix: "keyd" becomes "d", while
  // "keyboard" stays whole and matches nothing.
  if (rest.starts_with("key") && rest.size() == 4) rest.remove_prefix(3);
  if (rest.starts_with("digit") && rest.size() == 6) rest.remove_prefix(5);
  if (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'z') {
    canonical = std::string(1, static_cast<char>(rest[0] - 'a' + 'A'));
    // The keysym is that of the lower-case letter although the name is upper case: "d" gives "D"
    // and XK_a + 3.
    return NamedKey{"", "", static_cast<std::uint32_t>(XK_a + (rest[0] - 'a'))};
  }
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') {
    canonical = std::string(1, rest[0]);
    return NamedKey{"", "", static_cast<std::uint32_t>(XK_0 + (rest[0] - '0'))};
  }
  // Reads one or two decimal digits and gives -1 for anything else; the length limit also rules
  // out overflow.
  const auto number = [](std::string_view digits) -> int {
    if (digits.empty() || digits.size() > 2) return -1;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  if (name.starts_with("f")) {
    const int n = number(std::string_view(name).substr(1));
    // "f12" gives XK_F1 + 11, while "f0" and "f25" fall through as unknown. "f09" is accepted and
    // named "F9".
    if (n >= 1 && n <= 24) {
      canonical = fmt::format("F{}", n);
      return NamedKey{"", "", static_cast<std::uint32_t>(XK_F1 + (n - 1))};
    }
  }
  if (name.starts_with("numpad")) {
    const int n = number(std::string_view(name).substr(6));
    // The size test allows one digit only; without it "numpad05" would pass as 5.
    if (n >= 0 && n <= 9 && name.size() == 7) {
      canonical = fmt::format("Numpad{}", n);
      return NamedKey{"", "", static_cast<std::uint32_t>(XK_KP_0 + n)};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  if (text.empty()) return fail("the shortcut is empty");
  std::vector<std::string_view> parts;
  // Text after the last plus sign is kept as a part even when empty, so "Ctrl+" yields "Ctrl" and
  // "" and is refused below.
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  bool have_key = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return fail(fmt::format("\"{}\" has an empty part", text));
    const std::string name = lower(part);
    const auto modifier = std::find_if(kModifiers.begin(), kModifiers.end(),
                                       [&](const NamedModifier& m) { return m.name == name; });
    if (modifier != kModifiers.end()) {
      if (have_key) return fail(fmt::format("the modifier \"{}\" comes after the key", part));
      // Repeating a modifier is harmless, as its bit is simply set again.
      shortcut.modifiers |= modifier->bit;
      continue;
    }
    if (have_key) return fail(fmt::format("\"{}\" names more than one key", text));
    // The table is tried before the patterns. pattern_key writes the canonical name straight into
    // shortcut.key, and only when it matches.
    const auto key =
        std::find_if(kKeys.begin(), kKeys.end(), [&](const NamedKey& k) { return k.name == name; });
    if (key != kKeys.end()) {
      shortcut.keysym = key->keysym;
      shortcut.key = std::string(key->canonical);
    } else if (auto pattern = pattern_key(name, shortcut.key)) {
      shortcut.keysym = pattern->keysym;
    } else {
      return fail(fmt::format("unknown key \"{}\"", part));
    }
    have_key = true;
  }
  // Reached with modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return fail(fmt::format("\"{}\" has no key besides its modifiers", text));
  return shortcut;
}

// For a parsed shortcut the result parses back to an equal one: "shift+cmdorctrl+esc" becomes
// "Ctrl+Shift+Escape".
std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kShortcutControl) text += "Ctrl+";
  if (shortcut.modifiers & kShortcutShift) text += "Shift+";
  if (shortcut.modifiers & kShortcutAlt) text += "Alt+";
  if (shortcut.modifiers & kShortcutSuper) text += "Super+";
  return text + shortcut.key;
}

}  // namespace vx::platform

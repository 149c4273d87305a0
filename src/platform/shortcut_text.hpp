#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The text form of a keyboard shortcut as the settings keep it: modifier names and one key name
// joined by "+" ("Ctrl+Space", "CommandOrControl+Shift+D", "Alt+F9"), names in any letter case.
namespace vx::platform {

// Modifier bits of a shortcut.
enum ShortcutModifier : std::uint8_t {
  kShortcutShift = 1,
  kShortcutControl = 2,
  kShortcutAlt = 4,
  kShortcutSuper = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;
  // The X keysym of the key.
  std::uint32_t keysym = 0;
  // The key's canonical name ("Space", "A", "F9").
  std::string key;

  bool operator==(const Shortcut&) const = default;
};

// Parses a shortcut text; the error is the parser's message (without the caller's preamble).
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

// The canonical text of a shortcut ("Ctrl+Shift+Space").
std::string shortcut_text(const Shortcut& shortcut);

}  // namespace vx::platform

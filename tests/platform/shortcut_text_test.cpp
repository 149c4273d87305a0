/*
 * Checks shortcut texts in both directions: parse_shortcut turns a text into modifier bits and an
 * X11 key symbol, and shortcut_text writes the result back in one canonical spelling. One table
 * holds accepted texts, the other refused texts with their exact messages.
 */
#include "platform/shortcut_text.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace vx::platform {
namespace {

TEST(ShortcutText, ParsesModifiersAndKeysInAnyCase) {
  struct Case {
    std::string_view text;
    std::uint8_t modifiers;
    std::uint32_t keysym;
    std::string_view canonical;
  };
  // Different spellings meet in one form: "control+shift+d" gives the lower-case symbol XK_d but
  // is written "Ctrl+Shift+D". A repeated modifier counts once, and a key without modifiers is
  // valid.
  const Case cases[] = {
      {"Ctrl+Space", kShortcutControl, XK_space, "Ctrl+Space"},
      {"control+shift+d", kShortcutControl | kShortcutShift, XK_d, "Ctrl+Shift+D"},
      {"CommandOrControl+KeyK", kShortcutControl, XK_k, "Ctrl+K"},
      {"Alt+F9", kShortcutAlt, XK_F9, "Alt+F9"},
      {"Super+F24", kShortcutSuper, XK_F24, "Super+F24"},
      {"Shift+Digit5", kShortcutShift, XK_5, "Shift+5"},
      {"Ctrl+Alt+Numpad0", kShortcutControl | kShortcutAlt, XK_KP_0, "Ctrl+Alt+Numpad0"},
      {"Ctrl+ArrowUp", kShortcutControl, XK_Up, "Ctrl+Up"},
      {"Ctrl+,", kShortcutControl, XK_comma, "Ctrl+Comma"},
      {"F12", 0, XK_F12, "F12"},
      {"Ctrl+Ctrl+Enter", kShortcutControl, XK_Return, "Ctrl+Enter"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    EXPECT_EQ(shortcut_text(*parsed), c.canonical) << c.text;
  }
}

TEST(ShortcutText, RejectsBadTextsWithTheReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Parts are split at '+' and not trimmed, so "Ctrl + Space" fails on "Ctrl " with its trailing
  // blank. An unknown word before the key is reported as a key, as with "Hyper". F25 and F0 lie
  // just outside the function keys, whose upper end F24 is accepted above.
  const Case cases[] = {
      {"", "the shortcut is empty"},
      {"Ctrl+", "\"Ctrl+\" has an empty part"},
      {"+Space", "\"+Space\" has an empty part"},
      {"Ctrl++Space", "\"Ctrl++Space\" has an empty part"},
      {"Ctrl+Shift", "\"Ctrl+Shift\" has no key besides its modifiers"},
      {"Ctrl+A+B", "\"Ctrl+A+B\" names more than one key"},
      {"Space+Ctrl", "the modifier \"Ctrl\" comes after the key"},
      {"Ctrl+Spacebar", "unknown key \"Spacebar\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"Ctrl+Numpad10", "unknown key \"Numpad10\""},
      {"Ctrl + Space", "unknown key \"Ctrl \""},
      {"Hyper+Space", "unknown key \"Hyper\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vx::platform

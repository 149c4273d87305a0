#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

// The session's CLIPBOARD selection. The text written here is held and served (as UTF-8) by this
// process, from a connection and a thread ("clipboard-owner") of its own, for as long as no other
// program takes the selection, so it stays pasteable after the write. X11 keeps no clipboard
// sequence number, so this layer counts one: every change of the selection's owner that the
// XFIXES extension reports (also the process's own writes and an owner that went away).
//
// A write may also take the PRIMARY selection with the same text, for programs that paste that
// one (xterm). PRIMARY is then held for the same span: it is given up when CLIPBOARD is lost or
// the next write leaves it out, and while it is held its owner changes count too.
namespace vx::platform {

enum class Selections {
  clipboard,
  clipboard_and_primary,
};

// One write: takes the selections with `text` and returns the sequence number right after it.
// The error is a sentence naming what failed (no display, the server refused the ownership, no
// answer).
[[nodiscard]] Result<std::uint32_t> x11_write_clipboard_text(std::string_view text,
                                                             Selections selections = Selections::clipboard);

// The current sequence number, with every owner change the server made before this call counted;
// nothing when the clipboard cannot be reached or did not answer.
std::optional<std::uint32_t> x11_clipboard_sequence();

// Whether this process still owns the selections of its last write and serves exactly `text`;
// nothing when the owner thread cannot be asked.
std::optional<bool> x11_clipboard_serves(std::string_view text);

}  // namespace vx::platform

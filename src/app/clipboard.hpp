#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/result.hpp"

// The one clipboard write of the application, with its retries, and the lock that serialises
// every copy and every delivery in the process.
namespace vx::app {

// A successful write.
struct ClipboardWrite {
  std::uint32_t sequence = 0;  // the clipboard sequence number read right after the write
  std::uint8_t attempts = 0;   // 1 to 7
};

// The process-wide clipboard lock: a copy holds it around copy_to_clipboard, a delivery from
// before its first focus probe until its outcome is known.
[[nodiscard]] std::unique_lock<std::mutex> lock_clipboard();

// One write attempt: the sequence number after the write, or the reason it failed.
using ClipboardWriter = std::function<Result<std::uint32_t>(std::string_view text)>;

// Writes the text to the session's clipboard in up to seven attempts (waits of 0, 8, 16, 24, 32,
// 48 and 64 ms before them). Errors: "Clipboard text contains a NUL character.", "Clipboard worker
// failed: {}", "Could not copy text to the clipboard: {}". The caller holds the clipboard lock.
[[nodiscard]] Result<ClipboardWrite> copy_to_clipboard(std::string_view text);

// The same with the attempt given (the X11 owner in copy_to_clipboard).
[[nodiscard]] Result<ClipboardWrite> copy_to_clipboard(std::string_view text, const ClipboardWriter& write);

}  // namespace vx::app

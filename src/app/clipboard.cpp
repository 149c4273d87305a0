/*
 * Tries a single clipboard write up to seven times, sleeping between tries; neither overload takes
 * the process-wide lock, so the caller must already hold it.
 */
#include "app/clipboard.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "platform/x11_clipboard.hpp"

namespace vx::app {

std::unique_lock<std::mutex> lock_clipboard() {
  static std::mutex* mutex = new std::mutex();  // never destroyed: a copy may run at exit
  return std::unique_lock<std::mutex>(*mutex);
}

Result<ClipboardWrite> copy_to_clipboard(std::string_view text) {
  return copy_to_clipboard(text, [](std::string_view t) { return platform::x11_write_clipboard_text(t); });
}

Result<ClipboardWrite> copy_to_clipboard(std::string_view text, const ClipboardWriter& write) {
  using namespace std::chrono_literals;
  // Checked before the first attempt because waiting cannot cure it.
  if (text.find('\0') != std::string_view::npos) return fail("Clipboard text contains a NUL character.");
  // Another program may hold the clipboard for a moment; the delays add up to 192 ms.
  constexpr std::array<std::chrono::milliseconds, 7> kDelays{0ms, 8ms, 16ms, 24ms, 32ms, 48ms, 64ms};
  std::string last_error;
  for (std::size_t attempt = 0; attempt < kDelays.size(); ++attempt) {
    if (kDelays[attempt] > 0ms) std::this_thread::sleep_for(kDelays[attempt]);
    Result<std::uint32_t> written = fail("");
    try {
      // Just a returned error leads to another try; an exception ends the copy at once, whatever
      // attempts are left.
      written = write(text);
    } catch (const std::exception& error) {
      return fail(std::string("Clipboard worker failed: ") + error.what());
    } catch (...) {
      return fail("Clipboard worker failed: unknown failure");
    }
    // The index starts at 0, so a success on the third pass, after waits of 8 and 16 ms, reports 3
    // attempts.
    if (written) return ClipboardWrite{*written, static_cast<std::uint8_t>(attempt + 1)};
    last_error = std::move(written).error();
  }
  // Carries the reason of the seventh attempt; earlier reasons are overwritten.
  return fail("Could not copy text to the clipboard: " + last_error);
}

}  // namespace vx::app

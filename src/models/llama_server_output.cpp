/*
 * Turns a child's two byte streams into lines and picks the layer counts out of one kind of line.
 * Each reader thread owns one stream and runs the same loop over the shared callbacks until that
 * stream ends, and a shared countdown tells the later thread to announce the end. The line parser
 * keeps no state and the readers don't call it; a line handler passes lines to it.
 */
#include "models/llama_server_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.hpp"

namespace vx::models {

namespace {

constexpr std::string_view kOffloadStart = "offloaded ";
constexpr std::string_view kOffloadEnd = " layers to GPU";

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Overflow fails through from_chars, which also refuses a minus sign for an unsigned type;
// leftover characters fail the end check, so "33 " or "33x" gives none.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  // llama.cpp's log may sign its counts.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<OffloadFigures> parse_offload_line(std::string_view line) {
  const std::size_t start = line.find(kOffloadStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + kOffloadStart.size();
  // The end marker is searched for after the start marker. "offloaded 33/35 layers to GPU" leaves
  // "33/35" between them, which gives 33 and 35.
  const std::size_t end = line.find(kOffloadEnd, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view between = trim(line.substr(from, end - from));
  const std::size_t slash = between.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto offloaded = parse_count(between.substr(0, slash));
  const auto total = parse_count(between.substr(slash + 1));
  if (!offloaded || !total || *total < 1 || *offloaded > *total) return std::nullopt;
  return OffloadFigures{*offloaded, *total};
}

// Both threads call on_line without a lock, so the handler must cope with two calls at once.
struct ServerOutputReaders::Shared {
  LineHandler on_line;
  std::function<void()> on_last_end;
  std::atomic<int> live{2};

  void read(platform::UniqueFd stream) noexcept {
    try {
      std::vector<char> buffer(kServerOutputReadBytes);
      std::string line;
      for (;;) {
        const ssize_t got = ::read(stream.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
          const char c = buffer[static_cast<std::size_t>(i)];
          // A last line without a newline is dropped at the end of the stream. Bytes past the
          // limit are skipped until the next newline, so the following line starts clean.
          if (c == '\n') {
            if (on_line) on_line(text::to_valid_utf8(line));
            line.clear();
          } else if (line.size() < kServerOutputLineBytes) {
            line.push_back(c);
          }
        }
      }
    } catch (...) {
      // A reader that fails only stops reading; the child's output is advisory.
    }
    // fetch_sub returns the value before the subtraction, so exactly one thread sees 1, even if
    // both finish together or one failed.
    if (live.fetch_sub(1) == 1 && on_last_end) {
      try {
        on_last_end();
      } catch (...) {
      }
    }
  }
};

ServerOutputReaders::ServerOutputReaders(platform::UniqueFd out, platform::UniqueFd err, LineHandler on_line,
                                         std::function<void()> on_last_end)
    : shared_(std::make_shared<Shared>()) {
  shared_->on_line = std::move(on_line);
  shared_->on_last_end = std::move(on_last_end);
  out_ = std::thread([shared = shared_, fd = std::move(out)]() mutable { shared->read(std::move(fd)); });
  err_ = std::thread([shared = shared_, fd = std::move(err)]() mutable { shared->read(std::move(fd)); });
}

ServerOutputReaders::~ServerOutputReaders() {
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

}  // namespace vx::models

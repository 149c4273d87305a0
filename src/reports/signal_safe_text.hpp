#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Text building that allocates nothing, takes no lock and calls nothing outside this file, so that
// the panic record can be built inside a fatal-signal handler. The rules are those of the report
// helpers (compact JSON strings, path redaction, RFC 3339), written without the heap.
namespace vx::reports {

// Appends into caller-owned storage; what does not fit is dropped and marks the buffer overflowed.
class TextBuffer {
 public:
  explicit TextBuffer(std::span<char> storage) noexcept : data_(storage.data()), capacity_(storage.size()) {}

  void append(std::string_view text) noexcept;
  void push(char c) noexcept { append(std::string_view(&c, 1)); }
  void append_decimal(std::uint64_t value) noexcept;
  // Drops everything after the first `size` bytes.
  void shrink_to(std::size_t size) noexcept;

  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

// A JSON string: quotes, backslashes and control characters escaped (\b \f \n \r \t, else \u00xx
// in lower case), other characters as UTF-8, each invalid byte as U+FFFD.
void append_json_string(TextBuffer& out, std::string_view text) noexcept;

// The line with every path replaced by "[path omitted]": from a drive letter with ":" and a slash
// or backslash, a slash, or two backslashes, followed by at least one more character, up to the
// next carriage return or line feed. The same result as the path pattern of redact_line.
void append_path_redacted(TextBuffer& out, std::string_view line) noexcept;

// RFC 3339 in UTC, the fraction only when not zero and without trailing zeros; the same text as
// format_rfc3339_utc.
void append_rfc3339(TextBuffer& out, std::int64_t seconds, std::uint32_t nanoseconds) noexcept;

// "{file name}:{line}": the part after the last "/" or "\", "unknown" for an empty path, a part
// over 160 bytes or one with anything but ASCII letters, digits, ".", "_" and "-".
void append_location(TextBuffer& out, std::string_view source_path, std::uint64_t line) noexcept;

}  // namespace vx::reports

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vx::punctuation {

// The mark after one source word.
enum class PunctuationLabel : std::uint8_t { None = 0, Period = 1, Comma = 2, Question = 3, Semicolon = 4 };

// Why punctuation did not produce a result. Carries no text by design: the stage falls
// back and only logs the kind.
enum class PunctuationFailure : std::uint8_t {
  Cancelled = 0,
  Missing = 1,
  Config = 2,
  Tokenizer = 3,
  Runtime = 4,
  Load = 5,
  Inference = 6,
  Output = 7,
  Invariant = 8,
  Busy = 9,
  Unsupported = 10,
};

// The kind's name as written on the wire ("Cancelled", "Missing", ...).
std::string_view failure_name(PunctuationFailure failure);

template <typename T>
using PunctuationResult = std::expected<T, PunctuationFailure>;

// Shared stop flag owned by the caller; true means stop.
using CancelFlag = std::atomic<bool>;
inline bool is_cancelled(const CancelFlag& cancel) { return cancel.load(std::memory_order_relaxed); }

// A half-open byte range of a text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One vocabulary term as the clean-up pipeline prepares it; only the heard and written
// texts of enabled entries are read here.
struct VocabularyEntry {
  std::string heard;
  std::string written;
  std::vector<std::string> further;
  bool enabled = true;
};

}  // namespace vx::punctuation

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/generation_control.hpp"
#include "cleanup/types.hpp"

// The smart clean-up's guards: a whole-text reply of the small formatting model is kept only when
// its numbers, protected words, spoken addresses, line breaks, "!" and "?" and its wording are the
// input's, apart from punctuation, permitted casing and dropped first copies of repetitions.
namespace vx::cleanup {

// What every failure of the smart pass is reduced to; the values are stored as one byte.
enum class SmartStatus : std::uint8_t {
  NumberChanged = 0,
  ProtectedSpanChanged = 1,
  NovelContentWords = 2,
  LengthRatio = 3,
  ReplyOrRefusal = 4,
  EmptyOutput = 5,
  Timeout = 6,
  LengthStop = 7,
  IncompleteOutput = 8,
  ModelError = 9,
  UnsafeDeletionOrReordering = 10,
  UnsafeFormatting = 11,
  Cancelled = 12,
  CleanupStopped = 13,
  ContextLimit = 14,
  InputLimit = 15,
  ModeNotClean = 16,
};

template <typename T = void>
using SmartResult = std::expected<T, SmartStatus>;

inline constexpr std::string_view kSmartRepeatedFragmentOrigin = "smart_repeated_fragment";
inline constexpr std::size_t kSmartInputLimitBytes = 12'000;
inline constexpr std::size_t kSmartReplyLimitBytes = 24'000;
inline constexpr std::size_t kSmartWordLimit = 2'048;

// The snake_case name ("number_changed", ...).
std::string_view smart_status_name(SmartStatus status);
// The three control sentences to "cleanup_stopped", "cancelled" and "timeout" (whole, byte for
// byte); any other text to "model_error".
SmartStatus smart_status_for_text(std::string_view text);
// check_generation_control, its sentence mapped; nothing while the work may go on.
std::optional<SmartStatus> check_smart_control(const GenerationControl& control);

// Nothing when the reply is accepted, else the first failing guard's status.
std::optional<SmartStatus> check_smart_reply(std::string_view input, std::string_view reply,
                                             std::span<const VocabularyTerm> terms, const StopCheck& stop = {});

// Word analyses over a text and its words, results in text order.
// Spoken and written numbers by value: digit tokens normalised, number-word runs evaluated.
std::vector<std::string> spoken_number_values(std::string_view text, std::span<const CleanupWord> words);
// Words that hold a digit (as written) or a number word (lower-cased).
std::vector<std::string> number_bearing_words(std::string_view text, std::span<const CleanupWord> words);
// The same two over the words' lower-cased cores, when the caller has them already.
std::vector<std::string> spoken_number_values(std::string_view text, std::span<const CleanupWord> words,
                                              std::span<const std::string> lowered);
std::vector<std::string> number_bearing_words(std::string_view text, std::span<const CleanupWord> words,
                                              std::span<const std::string> lowered);
// Casing-protected words and the words is_smart_protected_word holds for, as written.
std::vector<std::string> protected_smart_words(std::string_view text, std::span<const CleanupWord> words,
                                               std::span<const VocabularyTerm> terms);
// For every word, the indexes just past the first copy of an immediate repetition starting there
// that may be dropped, by increasing length; or the stop's status.
SmartResult<std::vector<std::vector<std::size_t>>> repeated_fragment_skips(std::string_view text,
                                                                         std::span<const CleanupWord> words,
                                                                         std::span<const std::string> lower_cores,
                                                                         std::span<const VocabularyTerm> terms,
                                                                         const StopCheck& stop);
// The line feeds, carriage returns, "!" and "?" of the text, in order.
std::string line_and_mark_sequence(std::string_view text);

// Word predicates (exact lower-case matches).
bool is_number_word(std::string_view word);
std::optional<std::uint64_t> number_word_value(std::string_view word);
bool is_connector_word(std::string_view word);
// Capitalised inside the text and not a prose function word, or a confirmed vocabulary term's
// written form (ASCII case ignored).
bool is_smart_protected_word(std::string_view text, std::size_t core_start, std::size_t core_end, std::size_t index,
                             std::span<const VocabularyTerm> terms);
// "1,000" to "1000", "+7" to "7", "-0.50" to "-0.5"; none for anything but a signed decimal.
std::optional<std::string> normalize_number_text(std::string_view text);

}  // namespace vx::cleanup

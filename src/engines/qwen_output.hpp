#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading a Qwen3-ASR answer: the protocol header in front of the transcript, the words, repeated
// word sequences, the token rate against the audio, and the guard's decision. Pure; never fails.
namespace vx::engines {

// One Qwen3-ASR section as the recognizer or the local speech server returned it.
struct QwenSectionResult {
  std::string text;                               // raw, language header included
  std::optional<std::vector<std::string>> token_pieces;  // one per output token (offline recognizer)
  std::uint32_t token_count = 0;                  // the recognizer's count (0 for the server)
  std::optional<std::int64_t> completion_token_count;   // the server's count
  std::optional<std::string> finish_reason;       // the server's reason
  bool operator==(const QwenSectionResult&) const = default;
};

struct AsrHeader {
  enum class Kind { None, Language, BareMarker };
  Kind kind = Kind::None;
  std::string_view after_marker;  // empty without a header
};

// A language header ("language English<asr_text>…" or "English<asr_text>…"), a bare marker, or none.
AsrHeader recognise_asr_header(std::string_view text);

struct QwenLoop {
  std::uint64_t start_word = 0;
  std::uint64_t ngram_words = 0;
  std::uint64_t repetitions = 0;
  bool operator==(const QwenLoop&) const = default;
};

struct QwenOutputParse {
  std::optional<std::uint64_t> token_count;
  std::vector<QwenLoop> loops;
  std::string action = "none";           // "none", "collapse", "drop" or "review"
  std::optional<std::string> reason;     // set when the guard acted
  std::uint64_t word_count = 0;
  std::uint64_t repeated_words = 0;
  std::uint64_t non_loop_words = 0;
  double rate_token_allowance = 0.0;     // 20 tokens per second of audio, plus 32
  std::optional<std::string> rate_exemption;  // "cjk_text" or "short_response"
  bool rate_exceeded = false;
  std::string parsed_text;
  std::optional<std::string> original_text;   // the text before a "drop" or "collapse"
  std::string protocol = "none";         // "none", "header_stripped" or "bare_marker_stripped"
  std::optional<std::string> review_reason;
};

inline constexpr std::string_view kAsrMarker = "<asr_text>";

// Whether a word, fully lower-cased, is "language", "langue", "lingua" or "língua".
bool is_asr_header_word(std::string_view word);
// The words of a text between runs of Unicode white space.
std::vector<std::string_view> split_at_white_space(std::string_view text);

// Strips an accepted header, counts words and loops, checks the token rate against
// `duration_seconds` of audio and applies the guard's action.
QwenOutputParse parse_qwen_output(const QwenSectionResult& result, double duration_seconds);

}  // namespace vx::engines

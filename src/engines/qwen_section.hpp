#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "engines/qwen_output.hpp"

// One Qwen3-ASR audio section turned into raw recognizer output: as a WAV file in a chat request
// to the local speech server, or decoded by the CPU offline recognizer; and the language label
// Qwen3-ASR writes in front of its text.
namespace vx::engines {

class LocalSpeechServer;
struct SherpaEngine;

inline constexpr std::size_t kSpeechResponseLimitBytes = 4 * 1024 * 1024;

struct LocalSpeechReply {
  std::string content;
  std::string finish_reason;  // "stop" or "length"
  std::optional<std::int64_t> completion_tokens;
  bool operator==(const LocalSpeechReply&) const = default;
};

// Eight tokens per second of audio, rounded up, counting at most 60 seconds, plus 32.
std::uint32_t speech_max_tokens(std::size_t sample_count);

// The section as a 16 kHz mono 16-bit PCM WAV file; a non-finite sample is refused.
[[nodiscard]] Result<std::string> encode_section_wav(std::span<const float> samples);

// Standard base64 with padding.
std::string encode_base64(std::string_view bytes);

// The server's chat-completion answer read into a reply, with the checks in their order.
[[nodiscard]] Result<LocalSpeechReply> read_speech_completion(std::string_view body);

// One chat request for a section of at least one 16 kHz sample.
[[nodiscard]] Result<LocalSpeechReply> transcribe_local_speech(const LocalSpeechServer& server,
                                                               std::span<const float> samples);

// The section through the engine's backend: its local speech server or its offline recognizer.
[[nodiscard]] Result<QwenSectionResult> transcribe_qwen_section(const SherpaEngine& engine,
                                                                std::span<const float> samples);

// The language name in front of the marker ("language English<asr_text>…" gives "English"); none
// for "None", for anything but letters, spaces and "-", or without a marker.
std::optional<std::string> parse_asr_language_label(std::string_view text);

}  // namespace vx::engines

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "engines/recognition_types.hpp"
#include "meetings/cancel_token.hpp"
#include "platform/secret.hpp"

// Meeting transcription by the user's OpenRouter speech model: a saved WAV file read once, sent
// in chunks of at most 30 s cut at a quiet moment, and the chunk texts joined into one result.
namespace vx::meetings {

// The chunk length and the range in which a chunk may end early at a quiet moment (16 kHz samples).
inline constexpr std::size_t kSpeechChunkSamples = 480'000;
inline constexpr std::size_t kSpeechEarliestCut = 448'000;
inline constexpr std::size_t kSpeechQuietWindow = 1'600;
// A window whose sum of squares is at most this counts as quiet.
inline constexpr double kSpeechQuietThreshold = 1.6e-5;
// A chunk whose sum of squares is at most its sample count times this is silent and never sent.
inline constexpr double kSpeechSilencePerSample = 1e-8;
inline constexpr std::size_t kSpeechChunkTextLimit = 65'536;
inline constexpr std::size_t kSpeechTranscriptLimit = 2'097'151;
inline constexpr int kSpeechMaxTokens = 8192;

// What the transcription job hands over: the speech model id and the connection key (wiped when dropped).
struct CloudSpeechSettings {
  std::string model_id;
  platform::SecretBytes key;
};

// The file as one recognition result with a segment per chunk that had words. A failure after some
// text keeps that text, marked incomplete, with the failure among its warnings; a cancel always
// ends with "AI operation cancelled.".
[[nodiscard]] Result<engines::RecognitionResult> transcribe_file_with_openrouter(const CloudSpeechSettings& settings,
                                                                                const std::filesystem::path& wav,
                                                                                const CancelToken& token);

}  // namespace vx::meetings

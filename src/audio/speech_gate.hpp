#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "common/result.hpp"

namespace vx::audio {

// What the speech gate saw in one stretch of 16 kHz audio; the optional values are absent
// when no block was analysed.
struct SpeechGateStats {
  std::optional<double> min_flatness;
  std::optional<double> mean_flatness;
  std::optional<double> min_emphasized_flatness;
  std::uint64_t blocks = 0;
  std::uint64_t analysed_blocks = 0;
  std::uint64_t speech_samples = 0;
  std::uint64_t longest_speech_run = 0;
  double max_rms = 0.0;
  double max_band_ratio = 0.0;
  double max_emphasized_band_ratio = 0.0;
};

// Where the first run of more than 100 ms of speech-like blocks begins and the last one ends.
struct SpeechSpan {
  bool found = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The retained 16 kHz audio of one long transcription with one companion value per sample (the
// speech-gate samples of the Qwen planner, a second copy of the audio for Granite). Indices are
// absolute sample numbers from the first sample ever appended.
struct GatedAudioTrack {
  std::deque<float> audio;
  std::deque<float> companion;
  std::uint64_t retained_start = 0;  // absolute index of audio.front()
  std::uint64_t end = 0;             // one past the last appended sample
  std::uint64_t retention_limit = 0;
};

// Tests 16 kHz audio in blocks of 512 for speech by level and spectral shape; fails on
// non-finite samples or when `cancel` is set.
[[nodiscard]] Result<SpeechGateStats> compute_speech_gate(std::span<const float> samples,
                                                          const std::atomic<bool>* cancel = nullptr);

// The span of sustained speech in a whole buffer, block by block.
[[nodiscard]] Result<SpeechSpan> speech_gate_block(std::span<const float> samples);

// Appends source and gate samples in step and trims both queues to the retention limit.
[[nodiscard]] Result<> check_gate_alignment(GatedAudioTrack& track, std::span<const float> source,
                                            std::span<const float> gate);

}  // namespace vx::audio

#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/noise_filter.hpp"
#include "common/result.hpp"
#include "engines/offline_decoding.hpp"
#include "engines/qwen_fragments.hpp"
#include "engines/sherpa_runtime.hpp"
#include "engines/transcript_sections.hpp"

// The CPU sherpa stream's long-audio path: 16 kHz audio goes through the detector in 512-sample
// blocks; Whisper and Parakeet decode each detector segment, while Qwen3-ASR also runs a noise
// filter, keeps source and filtered audio on a gated track and plans speech-aligned windows of at
// most 20 s, which are transcribed, reviewed and guarded against stray fragments.
namespace vx::engines {

inline constexpr std::uint64_t kQwenPreRoll = 1'600;
inline constexpr std::uint64_t kQwenHardCap = 320'000;
inline constexpr std::uint64_t kQwenTailAfterSpeech = 3'200;
inline constexpr std::uint64_t kQwenClosingPause = 24'000;
inline constexpr std::uint64_t kQwenCutPause = 9'600;
inline constexpr std::uint64_t kQwenCutKeep = 4'800;
inline constexpr std::uint64_t kWindowRetention = 352'000;
inline constexpr std::string_view kFinalTailMisaligned = "Final-tail source and gate samples are misaligned.";

// The noise filter in front of the Qwen detector, with the source samples delayed to match it.
struct SpeechFilterState {
  std::deque<float> delay;
  audio::NoiseFilterState noise = audio::NoiseFilterState::create();
  bool delayed_source = true;
  std::uint64_t skip = audio::kNoiseFilterDelay;
};

struct GateTrackBlock {
  std::vector<float> source;
  std::vector<float> filtered;
};
// Source and filtered samples of equal length; the final call flushes the filter's latency.
GateTrackBlock compute_speech_gate_track(SpeechFilterState& filter, std::span<const float> samples, bool final);

// The gated track with the window planner's bookkeeping.
struct QwenWindowPlanner {
  GatedAudioTrack track;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> speech_spans;
  std::vector<AudioWindow> planned_windows;
  std::uint64_t window_cursor = 0;
  std::uint64_t target_window_samples = 240'000;
  std::uint64_t furthest_speech_end = 0;
};

// Adds a detector span [start, end) to the open window, closing windows at a long pause and at the
// hard cap; the final span skips the pause check.
[[nodiscard]] Result<> add_speech_span(QwenWindowPlanner& planner, std::uint64_t start, std::uint64_t end, bool final);
// Closes the open window (if it has spans) with `reason`, at most at `limit` when `hard`.
void plan_qwen_windows(QwenWindowPlanner& planner, std::string_view reason, bool hard, std::uint64_t limit);

// The CPU sherpa stream.
struct WindowStreamState {
  const SherpaEngine* engine = nullptr;
  std::vector<float> pending_source;
  std::vector<float> pending_filtered;
  std::optional<SpeechFilterState> filter;
  std::optional<QwenWindowPlanner> planner;
  bool windowing = true;
  SegmentedStreamRecord record;
  std::vector<QwenWindowResult> window_results;
};

// The state for a stream on `engine`: filter and planner only for the Qwen3-ASR ids.
WindowStreamState begin_window_stream(const SherpaEngine& engine);

// Appends 16 kHz audio (through the filter when there is one) and pushes it through the detector.
[[nodiscard]] Result<> feed_window_audio(WindowStreamState& stream, SegmentStore& segments,
                                         std::span<const float> samples);
[[nodiscard]] Result<> push_qwen_window_audio(WindowStreamState& stream, SegmentStore& segments, bool final);
[[nodiscard]] Result<> drain_qwen_detector_segments(WindowStreamState& stream, SegmentStore& segments);
// Plans the window the current audio calls for and transcribes every planned window.
[[nodiscard]] Result<> plan_ready_windows(WindowStreamState& stream, SegmentStore& segments, bool final);

struct QwenWindowOutcome {
  std::string text;
  std::vector<std::string> warnings;
  std::optional<std::string> original_text;
  bool incomplete = false;
  std::optional<std::string> detected_language;
};
// One piece of 16 kHz audio through the engine's backend, with the Qwen3-ASR review for Qwen ids.
[[nodiscard]] Result<QwenWindowOutcome> run_qwen_window(const SherpaEngine& engine, std::span<const float> samples);
// Transcribes a planned window into a segment and re-judges every window with the fragment guard.
[[nodiscard]] Result<> transcribe_qwen_windows(WindowStreamState& stream, SegmentStore& segments, AudioWindow window);

}  // namespace vx::engines

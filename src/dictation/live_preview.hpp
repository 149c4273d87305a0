#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_backlog.hpp"
#include "audio/microphone.hpp"
#include "dictation/engine.hpp"
#include "dictation/live_preview_record.hpp"
#include "models/model_verification.hpp"
#include "models/probes.hpp"

// The live preview: while a slower dictation model works, the small streaming model runs in a
// second, low-impact recognition worker on a copy of the captured audio and shows its running text
// as `Preview`. It restarts from the main recognition's position whenever that one moves, and never
// touches the dictation's result.
namespace vx::dictation {

inline constexpr std::string_view kLivePreviewModel = "moonshine-tiny-streaming";
inline constexpr std::size_t kPreviewChannelChunks = 512;
inline constexpr std::size_t kPreviewBufferSamples = 720'000;  // 45 s at 16 kHz
inline constexpr double kPreviewSampleRate = 16'000.0;
inline constexpr double kPreviewFeedSeconds = 0.1;
inline constexpr std::chrono::milliseconds kPreviewSendInterval{100};
inline constexpr std::chrono::milliseconds kPreviewChunkWait{30};
inline constexpr std::uint64_t kPreviewMemoryFloor = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kPreviewMemoryMargin = 262'144'000;  // 250 MiB

// What the admission reads; an empty member takes the process's own.
struct PreviewAdmissionSources {
  // The files state of the preview model in a models folder.
  std::function<models::VerifyOutcome(const std::filesystem::path&)> preview_files;
  models::ResourceManager* resources = nullptr;
  std::function<models::SystemMemory()> memory;
};

// The available memory a preview needs: max(15 % of the total, 1 GiB) + 250 MiB, the 15 %
// truncated and the sum saturating; 1 GiB + 250 MiB when the total is unknown.
std::uint64_t live_preview_memory_need(std::optional<std::uint64_t> total_bytes);

// Whether a preview may run beside a dictation on `dictation_model`: the setting on, a model
// outside the Moonshine family, the preview model's files ready, the resource state usable and
// no update restart pending, and enough available memory (admitted when that cannot be read).
bool live_preview_admission(const std::filesystem::path& models_dir, bool live_preview,
                            std::string_view dictation_model, const PreviewAdmissionSources& sources = {});

// The preview's own conversion to 16 kHz, chunk by chunk: samples cleaned (NaN and infinities to
// 0, the rest clamped to [-1, 1]), 16 kHz passed through, other rates interpolated linearly with
// the position and the last sample carried across chunks of one rate.
class PreviewResampler {
 public:
  void push(std::span<const float> samples, std::uint32_t rate, std::deque<float>& out);
  // The next chunk starts afresh, whatever its rate.
  void reset() { previous_rate_ = 0; }

 private:
  double position_ = 1.0;
  std::uint32_t previous_rate_ = 0;
  float previous_ = 0.0f;
};

// The bounded channel from the backlog thread to the preview. The offer never waits: a chunk that
// finds the channel full is dropped, and the preview sees the jump in frame indices.
class PreviewAudioChannel {
 public:
  explicit PreviewAudioChannel(std::size_t capacity = kPreviewChannelChunks) : capacity_(capacity) {}

  // False when the chunk was dropped (full or closed).
  bool offer(audio::PreviewChunk chunk);
  // Nothing more will be offered.
  void close();
  // Waits up to `wait` for a chunk, then takes every chunk waiting; true once closed and drained.
  bool take(std::chrono::milliseconds wait, std::vector<audio::PreviewChunk>& out);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<audio::PreviewChunk> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// A started preview: the job's handle and the offer the backlog thread feeds. Dropping the last
// copy of the offer closes the channel.
struct StartedPreview {
  LivePreviewHandle handle;
  audio::PreviewOffer offer;
};

// None when not admitted. Otherwise counts the preview in and starts "dictation-live-preview";
// when that thread cannot start, the count goes back and the handle has no thread (the
// dictation runs without preview).
std::optional<StartedPreview> start_live_preview(bool admitted, DictationEngine& engine, std::uint64_t session_id,
                                                 std::shared_ptr<audio::CaptureState> capture,
                                                 std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace vx::dictation

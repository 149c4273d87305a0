#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "engines/qwen_output.hpp"
#include "engines/sherpa_runtime.hpp"

// Recognising a stream segment by segment: the detector's finished speech segments are drained,
// guarded against decoding silence, decoded (Qwen3-ASR with its output handling and one retry) and
// committed as timed segments of the stream, whose warnings are merged into one bounded list.
namespace vx::engines {

inline constexpr std::size_t kMostDistinctWarnings = 63;
inline constexpr std::string_view kAdditionalWarningsNotice =
    "Additional recognition warnings occurred; review the recording before using its text.";
inline constexpr std::uint32_t kSegmentSampleRate = 16000;

// The segment map of the stream that owns the decoding: the stream kind gives it per call.
class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  // The committed texts in time order, empty ones skipped, joined with one space.
  virtual std::string final_text() const = 0;
  virtual void insert(std::uint64_t id, float start_seconds, float end_seconds, std::string text, bool complete) = 0;
  // Replaces the text of a committed segment; false when there is none with that id.
  virtual bool set_text(std::uint64_t id, std::string text) = 0;
};

// What a segmented stream keeps besides its segment map; positions are 16 kHz samples.
struct SegmentedStreamRecord {
  std::uint64_t next_segment_id = 1;
  std::uint64_t since_segment = 0;  // samples fed since the last drained segment
  std::uint64_t total_fed = 0;
  std::uint64_t base_offset = 0;    // absolute index of the detector's sample 0
  bool incomplete = false;
  std::vector<std::string> warnings;
  std::optional<std::string> original_text;
};

// One decoded piece of audio before it is committed.
struct DecodedPiece {
  std::string text;
  std::optional<std::string> original_text;
  std::vector<std::string> warnings;
  bool incomplete = false;
};

struct QwenDecodeOutcome {
  QwenSectionResult section;
  QwenOutputParse parse;
  std::vector<std::string> warnings;
  std::string status;  // a protocol class, "output_guard", "decode_retry_ok", "review_retry_ok", "review_required"
  bool incomplete = false;
};

// The next finished segment of the detector, copied out and removed; none when it is empty.
struct DetectorSegment {
  std::int32_t start = 0;
  std::vector<float> samples;
};
std::optional<DetectorSegment> take_detector_segment(const SherpaFunctions& api, const sherpa::VoiceActivityDetector* vad);

// Adds each new warning unless present; past 63 entries a new one becomes the single notice.
void merge_recognition_warnings(std::vector<std::string>& list, const std::vector<std::string>& added);

// Not digital silence, and a run of at least 1,024 speech samples in the energy gate.
[[nodiscard]] Result<bool> confirm_segment_speech(std::span<const float> samples);

struct GpuDecode {
  std::string text;
  std::uint32_t token_count = 0;
};
// One decode of 16 kHz samples on a fresh offline stream of the recognizer.
[[nodiscard]] Result<GpuDecode> run_gpu_offline_decode(const SherpaFunctions& api,
                                                       const sherpa::OfflineRecognizer* recognizer,
                                                       std::span<const float> samples);

// The loop guard's action turned into the outcome's warning and status.
QwenDecodeOutcome apply_qwen_output_guard(QwenSectionResult section, QwenOutputParse parse, bool truncated);
// The token-limit verdict on an outcome.
QwenDecodeOutcome finish_qwen_outcome(QwenDecodeOutcome outcome, bool truncated);

// One Qwen3-ASR piece of `duration_seconds`: `attempt` decodes it afresh each time it is called;
// a failed first decode is tried once more, ambiguous output once on a fresh stream.
using QwenAttempt = std::function<Result<QwenSectionResult>()>;
QwenDecodeOutcome decode_qwen_piece(const QwenAttempt& attempt, double duration_seconds);

// A Qwen outcome as the piece a stream commits.
DecodedPiece qwen_outcome_piece(const QwenDecodeOutcome& outcome);

// Commits a drained piece at detector position `start` with `count` samples; a blank text adds
// no segment but still counts as the last segment.
void commit_decoded_segment(SegmentedStreamRecord& record, SegmentStore& segments, DecodedPiece piece,
                            std::int32_t start, std::int32_t count);

// Drains every finished segment of the CUDA engine's detector into the stream; only a failed
// speech confirmation is an error.
[[nodiscard]] Result<> decode_offline_segment(const GpuEngine& engine, SegmentedStreamRecord& record,
                                              SegmentStore& segments);

// The CUDA stream's feeding: 512-sample windows into the detector, a flush and reset after 20 s
// without a segment; the final step pads the rest with zeros and flushes.
struct OfflineFeed {
  std::vector<float> pending;
  SegmentedStreamRecord record;
};
inline constexpr std::size_t kDetectorBlock = 512;
inline constexpr std::uint64_t kDetectorIdleLimit = 320'000;
[[nodiscard]] Result<> feed_offline_audio(const GpuEngine& engine, OfflineFeed& feed, SegmentStore& segments,
                                          bool final);

}  // namespace vx::engines

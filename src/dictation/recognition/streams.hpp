#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/resample.hpp"
#include "common/result.hpp"
#include "dictation/recognition/protocol.hpp"
#include "dictation/recognition/worker_stream.hpp"
#include "engines/moonshine_runtime.hpp"
#include "engines/offline_decoding.hpp"
#include "engines/qwen_windows.hpp"
#include "engines/speech_engine.hpp"

// Recognition streams: one pass of audio through a loaded speech engine (begun, fed blocks of mono
// audio at any rate, asked for interim text, finished into a result), one kind per engine variant,
// and the segment helpers every kind shares.
namespace vx::dictation {

// Segments by id; a segment with the id of an existing one replaces it.
using SegmentMap = std::map<std::uint64_t, Segment>;

inline constexpr std::uint32_t kMaxInputSampleRate = 384'000;

inline constexpr std::string_view kInvalidInputSampleRate = "Invalid input sample rate.";
inline constexpr std::string_view kStreamAlreadyStopped = "Recognition stream is already stopped.";
inline constexpr std::string_view kUnfinishedFinalSegment =
    "Recognition returned an unfinished final segment; available text was retained for review.";
inline constexpr std::string_view kInvalidMoonshineTranscript = "Moonshine returned an invalid transcript.";
inline constexpr std::string_view kInvalidMoonshineText = "Moonshine returned invalid UTF-8 text.";

// One stream on a Moonshine transcriber. The engine's function table and transcriber must outlive
// it; a stream still holding its native stream frees it when dropped.
struct MoonshineStream {
  MoonshineStream(const engines::MoonshineFunctions& table, std::int32_t transcriber_handle,
                  std::int32_t stream_handle) noexcept
      : functions(&table), transcriber(transcriber_handle), stream(stream_handle) {}
  MoonshineStream(MoonshineStream&& other) noexcept;
  MoonshineStream& operator=(MoonshineStream&&) = delete;
  MoonshineStream(const MoonshineStream&) = delete;
  MoonshineStream& operator=(const MoonshineStream&) = delete;
  ~MoonshineStream() { free_native(); }

  // Frees the native stream once; later calls do nothing.
  void free_native() noexcept;

  const engines::MoonshineFunctions* functions;
  SegmentMap segments;
  // Audio seconds added since the transcript was last read.
  double seconds_added = 0.0;
  std::int32_t transcriber = -1;
  std::int32_t stream = -1;  // -1 once freed
  bool stopped = false;
};

// The two sherpa-onnx kinds: a stream on the CPU engine (detector segments, or planned windows for
// Qwen3-ASR) and one on the CUDA engine (decoded segment by segment).
struct WindowStream {
  audio::StreamResampler resampler;
  engines::WindowStreamState state;
  SegmentMap segments;
};

struct OfflineStream {
  const engines::GpuEngine* engine = nullptr;
  audio::StreamResampler resampler;
  engines::OfflineFeed feed;
  SegmentMap segments;
};
using WindowStreamPtr = std::unique_ptr<WindowStream>;
using OfflineStreamPtr = std::unique_ptr<OfflineStream>;

// A stream of the kind its engine's variant calls for.
class RecognitionStream {
 public:
  enum class Kind { Worker, Moonshine, Window, Offline };
  using Variant =
      std::variant<WorkerStream, MoonshineStream, WindowStreamPtr, OfflineStreamPtr>;

  explicit RecognitionStream(Variant stream);
  RecognitionStream(RecognitionStream&&) noexcept;
  RecognitionStream& operator=(RecognitionStream&&) = delete;
  RecognitionStream(const RecognitionStream&) = delete;
  RecognitionStream& operator=(const RecognitionStream&) = delete;
  ~RecognitionStream();

  Kind kind() const;
  // The segment map of an in-process kind; none for the worker kind.
  const SegmentMap* segments() const;
  MoonshineStream* moonshine() { return std::get_if<MoonshineStream>(&stream_); }
  // The worker kind, whose interrupted flag and committed seconds the recognition thread reads.
  WorkerStream* worker() { return std::get_if<WorkerStream>(&stream_); }
  WindowStream* window();
  OfflineStream* offline();
  const WorkerStream* worker() const { return std::get_if<WorkerStream>(&stream_); }

  Variant& value() { return stream_; }
  const Variant& value() const { return stream_; }

 private:
  Variant stream_;
};

// Opens a stream on the engine, which stays owned by the caller and must outlive the stream. The
// cancel flag (absent: never set) matters only for the worker kind.
[[nodiscard]] Result<RecognitionStream> begin_recognition_stream(engines::SpeechEngine& engine,
                                                                 const std::atomic<bool>* cancel = nullptr);
// Feeds mono samples at their own rate (1 to 384,000 Hz).
[[nodiscard]] Result<> feed_recognition_audio(RecognitionStream& stream, std::span<const float> samples,
                                              std::uint32_t rate);
// The stream's current text (interim text, the live preview).
[[nodiscard]] Result<std::string> partial_recognition_text(RecognitionStream& stream);
// The final result; the stream's native resources are released in every case.
[[nodiscard]] Result<RecognitionResult> finish_recognition_stream(RecognitionStream stream);
// Abandons a stream that is not finished.
void close_recognition_stream(RecognitionStream stream) noexcept;

// The stream's original text as its kind keeps it (none for Moonshine).
std::optional<std::string> stream_original_text(const RecognitionStream& stream);
// The stream's warnings so far.
std::vector<std::string> stream_warnings(const RecognitionStream& stream);
// How far the stream's recognition has got, in seconds: for the kinds that keep segments the
// largest finite end of a segment (its start when it has no end), for the worker kind its
// committed seconds; none without one.
std::optional<double> stream_progress_marker(const RecognitionStream& stream);

// Asks the runtime for the stream's transcript with `flags` and merges its lines into the segment
// map; the seconds added are reset once the runtime has answered.
[[nodiscard]] Result<> read_moonshine_transcript(MoonshineStream& stream, std::uint32_t flags);

// The segments in time order: by start in the total order of 32-bit floats, then by id (stable).
std::vector<Segment> collect_segments(const SegmentMap& segments);
// Their texts in that order, empty ones skipped, joined with one space.
std::string collect_final_segments(const SegmentMap& segments);

// Sets to 0.0 the samples of `block` (whose first sample is capture frame `first_frame`) that lie
// in the cue's frames [cue_start, cue_end); returns how many.
std::size_t mute_sample_range(std::uint64_t cue_start, std::uint64_t cue_end, std::span<float> block,
                              std::uint64_t first_frame);
// Removes the first `count` samples (at most all) from the front of `pending` and returns them.
std::vector<float> take_pending_samples(std::vector<float>& pending, std::size_t count);

}  // namespace vx::dictation

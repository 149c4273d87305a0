/*
 * Runs audio through one of four recognition back ends behind one set of free functions.
 * begin_recognition_stream picks the variant from the engine's kind, and the feed, partial, finish
 * and query functions reach the matching overloads in the unnamed namespace through std::visit.
 * The three in-process kinds gather segments in a map by id, and both interim and final text are
 * rebuilt from that map on every request; the worker kind hands its audio and text on to the
 * worker stream functions. A stream is begun, fed with interim reads in between, then given up by
 * value to finish or close.
 */
#include "dictation/recognition/streams.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "common/unicode.hpp"

namespace vx::dictation {

namespace {

namespace moonshine = engines::moonshine;

// Flags of moonshine_transcribe_stream: the final read after the stop asks for a full update.
constexpr std::uint32_t kTranscribeInterim = 0;
constexpr std::uint32_t kTranscribeFinal = 1;
// The transcript is read whenever this much audio has been added since the last read.
constexpr double kTranscriptReadSeconds = 1.0;


// The position of a float in the total order: negative NaN, -inf ... -0, +0 ... +inf, positive NaN.
std::int32_t total_order_key(float value) {
  // Bits of non-negative floats already order as integers. For negative ones a larger magnitude
  // means larger low bits, so flipping those 31 bits reverses them: -0.0 is 0x80000000 and becomes
  // -1, just below the key 0 of +0.0.
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// Success for status 0, else the runtime's text for the status.
Result<> moonshine_status(const engines::MoonshineFunctions& f, std::int32_t status) {
  if (auto error = engines::format_moonshine_error(f.error_to_string, status)) return fail(std::move(*error));
  return {};
}

// ---- the Moonshine kind ----

Result<MoonshineStream> begin_moonshine(engines::MoonshineEngine& engine) {
  const engines::MoonshineFunctions& f = engine.runtime.functions;
  const std::int32_t handle = f.create_stream(engine.transcriber, 0);
  // A negative handle doubles as the status code. Taking error() relies on moonshine_status
  // failing for every negative value, since a successful Result has no error to take.
  if (handle < 0) return std::unexpected(moonshine_status(f, handle).error());
  MoonshineStream stream(f, engine.transcriber, handle);
  // A stream that does not start is freed with the value.
  VX_RETURN_IF_ERROR(moonshine_status(f, f.start_stream(engine.transcriber, handle)));
  return stream;
}

Result<> feed(MoonshineStream& stream, std::span<const float> samples, std::uint32_t rate) {
  // The flag is set by finish once the native stop has succeeded, so it guards callers that keep
  // the MoonshineStream itself and feed it again.
  if (stream.stopped) return fail(std::string(kStreamAlreadyStopped));
  // Must come before the loop: the rate is both the piece length and a divisor. With rate 0 each
  // piece would be empty and the samples would never run out.
  if (rate == 0 || rate > kMaxInputSampleRate) return fail(std::string(kInvalidInputSampleRate));
  const engines::MoonshineFunctions& f = *stream.functions;
  // Moonshine takes the audio at its own rate, at most one second of it per call.
  while (!samples.empty()) {
    // For example, 40,000 samples at 16,000 Hz go in as 16,000, 16,000 and 8,000. Starting from a
    // zero counter, the first two pieces each trigger a transcript read and the last leaves 0.5
    // seconds on the counter for the next call.
    const std::span<const float> piece = samples.first(std::min<std::size_t>(samples.size(), rate));
    const std::int32_t status = f.transcribe_add_audio_to_stream(stream.transcriber, stream.stream, piece.data(),
                                                                 piece.size(), static_cast<std::int32_t>(rate), 0);
    // Pieces added before a failing one stay in the native stream, so feeding the same block again
    // after an error would repeat them.
    if (status < 0) return moonshine_status(f, status);
    samples = samples.subspan(piece.size());
    stream.seconds_added += static_cast<double>(piece.size()) / rate;
    if (stream.seconds_added >= kTranscriptReadSeconds) {
      // The read sets seconds_added back to zero; without that reset every later piece would
      // trigger another read.
      VX_RETURN_IF_ERROR(read_moonshine_transcript(stream, kTranscribeInterim));
    }
  }
  return {};
}

Result<std::string> partial(MoonshineStream& stream) {
  // Reads whatever the counter says, and resets it too, so the next read made by feed comes a full
  // second of audio after this one.
  VX_RETURN_IF_ERROR(read_moonshine_transcript(stream, kTranscribeInterim));
  return collect_final_segments(stream.segments);
}

Result<RecognitionResult> finish(MoonshineStream& stream) {
  const engines::MoonshineFunctions& f = *stream.functions;
  // The stop comes before the final read. If it fails, the stream is not marked stopped and no
  // result is built; if the later read fails, the mark stays.
  VX_RETURN_IF_ERROR(moonshine_status(f, f.stop_stream(stream.transcriber, stream.stream)));
  stream.stopped = true;
  VX_RETURN_IF_ERROR(read_moonshine_transcript(stream, kTranscribeFinal));
  RecognitionResult result;
  result.text = collect_final_segments(stream.segments);
  result.segments = collect_segments(stream.segments);
  // True for a stream without segments as well, so silence gives an empty text with the default
  // completeness and no warning. One unfinished segment anywhere in the list is enough to mark the
  // whole result incomplete, with its text kept.
  const bool all_complete = std::all_of(result.segments.begin(), result.segments.end(),
                                        [](const Segment& segment) { return segment.complete; });
  if (!all_complete) {
    result.completeness = RecognitionCompleteness::incomplete;
    result.warnings.emplace_back(kUnfinishedFinalSegment);
  }
  return result;
}

// The kinds that keep a segment map.
const SegmentMap* segments_of(const MoonshineStream& stream) { return &stream.segments; }
std::optional<std::string> original_text_of(const MoonshineStream&) { return std::nullopt; }
// The unfinished segment warning is added to the result in finish and is not kept on the stream,
// so it does not show here.
std::vector<std::string> warnings_of(const MoonshineStream&) { return {}; }

// ---- the two sherpa-onnx kinds ----

// The segment map as the segment decoding sees it.
class MapStore final : public engines::SegmentStore {
 public:
  // Holds a reference, so a store must not outlive the stream whose map it wraps; the callers here
  // build one on the stack for each call.
  explicit MapStore(SegmentMap& segments) : segments_(segments) {}
  std::string final_text() const override { return collect_final_segments(segments_); }
  void insert(std::uint64_t id, float start_seconds, float end_seconds, std::string text, bool complete) override {
    segments_.insert_or_assign(id, Segment{id, start_seconds, end_seconds, std::nullopt, std::move(text), complete});
  }
  // Changes the text alone and keeps the times and the complete flag. An unknown id returns false
  // and adds nothing, because a segment made here would have no times.
  bool set_text(std::uint64_t id, std::string text) override {
    const auto found = segments_.find(id);
    if (found == segments_.end()) return false;
    found->second.text = std::move(text);
    return true;
  }

 private:
  SegmentMap& segments_;
};

// Text and segments come from the map, while the original text, warnings and incomplete flag come
// from the decoder's record. Everything is copied, so the result stays valid after the stream is
// released.
Result<RecognitionResult> segmented_result(const SegmentMap& segments, const engines::SegmentedStreamRecord& record) {
  RecognitionResult result;
  result.text = collect_final_segments(segments);
  result.segments = collect_segments(segments);
  result.original_text = record.original_text;
  result.warnings = record.warnings;
  if (record.incomplete) result.completeness = RecognitionCompleteness::incomplete;
  return result;
}

Result<> feed(WindowStreamPtr& held, std::span<const float> samples, std::uint32_t rate) {
  WindowStream& stream = *held;
  if (rate == 0 || rate > kMaxInputSampleRate) return fail(std::string(kInvalidInputSampleRate));
  MapStore store(stream.segments);
  // The resampler belongs to the stream rather than to the call, so consecutive blocks pass
  // through the same one. Unlike Moonshine, which is given the caller's rate, the decoder receives
  // the resampler's output.
  return engines::feed_window_audio(stream.state, store, stream.resampler.push(samples, rate));
}
Result<std::string> partial(WindowStreamPtr& held) {
  WindowStream& stream = *held;
  MapStore store(stream.segments);
  // An interim request is not a plain read: it runs the window step first, which can change the
  // segments through the store. The flag is false here and true in finish.
  VX_RETURN_IF_ERROR(engines::push_qwen_window_audio(stream.state, store, false));
  return collect_final_segments(stream.segments);
}
Result<RecognitionResult> finish(WindowStreamPtr& held) {
  WindowStream& stream = *held;
  MapStore store(stream.segments);
  VX_RETURN_IF_ERROR(engines::push_qwen_window_audio(stream.state, store, true));
  return segmented_result(stream.segments, stream.state.record);
}
const SegmentMap* segments_of(const WindowStreamPtr& stream) { return &stream->segments; }
std::optional<std::string> original_text_of(const WindowStreamPtr& stream) {
  return stream->state.record.original_text;
}
std::vector<std::string> warnings_of(const WindowStreamPtr& stream) { return stream->state.record.warnings; }

Result<> feed(OfflineStreamPtr& held, std::span<const float> samples, std::uint32_t rate) {
  OfflineStream& stream = *held;
  if (rate == 0 || rate > kMaxInputSampleRate) return fail(std::string(kInvalidInputSampleRate));
  const std::vector<float> converted = stream.resampler.push(samples, rate);
  // Converted samples join the end of pending before decoding, which keeps them in capture order
  // behind what earlier calls left there.
  stream.feed.pending.insert(stream.feed.pending.end(), converted.begin(), converted.end());
  MapStore store(stream.segments);
  return engines::feed_offline_audio(*stream.engine, stream.feed, store, false);
}
Result<std::string> partial(OfflineStreamPtr& held) {
  OfflineStream& stream = *held;
  MapStore store(stream.segments);
  VX_RETURN_IF_ERROR(engines::feed_offline_audio(*stream.engine, stream.feed, store, false));
  return collect_final_segments(stream.segments);
}
Result<RecognitionResult> finish(OfflineStreamPtr& held) {
  OfflineStream& stream = *held;
  MapStore store(stream.segments);
  // Runs with the final flag even when no new audio has arrived, and before the result is built,
  // so that segments stored by this last call are part of it.
  VX_RETURN_IF_ERROR(engines::feed_offline_audio(*stream.engine, stream.feed, store, true));
  return segmented_result(stream.segments, stream.feed.record);
}
const SegmentMap* segments_of(const OfflineStreamPtr& stream) { return &stream->segments; }
std::optional<std::string> original_text_of(const OfflineStreamPtr& stream) {
  return stream->feed.record.original_text;
}
std::vector<std::string> warnings_of(const OfflineStreamPtr& stream) { return stream->feed.record.warnings; }

// ---- the worker kind ----

Result<> feed(WorkerStream& stream, std::span<const float> samples, std::uint32_t rate) {
  return feed_worker_stream(stream, samples, rate);
}
Result<std::string> partial(WorkerStream& stream) { return partial_worker_text(stream); }
Result<RecognitionResult> finish(WorkerStream& stream) { return finish_worker_stream(stream); }
// The worker kind keeps no segment map, so callers of RecognitionStream::segments must handle
// null.
const SegmentMap* segments_of(const WorkerStream&) { return nullptr; }
std::optional<std::string> original_text_of(const WorkerStream& stream) { return stream.original_text; }
std::vector<std::string> warnings_of(const WorkerStream& stream) { return stream.warnings; }

}  // namespace

// The source's handle becomes -1, so its destructor frees nothing. Copying the handle instead
// would free the native stream twice, since streams are moved on their way into the Result and the
// variant.
MoonshineStream::MoonshineStream(MoonshineStream&& other) noexcept
    : functions(other.functions),
      segments(std::move(other.segments)),
      seconds_added(other.seconds_added),
      transcriber(other.transcriber),
      stream(std::exchange(other.stream, -1)),
      stopped(other.stopped) {}

void MoonshineStream::free_native() noexcept {
  // Runs from the destructor, so it must accept a moved-from or already freed stream. The exchange
  // below clears the handle while the call's arguments are evaluated, which makes a second call
  // return here.
  if (stream < 0 || functions == nullptr || functions->free_stream == nullptr) return;
  // Nothing is left to do with a stream the runtime would not free.
  (void)functions->free_stream(transcriber, std::exchange(stream, -1));
}

RecognitionStream::RecognitionStream(Variant stream) : stream_(std::move(stream)) {}
// Moving from a window or offline stream leaves a null pointer in the source, which the feed,
// partial and finish overloads dereference unchecked. A moved-from stream may be destroyed but not
// used.
RecognitionStream::RecognitionStream(RecognitionStream&&) noexcept = default;
RecognitionStream::~RecognitionStream() = default;

WindowStream* RecognitionStream::window() {
  auto* held = std::get_if<WindowStreamPtr>(&stream_);
  // Null has two causes: the stream is of another kind, or it is of this kind and has been moved
  // from.
  return held != nullptr ? held->get() : nullptr;
}
OfflineStream* RecognitionStream::offline() {
  auto* held = std::get_if<OfflineStreamPtr>(&stream_);
  return held != nullptr ? held->get() : nullptr;
}

RecognitionStream::Kind RecognitionStream::kind() const {
  return std::visit([](const auto& held) {
    using T = std::decay_t<decltype(held)>;
    // A new variant alternative needs its own branch: without one the lambda would return void for
    // that type, and std::visit requires the same return type for all alternatives.
    if constexpr (std::is_same_v<T, WorkerStream>) return Kind::Worker;
    if constexpr (std::is_same_v<T, MoonshineStream>) return Kind::Moonshine;
    if constexpr (std::is_same_v<T, WindowStreamPtr>) return Kind::Window;
    if constexpr (std::is_same_v<T, OfflineStreamPtr>) return Kind::Offline;
  }, stream_);
}

const SegmentMap* RecognitionStream::segments() const {
  return std::visit([](const auto& held) { return segments_of(held); }, stream_);
}

Result<RecognitionStream> begin_recognition_stream(engines::SpeechEngine& engine, const std::atomic<bool>* cancel) {
  switch (engine.kind()) {
    case engines::SpeechEngine::Kind::Moonshine: {
      VX_ASSIGN_OR_RETURN(MoonshineStream stream, begin_moonshine(*engine.moonshine()));
      return RecognitionStream(std::move(stream));
    }
    case engines::SpeechEngine::Kind::Worker: {
      WorkerRecognizer* recognizer = worker_recognizer(engine);
      if (recognizer == nullptr) return fail(std::string(kWorkerUnavailable));
      VX_ASSIGN_OR_RETURN(WorkerStream stream, begin_worker_stream(*recognizer, cancel));
      return RecognitionStream(std::move(stream));
    }
    case engines::SpeechEngine::Kind::Sherpa: {
      const engines::SherpaEngine& sherpa = *engine.sherpa();
      // Segment starts count from the detector's reset, so each stream starts on a clean one.
      sherpa.api.voice_activity_detector_reset(sherpa.vad);
      return RecognitionStream(std::make_unique<WindowStream>(audio::StreamResampler{}, engines::begin_window_stream(sherpa)));
    }
    case engines::SpeechEngine::Kind::Gpu: {
      const engines::GpuEngine& gpu = *engine.gpu();
      // The detector belongs to the engine, not to the stream, so beginning a second stream on the
      // same engine also resets it under one that is still open.
      gpu.api.voice_activity_detector_reset(gpu.vad);
      // The stream stores the engine's address and uses it in every decoding call, hence the rule
      // that the engine outlives it.
      return RecognitionStream(std::make_unique<OfflineStream>(&gpu));
    }
  }
  // Reached when the kind matches no case, so an unexpected value becomes an error instead of
  // running off the end of the function.
  return fail(std::string(kWorkerUnavailable));
}

Result<> feed_recognition_audio(RecognitionStream& stream, std::span<const float> samples, std::uint32_t rate) {
  return std::visit([&](auto& held) { return feed(held, samples, rate); }, stream.value());
}

Result<std::string> partial_recognition_text(RecognitionStream& stream) {
  return std::visit([](auto& held) { return partial(held); }, stream.value());
}

Result<RecognitionResult> finish_recognition_stream(RecognitionStream stream) {
  // The value goes out of scope here, which releases what the kind still holds.
  return std::visit([](auto& held) { return finish(held); }, stream.value());
}

// No final read or result is made. An unfinished Moonshine stream is freed by its destructor
// without a stop call.
void close_recognition_stream(RecognitionStream stream) noexcept {
  // Dropping the value releases the native stream and the segments.
  (void)stream;
}

std::optional<std::string> stream_original_text(const RecognitionStream& stream) {
  return std::visit([](const auto& held) { return original_text_of(held); }, stream.value());
}

std::vector<std::string> stream_warnings(const RecognitionStream& stream) {
  return std::visit([](const auto& held) { return warnings_of(held); }, stream.value());
}

std::optional<double> stream_progress_marker(const RecognitionStream& stream) {
  // Returning here for the worker kind is what makes the dereference of segments() below valid, as
  // that kind has no map.
  if (const WorkerStream* worker = stream.worker()) return worker->committed_seconds;
  std::optional<double> furthest;
  for (const auto& [id, segment] : *stream.segments()) {
    const float reached = segment.end_seconds.value_or(segment.start_seconds);
    // A NaN taken as the first value would stay, since no later comparison with it is true, and an
    // infinity would hide all real progress.
    if (!std::isfinite(reached)) continue;
    // With ends at 2.5 and 4.0 and a third segment starting at 6.0 without an end, the marker is
    // 6.0. The map runs by id rather than by time, so every segment has to be looked at.
    if (!furthest || reached > *furthest) furthest = reached;
  }
  return furthest;
}

Result<> read_moonshine_transcript(MoonshineStream& stream, std::uint32_t flags) {
  const engines::MoonshineFunctions& f = *stream.functions;
  moonshine::Transcript* transcript = nullptr;
  VX_RETURN_IF_ERROR(moonshine_status(f, f.transcribe_stream(stream.transcriber, stream.stream, flags, &transcript)));
  // Placed after the status check: a failed read keeps the count, so the next piece fed tries
  // again at once.
  stream.seconds_added = 0.0;
  // An empty transcript is a success and leaves earlier segments alone. Nothing here erases from
  // the map, so a line absent from a later transcript also stays.
  if (transcript == nullptr || transcript->line_count == 0) return {};
  constexpr std::uint64_t kMaxLines =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(moonshine::TranscriptLine);
  // Checked before the span is formed: the limit keeps the array's size in bytes within a signed
  // 64-bit value, and a non-zero count needs an array to go with it.
  if (transcript->line_count > kMaxLines || transcript->lines == nullptr) {
    return fail(std::string(kInvalidMoonshineTranscript));
  }
  const std::span<const moonshine::TranscriptLine> lines(transcript->lines,
                                                         static_cast<std::size_t>(transcript->line_count));
  for (const moonshine::TranscriptLine& line : lines) {
    // A string_view must not be built from a null pointer, so a line without text becomes an empty
    // segment, which the joined text later skips.
    const std::string_view text = line.text != nullptr ? std::string_view(line.text) : std::string_view();
    // Lines are merged as they are checked, so a bad one leaves those before it in the map
    // although the read fails.
    if (!text::is_valid_utf8(text)) return fail(std::string(kInvalidMoonshineText));
    // A negative or NaN duration ends the line where it starts.
    const float duration = std::isnan(line.duration) ? 0.0f : std::max(line.duration, 0.0f);
    // The text is copied, so the segment does not depend on the runtime's memory. A line starting
    // at 3.0 with duration -1.0 ends at 3.0.
    Segment segment{line.id, line.start, line.start + duration, std::nullopt, std::string(text), line.is_complete != 0};
    // A line reported again under the same id replaces its earlier version, which is how revised
    // interim text takes effect without duplicates.
    stream.segments.insert_or_assign(line.id, std::move(segment));
  }
  return {};
}

std::vector<Segment> collect_segments(const SegmentMap& segments) {
  std::vector<Segment> ordered;
  ordered.reserve(segments.size());
  for (const auto& [id, segment] : segments) ordered.push_back(segment);
  // The map already runs by id, so a stable sort by start leaves equal starts in id order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Segment& a, const Segment& b) {
    // Comparing the floats directly would break the ordering std::stable_sort requires as soon as
    // one start is NaN; the integer keys give every bit pattern a definite place.
    return total_order_key(a.start_seconds) < total_order_key(b.start_seconds);
  });
  return ordered;
}

std::string collect_final_segments(const SegmentMap& segments) {
  std::string text;
  for (const Segment& segment : collect_segments(segments)) {
    // Skipped before the separator is added, so "a", "" and "b" join as "a b" with a single space.
    if (segment.text.empty()) continue;
    if (!text.empty()) text.push_back(' ');
    text += segment.text;
  }
  return text;
}

std::size_t mute_sample_range(std::uint64_t cue_start, std::uint64_t cue_end, std::span<float> block,
                              std::uint64_t first_frame) {
  const std::uint64_t n = block.size();
  // The comparison keeps the unsigned subtraction from wrapping when the cue begins before the
  // block. For a block of 480 frames from frame 1,000, the cue [900, 1100) gives 0 to 100, and
  // [1400, 1600) gives 400 to 480.
  const std::uint64_t from = std::min(cue_start > first_frame ? cue_start - first_frame : 0, n);
  const std::uint64_t to = std::min(cue_end > first_frame ? cue_end - first_frame : 0, n);
  // Covers a cue wholly before the block (both 0), wholly after it (both n), an empty block and a
  // reversed cue.
  if (from >= to) return 0;
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(from), block.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
  return static_cast<std::size_t>(to - from);
}

std::vector<float> take_pending_samples(std::vector<float>& pending, std::size_t count) {
  // Clamped before the iterator is formed: asking for 5 of 3 samples takes all 3, and a count of 0
  // takes none.
  const auto end = pending.begin() + static_cast<std::ptrdiff_t>(std::min(count, pending.size()));
  std::vector<float> taken(pending.begin(), end);
  // The copy above has to come first, because erasing moves the remaining samples to the front and
  // invalidates the end iterator.
  pending.erase(pending.begin(), end);
  return taken;
}

}  // namespace vx::dictation

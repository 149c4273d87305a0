/*
 * Shows provisional text while a dictation is being captured, using a second, small recognizer on
 * its own thread. Captured chunks go through a bounded channel to that thread, which resamples
 * them into a rolling buffer, feeds the unfed part to a recognition stream and sends changed text
 * as events. The stream is replaced when the main recognition's progress changes or audio was
 * lost. Admission is decided beforehand, and its result is passed to start_live_preview. Dropping
 * the last copy of the returned offer closes the channel, which lets the thread process what is
 * queued and finish.
 */
#include "dictation/live_preview.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/threads.hpp"
#include "dictation/recognition/streams.hpp"
#include "dictation/recognition/worker_client.hpp"
#include "models/live_previews.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"

namespace vx::dictation {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Clamped at zero so that a negative difference cannot turn into a huge unsigned number.
std::uint64_t ms_since(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

float clean_sample(float sample) {
  // Needed before the clamp, which would let NaN through and spoil every interpolation that uses
  // the sample.
  if (!std::isfinite(sample)) return 0.0f;
  return std::clamp(sample, -1.0f, 1.0f);
}

// What the thread is started with; moved into it.
struct PreviewContext {
  std::filesystem::path models_dir;
  EventChannel::Sender events;
  std::shared_ptr<audio::CaptureState> capture;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t session = 0;
  std::shared_ptr<LivePreviewRecord> record;
  std::shared_ptr<PreviewAudioChannel> audio;
  DiagnosticsRecorder record_event;
  SharedRecognitionSettings recognition;
};

// How one stream ended: finished for good, or to be followed by another (when a restart is
// pending and the finish succeeded).
enum class StreamEnd { Stop, End };

// Carries the state that outlives a single stream: the buffered audio, the resampler, the last
// text sent and the restart position. It refers to the context without owning it, so the context
// must outlive the run.
class PreviewRun {
 public:
  explicit PreviewRun(PreviewContext& context) : c_(context) {}

  void run(engines::SpeechEngine& engine) {
    // Dated one interval back so that the first text can go out without waiting.
    last_send_ = Clock::now() - kPreviewSendInterval;
    for (;;) {
      auto begun = begin_recognition_stream(engine, c_.cancel.get());
      if (!begun) return;
      restart_pending_ = false;
      // Text left over from the previous stream describes audio from before the restart, so it is
      // dropped.
      pending_.reset();
      const StreamEnd end = cancelled() ? StreamEnd::Stop : feed_stream(*begun);
      // A stream that was begun is also finished when the run is cancelled or stopped. Only a
      // pending restart together with a successful finish leads to another stream.
      const bool finished = finish_recognition_stream(std::move(*begun)).has_value();
      if (end == StreamEnd::Stop || !restart_pending_ || !finished) return;
      // The new stream starts reading the kept buffer at the noted position and adopts the change
      // count seen then, so the same change does not trigger a second restart.
      fed_ = restart_position_;
      stream_changes_ = restart_changes_;
    }
  }

 private:
  bool cancelled() const { return c_.cancel && c_.cancel->load(); }

  // Time of the first buffered sample, in seconds of capture. With 48,000 samples buffered at 16
  // kHz and audio_time_ at 10.0, it is 7.0.
  double oldest_time() const { return audio_time_ - static_cast<double>(buffer_.size()) / kPreviewSampleRate; }

  void take_chunk(audio::PreviewChunk& chunk) {
    if (chunk.sample_rate == 0) return;
    const double rate = chunk.sample_rate;
    // Offsets count samples at the chunk's own rate, before resampling, so they are compared with
    // expected_index_ and not with the buffer's size.
    if (chunk.sample_offset != expected_index_) {
      // Audio went missing on the way (a full channel): what is buffered no longer lines up.
      buffer_.clear();
      audio_time_ = static_cast<double>(chunk.sample_offset) / rate;
      resampler_.reset();
      restart_pending_ = true;
    }
    if (c_.capture) {
      // The cue's range is given in capture samples, so it is muted before resampling changes the
      // numbering.
      if (auto clock = c_.capture->clock.lock(); clock && (**clock).cue_marked) {
        mute_sample_range((**clock).cue_start_sample, (**clock).cue_end_sample, chunk.samples, chunk.sample_offset);
      }
    }
    resampler_.push(chunk.samples, chunk.sample_rate, buffer_);
    if (buffer_.size() > kPreviewBufferSamples) {
      // Drops the oldest samples, which moves oldest_time forward. A later restart cannot reach
      // back beyond it.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - kPreviewBufferSamples));
    }
    expected_index_ = chunk.sample_offset + chunk.samples.size();
    // Derived from the capture index each time rather than added up, so resampling cannot make the
    // clock drift.
    audio_time_ = static_cast<double>(expected_index_) / rate;
  }

  // Whether the main recognition moved (or the audio jumped): the restart position is then noted.
  // None when the record's lock is unusable.
  std::optional<bool> restart_due() {
    auto held = c_.record->progress.lock();
    if (!held) return std::nullopt;
    const PreviewProgress& progress = **held;
    if (progress.changes == stream_changes_ && !restart_pending_) return false;
    // Without the flag the next stream starts at the newest audio. Either way the position is
    // raised to the oldest sample still held, and a NaN ends up there too.
    double position = progress.flag != 0 ? progress.value : audio_time_;
    if (std::isnan(position)) position = progress.value;
    const double oldest = oldest_time();
    if (std::isnan(position) || position < oldest) position = oldest;
    restart_position_ = position;
    restart_changes_ = progress.changes;
    restart_pending_ = true;
    return true;
  }

  // Feeds what is not fed yet and takes the stream's text; false when the stream is over.
  bool feed_unfed(RecognitionStream& stream) {
    const double unfed = audio_time_ - fed_;
    // Small amounts wait until a full feed step has gathered; after the capture has ended,
    // whatever remains is fed. If a restart position lies ahead of the audio, the difference is
    // negative and nothing is fed yet.
    if (!(unfed >= kPreviewFeedSeconds || (capture_ended_ && unfed > 0.0))) return true;
    const double from = std::max(fed_ - oldest_time(), 0.0);
    // With the oldest sample at 7.0 s, fed_ at 9.5 and 16 kHz, this skips 40,000 samples; of
    // 48,000 buffered, the last 8,000 are fed. The bound keeps rounding from passing the end.
    const auto k = std::min(static_cast<std::size_t>(std::llround(kPreviewSampleRate * from)), buffer_.size());
    const std::vector<float> piece(buffer_.begin() + static_cast<std::ptrdiff_t>(k), buffer_.end());
    fed_ = audio_time_;
    if (!piece.empty() && !feed_recognition_audio(stream, piece, 16'000)) return false;
    // A false result ends the whole preview, not just this stream, because no restart is pending
    // at this point.
    if (const WorkerStream* worker = stream.worker(); worker != nullptr && worker->interrupted) return false;
    auto text = partial_recognition_text(stream);
    if (!text) return false;
    if (*text != last_sent_) pending_ = std::move(*text);
    return true;
  }

  // Sends the pending text once 100 ms have passed since the last one (at once after the capture
  // ended), unless the main recognition has moved meanwhile; false when the lock is unusable.
  bool send_pending() {
    if (!pending_) return true;
    if (!capture_ended_ && Clock::now() - last_send_ < kPreviewSendInterval) return true;
    // The lock is held through the send, so the progress cannot change between the check and the
    // event. If it has already changed, the text stays pending and the next restart discards it.
    auto held = c_.record->progress.lock();
    if (!held) return false;
    if ((**held).changes != stream_changes_) return true;
    c_.events.send(engine_event::Preview{c_.session, *pending_});
    last_sent_ = std::move(*pending_);
    pending_.reset();
    last_send_ = Clock::now();
    return true;
  }

  // The order within a round matters: a restart is checked before feeding, so audio from after a
  // jump never enters the old stream, and the end of capture is checked only after feeding and
  // sending, so the last words still go out.
  StreamEnd feed_stream(RecognitionStream& stream) {
    std::vector<audio::PreviewChunk> chunks;
    for (;;) {
      if (c_.record->stop.load()) return StreamEnd::Stop;
      chunks.clear();
      if (c_.audio->take(kPreviewChunkWait, chunks)) capture_ended_ = true;
      for (audio::PreviewChunk& chunk : chunks) take_chunk(chunk);
      const std::optional<bool> restart = restart_due();
      if (!restart) return StreamEnd::Stop;
      if (*restart) return StreamEnd::End;
      if (!feed_unfed(stream)) return StreamEnd::End;
      if (!send_pending()) return StreamEnd::End;
      if (capture_ended_) return StreamEnd::End;
      if (cancelled()) return StreamEnd::Stop;
    }
  }

  PreviewContext& c_;
  std::deque<float> buffer_;
  // Time in seconds at the end of the received audio; fed_ uses the same scale and marks how far
  // the current stream has been given it.
  double audio_time_ = 0.0;
  double fed_ = 0.0;
  std::uint64_t expected_index_ = 0;
  PreviewResampler resampler_;
  std::string last_sent_;
  std::optional<std::string> pending_;
  Clock::time_point last_send_{};
  // The progress change count this stream belongs to. Any other value means its text is out of
  // date.
  std::uint64_t stream_changes_ = 0;
  double restart_position_ = 0.0;
  std::uint64_t restart_changes_ = 0;
  bool restart_pending_ = false;
  bool capture_ended_ = false;
};

void run_live_preview(PreviewContext& context) {
  const auto began = Clock::now();
  const auto record = [&](std::string_view event) {
    if (context.record_event) {
      context.record_event(event, kLivePreviewModel, own_pid(), context.session, ms_since(began), 0);
    }
  };
  auto recognizer = context.recognition
                        ? std::make_unique<WorkerRecognizer>(context.models_dir, std::string(kLivePreviewModel),
                                                             context.recognition)
                        : std::make_unique<WorkerRecognizer>(context.models_dir, std::string(kLivePreviewModel));
  // A preview worker is never repaired by a replay, and it must leave the machine to the dictation.
  recognizer->retried = true;
  recognizer->low_impact = true;
  // A failed load ends the preview quietly, apart from the diagnostic event. The caller still
  // closes the channel and lowers the count.
  if (!load_model_in_worker(*recognizer, context.cancel.get())) {
    record("preview-load-failed");
    return;
  }
  record("preview-ready");
  engines::SpeechEngine engine(std::make_unique<engines::WorkerEngine>(std::move(recognizer)));
  // The engine is handed to drop_speech_engine on both paths; the exception then travels on to
  // live_preview_main, which swallows it.
  try {
    PreviewRun(context).run(engine);
  } catch (...) {
    engines::drop_speech_engine(std::move(engine));
    throw;
  }
  engines::drop_speech_engine(std::move(engine));
}

void live_preview_main(PreviewContext context) noexcept {
  try {
    run_live_preview(context);
  } catch (...) {
    // The preview never reports a failure; the dictation goes on with its own interim text.
  }
  // Reached on success and on failure alike. Closing makes further offers fail at once instead of
  // filling a queue nobody reads, and the decrement balances the increment in start_live_preview.
  context.audio->close();
  models::running_live_previews().fetch_sub(1);
}

}  // namespace

// For 16 GiB in total, 15 percent is 2,576,980,377 bytes after truncation; the larger of that and
// the floor is taken and the margin added. An unknown total uses the floor.
std::uint64_t live_preview_memory_need(std::optional<std::uint64_t> total_bytes) {
  std::uint64_t share = kPreviewMemoryFloor;
  if (total_bytes) {
    const double fifteen = static_cast<double>(*total_bytes) * 0.15;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such a value is
    // replaced by the maximum.
    const std::uint64_t truncated = fifteen >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(fifteen);
    share = std::max(truncated, kPreviewMemoryFloor);
  }
  // Tested by subtraction beforehand, because the sum itself could wrap round to a small need.
  if (share > std::numeric_limits<std::uint64_t>::max() - kPreviewMemoryMargin) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return share + kPreviewMemoryMargin;
}

bool live_preview_admission(const std::filesystem::path& models_dir, bool live_preview,
                            std::string_view dictation_model, const PreviewAdmissionSources& sources) {
  if (!live_preview) return false;
  // A Moonshine dictation shows its own text soon enough; the tiny model would only compete.
  if (dictation_model == "moonshine-small" || dictation_model == "moonshine-medium" ||
      dictation_model == kLivePreviewModel) {
    return false;
  }
  const models::VerifyOutcome files = sources.preview_files
                                          ? sources.preview_files(models_dir)
                                          : models::model_files_state(models_dir, kLivePreviewModel, true);
  if (files != models::VerifyOutcome::Ready) return false;
  models::ResourceManager& resources = sources.resources != nullptr ? *sources.resources : models::resource_manager();
  {
    // Without a usable state the preview is refused, as it is when an update restart is set. The
    // inner block releases the lock before memory is measured.
    auto state = resources.resource_state();
    if (!state || (**state).update_restart) return false;
  }
  const models::SystemMemory memory = sources.memory ? sources.memory() : models::system_memory();
  // Unknown available memory does not block the preview; only a known shortage does.
  if (!memory.available_known) return true;
  const std::uint64_t need =
      live_preview_memory_need(memory.total_known ? std::optional<std::uint64_t>(memory.total_bytes) : std::nullopt);
  return memory.available_bytes >= need;
}

// Linear interpolation that continues across chunks. Position 0 stands for the last sample of the
// previous chunk and position i for samples[i - 1], so a chunk boundary is interpolated like any
// other point.
void PreviewResampler::push(std::span<const float> samples, std::uint32_t rate, std::deque<float>& out) {
  if (samples.empty() || rate == 0) return;
  if (rate == 16'000) {
    for (const float sample : samples) out.push_back(clean_sample(sample));
    previous_rate_ = rate;
    previous_ = clean_sample(samples.back());
    return;
  }
  const double step = static_cast<double>(rate) / kPreviewSampleRate;
  if (rate != previous_rate_) {
    // Position 1 is the first sample itself. At 48 kHz the step is 3: a first chunk of four
    // samples yields sample 0, the position becomes 4 - 4 = 0, and the next chunk begins by
    // emitting sample 3.
    position_ = 1.0;
    previous_ = clean_sample(samples.front());
    previous_rate_ = rate;
  }
  const double n = static_cast<double>(samples.size());
  while (position_ < n) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const float a = i == 0 ? previous_ : clean_sample(samples[i - 1]);
    const float b = clean_sample(samples[i]);
    out.push_back(static_cast<float>(a + (position_ - static_cast<double>(i)) * (b - a)));
    position_ += step;
  }
  position_ -= n;
  previous_ = clean_sample(samples.back());
}

// Never waits for room: a full or closed channel refuses the chunk. take_chunk later sees a lost
// chunk as a jump in the offsets.
bool PreviewAudioChannel::offer(audio::PreviewChunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(chunk));
  }
  ready_.notify_one();
  return true;
}

void PreviewAudioChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Empties the queue even when it is closed, so true means that these are the last chunks. After
// closing it returns without waiting.
bool PreviewAudioChannel::take(std::chrono::milliseconds wait, std::vector<audio::PreviewChunk>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return closed_;
}

std::optional<StartedPreview> start_live_preview(bool admitted, DictationEngine& engine, std::uint64_t session_id,
                                                 std::shared_ptr<audio::CaptureState> capture,
                                                 std::shared_ptr<std::atomic<bool>> cancel) {
  if (!admitted) return std::nullopt;
  auto channel = std::make_shared<PreviewAudioChannel>();
  auto record = std::make_shared<LivePreviewRecord>();
  // The backlog's copies of the offer share one closer: the channel closes with the last of them.
  struct Closer {
    std::shared_ptr<PreviewAudioChannel> channel;
    ~Closer() { channel->close(); }
  };
  auto closer = std::make_shared<Closer>();
  closer->channel = channel;
  // The result of the offer is ignored on purpose, so the capturing side carries on when a chunk
  // is dropped.
  audio::PreviewOffer offer = [closer](audio::PreviewChunk chunk) { (void)closer->channel->offer(std::move(chunk)); };

  // Counted before the thread exists, since the thread lowers the count itself and could finish
  // first. If it cannot be started, the count is lowered here instead.
  models::running_live_previews().fetch_add(1);
  PreviewContext context{engine.models_dir, engine.events, std::move(capture), std::move(cancel), session_id,
                         record,            channel,       engine.record_event, engine.recognition};
  auto thread = start_named_thread<std::thread>(
      thread_names::kDictationLivePreview,
      [context = std::move(context)]() mutable noexcept { live_preview_main(std::move(context)); });
  if (!thread) {
    models::running_live_previews().fetch_sub(1);
    // The dictation still gets a handle, but with no thread behind it and an empty offer.
    return StartedPreview{LivePreviewHandle(std::move(record), engine.events, std::nullopt, session_id), {}};
  }
  return StartedPreview{LivePreviewHandle(std::move(record), engine.events, std::move(*thread), session_id),
                        std::move(offer)};
}

}  // namespace vx::dictation

/*
 * Captures audio on a dedicated owner thread and passes it to a consumer as mono float chunks
 * through a bounded queue. open_microphone starts the owner, which prepares a device stream or a
 * test-file feeder and answers through a promise; that source then drives CaptureChunkProcessor,
 * which stamps, measures and queues each block. After a stop the detector decides where the
 * post-roll ends, while the owner waits under a wall-clock limit, closes the source, then the
 * processor, and queues the end item last. The threads share flags through CaptureLinks, where the
 * first error, stop instant and post-roll reason recorded win.
 */
#include "audio/microphone.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "audio/sample_lanes.hpp"
#include "audio/wav_reader.hpp"
#include "common/saturating.hpp"
#include "common/threads.hpp"
#include "store/diagnostics.hpp"

namespace vx::audio {

// Products of 64-bit sample counts and rates need 128 bits before the division.
__extension__ typedef unsigned __int128 Wide;

namespace detail {
// A ring buffer guarded by `mutex`: the queued items occupy `count` slots from `head` on, wrapping
// at the end of the vector.
struct CaptureQueueCore {
  // At least one slot, because the index arithmetic divides by the slot count.
  explicit CaptureQueueCore(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::vector<std::optional<CaptureItem>> slots;
  std::size_t head = 0;
  std::size_t count = 0;
  // Starts at 1 for the sender that make_capture_queue builds, whose constructor adopts the core
  // without counting itself.
  std::size_t senders = 1;
  bool receiver_alive = true;

  // The caller holds the mutex and has checked that a slot is free; in a full ring this would
  // overwrite the oldest item. With 4 slots, head 3 and count 2, the item goes to slot (3 + 2) % 4
  // = 1.
  void push(CaptureItem item) {
    slots[(head + count) % slots.size()] = std::move(item);
    ++count;
  }
};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Captures of the meeting recorder: slot 0 for the default device, slot 1 for a named one.
std::atomic<bool> g_meeting_slot_closing[2] = {false, false};
// open_microphone adds 1 to the fetched value, so capture numbers begin at 1.
std::atomic<std::uint64_t> g_capture_sequence = 0;

// Length of `frames` in nanoseconds, rounded down: 480 frames at 48000 Hz give 10,000,000. A rate
// of 0 counts as 1, and a result too large for the signed type becomes the maximum.
CaptureDuration frames_duration(std::uint64_t frames, std::uint32_t rate) {
  const auto r = std::max<std::uint32_t>(rate, 1);
  const Wide ns = static_cast<Wide>(frames) * 1'000'000'000u / r;
  if (ns > static_cast<Wide>(std::numeric_limits<CaptureDuration::rep>::max())) return CaptureDuration::max();
  return CaptureDuration(static_cast<CaptureDuration::rep>(ns));
}

// An instant before `start` counts as 0, since the unsigned result cannot hold a negative span.
std::uint64_t since_start_ns(CaptureInstant start, CaptureInstant now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The stop instant as a span from start, when one is recorded.
std::optional<CaptureDuration> stop_offset(const CaptureState& state) {
  // The slot holds nanoseconds plus one, so a stop exactly at the start is stored as 1 and stays
  // distinct from 0, which means no stop yet.
  const std::uint64_t slot = state.stop_slot.load();
  if (slot == 0) return std::nullopt;
  const std::uint64_t ns = slot - 1;
  // The slot is unsigned 64-bit while the duration is signed, so the upper half of its range is
  // capped.
  if (ns > static_cast<std::uint64_t>(std::numeric_limits<CaptureDuration::rep>::max())) return CaptureDuration::max();
  return CaptureDuration(static_cast<CaptureDuration::rep>(ns));
}

// Codes without a case of their own, kPostRollNone among them, read as "not_stopped".
std::string_view post_roll_code_text(std::uint32_t code) {
  switch (code) {
    case kPostRollQuiet: return "quiet";
    case kPostRollMaximum: return "maximum";
    case kPostRollWallTimeout: return "wall_timeout";
    case kPostRollCancelled: return "cancelled";
    case kPostRollCaptureError: return "capture_error";
    default: return "not_stopped";
  }
}

// Appends one mono sample per whole frame to `out`: the scaled channels are summed and divided by
// their number. `channels` must not be 0, as it is part of the divisor. A stereo int16 frame of
// 16384 and 0 with scale 1/32768 gives (0.5 + 0) / 2 = 0.25.
template <typename Sample>
void downmix(std::span<const std::byte> bytes, std::uint16_t channels, float scale, std::vector<float>& out) {
  const std::size_t frame_bytes = sizeof(Sample) * channels;
  const std::size_t frames = bytes.size() / frame_bytes;  // a trailing partial frame is dropped
  const std::size_t first = out.size();
  out.resize(first + frames);
  float* const to = out.data() + first;
  std::size_t f = 0;
  if (channels == 2) {
    // Stereo, four frames at a time: lane by lane the same steps as the loop below.
    const auto read = [&](std::size_t frame, std::size_t channel) {
      // Copied byte by byte because a byte span promises no alignment for Sample.
      Sample value;
      std::memcpy(&value, bytes.data() + frame * frame_bytes + channel * sizeof(Sample), sizeof(Sample));
      return static_cast<float>(value);
    };
    using lanes::Floats4;
    const Floats4 scales = {scale, scale, scale, scale}, halves = {2.0f, 2.0f, 2.0f, 2.0f};
    // Whole groups of four are done here and `f` carries on below: of 10 stereo frames, 8 are
    // handled here and 2 by the scalar loop.
    for (; f + 4 <= frames; f += 4) {
      const Floats4 left = {read(f, 0), read(f + 1, 0), read(f + 2, 0), read(f + 3, 0)};
      const Floats4 right = {read(f, 1), read(f + 1, 1), read(f + 2, 1), read(f + 3, 1)};
      const Floats4 result = lanes::conditioned(((Floats4{} + left * scales) + right * scales) / halves);
      std::memcpy(to + f, &result, sizeof result);
    }
  }
  // Takes the frames left over from the stereo path, or all of them for any other channel count.
  for (; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) {
      Sample value;
      std::memcpy(&value, bytes.data() + f * frame_bytes + c * sizeof(Sample), sizeof(Sample));
      sum += static_cast<float>(value) * scale;
    }
    const float mono = sum / static_cast<float>(channels);
    // The finite test has to come first: std::clamp lets NaN through, and float devices can
    // deliver values outside -1 to 1.
    to[f] = std::isfinite(mono) ? std::clamp(mono, -1.0f, 1.0f) : 0.0f;
  }
}

}  // namespace

// ---- queue ---------------------------------------------------------------------------------

std::pair<CaptureSender, CaptureReceiver> make_capture_queue(std::size_t capacity) {
  // Both ends share the core, so it lives until the last sender and the receiver have let go of
  // it.
  auto core = std::make_shared<detail::CaptureQueueCore>(capacity);
  return {CaptureSender(core), CaptureReceiver(core)};
}

CaptureSender::CaptureSender(std::shared_ptr<detail::CaptureQueueCore> core) : core_(std::move(core)) {}

// Each copy counts as a further sender, changed under the lock because the receiver reads the
// count to tell a timeout from a disconnect.
CaptureSender::CaptureSender(const CaptureSender& other) : core_(other.core_) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

// The count moves along with the pointer: the source is left without a core, so its destructor
// does not count down.
CaptureSender::CaptureSender(CaptureSender&& other) noexcept : core_(std::move(other.core_)) {}

CaptureSender::~CaptureSender() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    --core_->senders;
  }
  // A receiver waiting on an empty queue must notice when the last sender goes, rather than sit
  // out its timeout.
  core_->readable.notify_all();
}

// Does not wait for space, which suits the audio callback. On `full` or `disconnected` the item is
// discarded, so the caller has to account for the loss.
SendOutcome CaptureSender::try_send(CaptureItem item) {
  if (!core_) return SendOutcome::disconnected;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return SendOutcome::disconnected;
    if (core_->count == core_->slots.size()) return SendOutcome::full;
    core_->push(std::move(item));
  }
  core_->readable.notify_one();
  return SendOutcome::accepted;
}

// Waits as long as the queue is full. A closing receiver also ends the wait, and the second check
// of receiver_alive then turns that into false.
bool CaptureSender::send(CaptureItem item) {
  if (!core_) return false;
  {
    std::unique_lock lock(core_->mutex);
    core_->writable.wait(lock, [&] { return !core_->receiver_alive || core_->count < core_->slots.size(); });
    if (!core_->receiver_alive) return false;
    core_->push(std::move(item));
  }
  core_->readable.notify_one();
  return true;
}

CaptureReceiver::CaptureReceiver(std::shared_ptr<detail::CaptureQueueCore> core) : core_(std::move(core)) {}
CaptureReceiver::CaptureReceiver(CaptureReceiver&& other) noexcept : core_(std::move(other.core_)) {}
CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) noexcept {
  if (this != &other) {
    // Closing the queue held so far wakes its blocked senders and tells them that nobody will read
    // it.
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}
CaptureReceiver::~CaptureReceiver() { close(); }

// Drops all queued items and makes later sends fail. `head` can stay where it is, since both send
// paths refuse once receiver_alive is false. Letting go of the core makes a second call do
// nothing.
void CaptureReceiver::close() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    for (auto& slot : core_->slots) slot.reset();
    core_->count = 0;
  }
  core_->writable.notify_all();
  core_.reset();
}

// Must not be called on a closed or moved-from receiver, because the core is used without a check.
// Items still queued are handed out before a disconnect is reported, so an end item sent just
// before the last sender goes is not lost.
CaptureReceiver::Received CaptureReceiver::receive_for(std::chrono::milliseconds timeout) {
  Received received;
  std::unique_lock lock(core_->mutex);
  // A look without waiting (the recorder's poll, many times a second) needs no timed wait and
  // its system call.
  if (timeout > std::chrono::milliseconds(0)) {
    core_->readable.wait_for(lock, timeout, [&] { return core_->count > 0 || core_->senders == 0; });
  }
  if (core_->count == 0) {
    received.status = core_->senders == 0 ? Status::disconnected : Status::timeout;
    return received;
  }
  received.status = Status::item;
  received.item = std::move(core_->slots[core_->head]);
  // Moving from an optional leaves it engaged, so the slot is emptied explicitly to release what
  // remains of the item.
  core_->slots[core_->head].reset();
  core_->head = (core_->head + 1) % core_->slots.size();
  --core_->count;
  lock.unlock();
  // One freed slot lets one blocked sender go on, so waking a single one is enough.
  core_->writable.notify_one();
  return received;
}

// ---- clock and diagnostics ------------------------------------------------------------------

std::uint64_t sample_position_at(const CaptureAnchor& anchor, CaptureDuration t) {
  const Wide rate = anchor.rate;
  // At or after the anchor, positions count forward from it: with the anchor at 1 s, 16000 samples
  // and 16000 Hz, 1.5 s maps to 24000.
  if (t >= anchor.time) {
    const auto ns = static_cast<Wide>((t - anchor.time).count());
    const Wide samples = ns * rate / 1'000'000'000u + anchor.samples_before;
    return samples > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(samples);
  }
  // Before the anchor the distance is subtracted, stopping at 0: with the same anchor, 0.75 s maps
  // to 16000 - 4000 = 12000.
  const auto ns = static_cast<Wide>((anchor.time - t).count());
  const Wide back = ns * rate / 1'000'000'000u;
  return back >= anchor.samples_before ? 0 : anchor.samples_before - static_cast<std::uint64_t>(back);
}

// Places the muted cue range on the sample timeline, once per clock. It needs an anchor from a
// processed block to turn the time into a sample position.
bool mark_cue(CaptureClock& clock, CaptureDuration t) {
  if (!clock.anchor || clock.cue_marked) return false;
  const std::uint64_t position = sample_position_at(*clock.anchor, t);
  // A cue starting in samples already consumed is refused, as its beginning could no longer be
  // muted.
  if (position < clock.consumed_samples) return false;
  // Rounded up to whole samples so that the range is not shorter than kCueMuteMs; one millisecond
  // at 11025 Hz would take 12 samples, not 11.
  const std::uint64_t length = (std::uint64_t{clock.anchor->rate} * kCueMuteMs + 999) / 1000;
  clock.cue_marked = true;
  clock.cue_start_sample = position;
  clock.cue_end_sample = saturating_add(position, length);
  return true;
}

// The first caller wins: the exchange succeeds while the slot is 0. The audio callback, the owner
// thread and release() can all call this, so later calls leave the stop instant alone. Adding 1
// keeps 0 free for "not recorded".
void record_stop_instant(CaptureState& state, CaptureInstant start, CaptureInstant now) {
  std::uint64_t expected = 0;
  state.stop_slot.compare_exchange_strong(expected, saturating_add(since_start_ns(start, now), 1));
}

// A snapshot that may be taken while the capture runs. If the clock's lock cannot be had, the cue
// fields keep their defaults.
CaptureMetadata capture_metadata(CaptureState& state) {
  CaptureMetadata metadata;
  if (auto clock = state.clock.lock()) {
    if ((*clock)->cue_marked) {
      metadata.cue_start = (*clock)->cue_start_sample;
      metadata.cue_end = (*clock)->cue_end_sample;
    }
    metadata.cue_muted_samples = (*clock)->cue_muted_samples;
  }
  metadata.post_roll_reason = std::string(post_roll_code_text(state.post_roll_reason.load()));
  metadata.post_roll_samples = state.post_roll_samples.load();
  metadata.sample_rate = state.sample_rate.load();
  // 8000 samples at 16000 Hz give 500 ms. The minimum of 1 avoids dividing by zero before a
  // processor has stored its rate.
  metadata.post_roll_ms = static_cast<double>(metadata.post_roll_samples) * 1000.0 /
                          static_cast<double>(std::max<std::uint32_t>(metadata.sample_rate, 1));
  metadata.post_roll_wall_ms = state.post_roll_wall_ms.load();
  return metadata;
}

void record_microphone_event(std::string_view event, std::uint64_t capture_number, CaptureInstant start,
                             std::uint64_t value) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  store::record_recognition_event(event, "", static_cast<std::uint32_t>(::getpid()), capture_number,
                                      elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed), value);
}

// ---- the data callback's context -------------------------------------------------------------

CaptureChunkProcessor::CaptureChunkProcessor(CaptureLinks links, CaptureSender sender, std::uint32_t rate)
    : links_(std::move(links)), sender_(std::move(sender)), rate_(rate), detector_(PostRollDetector::create(rate)) {
  // Published at construction, so that capture_metadata can convert sample counts to milliseconds
  // for this capture.
  links_.state->sample_rate.store(rate);
}

// Keeps the first error, and the caller that sets it wakes the owner, which in a meeting capture
// may otherwise sleep for up to a second.
void CaptureChunkProcessor::set_error(std::uint32_t code) {
  std::uint32_t expected = kCaptureHealthy;
  if (links_.error->compare_exchange_strong(expected, code)) wake_capture_owner(*links_.state);
}

// Entry point for device data: converts the block to mono and derives its times from the device's
// timing, then hands both to process().
void CaptureChunkProcessor::deliver(std::span<const std::byte> interleaved, platform::AudioSampleType type,
                                    std::uint16_t channels, const platform::CaptureTiming& timing) {
  CaptureState& state = *links_.state;
  // Leaves before the conversion once the capture is over. process() tests again because the test
  // feeder calls it directly.
  if (links_.error->load() != kCaptureHealthy || state.post_roll_done.load() || state.abort.load()) return;
  if (channels == 0) return;
  std::vector<float> mono;
  switch (type) {
    // Integer samples are scaled by the size of their negative range, so -32768 becomes exactly
    // -1.0.
    case platform::AudioSampleType::int16: downmix<std::int16_t>(interleaved, channels, 1.0f / 32768.0f, mono); break;
    case platform::AudioSampleType::int32:
      downmix<std::int32_t>(interleaved, channels, 1.0f / 2147483648.0f, mono);
      break;
    case platform::AudioSampleType::float32: downmix<float>(interleaved, channels, 1.0f, mono); break;
  }
  if (mono.empty()) return;
  const CaptureDuration own_length = frames_duration(mono.size(), rate_);
  // The time from capture to callback. If the device puts the capture after the callback, the
  // block's own length stands in, since its first sample is at least that old.
  const CaptureDuration latency =
      timing.capture <= timing.callback ? CaptureDuration(timing.callback - timing.capture) : own_length;
  if (!first_capture_) first_capture_ = timing.capture;
  // Device instants that run backwards fall back to the frame count, never to negative offsets.
  const CaptureDuration offset = timing.capture >= *first_capture_ ? CaptureDuration(timing.capture - *first_capture_)
                                                                    : frames_duration(frames_delivered_, rate_);
  const CaptureDuration elapsed = timing.callback - links_.start;
  process(std::move(mono), elapsed, latency, offset);
}

// Shared path of device and test audio: stamps the block, feeds it to the detector in slices,
// publishes the post-roll state and queues the samples kept. The order matters, as the owner
// thread reacts to the flags set on the way.
void CaptureChunkProcessor::process(std::vector<float> samples, CaptureDuration elapsed, CaptureDuration latency,
                                    CaptureDuration offset) {
  CaptureState& state = *links_.state;
  if (closed_ || links_.error->load() != kCaptureHealthy || state.post_roll_done.load() || state.abort.load()) return;
  // The first block fixes the origin and later timestamps add their offset to it, so uneven
  // callback times do not shift them. A first callback at 120 ms with 20 ms latency gives 100 ms;
  // a block with offset 10 ms is then stamped 110 ms.
  if (!origin_) origin_ = std::max(elapsed - latency, CaptureDuration(0));
  const CaptureDuration timestamp = saturating_add(*origin_, offset);
  frames_delivered_ = saturating_add(frames_delivered_, samples.size());

  // Ties this block's start time to the number of samples processed before it, which is what
  // sample_position_at needs.
  const CaptureAnchor anchor{timestamp, processed_, rate_};
  // Only tries the lock, so the audio callback is not held up; if the lock is taken, the previous
  // anchor stays in place until a later block succeeds.
  if (auto clock = state.clock.try_lock(); clock && *clock) (**clock)->anchor = anchor;

  // Working in detector frames lets a stop or abort take effect inside a long block.
  const std::size_t slice = detector_.frame_length();
  std::size_t kept = 0;
  PostRollReason reason = PostRollReason::none;
  while (kept < samples.size() && reason == PostRollReason::none) {
    if (state.post_roll_done.load() || state.abort.load()) break;
    if (links_.stop->load()) {
      record_stop_instant(state, links_.start, Clock::now());
      // The detector is given the stop position once, and in samples, so the post-roll is counted
      // from the recorded stop instant and not from the moment this block noticed the flag.
      if (!detector_.stopping()) {
        if (auto stop = stop_offset(state)) detector_.enter_stop(sample_position_at(anchor, *stop));
      }
    }
    const std::size_t end = std::min(samples.size(), kept + slice);
    // The detector may take less than the slice when the post-roll ends inside it; `kept` advances
    // by what it took.
    const auto [fed, ended] = detector_.push_all(std::span<const float>(samples).subspan(kept, end - kept));
    kept += fed;
    processed_ += fed;
    reason = ended;
  }
  samples.resize(kept);  // the post-roll ends at the sample that ended it

  state.post_roll_samples.store(detector_.post_roll_samples());
  if (reason != PostRollReason::none) {
    // The reason is stored before post_roll_done, because the owner reads it as soon as it sees
    // that flag. The exchange keeps a reason the owner has already set, such as a timeout.
    std::uint32_t expected = kPostRollNone;
    state.post_roll_reason.compare_exchange_strong(
        expected, reason == PostRollReason::quiet ? kPostRollQuiet : kPostRollMaximum);
    state.post_roll_done.store(true);
  }
  // With nothing kept there is no chunk to send and no level to divide out, but the flags above
  // are already published.
  if (samples.empty()) return;

  float sum = 0.0f;
  for (const float s : samples) sum += s * s;
  // Root mean square of the kept samples: a constant 0.5 gives 0.5.
  const float level = std::sqrt(sum / static_cast<float>(samples.size()));
  links_.level->store(level);
  if (links_.error->load() != kCaptureHealthy) return;

  CaptureChunk chunk;
  // Taken before the samples are moved away, as the gap bookkeeping below still needs it.
  const std::size_t length = samples.size();
  chunk.samples = std::move(samples);
  chunk.timestamp = timestamp;
  // A chunk reports the samples lost just before it; the tally is cleared once a chunk carrying it
  // has been accepted.
  chunk.dropped_samples = pending_gap_ ? pending_gap_->dropped_samples : 0;
  chunk.sample_rate = rate_;
  chunk.level = level;
  chunk.gap = chunk.dropped_samples != 0;
  switch (sender_.try_send(std::move(chunk))) {
    case SendOutcome::accepted: pending_gap_.reset(); break;
    case SendOutcome::full:
      // A meeting goes on over a full queue and adds up the loss: two refused blocks of 480
      // samples make the next accepted chunk report 960. Any other capture fails instead.
      if (links_.meeting_capture) {
        const CaptureDuration end = saturating_add(timestamp, frames_duration(length, rate_));
        if (!pending_gap_) {
          pending_gap_ = TrailingGap{timestamp, end, length, rate_};
        } else {
          pending_gap_->dropped_samples = saturating_add(pending_gap_->dropped_samples, length);
          pending_gap_->gap_start = std::min(pending_gap_->gap_start, timestamp);
          pending_gap_->gap_end = std::max(pending_gap_->gap_end, end);
        }
      } else {
        set_error(kCaptureQueueFull);
      }
      break;
    case SendOutcome::disconnected: set_error(kCaptureReceiverGone); break;
  }
}

// Hands over a loss that no later chunk can report. Call it after the source has been closed, so
// that no block is still being processed while the pending gap is read.
void CaptureChunkProcessor::close() {
  if (closed_) return;
  closed_ = true;
  if (pending_gap_) {
    if (auto gap = links_.trailing_gap->lock()) **gap = pending_gap_;
    pending_gap_.reset();
  }
}

// ---- the owner thread -----------------------------------------------------------------------

namespace {

// The test file in memory, fed in real time by the "test-audio" thread.
class TestAudioFeeder {
 public:
  // Keeps references to the processor and the links, so both must outlive the feeder.
  TestAudioFeeder(std::vector<float> samples, std::uint32_t rate, CaptureChunkProcessor& processor,
                  const CaptureLinks& links)
      : samples_(std::move(samples)), rate_(rate), processor_(processor), links_(links) {}
  ~TestAudioFeeder() { stop(); }

  // Starts the thread (which waits until `play`); the system's text when it cannot start.
  [[nodiscard]] Result<> launch() {
    VX_ASSIGN_OR_RETURN(thread_, start_named_thread<std::thread>(thread_names::kTestAudio, [this] { run(); }));
    return {};
  }
  void play() { playing_.store(true); }
  // The flag ends the loop at its next check and the join waits for it; afterwards the thread no
  // longer touches the processor. A second call finds nothing to join.
  void stop() {
    ending_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() noexcept {
    try {
      // Samples in 10 ms, rounded up: 441 at 44100 Hz, 221 at 22050 Hz.
      const std::uint64_t frame = (std::uint64_t{rate_} + 99) / 100;
      std::optional<CaptureInstant> first_release;
      for (std::uint64_t k = 0;; ++k) {
        if (!live()) return;
        while (!playing_.load()) {
          if (!live()) return;
          std::this_thread::sleep_for(5ms);
        }
        const std::uint64_t offset = k * frame;
        if (!first_release) first_release = Clock::now();
        // Each release is computed from the first one, so late wake-ups do not add up over a long
        // file.
        std::this_thread::sleep_until(*first_release + frames_duration(offset, rate_));
        if (!live()) return;
        // The zeros remain beyond the end of the file, so the capture goes on in silence until it
        // is stopped and the detector still gets samples for the post-roll.
        std::vector<float> chunk(frame, 0.0f);
        for (std::uint64_t i = 0; i < frame && offset + i < samples_.size(); ++i) chunk[i] = samples_[offset + i];
        processor_.process(std::move(chunk), Clock::now() - links_.start, CaptureDuration(0),
                           frames_duration(offset, rate_));
      }
    } catch (...) {
      // The capture then ends through its owner's stop or wall limit.
    }
  }

  bool live() const {
    return !ending_.load() && links_.error->load() == kCaptureHealthy && !links_.state->post_roll_done.load() &&
           !links_.state->abort.load();
  }

  std::vector<float> samples_;
  std::uint32_t rate_;
  CaptureChunkProcessor& processor_;
  const CaptureLinks& links_;
  std::atomic<bool> playing_ = false;
  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

// Shared by the opener and the owner thread. The sender is optional so that the thread can drop it
// before it frees the meeting slot.
struct OwnerArgs {
  CaptureLinks links;
  std::optional<std::string> device_name;
  std::uint64_t number = 0;
  std::optional<int> slot;
  std::optional<CaptureSender> sender;
  std::promise<Result<>> reply;
};

// The test file's samples, mono and clamped, with its rate.
Result<std::pair<std::vector<float>, std::uint32_t>> read_test_audio(const std::string& path) {
  auto reader = WavReader::open(path);
  if (!reader) return fail(fmt::format("Cannot open test audio {}: {}", path, reader.error()));
  const WavSpec wav_format = reader->wav_format();
  if (wav_format.sample_rate == 0) return fail("The test audio has an invalid sample rate.");
  // A channel count of 0 is treated as mono, which keeps the divisions below valid.
  const std::size_t channels = std::max<std::uint16_t>(wav_format.channels, 1);
  std::vector<float> mono;
  mono.reserve(reader->remaining() / channels);
  float sum = 0.0f;
  std::size_t filled = 0;
  while (auto sample = reader->next()) {
    if (!*sample) return fail(fmt::format("Cannot read test audio {}: {}", path, sample->error()));
    sum += **sample;
    // A sample is stored when its frame is full, so an incomplete last frame is left out. Stereo
    // values 0.5 and -0.1 give 0.2.
    if (++filled == channels) {
      mono.push_back(std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f));
      sum = 0.0f;
      filled = 0;
    }
  }
  return std::pair{std::move(mono), wav_format.sample_rate};
}

// Where the audio comes from once prepared: a device stream or the test feeder.
struct PreparedSource {
  // Declared first and so destroyed last: the stream's callback and the feeder's thread both use
  // it through plain pointers or references.
  std::unique_ptr<CaptureChunkProcessor> processor;
  std::optional<platform::AudioStream> stream;
  std::unique_ptr<TestAudioFeeder> feeder;

  void close() {
    if (stream) stream->close();
    if (feeder) feeder->stop();
  }
};

// Chooses the source in this order: test file, named device, default device. Nothing plays yet;
// run_capture starts what is returned here.
[[nodiscard]] Result<PreparedSource> prepare_source(OwnerArgs& args) {
  const CaptureLinks& links = args.links;
  auto log = [&](std::string_view event, std::uint64_t value = 0) {
    record_microphone_event(event, args.number, links.start, value);
  };
  PreparedSource source;
  const char* test_file = std::getenv(kTestAudioVariable);
  // A variable that is set but empty counts as not set.
  if (test_file != nullptr && *test_file != '\0') {
    log("microphone-test-file");
    VX_ASSIGN_OR_RETURN(auto audio, read_test_audio(test_file));
    // The processor gets its own copy of the sender; the owner keeps the original for the final
    // error and end items.
    source.processor = std::make_unique<CaptureChunkProcessor>(links, *args.sender, audio.second);
    source.feeder = std::make_unique<TestAudioFeeder>(std::move(audio.first), audio.second, *source.processor, links);
    VX_RETURN_IF_ERROR(source.feeder->launch());
    return source;
  }

  std::string device;
  if (args.device_name && !args.device_name->empty()) {
    VX_ASSIGN_OR_RETURN(auto devices, platform::list_audio_sources());
    // The exact device name is tried first, so a description cannot shadow it.
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const platform::AudioDevice& d) { return d.name == *args.device_name; });
    // The device list the user chooses from names microphones by the name people read.
    if (found == devices.end()) {
      found = std::find_if(devices.begin(), devices.end(), [&](const platform::AudioDevice& d) {
        return !d.monitor && d.description == *args.device_name;
      });
    }
    if (found == devices.end()) return fail(fmt::format("The selected microphone is unavailable: {}", *args.device_name));
    device = found->name;
  } else {
    auto default_source = platform::default_audio_source();
    // A failed lookup and a missing default device give the user the same message.
    if (!default_source || !default_source->has_value()) {
      return fail("No microphone is available. Check microphone permission and the selected input.");
    }
    device = (*default_source)->name;
  }

  log("microphone-config-request");
  auto format = platform::audio_source_format(device);
  if (!format) return fail(fmt::format("Cannot open microphone: {}", format.error()));
  // Both values are divisors later on, in the downmix and in the conversion of frames to time.
  if (format->channels == 0 || format->rate == 0) return fail("The microphone returned an invalid audio format.");
  log("microphone-config-ready", format->rate);
  log("microphone-stream-build", format->channels);

  source.processor = std::make_unique<CaptureChunkProcessor>(links, *args.sender, format->rate);
  // The processor lives on the heap, so this pointer stays valid for the callback when `source` is
  // moved to the caller.
  CaptureChunkProcessor* processor = source.processor.get();
  const platform::AudioFormat stream_format = *format;
  auto error = links.error;
  // Weak, so that the stream's error callback does not keep the capture state alive by itself.
  std::weak_ptr<CaptureState> woken = links.state;
  VX_ASSIGN_OR_RETURN(source.stream,
                      platform::AudioStream::open_capture(
                          device, stream_format,
                          [processor, stream_format](std::span<const std::byte> data, const platform::CaptureTiming& t) {
                            processor->deliver(data, stream_format.sample_type, stream_format.channels, t);
                          },
                          [error, woken](const std::string&) {
                            // The reason is not kept: the capture reports its own sentence.
                            std::uint32_t expected = kCaptureHealthy;
                            error->compare_exchange_strong(expected, kCaptureStreamError);
                            if (auto state = woken.lock()) wake_capture_owner(*state);
                          },
                          links.meeting_capture ? platform::kRecordingCaptureFragment
                                                : platform::kShortCaptureFragment));
  return source;
}

// Runs a capture from opening to the end item. Each path sets the reply exactly once, as a second
// set_value would throw, and closes the source before returning if one was prepared.
void run_capture(OwnerArgs& args) {
  const CaptureLinks& links = args.links;
  CaptureState& state = *links.state;
  std::atomic<std::uint32_t>& error = *links.error;
  auto log = [&](std::string_view event, std::uint64_t value = 0) {
    record_microphone_event(event, args.number, links.start, value);
  };

  auto prepared = prepare_source(args);
  if (!prepared) {
    log("microphone-open-error");
    args.reply.set_value(fail(prepared.error()));
    return;
  }
  PreparedSource& source = *prepared;
  // Opening a device can take long enough for the caller to give up; its stop flag is honoured
  // here, before any audio is started.
  if (links.stop->load()) {
    args.reply.set_value(fail("Microphone startup was cancelled."));
    source.close();
    return;
  }
  log("microphone-stream-built");
  log("microphone-play");
  if (source.stream) {
    if (auto started = source.stream->start(); !started) {
      log("microphone-play-error");
      args.reply.set_value(fail(fmt::format("Cannot start microphone: {}", started.error())));
      source.close();
      return;
    }
  } else {
    source.feeder->play();
  }
  log("microphone-ready");
  // Releases open_microphone from its wait, so it must come after the source has really started.
  args.reply.set_value(Result<>{});

  if (!links.stop->load()) {
    // A meeting capture is stopped, aborted or failed only through calls that wake this thread,
    // so it looks rarely on its own (every wake-up costs as much as a device buffer); a
    // dictation's stop flag is set directly by its caller.
    const auto interval = links.meeting_capture ? 1s : 10ms;
    std::unique_lock lock(state.owner_mutex);
    while (!state.abort.load() && error.load() == kCaptureHealthy) {
      // The wait gives up owner_mutex while it sleeps; that is how wake_capture_owner gets the
      // lock and makes sure a wake is not missed between the check and the sleep.
      state.owner_wake.wait_for(lock, interval,
                                [&] { return links.stop->load() || state.abort.load() || error.load() != kCaptureHealthy; });
      if (links.stop->load()) break;
    }
  }

  // Does nothing if a stop is already recorded; either way the slot is now set, which makes the
  // unchecked dereference on the next line valid.
  record_stop_instant(state, links.start, Clock::now());
  const CaptureInstant stop_instant = links.start + *stop_offset(state);
  std::uint32_t reason = kPostRollNone;
  for (;;) {
    // Errors and aborts are tested first, so they outrank a finished post-roll or the time limit.
    // Meanwhile the source keeps delivering, which is what lets the detector finish.
    if (error.load() != kCaptureHealthy || state.abort.load()) {
      reason = state.abort.load() ? kPostRollCancelled : kPostRollCaptureError;
      break;
    }
    if (state.post_roll_done.load()) {
      reason = state.post_roll_reason.load();
      break;
    }
    if (Clock::now() - stop_instant >= kPostRollWallLimit) {
      reason = kPostRollWallTimeout;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // From here on process() refuses new blocks, also when the wait ended by timeout.
  state.post_roll_done.store(true);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_instant).count();
  state.post_roll_wall_ms.store(wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
  std::uint32_t expected = kPostRollNone;
  // Leaves the detector's reason in place if it was stored just before the owner gave up waiting.
  state.post_roll_reason.compare_exchange_strong(expected, reason);

  // Read before and again after closing, since an error can still arrive until the source is
  // closed; each case is logged once.
  const std::uint32_t first_error = error.load();
  if (first_error != kCaptureHealthy) log("microphone-error", first_error);
  // The source goes first, so that no block is being processed when the processor publishes its
  // trailing gap.
  source.close();
  source.processor->close();
  const std::uint32_t final_error = error.load();
  if (first_error == kCaptureHealthy && final_error != kCaptureHealthy) log("microphone-error", final_error);
  log("microphone-stopped", final_error != kCaptureHealthy ? 1 : 0);
  const double post_roll_ms = capture_metadata(state).post_roll_ms;
  // Converting a double beyond the integer's range is undefined, so values close to 2^64, about
  // 1.84e19, are replaced by the maximum.
  log("microphone-post-roll-ms",
      post_roll_ms >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(post_roll_ms));
  links.level->store(0.0f);
  // The error goes before the end item. Both use the blocking send, so a full queue delays them
  // rather than dropping them, and a closed receiver lets them return.
  if (final_error != kCaptureHealthy) args.sender->send(CaptureError{std::string(kCaptureFailedText)});
  args.sender->send(CaptureEnd{});
}

void capture_thread_main(std::shared_ptr<OwnerArgs> args) noexcept {
  try {
    run_capture(*args);
  } catch (...) {
    // A reply never sent reads as "not ready"; a capture without End reads as disconnected.
  }
  // Dropped after run_capture has destroyed the processor with its copy, so the receiver can now
  // see the disconnect. The slot is freed last, when the source is already closed and a new
  // capture may open it.
  args->sender.reset();
  if (args->slot) g_meeting_slot_closing[*args->slot].store(false);
}

}  // namespace

// ---- the handle -----------------------------------------------------------------------------

MicrophoneCapture::MicrophoneCapture(CaptureLinks links, CaptureReceiver receiver, std::thread owner,
                                     std::uint64_t number)
    : links_(std::move(links)), receiver_(std::move(receiver)), owner_(std::move(owner)), number_(number) {}

MicrophoneCapture& MicrophoneCapture::operator=(MicrophoneCapture&& other) noexcept {
  if (this != &other) {
    // Ends the capture held so far and detaches its thread; assigning over a joinable std::thread
    // would terminate the program.
    release();
    links_ = std::move(other.links_);
    receiver_ = std::move(other.receiver_);
    owner_ = std::move(other.owner_);
    number_ = other.number_;
    // Marks the source as released, so its destructor does not abort the capture that has just
    // moved here.
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

MicrophoneCapture::~MicrophoneCapture() { release(); }

Result<CaptureReceiver> MicrophoneCapture::take_receiver() {
  if (!receiver_) return fail(std::string(kReceiverTakenText));
  CaptureReceiver receiver = std::move(*receiver_);
  // Moving leaves the optional engaged, so it is emptied to make a second call fail.
  receiver_.reset();
  return receiver;
}

// Filled when the processor closes, so it is meaningful once the capture has ended. No gap and a
// failed lock both give nothing.
std::optional<TrailingGap> MicrophoneCapture::trailing_gap() const {
  if (!links_.trailing_gap) return std::nullopt;
  auto gap = links_.trailing_gap->lock();
  if (!gap) return std::nullopt;
  return **gap;
}

// Set the flag the owner should see before calling this; the wake itself carries no information.
void wake_capture_owner(CaptureState& state) {
  // Taking the lock orders this wake after the owner's look at the flags.
  { std::lock_guard lock(state.owner_mutex); }
  state.owner_wake.notify_all();
}

// Ends the capture without waiting for it. The stop instant is recorded before the stop flag is
// raised, so whoever sees the flag finds it in place. Dropping the receiver frees an owner blocked
// in send, and the detached thread finishes on the state it shares.
void MicrophoneCapture::release() {
  if (released_ || !links_.state) return;
  released_ = true;
  links_.state->abort.store(true);
  record_stop_instant(*links_.state, links_.start, Clock::now());
  links_.stop->store(true);
  wake_capture_owner(*links_.state);
  receiver_.reset();
  if (owner_.joinable()) owner_.detach();
}

// Blocks until the source has started, has failed, or kMicrophoneReadyLimit has passed. `stop`
// must not be null: the owner and the processor read it without a check.
Result<MicrophoneCapture> open_microphone(const std::optional<std::string>& device_name, CaptureInstant start,
                                          bool meeting_capture, std::shared_ptr<std::atomic<bool>> stop) {
  std::optional<int> slot;
  if (meeting_capture) {
    slot = device_name && !device_name->empty() ? 1 : 0;
    bool expected = false;
    // Claims the slot until the owner thread ends, not just until the handle is released, so a new
    // meeting capture cannot overlap one that is still closing.
    if (!g_meeting_slot_closing[*slot].compare_exchange_strong(expected, true)) {
      return fail("The previous microphone capture is still closing. Retrying shortly.");
    }
  }
  const std::uint64_t number = g_capture_sequence.fetch_add(1) + 1;
  record_microphone_event("microphone-start", number, start);

  auto [sender, receiver] = make_capture_queue(kCaptureQueueCapacity);
  CaptureLinks links;
  links.start = start;
  links.stop = std::move(stop);
  links.state = std::make_shared<CaptureState>();
  links.level = std::make_shared<std::atomic<float>>(0.0f);
  links.trailing_gap = std::make_shared<Guarded<std::optional<TrailingGap>>>(kPoisonedLockText);
  links.error = std::make_shared<std::atomic<std::uint32_t>>(kCaptureHealthy);
  links.meeting_capture = meeting_capture;

  auto args = std::make_shared<OwnerArgs>();
  args->links = links;
  args->device_name = device_name;
  args->number = number;
  args->slot = slot;
  args->sender.emplace(std::move(sender));
  // Fetched before the thread starts, while this function still holds `args`.
  std::future<Result<>> reply = args->reply.get_future();

  auto started = start_named_thread<std::thread>(thread_names::kMicrophoneOwner, [args] { capture_thread_main(args); });
  if (!started) {
    // No thread is running to free the slot, so it is done here; otherwise capture_thread_main
    // does it.
    if (slot) g_meeting_slot_closing[*slot].store(false);
    return fail(started.error());
  }
  std::thread owner = std::move(*started);
  // Leaves the arguments to the thread alone. If it ends without a reply, the promise is destroyed
  // with them and the wait below ends at once.
  args.reset();

  // Tells the owner to give up and lets it clean up by itself, since opening a device cannot be
  // interrupted here. A meeting slot stays claimed until that thread ends.
  auto failed = [&](std::string text) -> Result<MicrophoneCapture> {
    links.stop->store(true);
    owner.detach();
    return fail(std::move(text));
  };
  if (reply.wait_for(kMicrophoneReadyLimit) != std::future_status::ready) {
    record_microphone_event("microphone-ready-timeout", number, start);
    return failed("Microphone did not become ready within 8 seconds.");
  }
  Result<> ready;
  try {
    ready = reply.get();
  } catch (const std::future_error&) {
    record_microphone_event("microphone-ready-timeout", number, start);
    return failed("Microphone did not become ready within 8 seconds.");
  }
  if (!ready) return failed(ready.error());
  return MicrophoneCapture(std::move(links), std::move(receiver), std::move(owner), number);
}

}  // namespace vx::audio

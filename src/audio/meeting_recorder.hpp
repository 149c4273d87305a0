#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/capture_supervision.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/files.hpp"

// The meeting recorder: the "meeting-recording" thread that places both sources on one 16 kHz
// timeline, mixes them 750 ms behind real time and writes the mix, microphone and system files
// (16-bit WAV/RF64, headers refreshed once a second), and its launch, wait and join.
namespace vx::audio {

inline constexpr std::size_t kTimelineRingLimit = 96000;  // six seconds at 16 kHz
inline constexpr std::uint64_t kMixBlockSamples = 800;
inline constexpr auto kMixLag = std::chrono::milliseconds(750);
// One pass every two mix blocks: the sources deliver 50 ms at a time, every wake-up of the thread
// costs about as much as placing a buffer, and the second buffer of a pass finds the resampler's
// tables still in the cache. A stop ends the nap at once; the mix stays 750 ms behind, so no
// buffer comes too late for it.
inline constexpr auto kRecorderPassSleep = std::chrono::milliseconds(100);
// The stop drain looks often: the files are final only once it ends.
inline constexpr auto kStopDrainPassSleep = std::chrono::milliseconds(5);
inline constexpr auto kHeaderRefreshInterval = std::chrono::seconds(1);
inline constexpr auto kStopDrainLimit = std::chrono::seconds(5);
inline constexpr auto kRecorderReadyLimit = std::chrono::seconds(20);
inline constexpr auto kRecorderOutcomeWait = std::chrono::seconds(15);

inline constexpr std::string_view kNoAudioReceivedText = "No audio was received. Check the meeting sources and try again.";
inline constexpr std::string_view kRecorderPanickedText =
    "The meeting recorder stopped unexpectedly; partial audio is preserved.";
inline constexpr std::string_view kRecorderVanishedText =
    "The meeting recorder stopped unexpectedly; partial WAV files are preserved.";
inline constexpr std::string_view kRecorderNotReadyText =
    "Meeting capture did not become ready within 20 seconds. Any captured audio will be preserved.";

// What a meeting records: microphone = 0, system = 1, both = 2.
enum class MeetingSource : std::uint8_t { microphone = 0, system = 1, both = 2 };
// "microphone", "system" or "both" byte for byte; none otherwise.
std::optional<MeetingSource> meeting_source_from_text(std::string_view text);

// Samples a writer holds before it writes them to its file: two seconds, so that the header
// refresh (once a second) is what normally writes them, one write a second for each file.
inline constexpr std::size_t kWriterBufferSamples = 32000;

// One meeting audio file: created new, written at 80 + 2 × position, its header declaring the
// highest position in the file. Blocks that continue one another are held (at most
// kWriterBufferSamples) and written together; a header is only ever written after the samples it
// declares. Dropping it writes what it holds and the header (failures ignored) and closes it.
class MeetingWavWriter {
 public:
  // Creates the parent folders and the file (never replacing one) and writes the empty header.
  [[nodiscard]] static Result<MeetingWavWriter> create(const std::filesystem::path& path);
  MeetingWavWriter(MeetingWavWriter&& other) noexcept;
  MeetingWavWriter& operator=(MeetingWavWriter&& other) noexcept;
  MeetingWavWriter(const MeetingWavWriter&) = delete;
  MeetingWavWriter& operator=(const MeetingWavWriter&) = delete;
  ~MeetingWavWriter();

  const std::filesystem::path& path() const { return path_; }
  // The highest position written, held samples included.
  std::uint64_t sample_count() const { return held_.empty() ? count_ : std::max(count_, held_end()); }

  // Converts `samples` for `position` and holds them. What is held is written first (one retry)
  // when they do not continue it, and with them once the hold is full.
  [[nodiscard]] Result<> write_block(std::uint64_t position, std::span<const float> samples);
  // Writes the held samples (one retry); on failure they are dropped.
  [[nodiscard]] Result<> flush();
  // Reads back `count` samples at `position` (one retry), each divided by 32,767.
  [[nodiscard]] Result<std::vector<float>> read_block(std::uint64_t position, std::size_t count);
  // Writes the held samples, then the header rebuilt from the sample count at offset 0 (one retry
  // each); the first failure's text.
  [[nodiscard]] Result<> rewrite_header_retry();
  // Back to an empty file of 80 bytes (one retry); held samples are dropped.
  [[nodiscard]] Result<> truncate_to_header();
  // Held samples and header written with failures ignored, then close.
  void close();

 private:
  MeetingWavWriter(std::filesystem::path path, platform::File file) : path_(std::move(path)), file_(std::move(file)) {}
  [[nodiscard]] Result<> rewrite_header_once();
  std::uint64_t held_end() const { return held_position_ + held_.size() / 2; }

  std::filesystem::path path_;
  platform::File file_;
  std::uint64_t count_ = 0;  // highest position in the file
  std::vector<std::uint8_t> held_;  // converted samples not yet written, from held_position_
  std::uint64_t held_position_ = 0;
};

namespace detail {
struct SincPhaseTable;
}

// Converts one continuous stream of a source to 16 kHz with a windowed-sinc interpolator, its
// weights taken from a table of finely spaced phases.
class SourceResampler {
 public:
  SourceResampler(std::uint32_t rate, double start_offset);
  struct Output {
    std::vector<float> samples;
    std::uint64_t position = 0;  // timeline position of the first sample
  };
  // `final` runs the stream to its end without look-ahead.
  Output resample(std::span<const float> input, bool final);

  std::uint32_t rate() const { return rate_; }
  double start_offset() const { return start_offset_; }
  void nudge(double seconds) { start_offset_ += seconds; }
  std::uint64_t input_count() const { return input_count_; }
  // The time up to which the input reaches.
  double input_end() const { return start_offset_ + static_cast<double>(input_count_) / rate_; }

 private:
  std::uint32_t rate_;
  double start_offset_;
  std::shared_ptr<const detail::SincPhaseTable> table_;
  std::vector<float> ring_;
  std::uint64_t ring_base_ = 0;  // input index of ring_[0]
  std::uint64_t input_count_ = 0;
  std::uint64_t output_index_;
};

struct LateChunk {
  std::uint64_t position = 0;
  std::vector<float> samples;
};

// One source on the timeline: samples from the mix position onwards, late audio to patch in.
struct SourceTimeline {
  std::deque<float> ring;
  std::uint64_t end_position = 0;
  std::vector<LateChunk> late;
  std::size_t late_samples = 0;
  std::optional<SourceResampler> stream;
};

// Places `samples` at `position` (the mix being at `mix_position`).
[[nodiscard]] Result<> place_chunk(SourceTimeline& timeline, std::uint64_t position, std::span<const float> samples,
                                   std::uint64_t mix_position);

// The root mean square of a block, samples clamped and non-finite ones as 0, at most 1.
float block_level(std::span<const float> samples);

// The three outputs' level cells.
struct SourceLevels {
  std::atomic<float> microphone = 0.0f;
  std::atomic<float> system = 0.0f;
};

// The whole timeline of one recording.
class MeetingTimeline final : public SourcePlacement {
 public:
  MeetingTimeline(MeetingWavWriter mix, MeetingWavWriter microphone, MeetingWavWriter system, MeetingSource kind,
                  CaptureInstant start, std::shared_ptr<SourceLevels> source_levels,
                  std::shared_ptr<std::atomic<float>> mix_level,
                  std::shared_ptr<Guarded<std::optional<std::string>>> first_error);

  // SourcePlacement: resampling, drift nudging and placement of one chunk.
  [[nodiscard]] Result<> place(IssueSource source, const CaptureAudio& audio, bool new_stream) override;
  void reset_stream(IssueSource source) override;
  void apply_late_audio() override;

  [[nodiscard]] Result<> finish_stream(IssueSource source);
  [[nodiscard]] Result<> mix_to(std::uint64_t target, bool final);
  [[nodiscard]] Result<> apply_late_chunks();
  [[nodiscard]] Result<> refresh_headers();
  // Every file back to its bare header (a recording without audio).
  [[nodiscard]] Result<> empty_files();
  void close_files();

  std::uint64_t mix_position() const { return mix_position_; }
  const SourceTimeline& source(IssueSource which) const { return which == IssueSource::microphone ? mic_ : sys_; }

 private:
  SourceTimeline& timeline_of(IssueSource which) { return which == IssueSource::microphone ? mic_ : sys_; }
  MeetingWavWriter& writer_of(IssueSource which) { return which == IssueSource::microphone ? mic_file_ : sys_file_; }
  float mix_sample(float mic, float sys) const;
  void record_error(const std::string& text);

  MeetingWavWriter mix_file_;
  MeetingWavWriter mic_file_;
  MeetingWavWriter sys_file_;
  SourceTimeline mic_;
  SourceTimeline sys_;
  MeetingSource kind_;
  CaptureInstant start_;
  std::uint64_t mix_position_ = 0;
  std::shared_ptr<SourceLevels> source_levels_;
  std::shared_ptr<std::atomic<float>> mix_level_;
  std::shared_ptr<Guarded<std::optional<std::string>>> first_error_;
  std::vector<float> mic_block_, sys_block_, mixed_block_;  // kept from block to block
};

// The first recorder error stays; later ones are dropped.
void record_first_error(Guarded<std::optional<std::string>>& cell, const std::string& text);
std::optional<std::string> read_first_error(Guarded<std::optional<std::string>>& cell);

// A channel for exactly one message; a sender dropped without sending closes it.
template <typename T>
class OneShot {
  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    void send(T value) {
      if (!core_) return;
      {
        std::lock_guard lock(core_->mutex);
        core_->value = std::move(value);
        core_->closed = true;
      }
      core_->changed.notify_all();
      core_.reset();
    }
    void close() {
      if (!core_) return;
      {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
      }
      core_->changed.notify_all();
      core_.reset();
    }

   private:
    std::shared_ptr<Core> core_;
  };
  enum class Status { value, closed, timeout };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Waits until `deadline` for the message (none: closed or timed out).
    std::pair<Status, std::optional<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(core_->mutex);
      core_->changed.wait_until(lock, deadline, [&] { return core_->closed; });
      if (core_->value) return {Status::value, std::exchange(core_->value, std::nullopt)};
      return {core_->closed ? Status::closed : Status::timeout, std::nullopt};
    }
    std::pair<Status, std::optional<T>> wait() {
      std::unique_lock lock(core_->mutex);
      core_->changed.wait(lock, [&] { return core_->closed; });
      if (core_->value) return {Status::value, std::exchange(core_->value, std::nullopt)};
      return {Status::closed, std::nullopt};
    }

   private:
    std::shared_ptr<Core> core_;
  };
  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

// The recorder's outcome: success, or one error text.
using RecorderOutcome = Result<>;

// The recorder thread; a handle dropped without a join lets the thread finish on its own.
struct RecorderThread {
  std::thread thread;
  RecorderThread() = default;
  explicit RecorderThread(std::thread t) : thread(std::move(t)) {}
  RecorderThread(const RecorderThread&) = delete;
  RecorderThread& operator=(const RecorderThread&) = delete;
  ~RecorderThread() {
    if (thread.joinable()) thread.detach();
  }
};

// The stop request of a recording, which also ends the recorder's nap between two passes.
class RecorderStop {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_.store(true);
    }
    wake_.notify_all();
  }
  bool requested() const { return requested_.load(); }
  // Sleeps for `duration`, or less when the stop is requested.
  void nap(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return requested_.load(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> requested_ = false;
};

// A running recording, as the start hands it to the active-recording slot.
struct MeetingRecorderHandle {
  OneShot<RecorderOutcome>::Receiver result;
  std::shared_ptr<RecorderStop> stop;
  std::shared_ptr<Guarded<std::optional<std::string>>> first_error;
  std::shared_ptr<std::atomic<float>> mix_level;
  std::shared_ptr<RecorderStatus> status;
  std::shared_ptr<SourceLevels> source_levels;  // only when both sources are recorded
  std::shared_ptr<RecorderThread> thread;
  // Set when the thread body ended by an escaped exception.
  std::shared_ptr<std::atomic<bool>> panicked;
};

// Opens the three writers and starts "meeting-recording"; waits up to 20 s for it to report
// ready. `token` is held by the thread until it ends. `opener` opens the sources.
[[nodiscard]] Result<MeetingRecorderHandle> launch_meeting_recorder(const std::filesystem::path& mix,
                                                                    const std::filesystem::path& microphone,
                                                                    const std::filesystem::path& system,
                                                                    std::string_view source,
                                                                    std::optional<std::string> microphone_id,
                                                                    std::shared_ptr<void> token,
                                                                    SourceOpener opener = open_meeting_capture_source);

// Waits up to 15 s for the outcome; none (the handle unchanged) when none arrived in time. A
// closed channel gives the vanished-recorder text as the outcome.
std::optional<RecorderOutcome> await_meeting_recorder(MeetingRecorderHandle& handle);
// Waits without a deadline.
RecorderOutcome wait_meeting_recorder(MeetingRecorderHandle& handle);
// Joins the thread; a thread that ended by a panic gives the panic text instead of `outcome`.
RecorderOutcome join_meeting_recorder(MeetingRecorderHandle& handle, RecorderOutcome outcome);

}  // namespace vx::audio

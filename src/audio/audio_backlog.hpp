#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/microphone.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

// The dictation audio spool: the capture queue drained at once into temporary files, so that
// capture never waits for recognition and every sample stays available to the recognizer.
namespace vx::audio {

inline constexpr std::uint64_t kBacklogQuotaBytes = 268'435'456;    // 256 MiB held at once
inline constexpr std::uint64_t kSpoolSegmentBytes = 8'388'608;      // one file at most
inline constexpr std::uint64_t kSpoolDiskFloorBytes = 536'870'912;  // left free on the disk
inline constexpr std::uint64_t kSpoolRetireBytes = 4'194'304;       // an only segment this full is retired once read
inline constexpr std::uint32_t kSpoolRecordMaxSamples = 1'048'576;
inline constexpr std::uint64_t kSpoolHeaderBytes = 24;
inline constexpr std::size_t kSpoolBlockSamples = 2048;

// One record: a 24-byte little-endian header {samples n, rate, level, seconds (64-bit),
// nanoseconds} and n 32-bit float samples.
struct SpoolRecord {
  std::uint32_t sample_rate = 0;
  float level = 0.0f;
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::vector<float> samples;
};

// A spool file and how far it is written and read. Spool files have no path: they are unlinked
// as soon as they are open, so closing the segment (or the process ending) deletes them.
struct SpoolSegment {
  SpoolSegment() = default;
  SpoolSegment(SpoolSegment&&) noexcept = default;
  SpoolSegment& operator=(SpoolSegment&&) noexcept = default;
  ~SpoolSegment();

  std::optional<platform::File> file;
  std::optional<std::filesystem::path> path;  // removed when the segment closes
  std::uint64_t size = 0;                     // bytes written
  std::uint64_t read_position = 0;            // bytes the reader consumed
};

// Where spool files go and how much room the disk has there.
struct SpoolPlace {
  std::filesystem::path folder;                        // the system's temporary folder by default
  std::function<Result<std::uint64_t>()> free_bytes;  // temp_disk_free_bytes(folder) by default
};
SpoolPlace default_spool_place();

// Creates "{folder}/{name}" for reading and writing, owner-only, never through a link and never
// over an existing file, and unlinks it at once. `exists` tells a name collision from other errors.
struct SpoolOpenError {
  std::string text;
  bool exists = false;
};
[[nodiscard]] std::expected<platform::File, SpoolOpenError> open_spool_file(const std::filesystem::path& path);

// A new spool file "voxtane-audio-{pid}-{time}-{counter}.tmp" in `folder`; up to 32 names are
// tried ("could not reserve a unique audio spool" after 32 collisions).
[[nodiscard]] Result<SpoolSegment> create_spool_file(const std::filesystem::path& folder);
// Bytes available to this process on the volume of `folder`.
[[nodiscard]] Result<std::uint64_t> temp_disk_free_bytes(const std::filesystem::path& folder);
// Moves the segment's file position back to its start, for a replay.
[[nodiscard]] Result<> rewind_audio_spool(SpoolSegment& segment);

// Appends one record at the segment's end; the system's text on a write failure.
[[nodiscard]] Result<> write_spool_record(SpoolSegment& segment, const CaptureChunk& chunk);
// Reads the record at the segment's read position and advances it; "partial audio header",
// "invalid or partial audio record" or the system's text on failure.
[[nodiscard]] Result<SpoolRecord> read_spool_record(SpoolSegment& segment);

enum class BacklogPhase { Running, Ended, Cancelled, Consumed, Failed };
struct BacklogStatus {
  BacklogPhase phase = BacklogPhase::Running;
  std::string failure;  // the whole sentence when Failed
};

struct BacklogState {
  std::optional<std::deque<SpoolSegment>> segments;  // absent once the backlog is closed
  std::uint64_t quota = kBacklogQuotaBytes;
  BacklogStatus status;
};

// Shared by the spool thread (writer), the recognition thread (reader) and the dictation.
class AudioBacklog {
 public:
  AudioBacklog(std::shared_ptr<std::atomic<bool>> closed_flag, std::shared_ptr<std::atomic<bool>> cancel_flag,
               SpoolPlace place);

  std::shared_ptr<std::atomic<bool>> closed_flag;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  Guarded<BacklogState> state;
  std::atomic<std::uint64_t> peak_bytes = 0;
  std::condition_variable changes;  // every write, end, close and failure notifies
  SpoolPlace place;
};
using BacklogGuard = Guarded<BacklogState>::Guard;

// Takes the lock; a lock left poisoned records "worker state was interrupted" first.
BacklogGuard lock_backlog_state(AudioBacklog& backlog);
// Drops the segments (deleting their files), marks a running or ended backlog cancelled.
void close_backlog(AudioBacklog& backlog, BacklogGuard& guard);
// Drops the segments and records "Dictation audio backlog {inner}; this recording is incomplete."
// unless the backlog has already finished or failed.
void fail_backlog(AudioBacklog& backlog, BacklogGuard& guard, std::string_view inner);
// Waits for a change or 20 ms with the lock released.
void wait_backlog_change(AudioBacklog& backlog, BacklogGuard& guard);
std::uint64_t backlog_total_bytes(const BacklogState& state);

// What the live preview receives of every chunk; the offer never waits and may drop it.
struct PreviewChunk {
  std::vector<float> samples;
  std::uint64_t sample_offset = 0;
  std::uint32_t sample_rate = 0;
};
using PreviewOffer = std::function<void(PreviewChunk)>;

// The body of the thread "dictation-audio-backlog": drains the capture queue into the spool until
// the capture ends, then waits until the reader has taken the segments, or the backlog failed or
// was cancelled.
void spool_dictation_audio(CaptureReceiver receiver, PreviewOffer preview, std::uint64_t preview_offset,
                           std::shared_ptr<AudioBacklog> backlog);

// A running spool: the backlog and its thread. Dropping it closes a backlog still held and joins.
class BacklogWorker {
 public:
  BacklogWorker(std::shared_ptr<AudioBacklog> backlog, std::thread thread);
  BacklogWorker(BacklogWorker&&) noexcept = default;
  BacklogWorker& operator=(BacklogWorker&&) = delete;
  ~BacklogWorker();
  const std::shared_ptr<AudioBacklog>& backlog() const { return backlog_; }
  void join();

 private:
  std::shared_ptr<AudioBacklog> backlog_;
  std::thread thread_;
};

// Creates the backlog with its first empty segment and starts "dictation-audio-backlog".
// Fails with "Dictation cancelled." when the cancel flag is set, or with the backlog's sentence
// when the spool file or the thread cannot be created; the closed flag is set on every failure.
[[nodiscard]] Result<BacklogWorker> start_audio_backlog(CaptureReceiver receiver, PreviewOffer preview,
                                                        std::uint64_t preview_offset,
                                                        std::shared_ptr<std::atomic<bool>> closed_flag,
                                                        std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                        SpoolPlace place = default_spool_place());

// One step of the recognizer's reading, taken under the lock.
struct SpoolReadStep {
  enum class Kind { record, waiting, finished, failed };
  Kind kind = Kind::waiting;
  SpoolRecord record;   // for record
  std::string failure;  // for failed: the sentence that ends the dictation
};
// Closes the backlog when the cancel flag is set; then reads the next record, or reports that
// nothing is there yet (wait with wait_backlog_change), or that everything was read after the
// capture's end (the backlog is then consumed), or the failure. A fully read segment is retired
// when another follows or it holds 4 MiB.
SpoolReadStep read_backlog_step(AudioBacklog& backlog, BacklogGuard& guard);

}  // namespace vx::audio

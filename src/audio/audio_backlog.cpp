/*
 * Carries captured audio through temporary files to a reader, so that capture and reading can run
 * at different speeds. The start function creates the first segment and launches a thread that
 * appends one record per chunk; the reader takes records back in the same order, one per step.
 * Both sides work under the lock of one shared state, whose segment list exists only while the
 * spool is live and whose phase tells how it ended. Cancelling or failing drops the segments, and
 * that is the signal on which the thread's loops stop. After a normal end the segments stay until
 * the reader has drained them.
 */
#include "audio/audio_backlog.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "audio/wav_bytes.hpp"
#include "common/saturating.hpp"
#include "common/threads.hpp"
#include "platform/clock.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;

constexpr int kSpoolNameAttempts = 32;
// Limits both the wait for a capture item and the wait for a state change. The cancel flag is
// polled between these waits, so a cancel is noticed even when no audio arrives and nobody
// notifies.
constexpr auto kBacklogWait = 20ms;

// Counts every spool name tried by this process.
std::atomic<std::uint64_t> g_spool_counter = 0;

std::string errno_text(int code) { return wav_bytes::system_error_text(code); }

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// reader's le32 relies on this.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

[[nodiscard]] Result<> write_at(const platform::File& file, const unsigned char* data, std::size_t length,
                               std::uint64_t offset) {
  auto written = file.write_all_at(offset, std::as_bytes(std::span(data, length)));
  if (!written) return fail(errno_text(written.error().code));
  return {};
}

[[nodiscard]] Result<> read_at(const platform::File& file, unsigned char* data, std::size_t length,
                              std::uint64_t offset) {
  auto got = file.read_exact_at(offset, std::as_writable_bytes(std::span(data, length)));
  // ENODATA gets the same text as a header whose values do not fit, so damaged data reads alike in
  // both cases.
  if (!got && got.error().code == ENODATA) return fail("invalid or partial audio record");
  if (!got) return fail(errno_text(got.error().code));
  return {};
}

void set_status(BacklogState& state, BacklogPhase phase, std::string failure = {}) {
  // The first failure or cancel wins. Once the phase is Failed, Cancelled or Consumed, later calls
  // change neither it nor the failure text, so a cancel after a disconnect still reports the
  // disconnect.
  if (state.status.phase != BacklogPhase::Running && state.status.phase != BacklogPhase::Ended) return;
  state.status.phase = phase;
  state.status.failure = std::move(failure);
}

// The capture's own sentence may already end by saying the recording is incomplete: the
// ending is said once.
std::string backlog_sentence(std::string_view inner) {
  constexpr std::string_view kEnding = "; this recording is incomplete.";
  if (inner.ends_with(kEnding)) inner.remove_suffix(kEnding.size());
  return fmt::format("Dictation audio backlog {}{}", inner, kEnding);
}

}  // namespace

SpoolSegment::~SpoolSegment() {
  // The handle is released before the name is removed. Segments from create_spool_file have no
  // path set, because their name is already gone.
  file.reset();
  if (path) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

SpoolPlace default_spool_place() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  SpoolPlace place;
  place.folder = folder;
  // The lambda owns a copy of the folder, so it stays valid after this function returns, and it
  // measures again at each call.
  place.free_bytes = [folder] { return temp_disk_free_bytes(folder); };
  return place;
}

std::expected<platform::File, SpoolOpenError> open_spool_file(const std::filesystem::path& path) {
  // The file holds the user's voice in a shared folder: only its owner may read it, a planted
  // file or link is never opened, and the name goes at once so that nothing outlives a crash.
  platform::OpenOptions options;
  options.write = true;
  options.create_exclusive = true;
  options.no_follow = true;
  options.mode = 0600;
  auto opened = platform::File::open(path, options);
  // Only an already existing name sets the flag that lets create_spool_file try again; other
  // errors end the attempt.
  if (!opened) return std::unexpected(SpoolOpenError{errno_text(opened.error().code), opened.error().code == EEXIST});
  platform::File file = std::move(*opened);
  if (::unlink(path.c_str()) != 0) {
    // Copied first because the second removal attempt may overwrite errno.
    const int code = errno;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::unexpected(SpoolOpenError{errno_text(code), false});
  }
  return file;
}

Result<SpoolSegment> create_spool_file(const std::filesystem::path& folder) {
  // The clock is read once, so between attempts only the counter changes the name. The process id
  // and the time keep names from different processes and runs apart.
  const platform::WallClockReading now = platform::read_wall_clock();
  const std::int64_t time_ns = now.seconds * 1'000'000'000 + now.nanoseconds;
  for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
    const std::uint64_t counter = g_spool_counter.fetch_add(1);
    const auto path = folder / fmt::format("voxtane-audio-{}-{}-{}.tmp", ::getpid(), time_ns, counter);
    auto opened = open_spool_file(path);
    if (opened) {
      SpoolSegment segment;
      segment.file = std::move(*opened);
      return segment;
    }
    if (!opened.error().exists) return fail(opened.error().text);
  }
  return fail("could not reserve a unique audio spool");
}

Result<std::uint64_t> temp_disk_free_bytes(const std::filesystem::path& folder) {
  struct statvfs facts {};
  if (::statvfs(folder.c_str(), &facts) != 0) return fail(errno_text(errno));
  // f_bavail counts the blocks open to unprivileged users. Multiplying in floating point lets a
  // product too large for 64 bits be clamped to the maximum instead of wrapping; 1,000 blocks of
  // 4,096 bytes give 4,096,000.
  const long double bytes = static_cast<long double>(facts.f_bavail) * static_cast<long double>(facts.f_frsize);
  return bytes >= 18446744073709551615.0L ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(bytes);
}

// Moves only the file's own position. Records are read and written at explicit offsets, and
// read_position stays as it was.
Result<> rewind_audio_spool(SpoolSegment& segment) {
  if (!segment.file || !segment.file->is_open()) return fail(errno_text(EBADF));
  if (auto moved = segment.file->seek(0); !moved) return fail(errno_text(moved.error().code));
  return {};
}

// Appends a record at segment.size: sample count at byte 0, rate at 4, level at 8, seconds at 12,
// nanoseconds at 20, then four bytes per sample after the header. It does not advance size; the
// caller does so after success. The count is narrowed to 32 bits, so the caller must limit the
// chunk's length first, as save_chunk does.
Result<> write_spool_record(SpoolSegment& segment, const CaptureChunk& chunk) {
  if (!segment.file || !segment.file->is_open()) return fail(errno_text(EBADF));
  const platform::File& fd = *segment.file;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(chunk.timestamp);
  const auto nanos = chunk.timestamp - seconds;
  std::array<unsigned char, kSpoolHeaderBytes> header{};
  put32(header.data(), static_cast<std::uint32_t>(chunk.samples.size()));
  put32(header.data() + 4, chunk.sample_rate);
  std::uint32_t level_bits;
  // Copies the bit pattern, so the level comes back exactly as it was, with no rounding.
  std::memcpy(&level_bits, &chunk.level, 4);
  put32(header.data() + 8, level_bits);
  // A negative timestamp is stored as zero, since the cast to unsigned would turn it into a huge
  // value.
  put64(header.data() + 12, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0)));
  put32(header.data() + 20, static_cast<std::uint32_t>(std::max<std::int64_t>(nanos.count(), 0)));
  std::uint64_t offset = segment.size;
  VX_RETURN_IF_ERROR(write_at(fd, header.data(), header.size(), offset));
  offset += header.size();
  // Samples are converted through a fixed buffer, so a long chunk needs no second allocation of
  // its size. An empty chunk writes the header alone.
  std::array<unsigned char, kSpoolBlockSamples * 4> block;
  for (std::size_t at = 0; at < chunk.samples.size(); at += kSpoolBlockSamples) {
    const std::size_t count = std::min(kSpoolBlockSamples, chunk.samples.size() - at);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &chunk.samples[at + i], 4);
      put32(block.data() + 4 * i, bits);
    }
    VX_RETURN_IF_ERROR(write_at(fd, block.data(), 4 * count, offset));
    offset += 4 * count;
  }
  return {};
}

// Reads the record at read_position and moves past it only once every sample has arrived, so a
// failed read leaves the position unchanged. The limit is segment.size, not the file's length,
// which keeps bytes of an unfinished write out of reach.
Result<SpoolRecord> read_spool_record(SpoolSegment& segment) {
  if (!segment.file || !segment.file->is_open()) return fail(errno_text(EBADF));
  const platform::File& fd = *segment.file;
  const std::uint64_t unread = segment.size - segment.read_position;
  if (unread < kSpoolHeaderBytes) return fail("partial audio header");
  std::array<unsigned char, kSpoolHeaderBytes> header{};
  VX_RETURN_IF_ERROR(read_at(fd, header.data(), header.size(), segment.read_position));
  const std::uint32_t count = wav_bytes::le32(header.data());
  SpoolRecord record;
  record.sample_rate = wav_bytes::le32(header.data() + 4);
  const std::uint32_t level_bits = wav_bytes::le32(header.data() + 8);
  std::memcpy(&record.level, &level_bits, 4);
  record.seconds = wav_bytes::le64(header.data() + 12);
  record.nanoseconds = wav_bytes::le32(header.data() + 20);
  // Checked before the resize, so that a damaged count cannot ask for a huge allocation. The
  // 64-bit product matters: a count of 1,073,741,824 times 4 would wrap to 0 in 32 bits.
  if (count > kSpoolRecordMaxSamples || record.nanoseconds >= 1'000'000'000 ||
      kSpoolHeaderBytes + 4 * std::uint64_t{count} > unread) {
    return fail("invalid or partial audio record");
  }
  // Running out of memory becomes an ordinary error result, which read_backlog_step can turn into
  // a failed backlog with a message.
  try {
    record.samples.resize(count);
  } catch (const std::bad_alloc&) {
    return fail(errno_text(ENOMEM));
  }
  std::array<unsigned char, kSpoolBlockSamples * 4> block;
  std::uint64_t offset = segment.read_position + kSpoolHeaderBytes;
  for (std::size_t at = 0; at < count; at += kSpoolBlockSamples) {
    const std::size_t n = std::min<std::size_t>(kSpoolBlockSamples, count - at);
    VX_RETURN_IF_ERROR(read_at(fd, block.data(), 4 * n, offset));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t bits = wav_bytes::le32(block.data() + 4 * i);
      std::memcpy(&record.samples[at + i], &bits, 4);
    }
    offset += 4 * n;
  }
  segment.read_position += kSpoolHeaderBytes + 4 * std::uint64_t{count};
  return record;
}

// ---- the shared state -----------------------------------------------------------------------

AudioBacklog::AudioBacklog(std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<std::atomic<bool>> cancel,
                           SpoolPlace spool_place)
    : closed_flag(std::move(closed)),
      cancel_flag(std::move(cancel)),
      state(kPoisonedLockText, BacklogState{}),
      place(std::move(spool_place)) {}

// Counts whole segments, including the parts already read, because disk space is released only
// when a segment is dropped. A 10 MiB segment that is half read still counts as 10 MiB. The result
// is zero once the segments are gone.
std::uint64_t backlog_total_bytes(const BacklogState& state) {
  std::uint64_t total = 0;
  if (state.segments) {
    for (const SpoolSegment& segment : *state.segments) total = saturating_add(total, segment.size);
  }
  return total;
}

// The caller must hold the lock, as the guard shows. Dropping the segments closes their files, and
// the unread audio goes with them.
void close_backlog(AudioBacklog& backlog, BacklogGuard& guard) {
  backlog.closed_flag->store(true);
  guard->segments.reset();
  set_status(*guard, BacklogPhase::Cancelled);
  backlog.changes.notify_all();
}

// Takes a sentence fragment such as "worker state was interrupted"; status.failure receives the
// full sentence built around it.
void fail_backlog(AudioBacklog& backlog, BacklogGuard& guard, std::string_view inner) {
  backlog.closed_flag->store(true);
  guard->segments.reset();
  set_status(*guard, BacklogPhase::Failed, backlog_sentence(inner));
  backlog.changes.notify_all();
}

// Locks even a poisoned state so that cleanup can still run, and turns the poisoning into a
// failure that drops the segments. Callers must therefore check segments or phase after locking,
// and not rely on what they saw before.
BacklogGuard lock_backlog_state(AudioBacklog& backlog) {
  BacklogGuard guard = backlog.state.lock_even_if_poisoned();
  if (backlog.state.poisoned()) fail_backlog(backlog, guard, "worker state was interrupted");
  return guard;
}

// The lock is free during the wait, so the state may differ on return, and the wait may also end
// with nothing changed. Callers check their condition again in a loop.
void wait_backlog_change(AudioBacklog& backlog, BacklogGuard& guard) {
  guard.wait_for(backlog.changes, kBacklogWait);
  if (backlog.state.poisoned()) fail_backlog(backlog, guard, "worker state was interrupted");
}

// ---- the writer -----------------------------------------------------------------------------

namespace {

// Writes one chunk; the inner failure text (before the "could not save" wrapper) on failure.
[[nodiscard]] Result<> save_chunk(AudioBacklog& backlog, BacklogState& state, const CaptureChunk& chunk) {
  const std::uint64_t n = chunk.samples.size();
  if (n > kSpoolRecordMaxSamples) return fail("audio chunk exceeds 4 MiB");
  const std::uint64_t record = kSpoolHeaderBytes + 4 * n;
  if (saturating_add(backlog_total_bytes(state), record) > state.quota) return fail("temporary audio quota reached");
  VX_ASSIGN_OR_RETURN(const std::uint64_t free_bytes, backlog.place.free_bytes());
  // What would remain after the write must not be below the floor. The conditional avoids unsigned
  // wrap: with 100 bytes free and a record of 300, the remainder is 0 and not a huge number.
  if ((free_bytes > record ? free_bytes - record : 0) < kSpoolDiskFloorBytes) {
    return fail("temporary disk safety floor reached");
  }
  // The reader may have retired every segment, the last one included, while capture goes on:
  // the record then opens a new one.
  std::deque<SpoolSegment>& segments = *state.segments;
  // A record is never split between files. If this one would push the last segment past
  // kSpoolSegmentBytes, it starts a new segment.
  if (segments.empty() || saturating_add(segments.back().size, record) > kSpoolSegmentBytes) {
    VX_ASSIGN_OR_RETURN(SpoolSegment segment, create_spool_file(backlog.place.folder));
    segments.push_back(std::move(segment));
  }
  SpoolSegment& last = segments.back();
  if (last.size > std::numeric_limits<std::uint64_t>::max() - record) return fail("audio backlog offset overflow");
  VX_RETURN_IF_ERROR(write_spool_record(last, chunk));
  // Grows only after the whole record is written. If a write fails midway, the reader never sees
  // the partial bytes.
  last.size += record;
  return {};
}

void update_peak(AudioBacklog& backlog, std::uint64_t total) {
  std::uint64_t peak = backlog.peak_bytes.load();
  // A failed exchange loads the current value into peak, so the loop ends as soon as the stored
  // peak is at least total.
  while (total > peak && !backlog.peak_bytes.compare_exchange_weak(peak, total)) {
  }
}

void run_spool(CaptureReceiver& receiver, PreviewOffer& preview, std::uint64_t preview_offset,
               AudioBacklog& backlog) {
  for (;;) {
    {
      // The lock is held only for this check and released before the receive below, so the reader
      // can work while the thread waits for audio.
      BacklogGuard guard = lock_backlog_state(backlog);
      if (backlog.cancel_flag->load()) close_backlog(backlog, guard);
      if (!guard->segments) return;
    }
    CaptureReceiver::Received received = receiver.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(kBacklogWait));
    if (received.status == CaptureReceiver::Status::timeout) continue;
    if (received.status == CaptureReceiver::Status::disconnected) {
      BacklogGuard guard = lock_backlog_state(backlog);
      // Only a CaptureEnd item counts as a proper finish. A sender that goes away without one may
      // have cut the audio short, so this is a failure.
      fail_backlog(backlog, guard, "capture disconnected before End");
      return;
    }
    CaptureItem& item = *received.item;
    if (auto* chunk = std::get_if<CaptureChunk>(&item); chunk != nullptr && preview) {
      // Runs outside the lock and before the chunk is checked or saved, so the preview may get
      // audio that the spool then rejects. The offset counts samples: after a chunk of 480 at
      // offset 0, the next starts at 480.
      preview(PreviewChunk{chunk->samples, preview_offset, chunk->sample_rate});
      preview_offset = saturating_add(preview_offset, chunk->samples.size());
    }
    BacklogGuard guard = lock_backlog_state(backlog);
    // Checked again because a cancel, a join or a reader failure may have come during the receive
    // and the preview.
    if (backlog.cancel_flag->load()) close_backlog(backlog, guard);
    if (!guard->segments) return;
    if (std::holds_alternative<CaptureEnd>(item)) {
      // Setting the phase directly is fine here, as a failed or cancelled backlog has no segments
      // and has already returned above. The segments stay for the reader.
      guard->status.phase = BacklogPhase::Ended;
      backlog.changes.notify_all();
      return;
    }
    if (auto* error = std::get_if<CaptureError>(&item)) {
      fail_backlog(backlog, guard, fmt::format("capture failed: {}", error->message));
      return;
    }
    const CaptureChunk& chunk = std::get<CaptureChunk>(item);
    // One gap fails the whole backlog, so the reader is not given audio with a silent hole in it.
    if (chunk.dropped_samples != 0 || chunk.gap) {
      fail_backlog(backlog, guard, "capture reported missing audio");
      return;
    }
    if (auto saved = save_chunk(backlog, *guard, chunk); !saved) {
      fail_backlog(backlog, guard, fmt::format("could not save captured audio: {}", saved.error()));
      return;
    }
    update_peak(backlog, backlog_total_bytes(*guard));
    backlog.changes.notify_all();
  }
}

}  // namespace

void spool_dictation_audio(CaptureReceiver receiver, PreviewOffer preview, std::uint64_t preview_offset,
                           std::shared_ptr<AudioBacklog> backlog) {
  run_spool(receiver, preview, preview_offset, *backlog);
  // The capture's later sends fail from here on, and the live preview sees its audio end.
  { CaptureReceiver released = std::move(receiver); }
  { PreviewOffer released = std::move(preview); }
  // An ended spool stays on disk until the reader has taken it.
  BacklogGuard guard = lock_backlog_state(*backlog);
  // Keeps the thread alive until the reader finishes or the backlog fails or closes. While no
  // reader is calling, this loop is what turns a cancel into a close.
  while (guard->segments) {
    if (backlog->cancel_flag->load()) {
      close_backlog(*backlog, guard);
    } else {
      wait_backlog_change(*backlog, guard);
    }
  }
}

BacklogWorker::BacklogWorker(std::shared_ptr<AudioBacklog> backlog, std::thread thread)
    : backlog_(std::move(backlog)), thread_(std::move(thread)) {}

BacklogWorker::~BacklogWorker() { join(); }

// Stops the worker and discards audio not yet read. Dropping the segments is what ends the
// worker's loops, and the lock must be released before thread_.join(), since the worker needs it
// to notice. A second call returns at once.
void BacklogWorker::join() {
  if (!thread_.joinable()) return;
  {
    BacklogGuard guard = lock_backlog_state(*backlog_);
    if (guard->segments) close_backlog(*backlog_, guard);
  }
  thread_.join();
}

Result<BacklogWorker> start_audio_backlog(CaptureReceiver receiver, PreviewOffer preview, std::uint64_t preview_offset,
                                          std::shared_ptr<std::atomic<bool>> closed_flag,
                                          std::shared_ptr<std::atomic<bool>> cancel_flag, SpoolPlace place) {
  auto backlog = std::make_shared<AudioBacklog>(std::move(closed_flag), std::move(cancel_flag), std::move(place));
  // Checked before a file is created. Each failing return of this function leaves closed_flag set.
  if (backlog->cancel_flag->load()) {
    backlog->closed_flag->store(true);
    return fail("Dictation cancelled.");
  }
  // Created on the caller's thread, so an unusable folder is reported by this call and not later
  // through the status.
  auto first = create_spool_file(backlog->place.folder);
  if (!first) {
    backlog->closed_flag->store(true);
    return fail(backlog_sentence(fmt::format("could not create its temporary file: {}", first.error())));
  }
  {
    // The state must be filled before the thread starts, because run_spool returns at once when it
    // finds no segments.
    BacklogGuard guard = lock_backlog_state(*backlog);
    guard->segments.emplace();
    guard->segments->push_back(std::move(*first));
    guard->quota = kBacklogQuotaBytes;
    guard->status = BacklogStatus{};
  }
  auto thread = start_named_thread<std::thread>(
      thread_names::kDictationAudioBacklog,
      [receiver = std::move(receiver), preview = std::move(preview), preview_offset, backlog]() mutable noexcept {
        // The lambda is noexcept, so an escaping exception would end the process; here it becomes
        // a failed backlog that the reader can report.
        try {
          spool_dictation_audio(std::move(receiver), std::move(preview), preview_offset, backlog);
        } catch (...) {
          BacklogGuard guard = lock_backlog_state(*backlog);
          fail_backlog(*backlog, guard, "worker state was interrupted");
        }
      });
  if (!thread) {
    BacklogGuard guard = lock_backlog_state(*backlog);
    fail_backlog(*backlog, guard, fmt::format("could not start its worker: {}", thread.error()));
    return fail(guard->status.failure);
  }
  return BacklogWorker(std::move(backlog), std::move(*thread));
}

// ---- the reader -----------------------------------------------------------------------------

SpoolReadStep read_backlog_step(AudioBacklog& backlog, BacklogGuard& guard) {
  // Does one step under the caller's lock and never waits itself. On waiting, the caller has to
  // let the lock go, for instance with wait_backlog_change, and call again. Finished is returned
  // once; a further call finds the phase Consumed and gets a failure.
  SpoolReadStep step;
  if (backlog.cancel_flag->load()) close_backlog(backlog, guard);
  auto failed = [&](std::string text) {
    step.kind = SpoolReadStep::Kind::failed;
    step.failure = std::move(text);
    return step;
  };
  switch (guard->status.phase) {
    case BacklogPhase::Failed: return failed(guard->status.failure);
    case BacklogPhase::Cancelled: return failed("Dictation cancelled.");
    case BacklogPhase::Consumed: return failed("Audio ended without capture finalization.");
    case BacklogPhase::Running:
    case BacklogPhase::Ended: break;
  }
  if (!guard->segments) return failed("Audio ended without capture finalization.");
  std::deque<SpoolSegment>& segments = *guard->segments;
  // Goes from the oldest segment on and returns after the first unread record, which keeps the
  // capture order.
  for (SpoolSegment& segment : segments) {
    if (segment.read_position >= segment.size) continue;
    auto record = read_spool_record(segment);
    if (!record) {
      fail_backlog(backlog, guard, fmt::format("could not read captured audio: {}", record.error()));
      return failed(guard->status.failure);
    }
    // Read segments go at once so that the spool stays small during a long dictation.
    while (!segments.empty() && segments.front().read_position == segments.front().size &&
           (segments.size() > 1 || segments.front().size >= kSpoolRetireBytes)) {
      // This may destroy the segment that the outer loop refers to, so the code below must return
      // without touching it or looping on. A sole segment below kSpoolRetireBytes is kept for
      // further appends; otherwise a reader that keeps up would force a new file for nearly every
      // chunk.
      segments.pop_front();
      backlog.changes.notify_all();
    }
    step.kind = SpoolReadStep::Kind::record;
    step.record = std::move(*record);
    return step;
  }
  // Reached only when no segment has unread data, so an ended capture is reported as finished
  // after its last record.
  if (guard->status.phase == BacklogPhase::Ended) {
    guard->segments.reset();
    guard->status.phase = BacklogPhase::Consumed;
    backlog.changes.notify_all();
    step.kind = SpoolReadStep::Kind::finished;
    return step;
  }
  step.kind = SpoolReadStep::Kind::waiting;
  return step;
}

}  // namespace vx::audio

/*
 * Tests the audio backlog, in which a worker takes captured chunks from a queue, writes them as
 * records to temporary segment files and lets a reader replay them. Where a worker runs, a fixture
 * supplies the folder, the free space and the flags, chunks go in through the queue's sender, and
 * the read-back helper pulls records until the backlog finishes or fails. Segments, status and
 * quota are reached under the state guard, because the worker changes them at the same time.
 * Waiting for an expected byte count puts worker and test in a known order. The last two tests
 * call the file functions directly, with no worker.
 */
#include "audio/audio_backlog.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/capture_helpers.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

constexpr std::uint64_t kPlentyFree = std::uint64_t{1} << 40;

// A spool in a test folder whose free space the test decides.
struct SpoolFixture {
  test::TempDir dir;
  // Shared with the callback made in place(), so a value stored here later is what the next
  // free-space query returns.
  std::shared_ptr<std::atomic<std::uint64_t>> free = std::make_shared<std::atomic<std::uint64_t>>(kPlentyFree);
  // Set by the backlog when it fails or refuses to start; a normal finish leaves it false.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Set by a test to stop the backlog, either before the start or while the worker is running.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  SpoolPlace place() const {
    SpoolPlace place;
    place.folder = dir.path();
    place.free_bytes = [free = free]() -> Result<std::uint64_t> { return free->load(); };
    return place;
  }
};

// Builds a 48 kHz chunk whose samples climb in steps of 0.0005 and start over every 1000 samples,
// so a lost or shifted sample shows in a comparison. The base tells chunks apart: with base 0.1,
// sample 3 is 0.1015.
CaptureChunk chunk_of(std::size_t count, std::int64_t timestamp_ms, float base = 0.0f) {
  CaptureChunk chunk;
  chunk.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) chunk.samples[i] = base + static_cast<float>(i % 1000) / 2000.0f;
  chunk.timestamp = std::chrono::milliseconds(timestamp_ms) + std::chrono::nanoseconds(123);
  chunk.sample_rate = 48000;
  chunk.level = 0.25f;
  return chunk;
}

// Size of one record in the file: a 24-byte header and four bytes a sample, so 1000 samples take
// 4,024 bytes and an empty chunk still takes 24.
std::uint64_t record_bytes(std::size_t samples) { return kSpoolHeaderBytes + 4 * samples; }

BacklogStatus status_of(AudioBacklog& backlog) {
  BacklogGuard guard = lock_backlog_state(backlog);
  return guard->status;
}

std::uint64_t held_bytes(AudioBacklog& backlog) {
  BacklogGuard guard = lock_backlog_state(backlog);
  return backlog_total_bytes(*guard);
}

// The result is empty both when there is no segment list and when the list has no entries.
std::vector<std::uint64_t> segment_sizes(AudioBacklog& backlog) {
  BacklogGuard guard = lock_backlog_state(backlog);
  std::vector<std::uint64_t> sizes;
  if (guard->segments) {
    for (const SpoolSegment& segment : *guard->segments) sizes.push_back(segment.size);
  }
  return sizes;
}

// Reads like the recognizer until the backlog is consumed or fails.
struct ReadBack {
  std::vector<SpoolRecord> records;
  // Stays at waiting when the reader stops at its limit or its deadline, as no end was reached
  // then.
  SpoolReadStep::Kind end = SpoolReadStep::Kind::waiting;
  std::string failure;
};

// Reads up to `limit` records (all when 0) and stops at the end or a failure.
ReadBack read_back(AudioBacklog& backlog, std::size_t limit = 0, std::chrono::milliseconds deadline = 10s) {
  ReadBack result;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The guard is taken once and handed to each step and each wait, so both work on the state
  // locked here. The deadline is looked at only between steps.
  BacklogGuard guard = lock_backlog_state(backlog);
  while (std::chrono::steady_clock::now() < until) {
    SpoolReadStep step = read_backlog_step(backlog, guard);
    if (step.kind == SpoolReadStep::Kind::waiting) {
      wait_backlog_change(backlog, guard);
      continue;
    }
    if (step.kind == SpoolReadStep::Kind::record) {
      result.records.push_back(std::move(step.record));
      if (limit != 0 && result.records.size() == limit) return result;
      continue;
    }
    result.end = step.kind;
    result.failure = step.failure;
    return result;
  }
  ADD_FAILURE() << "the spool did not end in time";
  return result;
}

// The open descriptors of this process that point at spool files.
std::vector<std::string> open_spool_files() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // An unlinked file keeps its entry in /proc/self/fd, and the link text there still contains
    // the old name, so this search finds files that no folder lists. An entry that vanishes before
    // its link is read gives an error and is skipped.
    if (!ec && target.string().find("voxtane-audio-") != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

bool folder_is_empty(const std::filesystem::path& folder) { return std::filesystem::is_empty(folder); }

TEST(DictationSpool, ReplaysEverythingWrittenAndLeavesNoFile) {
  SpoolFixture fixture;
  auto [sender, receiver] = make_capture_queue();
  std::vector<PreviewChunk> previews;
  std::mutex preview_mutex;
  auto worker = start_audio_backlog(
      std::move(receiver),
      [&](PreviewChunk chunk) {
        std::lock_guard lock(preview_mutex);
        previews.push_back(std::move(chunk));
      },
      1000, fixture.closed, fixture.cancel, fixture.place());
  ASSERT_TRUE(worker) << worker.error();
  AudioBacklog& backlog = *worker->backlog();
  EXPECT_TRUE(capture_test::thread_named("audio-backlog"));

  // The file is unlinked as soon as it is open: the folder stays empty, the descriptor owner-only.
  EXPECT_TRUE(folder_is_empty(fixture.dir.path()));
  // One file is open before any chunk is sent, so a start that cannot create it is able to report
  // that at once.
  const auto open = open_spool_files();
  ASSERT_EQ(open.size(), 1u);
  struct stat facts {};
  // The path under /proc leads to the open file itself, so stat works although the file has no
  // name left.
  ASSERT_EQ(::stat(open.front().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  EXPECT_EQ(facts.st_nlink, 0u);

  const std::vector<std::size_t> lengths = {480, 1, 2049, 4096, 0, 441};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_EQ(sender.try_send(chunk_of(lengths[i], static_cast<std::int64_t>(i) * 1500, static_cast<float>(i) / 10)),
              SendOutcome::accepted);
  }
  // End tells the worker that capture finished on purpose; losing the sender without it counts as
  // a failure.
  ASSERT_EQ(sender.try_send(CaptureEnd{}), SendOutcome::accepted);

  const ReadBack read = read_back(backlog);
  EXPECT_EQ(read.end, SpoolReadStep::Kind::finished);
  ASSERT_EQ(read.records.size(), lengths.size());
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const CaptureChunk expected = chunk_of(lengths[i], static_cast<std::int64_t>(i) * 1500, static_cast<float>(i) / 10);
    const SpoolRecord& record = read.records[i];
    EXPECT_EQ(record.samples, expected.samples) << i;
    EXPECT_EQ(record.sample_rate, 48000u);
    EXPECT_EQ(record.level, 0.25f);
    // Chunk 3 is stamped 4500 ms plus 123 ns, so it must read back as 4 seconds and 500,000,123
    // nanoseconds.
    EXPECT_EQ(record.seconds, static_cast<std::uint64_t>(i * 1500 / 1000));
    EXPECT_EQ(record.nanoseconds, static_cast<std::uint32_t>((i * 1500 % 1000) * 1'000'000 + 123));
    bytes += record_bytes(lengths[i]);
  }
  EXPECT_EQ(status_of(backlog).phase, BacklogPhase::Consumed);
  // The six records fit in one segment and the peak counts them together: 7,067 samples at 4 bytes
  // plus six 24-byte headers make 28,412.
  EXPECT_EQ(backlog.peak_bytes.load(), bytes);
  worker->join();
  EXPECT_TRUE(open_spool_files().empty());
  EXPECT_TRUE(folder_is_empty(fixture.dir.path()));
  EXPECT_FALSE(backlog.closed_flag->load());

  std::lock_guard lock(preview_mutex);
  ASSERT_EQ(previews.size(), lengths.size());
  // Offsets go on from the 1000 passed at the start and grow by the samples before each chunk:
  // 1000, 1480, 1481, 3530, 7626 and, after the empty chunk, 7626 again.
  std::uint64_t offset = 1000;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(previews[i].sample_offset, offset);
    EXPECT_EQ(previews[i].samples.size(), lengths[i]);
    offset += lengths[i];
  }
}

TEST(DictationSpool, SegmentsRollOverAtEightMebibytesAndFillExactly) {
  SpoolFixture fixture;
  auto [sender, receiver] = make_capture_queue();
  auto worker = start_audio_backlog(std::move(receiver), {}, 0, fixture.closed, fixture.cancel, fixture.place());
  ASSERT_TRUE(worker) << worker.error();
  AudioBacklog& backlog = *worker->backlog();

  // Two records of exactly 4 MiB fill a file to 8 MiB; the largest record (1,048,576 samples,
  // 4,194,328 bytes) then needs a new file, and a 4 MiB record after it 24 bytes too many for it.
  const std::size_t exact = (4'194'304 - kSpoolHeaderBytes) / 4;
  for (const std::size_t n : {exact, exact, std::size_t{kSpoolRecordMaxSamples}, exact}) {
    ASSERT_EQ(sender.try_send(chunk_of(n, 0)), SendOutcome::accepted);
  }
  const std::uint64_t total = 3 * 4'194'304 + record_bytes(kSpoolRecordMaxSamples);
  // The writer must finish before any read, because reading retires segments and would change the
  // sizes checked here. The four records come to 16,777,240 bytes.
  ASSERT_TRUE(wait_until([&] { return held_bytes(backlog) == total; }, 10s));
  EXPECT_EQ(segment_sizes(backlog), (std::vector<std::uint64_t>{8'388'608, 4'194'328, 4'194'304}));
  EXPECT_EQ(open_spool_files().size(), 3u);
  EXPECT_TRUE(folder_is_empty(fixture.dir.path()));

  ASSERT_EQ(sender.try_send(CaptureEnd{}), SendOutcome::accepted);
  const ReadBack read = read_back(backlog);
  EXPECT_EQ(read.end, SpoolReadStep::Kind::finished);
  EXPECT_EQ(read.records.size(), 4u);
  worker->join();
  EXPECT_TRUE(open_spool_files().empty());
}

TEST(DictationSpool, ReaderRetiringTheOnlySegmentLosesNothing) {
  SpoolFixture fixture;
  auto [sender, receiver] = make_capture_queue();
  auto worker = start_audio_backlog(std::move(receiver), {}, 0, fixture.closed, fixture.cancel, fixture.place());
  ASSERT_TRUE(worker) << worker.error();
  AudioBacklog& backlog = *worker->backlog();
  {
    BacklogGuard guard = lock_backlog_state(backlog);
    guard->quota = 8'388'608;  // two 4 MiB records
  }
  const std::size_t exact = (4'194'304 - kSpoolHeaderBytes) / 4;
  ASSERT_EQ(sender.try_send(chunk_of(exact, 0, 0.1f)), SendOutcome::accepted);
  ASSERT_EQ(sender.try_send(chunk_of(exact, 1000, 0.2f)), SendOutcome::accepted);
  ASSERT_TRUE(wait_until([&] { return held_bytes(backlog) == 8'388'608; }, 10s));

  // Reading both retires the one full segment while capture goes on; the quota counts only what
  // is held, so the next records open a new segment and nothing is lost.
  ReadBack first = read_back(backlog, 2);
  ASSERT_EQ(first.records.size(), 2u);
  // Four records add up to 16,777,216 bytes against a quota of 8,388,608, so the later two fit
  // only because the first segment no longer counts.
  EXPECT_TRUE(segment_sizes(backlog).empty());
  EXPECT_EQ(held_bytes(backlog), 0u);
  ASSERT_EQ(sender.try_send(chunk_of(exact, 2000, 0.3f)), SendOutcome::accepted);
  ASSERT_EQ(sender.try_send(chunk_of(exact, 3000, 0.4f)), SendOutcome::accepted);
  ASSERT_EQ(sender.try_send(CaptureEnd{}), SendOutcome::accepted);
  ReadBack rest = read_back(backlog);
  EXPECT_EQ(rest.end, SpoolReadStep::Kind::finished) << rest.failure;
  ASSERT_EQ(rest.records.size(), 2u);
  EXPECT_EQ(rest.records[0].samples, chunk_of(exact, 2000, 0.3f).samples);
  EXPECT_EQ(rest.records[1].seconds, 3u);
}

// Every way the spool thread fails, with the sentence the reader then reports.
TEST(DictationSpool, FailuresEndTheSpoolWithTheirSentence) {
  struct Case {
    const char* name;
    // Runs against a live worker and brings it to fail. A fatal assertion in here leaves just this
    // function, and the loop goes on to wait for the closed flag.
    std::function<void(CaptureSender&, SpoolFixture&, AudioBacklog&)> act;
    std::string failure;
  };
  const std::size_t n = 1000;
  // The least free space that still admits one 1000-sample record: the floor must remain after the
  // write, so floor plus 4,024 bytes passes and one byte less does not.
  const std::uint64_t floor_exact = kSpoolDiskFloorBytes + record_bytes(n);
  const std::vector<Case> cases = {
      {"quota",
       [&](CaptureSender& sender, SpoolFixture&, AudioBacklog& backlog) {
         {
           BacklogGuard guard = lock_backlog_state(backlog);
           // Room for 8,048 bytes: the first two records fill it exactly and the third would bring
           // it to 12,072.
           guard->quota = 2 * record_bytes(n);
         }
         for (int i = 0; i < 3; ++i) ASSERT_EQ(sender.try_send(chunk_of(n, i)), SendOutcome::accepted);
       },
       "Dictation audio backlog could not save captured audio: temporary audio quota reached; this recording is "
       "incomplete."},
      {"disk floor",
       [&](CaptureSender& sender, SpoolFixture& fixture, AudioBacklog& backlog) {
         fixture.free->store(floor_exact);
         ASSERT_EQ(sender.try_send(chunk_of(n, 0)), SendOutcome::accepted);
         // The first record must be held before the free space drops; otherwise it could meet the
         // lower value and the exact limit would go untested.
         ASSERT_TRUE(wait_until([&] { return held_bytes(backlog) == record_bytes(n); }, 10s));
         fixture.free->store(floor_exact - 1);
         ASSERT_EQ(sender.try_send(chunk_of(n, 1)), SendOutcome::accepted);
       },
       "Dictation audio backlog could not save captured audio: temporary disk safety floor reached; this recording "
       "is incomplete."},
      {"oversized chunk",
       [&](CaptureSender& sender, SpoolFixture&, AudioBacklog& backlog) {
         // The largest chunk goes through although its record is 24 bytes over 4 MiB: the limit
         // counts sample data alone, and one sample more breaks it.
         ASSERT_EQ(sender.try_send(chunk_of(kSpoolRecordMaxSamples, 0)), SendOutcome::accepted);
         ASSERT_TRUE(wait_until([&] { return held_bytes(backlog) == 4'194'328; }, 10s));
         ASSERT_EQ(sender.try_send(chunk_of(kSpoolRecordMaxSamples + 1, 1)), SendOutcome::accepted);
       },
       "Dictation audio backlog could not save captured audio: audio chunk exceeds 4 MiB; this recording is "
       "incomplete."},
      {"gap",
       [&](CaptureSender& sender, SpoolFixture&, AudioBacklog&) {
         CaptureChunk chunk = chunk_of(n, 0);
         // The queue takes a chunk marked with a gap like any other; the failure comes from the
         // worker.
         chunk.dropped_samples = 10;
         chunk.gap = true;
         ASSERT_EQ(sender.try_send(std::move(chunk)), SendOutcome::accepted);
       },
       "Dictation audio backlog capture reported missing audio; this recording is incomplete."},
      {"capture error",
       [&](CaptureSender& sender, SpoolFixture&, AudioBacklog&) {
         ASSERT_EQ(sender.try_send(CaptureError{std::string("Microphone capture failed or its audio queue overflowed; this recording is incomplete.")}), SendOutcome::accepted);
         // The End follows as the microphone sends it; the spool may have closed on the error
         // already, so it is taken or refused as gone, never held back.
         EXPECT_NE(sender.try_send(CaptureEnd{}), SendOutcome::full);
       },
       // The microphone's sentence already ends by saying so: the ending is not repeated.
       "Dictation audio backlog capture failed: Microphone capture failed or its audio queue overflowed; this "
       "recording is incomplete."},
      {"disconnected",
       [&](CaptureSender& sender, SpoolFixture&, AudioBacklog&) {
         ASSERT_EQ(sender.try_send(chunk_of(n, 0)), SendOutcome::accepted);
         // Moving the sender into a local destroys it when the lambda returns, which cuts the
         // queue off without an End.
         CaptureSender gone = std::move(sender);
       },
       "Dictation audio backlog capture disconnected before End; this recording is incomplete."},
      {"cancel",
       [&](CaptureSender& sender, SpoolFixture& fixture, AudioBacklog&) {
         ASSERT_EQ(sender.try_send(chunk_of(n, 0)), SendOutcome::accepted);
         // Nothing is sent after the flag, so the worker cannot count on a new chunk to wake it.
         fixture.cancel->store(true);
       },
       "Dictation cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolFixture fixture;
    auto [sender, receiver] = make_capture_queue();
    auto worker = start_audio_backlog(std::move(receiver), {}, 0, fixture.closed, fixture.cancel, fixture.place());
    ASSERT_TRUE(worker) << worker.error();
    AudioBacklog& backlog = *worker->backlog();
    c.act(sender, fixture, backlog);
    ASSERT_TRUE(wait_until([&] { return fixture.closed->load(); }, 10s));
    const ReadBack read = read_back(backlog);
    EXPECT_EQ(read.end, SpoolReadStep::Kind::failed);
    EXPECT_EQ(read.failure, c.failure);
    EXPECT_TRUE(segment_sizes(backlog).empty());
    worker->join();
    EXPECT_TRUE(open_spool_files().empty());
    // The first failure stays: a later End changes nothing.
    EXPECT_EQ(sender.try_send(CaptureEnd{}), SendOutcome::disconnected);
    // Reading again gives the same sentence: a failed backlog stays failed and is not used up by
    // the first report.
    EXPECT_EQ(read_back(backlog).failure, c.failure);
  }
}

TEST(DictationSpool, StartRefusesWhenCancelledOrWithoutAFolder) {
  SpoolFixture fixture;
  fixture.cancel->store(true);
  auto [sender, receiver] = make_capture_queue();
  auto cancelled = start_audio_backlog(std::move(receiver), {}, 0, fixture.closed, fixture.cancel, fixture.place());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Dictation cancelled.");
  // A refused start sets the flag too, so whoever shares it sees the backlog as closed though no
  // worker was returned.
  EXPECT_TRUE(fixture.closed->load());

  SpoolFixture missing;
  SpoolPlace place = missing.place();
  place.folder = missing.dir / "gone";
  auto [sender2, receiver2] = make_capture_queue();
  auto failed = start_audio_backlog(std::move(receiver2), {}, 0, missing.closed, missing.cancel, place);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Dictation audio backlog could not create its temporary file: No such file or directory; this recording "
            "is incomplete.");
  EXPECT_TRUE(missing.closed->load());
}

TEST(DictationSpool, SpoolFilesNeverOpenAPlantedFileOrLink) {
  test::TempDir dir;
  const auto planted = dir / "voxtane-audio-planted.tmp";
  test::write_text_file(planted, "someone else's");
  auto over_file = open_spool_file(planted);
  ASSERT_FALSE(over_file);
  EXPECT_TRUE(over_file.error().exists);
  EXPECT_EQ(test::read_text_file(planted), "someone else's");

  const auto link = dir / "voxtane-audio-link.tmp";
  // The link's target does not exist. Opening through the link would create it, so its absence
  // afterwards shows that the link was not followed.
  std::filesystem::create_symlink(dir / "target", link);
  auto over_link = open_spool_file(link);
  ASSERT_FALSE(over_link);
  EXPECT_TRUE(over_link.error().exists);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));

  auto fresh = open_spool_file(dir / "voxtane-audio-fresh.tmp");
  ASSERT_TRUE(fresh) << fresh.error().text;
  // A successful open removes the name at once; the file lives on through its descriptor.
  EXPECT_FALSE(std::filesystem::exists(dir / "voxtane-audio-fresh.tmp"));
}

TEST(DictationSpool, TruncatedRecordsAreRefusedByTheReader) {
  test::TempDir dir;
  auto segment = create_spool_file(dir.path());
  ASSERT_TRUE(segment) << segment.error();
  ASSERT_TRUE(write_spool_record(*segment, chunk_of(100, 0)));
  // The size field is the reader's bound. The file holds all 424 bytes throughout, and the loop
  // below only lowers the bound to imitate a record cut short.
  segment->size = record_bytes(100);

  struct Case {
    std::uint64_t visible;
    const char* failure;
  };
  // The bounds sit around the 24-byte header: 23 cuts the header, 24 has the header but no
  // samples, and 423 lacks the last byte.
  for (const Case& c : {Case{23, "partial audio header"}, Case{24, "invalid or partial audio record"},
                        Case{record_bytes(100) - 1, "invalid or partial audio record"}}) {
    segment->size = c.visible;
    segment->read_position = 0;
    auto record = read_spool_record(*segment);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), c.failure) << c.visible;
    // A refused read leaves the position at the start of the record, not somewhere inside it.
    EXPECT_EQ(segment->read_position, 0u);
  }
  segment->size = record_bytes(100);
  auto record = read_spool_record(*segment);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->samples.size(), 100u);
  EXPECT_EQ(segment->read_position, record_bytes(100));
  ASSERT_TRUE(rewind_audio_spool(*segment));
  // Back at the first record: its sample count is the next thing read.
  std::array<std::byte, 4> first{};
  ASSERT_EQ(segment->file->read_some(first), 4u);
  // The count is stored with its low byte first, so 100 shows up in byte 0.
  EXPECT_EQ(std::to_integer<int>(first[0]), 100);

  auto free_bytes = temp_disk_free_bytes(dir.path());
  ASSERT_TRUE(free_bytes) << free_bytes.error();
  EXPECT_GT(*free_bytes, 0u);
  EXPECT_EQ(temp_disk_free_bytes(dir / "gone").error(), "No such file or directory");
}

}  // namespace
}  // namespace vx::audio

/*
 * Tests the capture pipeline from opening a source to the metadata left after the post-roll, at
 * three depths. The file-fed tests point kTestAudioVariable at a WAV, open a capture, take its
 * receiver and drain it while a callback decides when to raise the shared stop flag. The processor
 * and clock tests skip the opening and call the code directly on the test's own thread, so queue
 * states and timestamps are exact. The last group runs against a PulseAudio daemon with a
 * microphone that can be played into and unplugged. Several tests rely on order: the environment
 * is set before the open, and the stream is drained before metadata is read.
 */
#include "audio/microphone.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <numbers>
#include <numeric>

#include "audio/audio_signals.hpp"
#include "audio/capture_helpers.hpp"
#include "audio/resample.hpp"
#include "platform/audio.hpp"
#include "platform/scoped_env.hpp"
#include "store/diagnostics.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using capture_test::Drained;
using capture_test::WavKind;
using capture_test::drain;
using capture_test::write_wav;
using Clock = std::chrono::steady_clock;

// Shared ownership lets the test and the capture hold the same stop flag. A capture gets a flag of
// its own, because a flag that is already raised cancels an open.
std::shared_ptr<std::atomic<bool>> fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Predicts what a sample becomes after a trip through 16-bit storage: scale, clamp, drop the
// fraction, scale back. 0.5 gives 16384 and returns exactly, while 1.0 would give 32768, is
// clamped to 32767 and returns as about 0.99997. The clamp must come before the cast, since
// converting an out-of-range float to an integer is undefined.
float quantized(float v, WavKind kind) {
  if (kind == WavKind::float32) return v;
  return static_cast<float>(static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))) / 32768.0f;
}

// ---- test-file mode -------------------------------------------------------------------------

TEST(MicrophoneTestFile, EveryRateAndLayoutArrivesAsTimedMonoChunks) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    WavKind kind;
  };
  // 22050 Hz is the rate here that 100 does not divide, so it exercises the rounding of chunk
  // lengths and timestamps. The 16-bit cases exercise quantization and the two-channel ones the
  // down-mix.
  for (const Case& c : {Case{16000, 1, WavKind::pcm16}, Case{16000, 2, WavKind::float32},
                        Case{22050, 2, WavKind::pcm16}, Case{22050, 1, WavKind::float32},
                        Case{48000, 2, WavKind::pcm16}, Case{48000, 1, WavKind::float32}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    test::TempDir dir;
    // 0.3 s: a first frame of 0.5 (16384 in 16 bits), then a tone, louder on the left.
    const std::size_t frames = c.rate * 3 / 10;
    std::vector<float> interleaved;
    std::vector<float> expected;
    for (std::size_t i = 0; i < frames; ++i) {
      const float tone = static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / c.rate));
      const float left = i == 0 ? 0.5f : 0.4f * tone;
      const float right = i == 0 ? 0.5f : 0.2f * tone;
      if (c.channels == 1) {
        interleaved.push_back(left);
        expected.push_back(quantized(left, c.kind));
      } else {
        interleaved.push_back(left);
        interleaved.push_back(right);
        // Quantize first, then average: the file stores the channels separately, so rounding
        // happens before the mix. Averaging first could differ by a fraction of a 16-bit step,
        // more than the 1e-6 tolerance below.
        expected.push_back((quantized(left, c.kind) + quantized(right, c.kind)) / 2.0f);
      }
    }
    write_wav(dir / "input.wav", c.rate, c.channels, c.kind, interleaved);
    test::ScopedEnv test_audio(kTestAudioVariable, (dir / "input.wav").string());

    auto stop = fresh_flag();
    const auto start = Clock::now();
    auto capture = open_microphone(std::nullopt, start, false, stop);
    ASSERT_TRUE(capture) << capture.error();
    auto receiver = capture->take_receiver();
    ASSERT_TRUE(receiver);
    // The receiver can be taken once; a second request must report an error instead of handing out
    // another reader of the same stream.
    EXPECT_EQ(capture->take_receiver().error(), "Audio receiver was already taken.");

    std::size_t received = 0;
    // The callback may be called with a null chunk, hence the check. Stop is raised 20 ms of
    // samples past the end of the file (at 48000 Hz, 14400 + 960), so the stop falls in the
    // silence and the whole tone has been received.
    Drained drained = drain(*receiver, 10s, [&](const CaptureChunk* chunk) {
      if (chunk != nullptr) received += chunk->samples.size();
      if (received >= frames + c.rate / 50) stop->store(true);
    });
    ASSERT_TRUE(drained.ended);
    EXPECT_TRUE(drained.errors.empty());
    ASSERT_GT(drained.chunks.size(), 2u);

    // 10 ms of samples rounded up: 160 at 16000 Hz, 221 at 22050 Hz and 480 at 48000 Hz.
    const std::size_t chunk_length = (c.rate + 99) / 100;
    const CaptureDuration first = drained.chunks.front().timestamp;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < drained.chunks.size(); ++k) {
      const CaptureChunk& chunk = drained.chunks[k];
      EXPECT_EQ(chunk.sample_rate, c.rate);
      EXPECT_FALSE(chunk.gap);
      // The last chunk is exempt because the end of the post-roll may cut it short.
      if (k + 1 < drained.chunks.size()) {
        EXPECT_EQ(chunk.samples.size(), chunk_length);
      }
      // The expected time comes from the running sample total, not from adding up rounded chunk
      // lengths, so rounding does not accumulate. At 22050 Hz the second chunk starts at 221
      // samples, which is 10,022,675 ns after integer division.
      EXPECT_EQ(chunk.timestamp - first, CaptureDuration(offset * 1'000'000'000 / c.rate)) << k;
      offset += chunk.samples.size();
    }
    // Released in real time: the first chunk a little after the start.
    EXPECT_GE(first, 0ns);
    EXPECT_LT(first, 2s);

    const std::vector<float> samples = drained.samples();
    // Strictly more samples than the file holds, so the zero check below has silence to look at.
    ASSERT_GT(samples.size(), frames);
    // 0.5 survives both sample formats exactly, so this first frame shows without a tolerance that
    // nothing was inserted or lost before the audio.
    EXPECT_EQ(samples[0], 0.5f);
    for (std::size_t i = 0; i < frames; ++i) ASSERT_NEAR(samples[i], expected[i], 1e-6) << i;
    for (std::size_t i = frames; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0.0f) << i;

    // Silence follows the file, so the post-roll ends as quiet well before its wall limit.
    const CaptureMetadata metadata = capture_metadata(*capture->state());
    EXPECT_EQ(metadata.post_roll_reason, "quiet");
    EXPECT_EQ(metadata.sample_rate, c.rate);
    EXPECT_GT(metadata.post_roll_samples, 0u);
    EXPECT_LT(metadata.post_roll_wall_ms, 600u);
    // Once the stream has ended the level meter must be back at zero, not left at the last
    // loudness, and a normal stop must not leave an error code.
    EXPECT_EQ(capture->level(), 0.0f);
    EXPECT_EQ(capture->error_code()->load(), 0u);
  }
}

// A bad file must be reported by the open itself, not later through the receiver. The messages are
// compared in full, including the path and the underlying reason.
TEST(MicrophoneTestFile, UnreadableFilesFailTheOpen) {
  test::TempDir dir;
  test::write_text_file(dir / "text.wav", "not a wave file at all, just text");
  write_wav(dir / "zero-rate.wav", 16000, 1, WavKind::pcm16, std::vector<float>(100, 0.1f), 0);
  write_wav(dir / "short.wav", 16000, 1, WavKind::pcm16, std::vector<float>(100, 0.1f));
  // Counting 44 bytes as the WAV header, 51 bytes of data remain out of 200: 25 whole samples and
  // one odd byte. The header still parses, so the failure has to come from reading the samples.
  std::filesystem::resize_file(dir / "short.wav", 44 + 51);
  struct Case {
    std::filesystem::path file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir / "missing.wav",
       "Cannot open test audio " + (dir / "missing.wav").string() + ": No such file or directory"},
      {dir / "text.wav", "Cannot open test audio " + (dir / "text.wav").string() + ": no RIFF tag found"},
      {dir / "zero-rate.wav", "The test audio has an invalid sample rate."},
      {dir / "short.wav", "Cannot read test audio " + (dir / "short.wav").string() + ": Failed to read enough bytes."},
  };
  for (const Case& c : cases) {
    test::ScopedEnv test_audio(kTestAudioVariable, c.file.string());
    auto capture = open_microphone(std::nullopt, Clock::now(), false, fresh_flag());
    ASSERT_FALSE(capture) << c.file;
    EXPECT_EQ(capture.error(), c.error);
  }

  // The file is valid this time, so the raised stop flag is the one thing left that can make the
  // open fail.
  write_wav(dir / "good.wav", 16000, 1, WavKind::pcm16, std::vector<float>(1600, 0.1f));
  test::ScopedEnv test_audio(kTestAudioVariable, (dir / "good.wav").string());
  auto stop = fresh_flag();
  stop->store(true);
  auto cancelled = open_microphone(std::nullopt, Clock::now(), false, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Microphone startup was cancelled.");
}

// Checks which opens compete for a slot: a second meeting capture of the same input is refused
// while the first is held, whereas another device name or a dictation capture goes through.
TEST(MicrophoneTestFile, MeetingCapturesOfOneSlotExcludeEachOther) {
  test::TempDir dir;
  write_wav(dir / "input.wav", 16000, 1, WavKind::pcm16, std::vector<float>(1600, 0.1f));
  test::ScopedEnv test_audio(kTestAudioVariable, (dir / "input.wav").string());

  // A meeting capture of an earlier test in this process may still be closing its slot.
  std::optional<MicrophoneCapture> first;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto opened = open_microphone(std::nullopt, Clock::now(), true, fresh_flag());
        // The result is local to the lambda, so a successful capture is moved out to keep it, and
        // with it the slot, held after the polling ends.
        if (opened) first.emplace(std::move(*opened));
        return first.has_value();
      },
      5s));
  EXPECT_TRUE(capture_test::thread_named("mic-owner"));
  EXPECT_TRUE(capture_test::thread_named("test-audio"));
  auto refused = open_microphone("", Clock::now(), true, fresh_flag());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The previous microphone capture is still closing. Retrying shortly.");
  // A named device has its own slot, and dictation is never refused this way.
  auto named = open_microphone("some-device", Clock::now(), true, fresh_flag());
  // The device need not exist: the test-file variable is set, so audio comes from the WAV and the
  // name matters here for the choice of slot.
  EXPECT_TRUE(named) << named.error();
  auto dictation = open_microphone(std::nullopt, Clock::now(), false, fresh_flag());
  EXPECT_TRUE(dictation) << dictation.error();

  // Released, the first ends at once (cancelled) and frees its slot when its thread is done.
  auto receiver = first->take_receiver();
  ASSERT_TRUE(receiver);
  // Abort ends the capture without the stop flag being raised, and the metadata must say so:
  // "cancelled" rather than a post-roll reason such as "quiet".
  first->state()->abort.store(true);
  Drained drained = drain(*receiver, 5s);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(capture_metadata(*first->state()).post_roll_reason, "cancelled");
  first->release();
  std::optional<MicrophoneCapture> again;
  // Polling is needed because release() does not promise a free slot on return; the capture's
  // thread may still be finishing, and opens are refused until then.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto reopened = open_microphone(std::nullopt, Clock::now(), true, fresh_flag());
        if (reopened) again.emplace(std::move(*reopened));
        return again.has_value();
      },
      5s));
}

// Runs one successful and one failing open in a forked child, then compares the log the child
// wrote, line by line, with the expected sequence. The child reports through its exit code: 10 for
// a failed first open, 11 for a stream that did not end, 12 for a missing file that opened.
TEST(MicrophoneTestFile, EachStepIsOneDiagnosticsLine) {
  test::TempDir dir;
  write_wav(dir / "input.wav", 16000, 1, WavKind::pcm16, std::vector<float>(1600, 0.2f));
  // The process's log is fixed once per process, so the captures run in a child of their own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    store::configure_recognition_log(dir.path());
    ::setenv(kTestAudioVariable, (dir / "input.wav").c_str(), 1);
    int code = 0;
    {
      // The enclosing braces destroy the receiver and the capture before the second open begins.
      // The child leaves with _exit, which skips destructors and exit handlers, so it does not
      // tear down the directory whose log the parent still has to read.
      auto stop = fresh_flag();
      auto capture = open_microphone(std::nullopt, Clock::now(), false, stop);
      if (!capture) ::_exit(10);
      auto receiver = capture->take_receiver();
      stop->store(true);
      if (!drain(*receiver, 10s).ended) code = 11;
    }
    ::setenv(kTestAudioVariable, (dir / "missing.wav").c_str(), 1);
    if (open_microphone(std::nullopt, Clock::now(), false, fresh_flag())) code = 12;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has meaning only after a normal exit, so a child killed by a signal must be caught
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::istringstream lines(test::read_text_file(dir / "recognition.jsonl"));
  std::vector<std::pair<std::string, std::string>> events;  // event, session
  for (std::string line; std::getline(lines, line);) {
    // The offsets are the lengths of the search keys, 9 and 10 characters, so both positions land
    // on the first character of the value. The event ends at its closing quote; the session is an
    // unquoted number and ends at the next comma.
    const auto event_at = line.find("\"event\":\"") + 9;
    const auto session_at = line.find("\"session\":") + 10;
    events.emplace_back(line.substr(event_at, line.find('"', event_at) - event_at),
                        line.substr(session_at, line.find(',', session_at) - session_at));
    EXPECT_NE(line.find("\"model\":\"\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"pid\":" + std::to_string(child) + ","), std::string::npos) << line;
  }
  // Capture numbers count the opens of the process (the child inherits the parent's count).
  ASSERT_FALSE(events.empty());
  const std::string one = events.front().second;
  // The numbers are taken relative to the first line because earlier tests in the same process
  // have already raised the count. If the first open is 5, the failing one must be 6.
  const std::string two = std::to_string(std::stoull(one) + 1);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"microphone-start", one},        {"microphone-test-file", one},  {"microphone-stream-built", one},
      {"microphone-play", one},         {"microphone-ready", one},      {"microphone-stopped", one},
      {"microphone-post-roll-ms", one}, {"microphone-start", two},      {"microphone-test-file", two},
      {"microphone-open-error", two},
  };
  // Comparing the whole list checks order and completeness together: a repeated, missing or
  // swapped step fails. The second open stops at the error, with no stream-built, play or ready
  // line.
  EXPECT_EQ(events, expected);
}

// ---- the data callback's context ------------------------------------------------------------

struct ProcessorFixture {
  CaptureLinks links;
  explicit ProcessorFixture(bool meeting) {
    links.start = Clock::now();
    links.stop = fresh_flag();
    links.state = std::make_shared<CaptureState>();
    links.level = std::make_shared<std::atomic<float>>(0.0f);
    links.trailing_gap = std::make_shared<Guarded<std::optional<TrailingGap>>>(kPoisonedLockText);
    links.error = std::make_shared<std::atomic<std::uint32_t>>(0);
    links.meeting_capture = meeting;
  }
};

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// Takes one item without waiting, which is enough because process() and deliver() run on this same
// thread. An empty queue, an ended one and an item that is not a chunk all give nullopt, and such
// an item is consumed.
std::optional<CaptureChunk> next_chunk(CaptureReceiver& receiver) {
  auto received = receiver.receive_for(0ms);
  if (received.status != CaptureReceiver::Status::item) return std::nullopt;
  if (auto* chunk = std::get_if<CaptureChunk>(&*received.item)) return std::move(*chunk);
  return std::nullopt;
}

// The same overflow has two outcomes. Dictation records an error and delivers nothing more; a
// meeting goes on, counts what it dropped and reports it on the next chunk that fits, or in
// trailing_gap if no chunk follows.
TEST(CaptureChunkProcessor, FullQueueFailsDictationButBecomesAGapInMeetings) {
  {
    ProcessorFixture dictation(false);
    auto [sender, receiver] = make_capture_queue(2);
    CaptureChunkProcessor processor(dictation.links, sender, 48000);
    // Two chunks fill the queue, and the third, finding no room, sets the error.
    for (int i = 0; i < 3; ++i) processor.process(constant(480, 0.1f), 0ns, 0ns, i * 10ms);
    EXPECT_EQ(dictation.links.error->load(), kCaptureQueueFull);
    EXPECT_TRUE(next_chunk(receiver));
    EXPECT_TRUE(next_chunk(receiver));
    // The queue has been emptied by now, so a missing chunk here is due to the earlier error and
    // not to lack of space.
    processor.process(constant(480, 0.1f), 0ns, 0ns, 30ms);
    EXPECT_FALSE(next_chunk(receiver));  // nothing after an error
  }
  {
    ProcessorFixture meeting(true);
    auto [sender, receiver] = make_capture_queue(1);
    CaptureChunkProcessor processor(meeting.links, sender, 48000);
    processor.process(constant(480, 0.1f), 0ns, 0ns, 0ms);
    processor.process(constant(480, 0.1f), 0ns, 0ns, 10ms);  // dropped
    processor.process(constant(240, 0.1f), 0ns, 0ns, 20ms);  // dropped
    EXPECT_EQ(meeting.links.error->load(), 0u);
    ASSERT_TRUE(next_chunk(receiver));
    processor.process(constant(480, 0.1f), 0ns, 0ns, 25ms);
    auto after = next_chunk(receiver);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->gap);
    // Both dropped chunks are added together: 480 + 240 = 720 samples, the 15 ms between 10 ms and
    // 25 ms.
    EXPECT_EQ(after->dropped_samples, 720u);
    // This chunk takes the single place in the queue, so the next one is dropped with no later
    // chunk to carry its gap. close() must then publish it: 480 samples at 48000 Hz last 10 ms,
    // hence 45 ms to 55 ms.
    processor.process(constant(480, 0.1f), 0ns, 0ns, 35ms);
    processor.process(constant(480, 0.1f), 0ns, 0ns, 45ms);  // pending when the context closes
    processor.close();
    auto gap = meeting.links.trailing_gap->lock();
    // There are three layers here: gap is the result of locking, *gap the guard, and **gap the
    // optional inside, which must hold a value before its fields are read.
    ASSERT_TRUE(gap && (*gap)->has_value());
    EXPECT_EQ((**gap)->gap_start, 45ms);
    EXPECT_EQ((**gap)->gap_end, 55ms);
    EXPECT_EQ((**gap)->dropped_samples, 480u);
    EXPECT_EQ((**gap)->sample_rate, 48000u);
  }
  {
    ProcessorFixture gone(false);
    auto [sender, receiver] = make_capture_queue(4);
    CaptureChunkProcessor processor(gone.links, sender, 48000);
    { CaptureReceiver dropped = std::move(receiver); }
    // The queue has room for four chunks, so the error can come only from the reader having been
    // destroyed just above.
    processor.process(constant(480, 0.1f), 0ns, 0ns, 0ms);
    EXPECT_EQ(gone.links.error->load(), kCaptureReceiverGone);
  }
}

TEST(CaptureChunkProcessor, DownMixesDeviceFramesWithDeviceTimestamps) {
  ProcessorFixture fixture(false);
  auto [sender, receiver] = make_capture_queue(16);
  // At 1000 Hz one frame lasts 1 ms, which makes the timestamps below easy to follow.
  CaptureChunkProcessor processor(fixture.links, sender, 1000);
  const auto start = fixture.links.start;
  // Two channels of 16 bits, a trailing partial frame; then a device instant before the first.
  const std::vector<std::int16_t> frames = {16384, 0, -32768, -32768, 32767, 32767, 7};
  std::vector<std::byte> bytes(frames.size() * 2);
  std::memcpy(bytes.data(), frames.data(), bytes.size());
  // The first instant is the time of the callback and the second the time of capture, both on the
  // clock of links.start. Here 500 ms elapsed minus 50 ms of latency gives 450 ms.
  processor.deliver(bytes, platform::AudioSampleType::int16, 2, {start + 500ms, start + 450ms});
  processor.deliver(bytes, platform::AudioSampleType::int16, 2, {start + 520ms, start + 400ms});
  // The three frames cover a plain mean (0.5), a NaN that must become silence, and a mean of 2.0
  // that must be clamped to 1.0.
  const std::vector<float> floats = {0.25f, 0.75f, NAN, 0.0f, 3.0f, 1.0f};
  std::vector<std::byte> float_bytes(floats.size() * 4);
  std::memcpy(float_bytes.data(), floats.data(), float_bytes.size());
  processor.deliver(float_bytes, platform::AudioSampleType::float32, 2, {start + 540ms, start + 460ms});

  auto first = next_chunk(receiver);
  ASSERT_TRUE(first);
  // The 16-bit means are (16384 + 0) / 2 / 32768 = 0.25, then -1.0, then 32767 / 32768. The
  // seventh value has no partner and must not produce a sample.
  EXPECT_EQ(first->samples, (std::vector<float>{0.25f, -1.0f, 32767.0f / 32768.0f}));
  EXPECT_EQ(first->timestamp, 450ms);  // elapsed minus latency
  EXPECT_EQ(first->sample_rate, 1000u);
  // The level is the root mean square of the mono samples, about 0.829 here, so it is taken after
  // the down-mix.
  EXPECT_NEAR(first->level, std::sqrt((0.0625f + 1.0f + 0.999939f) / 3.0f), 1e-5);
  auto backwards = next_chunk(receiver);
  ASSERT_TRUE(backwards);
  // The second packet claims 400 ms, before the first one, so its time is derived from the sample
  // count instead. The third packet's 460 ms moves forward and is used as it stands.
  EXPECT_EQ(backwards->timestamp, 453ms);  // three frames at 1 kHz after the origin
  auto floats_chunk = next_chunk(receiver);
  ASSERT_TRUE(floats_chunk);
  EXPECT_EQ(floats_chunk->samples, (std::vector<float>{0.5f, 0.0f, 1.0f}));
  EXPECT_EQ(floats_chunk->timestamp, 460ms);

  // A longer stereo packet goes four frames at a time, then the rest one by one: each frame is
  // still its own mean, silence when the mean is not finite, clamped to full scale.
  const std::vector<float> longer = {0.5f, -0.25f, INFINITY, 0.5f, -2.0f, -1.0f, 0.1f, 0.3f, NAN, 0.25f, 1.0f, 0.5f};
  std::vector<std::byte> longer_bytes(longer.size() * 4);
  std::memcpy(longer_bytes.data(), longer.data(), longer_bytes.size());
  processor.deliver(longer_bytes, platform::AudioSampleType::float32, 2, {start + 560ms, start + 470ms});
  auto longer_chunk = next_chunk(receiver);
  ASSERT_TRUE(longer_chunk);
  EXPECT_EQ(longer_chunk->samples, (std::vector<float>{0.125f, 0.0f, -1.0f, (0.1f + 0.3f) / 2.0f, 0.0f, 0.75f}));
}

TEST(CaptureChunkProcessor, PostRollCutsTheChunkWhereItEnds) {
  ProcessorFixture fixture(false);
  auto [sender, receiver] = make_capture_queue(64);
  CaptureChunkProcessor processor(fixture.links, sender, 48000);
  CaptureState& state = *fixture.links.state;
  processor.process(test_signals::white_noise(4800, 0.3f), 0ns, 0ns, 0ns);
  // Draining the 100 ms recorded before the stop keeps it out of the count below.
  ASSERT_TRUE(next_chunk(receiver));
  // Stopped at 100 ms: continuous noise runs the post-roll to exactly 600 ms of samples.
  state.stop_slot.store(1 + 100'000'000);
  fixture.links.stop->store(true);
  std::uint64_t kept = 0;
  // Ten chunks offer 1000 ms of noise after the stop, but 600 ms at 48000 Hz is 28,800 samples, or
  // six chunks. The remaining four must add nothing.
  for (int i = 0; i < 10; ++i) {
    processor.process(test_signals::white_noise(4800, 0.3f, 11 + i), 0ns, 0ns, 100ms + i * 100ms);
    while (auto chunk = next_chunk(receiver)) kept += chunk->samples.size();
  }
  EXPECT_TRUE(state.post_roll_done.load());
  EXPECT_EQ(state.post_roll_reason.load(), kPostRollMaximum);
  EXPECT_EQ(state.post_roll_samples.load(), 28'800u);
  EXPECT_EQ(kept, 28'800u);  // the stop chunk starts at the stop position
  const CaptureMetadata metadata = capture_metadata(state);
  EXPECT_EQ(metadata.post_roll_reason, "maximum");
  EXPECT_DOUBLE_EQ(metadata.post_roll_ms, 600.0);
}

TEST(CaptureClock, SamplePositionsAndTheCueMark) {
  // The anchor ties a time to a sample number at a rate: at 1 s the position is 48,000. Half a
  // second later it is 48,000 + 24,000 = 72,000, and half a second earlier 24,000.
  const CaptureAnchor anchor{1s, 48'000, 48'000};
  EXPECT_EQ(sample_position_at(anchor, 1s), 48'000u);
  EXPECT_EQ(sample_position_at(anchor, 1500ms), 72'000u);
  EXPECT_EQ(sample_position_at(anchor, 500ms), 24'000u);
  EXPECT_EQ(sample_position_at(anchor, 0s), 0u);
  EXPECT_EQ(sample_position_at({10s, 10, 48'000}, 1s), 0u);  // never negative
  // The upper end saturates too: adding 48,000 to a position just below the maximum must not wrap
  // round to a small number.
  EXPECT_EQ(sample_position_at({0s, UINT64_MAX - 5, 48'000}, 1s), UINT64_MAX);

  CaptureClock clock;
  EXPECT_FALSE(mark_cue(clock, 1s));  // no anchor yet
  clock.anchor = anchor;
  // The cue would start at sample 72,000. With 72,001 consumed that sample is already gone, so the
  // mark is refused; with exactly 72,000 consumed it is the next one and the mark is accepted.
  clock.consumed_samples = 72'001;
  EXPECT_FALSE(mark_cue(clock, 1500ms));  // already consumed
  clock.consumed_samples = 72'000;
  EXPECT_TRUE(mark_cue(clock, 1500ms));
  EXPECT_EQ(clock.cue_start_sample, 72'000u);
  // The marked span is 155 ms: 48,000 × 0.155 = 7,440 samples.
  EXPECT_EQ(clock.cue_end_sample, 72'000u + 7'440u);
  // 2 s is sample 96,000, which has not been consumed, so this refusal is due to the mark already
  // being set.
  EXPECT_FALSE(mark_cue(clock, 2s));  // only once

  CaptureClock odd;
  odd.anchor = CaptureAnchor{0s, 0, 44'101};
  ASSERT_TRUE(mark_cue(odd, 0s));
  // 44,101 × 0.155 is 6,835.655; rounding up keeps the span from ending before the full 155 ms.
  EXPECT_EQ(odd.cue_end_sample, 6'836u);  // ceil(44,101 × 0.155)
}

// ---- a real device ---------------------------------------------------------------------------

using test_signals::best_correlation;
using test_signals::envelope;

TEST(AudioMicrophone, CapturesASpokenSentenceAsTimedMonoChunks) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  // With the variable unset the open goes to the sound server instead of a WAV file.
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);
  test::TempDir dir;
  const std::vector<float> speech = test_signals::espeak_speech_16k(dir.path(), "The quick brown fox jumps over the lazy dog.");
  ASSERT_FALSE(speech.empty());

  auto stop = fresh_flag();
  auto capture = open_microphone(std::nullopt, Clock::now(), false, stop);
  ASSERT_TRUE(capture) << capture.error();
  auto receiver = capture->take_receiver();
  ASSERT_TRUE(receiver);

  std::optional<platform::ChildProcess> player;
  std::optional<Clock::time_point> played_until;
  Drained drained = drain(*receiver, 60s, [&](const CaptureChunk* chunk) {
    // Play once the microphone delivers, then stop a second after the player has finished.
    if (chunk != nullptr && !player) {
      auto started = daemon->start_client(
          "paplay", {std::string("--device=") + test::PulseDaemon::kMicrophoneInput, (dir / "speech.wav").string()});
      // An ASSERT inside the lambda leaves the lambda and not the test, so the player is checked
      // again after the drain.
      ASSERT_TRUE(started) << started.error();
      player.emplace(std::move(*started));
    }
    if (player && !played_until && player->try_wait()) played_until = Clock::now();
    if (played_until && Clock::now() - *played_until > 1s) stop->store(true);
  });
  ASSERT_TRUE(drained.ended);
  EXPECT_TRUE(drained.errors.empty());
  // The player is started only once a chunk has arrived, so passing this check also means there is
  // a first chunk for front() below. A failed playback is caught here rather than showing up as a
  // poor correlation.
  ASSERT_TRUE(player && player->try_wait() && player->try_wait()->success());

  std::uint64_t offset = 0;
  const CaptureDuration first = drained.chunks.front().timestamp;
  for (const CaptureChunk& chunk : drained.chunks) {
    EXPECT_EQ(chunk.sample_rate, test::PulseDaemon::kMicrophoneRate);
    EXPECT_FALSE(chunk.gap);
    // Timestamps advance with the audio: each chunk starts where the samples before it end.
    const auto expected = CaptureDuration(offset * 1'000'000'000 / test::PulseDaemon::kMicrophoneRate);
    // Real device timestamps jitter, so 5 ms is allowed here where the file-fed test demands
    // equality. The bound is on the distance from the first chunk, so a slow drift would fail as
    // well.
    EXPECT_LT(std::chrono::abs(chunk.timestamp - first - expected), 5ms);
    offset += chunk.samples.size();
  }
  const std::vector<float> captured = resample_to_16k(drained.samples(), test::PulseDaemon::kMicrophoneRate);
  // The recording also holds the time before playback and the second after it, so it must be
  // longer than the speech alone.
  ASSERT_GT(captured.size(), speech.size());
  EXPECT_GT(best_correlation(envelope(captured), envelope(speech)), 0.9);
  // Whether the post-roll ends as quiet or at its maximum depends on the signal, so the check is
  // just that the stop was seen.
  EXPECT_NE(capture_metadata(*capture->state()).post_roll_reason, "not_stopped");
}

TEST(AudioMicrophone, NamedDevicesAndMissingOnes) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);

  auto named = open_microphone(std::string(test::PulseDaemon::kMicrophone), Clock::now(), false, fresh_flag());
  ASSERT_TRUE(named) << named.error();
  // The rate is already in the shared state when the open returns, so it can be read without
  // receiving a chunk.
  EXPECT_EQ(named->state()->sample_rate.load(), test::PulseDaemon::kMicrophoneRate);
  named->release();

  // The device list offers microphones by the name people read; that name opens the same one.
  auto sources = platform::list_audio_sources();
  ASSERT_TRUE(sources) << sources.error();
  const auto mic = std::find_if(sources->begin(), sources->end(),
                                [](const platform::AudioDevice& d) { return d.name == test::PulseDaemon::kMicrophone; });
  // Must stop the test here, since the next line dereferences the iterator.
  ASSERT_NE(mic, sources->end());
  auto described = open_microphone(mic->description, Clock::now(), false, fresh_flag());
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described->state()->sample_rate.load(), test::PulseDaemon::kMicrophoneRate);
  described->release();

  auto missing = open_microphone(std::string("no-such-microphone"), Clock::now(), false, fresh_flag());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The selected microphone is unavailable: no-such-microphone");

  ASSERT_TRUE(daemon->unplug_microphone());
  // After the unplug, the default source is set to the speaker's monitor, which records what is
  // being played. A default source therefore exists but is no microphone, and the open must fail
  // rather than capture the output.
  std::vector<std::string> command{"set-default-source"};
  command.push_back(test::PulseDaemon::speaker_monitor());
  ASSERT_TRUE(daemon->pactl(command));
  auto none = open_microphone(std::nullopt, Clock::now(), false, fresh_flag());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No microphone is available. Check microphone permission and the selected input.");
}

// The stop flag is not raised here, so the stream can end only through the device failure. The
// reader gets one error text, and the error code and the post-roll reason must agree with it.
TEST(AudioMicrophone, UnpluggedMicrophoneEndsWithTheCaptureError) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);
  auto capture = open_microphone(std::nullopt, Clock::now(), false, fresh_flag());
  ASSERT_TRUE(capture) << capture.error();
  auto receiver = capture->take_receiver();
  ASSERT_TRUE(receiver);
  bool unplugged = false;
  Drained drained = drain(*receiver, 30s, [&](const CaptureChunk* chunk) {
    if (chunk != nullptr && !unplugged) {
      // Set before the attempt, so the unplug is tried once even if it fails and later chunks
      // arrive.
      unplugged = true;
      ASSERT_TRUE(daemon->unplug_microphone());
    }
  });
  ASSERT_TRUE(drained.ended);
  EXPECT_EQ(drained.errors, std::vector<std::string>{std::string("Microphone capture failed or its audio queue overflowed; this recording is incomplete.")});
  EXPECT_EQ(capture->error_code()->load(), kCaptureStreamError);
  EXPECT_EQ(capture_metadata(*capture->state()).post_roll_reason, "capture_error");
}

}  // namespace
}  // namespace vx::audio

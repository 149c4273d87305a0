/*
 * Checks the cue tones at three levels: the computed table and waveform, playback without a sound
 * server, and playback heard through a test PulseAudio daemon. For the last, listen() fills a
 * Monitor from the speaker's monitor source; a test notes the sample count, plays a cue, waits for
 * more samples and hands those after the mark to analyse(), which measures length, frequency and
 * peak. The mark must be taken before the cue is played. The outcome of run_cue_tone is checked as
 * well: idle without a server, sounding when played, finished when its capture was aborted.
 */
#include "audio/cues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/capture_helpers.hpp"
#include "platform/audio.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Frame counts round down: "start" lasts 55 ms, which at 44100 Hz is 2425.5 frames and must give
// 2425; "stop" lasts 45 ms, 1984.5 frames, giving 1984.
TEST(CueTones, TableLengthsAndShape) {
  struct Case {
    const char* name;
    float frequency;
    std::uint64_t frames_48k;
    std::uint64_t frames_44k;
  };
  for (const Case& c : {Case{"start", 660.0f, 2640, 2425}, Case{"stop", 440.0f, 2160, 1984},
                        Case{"complete", 880.0f, 3360, 3087}, Case{"error", 220.0f, 6720, 6174}}) {
    const auto tone = find_cue(c.name);
    ASSERT_TRUE(tone) << c.name;
    EXPECT_EQ(tone->frequency, c.frequency);
    EXPECT_EQ(cue_tone_frames(*tone, 48000), c.frames_48k) << c.name;
    EXPECT_EQ(cue_tone_frames(*tone, 44100), c.frames_44k) << c.name;
  }
  // Names match exactly, case included; an unknown or empty name finds no cue.
  for (const char* other : {"Start", "STOP", "beep", ""}) EXPECT_FALSE(find_cue(other)) << other;

  const CueTone stop = *find_cue("stop");
  const std::uint64_t total = cue_tone_frames(stop, 48000);
  float peak = 0.0f;
  for (std::uint64_t i = 0; i < total; ++i) peak = std::max(peak, std::abs(cue_tone_value(stop, 48000, total, i)));
  EXPECT_NEAR(peak, 0.06f, 1e-4);
  EXPECT_EQ(cue_tone_value(stop, 48000, total, 0), 0.0f);
  // Linear fades of 240 frames at both ends.
  float early = 0.0f;
  // 120 frames is half of a fade, so the envelope has reached at most half the 0.06 peak; 0.0301
  // leaves room for rounding.
  for (std::uint64_t i = 0; i < 120; ++i) early = std::max(early, std::abs(cue_tone_value(stop, 48000, total, i)));
  EXPECT_LE(early, 0.0301f);
  float late = 0.0f;
  for (std::uint64_t i = total - 120; i < total; ++i) late = std::max(late, std::abs(cue_tone_value(stop, 48000, total, i)));
  EXPECT_LE(late, 0.0301f);
  // Indices at or past the end must read as silence.
  EXPECT_EQ(cue_tone_value(stop, 48000, total, total), 0.0f);
  EXPECT_EQ(cue_tone_value(stop, 48000, total, total + 100), 0.0f);
}

TEST(CueTones, WithoutASoundServerNothingPlays) {
  test::TempDir dir;
  // The socket path lies in a fresh directory where nothing listens, so connecting has to fail.
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "none").string());
  test::ScopedEnv client("PULSE_CLIENTCONFIG", (dir / "client.conf").string());
  const auto began = Clock::now();
  EXPECT_EQ(run_cue_tone(*find_cue("error"), std::nullopt), kCueIdle);
  EXPECT_LT(Clock::now() - began, 5s);
}

// What the speaker's monitor hears, as the first channel's samples.
struct Monitor {
  // Guards samples, which the capture callback appends to while the test reads.
  std::mutex mutex;
  std::vector<float> samples;
  // Declared last and so destroyed first, while the mutex and samples its callback refers to still
  // exist.
  std::optional<platform::AudioStream> stream;

  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  // Copies under the lock, so the analysis runs without holding up the callback. Samples are only
  // appended, so an earlier size() stays a valid start.
  std::vector<float> since(std::size_t from) {
    std::lock_guard lock(mutex);
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end());
  }
};

constexpr std::uint32_t kMonitorRate = 44100;

// The callback keeps a reference to the monitor, which must therefore stay in place as long as the
// stream lives.
void listen(Monitor& monitor) {
  const platform::AudioFormat format{platform::AudioSampleType::float32, 2, kMonitorRate};
  auto stream = platform::AudioStream::open_capture(
      test::PulseDaemon::speaker_monitor(), format,
      [&monitor](std::span<const std::byte> bytes, const platform::CaptureTiming&) {
        std::lock_guard lock(monitor.mutex);
        // A frame is two 4-byte floats, so each step of 8 bytes takes the left one and skips the
        // right.
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
          float left;
          std::memcpy(&left, bytes.data() + at, 4);
          monitor.samples.push_back(left);
        }
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->start());
  monitor.stream.emplace(std::move(*stream));
  // Wait for a tenth of a second of samples, so that audio is known to be flowing before a mark is
  // taken.
  ASSERT_TRUE(test::wait_until([&] { return monitor.size() > kMonitorRate / 10; }, 20s));
}

struct Heard {
  std::size_t frames = 0;
  double frequency = 0.0;
  float peak = 0.0f;
};

// The sounding stretch of a recording: its length, its frequency from the zero crossings, its peak.
std::optional<Heard> analyse(const std::vector<float>& samples) {
  constexpr float kThreshold = 0.004f;
  // These starting values make first >= last hold when no sample passes the threshold, which is
  // reported as nothing heard.
  std::size_t first = samples.size();
  std::size_t last = 0;
  Heard heard;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > kThreshold) {
      first = std::min(first, i);
      last = i;
    }
    heard.peak = std::max(heard.peak, std::abs(samples[i]));
  }
  if (first >= last) return std::nullopt;
  std::vector<double> crossings;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) {
      // Interpolates the crossing between two samples: from -0.01 to 0.03 the fraction is 0.25, a
      // quarter of the way.
      const double fraction = samples[i - 1] / (samples[i - 1] - samples[i]);
      crossings.push_back(static_cast<double>(i - 1) + fraction);
    }
  }
  if (crossings.size() < 4) return std::nullopt;
  heard.frames = last - first + 1;
  // N crossings span N - 1 half cycles. For example, 89 crossings over 2205 samples are 44 cycles
  // in 0.05 s, or 880 Hz.
  heard.frequency = static_cast<double>(crossings.size() - 1) / 2.0 / ((crossings.back() - crossings.front()) / kMonitorRate);
  return heard;
}

TEST(AudioCues, EachCueIsHeardWithItsFrequencyAndLength) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  Monitor monitor;
  listen(monitor);
  for (const char* name : {"start", "stop", "complete", "error"}) {
    SCOPED_TRACE(name);
    const CueTone tone = *find_cue(name);
    const std::size_t mark = monitor.size();
    EXPECT_EQ(run_cue_tone(tone, std::nullopt), kCueSounding);
    // The monitor hears the speaker with its own latency: listen well past the tone's end.
    const std::size_t played = monitor.size();
    ASSERT_TRUE(test::wait_until([&] { return monitor.size() > played + kMonitorRate * 3 / 2; }, 20s));
    const auto heard = analyse(monitor.since(mark));
    ASSERT_TRUE(heard);
    EXPECT_NEAR(heard->frequency, tone.frequency, tone.frequency * 0.01);
    // The fades bring the ends below the threshold a few frames early.
    const double expected = static_cast<double>(cue_tone_frames(tone, kMonitorRate));
    // Allows 2 ms, about 88 frames, of difference.
    EXPECT_NEAR(static_cast<double>(heard->frames), expected, kMonitorRate * 0.002);
    EXPECT_NEAR(heard->peak, 0.06f, 0.003f);
  }

  // play_cue returns at once and the tone is heard afterwards.
  const std::size_t mark = monitor.size();
  const auto began = Clock::now();
  play_cue("complete", std::nullopt);
  EXPECT_LT(Clock::now() - began, 50ms);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto heard = analyse(monitor.since(mark));
        // Two seconds past the mark are required as well, since analyse() would already accept a
        // tone that has only partly arrived.
        return heard && monitor.size() > mark + kMonitorRate * 2;
      },
      10s));
  EXPECT_NEAR(analyse(monitor.since(mark))->frequency, 880.0, 9.0);
}

TEST(AudioCues, LinkedStartCueIsMarkedOnTheCaptureTimeline) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  // A null sink left idle renders seconds ahead when a stream starts; a listener keeps it running
  // in small steps, as a real device does.
  Monitor monitor;
  listen(monitor);
  test::TempDir dir;
  // One second of silence at 16 kHz.
  capture_test::write_wav(dir / "input.wav", 16000, 1, capture_test::WavKind::pcm16, std::vector<float>(16000, 0.0f));
  test::ScopedEnv test_audio(kTestAudioVariable, (dir / "input.wav").string());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto capture = open_microphone(std::nullopt, Clock::now(), false, stop);
  ASSERT_TRUE(capture) << capture.error();
  const std::size_t mark = monitor.size();
  EXPECT_EQ(run_cue_tone(*find_cue("start"), cue_link(*capture)), kCueSounding);
  const std::size_t played = monitor.size();
  ASSERT_TRUE(test::wait_until([&] { return monitor.size() > played + kMonitorRate * 3 / 2; }, 20s));
  const auto heard = analyse(monitor.since(mark));
  ASSERT_TRUE(heard);
  EXPECT_NEAR(heard->frequency, 660.0, 6.6);
  {
    // The block's end drops the lock before capture_metadata reads the same state.
    auto clock = capture->state()->clock.lock();
    ASSERT_TRUE(clock);
    EXPECT_TRUE((*clock)->cue_marked);
    // The marked span exceeds the 55 ms tone, 880 samples at this rate, by 1600 samples or 100 ms.
    EXPECT_EQ((*clock)->cue_end_sample - (*clock)->cue_start_sample, 2480u);  // 155 ms at 16 kHz
    EXPECT_LT((*clock)->cue_start_sample, 16000u);
  }
  const CaptureMetadata metadata = capture_metadata(*capture->state());
  ASSERT_TRUE(metadata.cue_start && metadata.cue_end);
  EXPECT_EQ(*metadata.cue_end - *metadata.cue_start, 2480u);

  // A capture that has ended cuts its cue off, and nothing more is marked.
  capture->release();
  auto again = open_microphone(std::nullopt, Clock::now(), false, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(again) << again.error();
  // Set before the cue runs, so the cue finds its capture already ended.
  again->state()->abort.store(true);
  EXPECT_EQ(run_cue_tone(*find_cue("start"), cue_link(*again)), kCueFinished);
  EXPECT_FALSE(capture_metadata(*again->state()).cue_start);
}

}  // namespace
}  // namespace vx::audio

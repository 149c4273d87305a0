/*
 * Tests device listing, formats, streams and the default-sink watch against a sound server that
 * the tests start themselves, or, in one test, against none. Streams deliver through callbacks
 * while the test thread polls with wait_until, so what they share sits behind Recorder's mutex or
 * in atomics. Objects that callbacks refer to are declared before the stream or watch, which is
 * therefore destroyed first. A question for a default device has three outcomes: an error, success
 * with no device, and success with one.
 */
#include "platform/audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "support/pulse_daemon.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;
using test::PulseDaemon;
using test::wait_until;

// Collects what a capture stream delivers, as mono floats of the first channel.
struct Recorder {
  // Guards the vectors and the error text, which the callbacks change while the test is polling.
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<CaptureTiming> timings;
  std::vector<std::size_t> frames_before;  // of each delivery
  std::atomic<int> errors = 0;
  std::string error;

  // Takes the lock itself, so calling it while holding the mutex would deadlock.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

// The callbacks keep a reference to the recorder, which must therefore outlive the stream, and a
// copy of the format. A sample type other than int16 and float32 leaves samples empty, though
// timings still fill.
Result<AudioStream> record(const std::string& source, const AudioFormat& format, Recorder& recorder) {
  return AudioStream::open_capture(
      source, format,
      [&recorder, format](std::span<const std::byte> bytes, const CaptureTiming& timing) {
        std::lock_guard lock(recorder.mutex);
        recorder.timings.push_back(timing);
        // Taken before this delivery's samples are added, so the first value is 0; it shares its
        // index with timings.
        recorder.frames_before.push_back(recorder.samples.size());
        const std::size_t frames = bytes.size() / format.bytes_per_frame();
        for (std::size_t i = 0; i < frames; ++i) {
          const std::byte* frame = bytes.data() + i * format.bytes_per_frame();
          if (format.sample_type == AudioSampleType::int16) {
            std::int16_t value;
            // The byte span promises no alignment, so the value is copied out instead of read
            // through a cast pointer.
            std::memcpy(&value, frame, 2);
            // Maps -32768 to -1.0 and 32767 to just under 1.0.
            recorder.samples.push_back(static_cast<float>(value) / 32768.0f);
          } else if (format.sample_type == AudioSampleType::float32) {
            float value;
            std::memcpy(&value, frame, 4);
            recorder.samples.push_back(value);
          }
        }
      },
      [&recorder](const std::string& reason) {
        std::lock_guard lock(recorder.mutex);
        recorder.error = reason;
        recorder.errors += 1;
      });
}

TEST(AudioPlatform, ListsTheDaemonsDevicesAndDefaults) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);

  auto sources = list_audio_sources();
  ASSERT_TRUE(sources) << sources.error();
  bool microphone = false;
  bool monitor = false;
  for (const AudioDevice& device : *sources) {
    EXPECT_FALSE(device.description.empty()) << device.name;
    if (device.name == PulseDaemon::kMicrophone) microphone = !device.monitor;
    if (device.name == PulseDaemon::speaker_monitor()) monitor = device.monitor;
  }
  EXPECT_TRUE(microphone);
  EXPECT_TRUE(monitor);

  auto source = default_audio_source();
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(source->has_value());
  EXPECT_EQ((*source)->name, PulseDaemon::kMicrophone);
  auto sink = default_audio_sink();
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE(sink->has_value());
  EXPECT_EQ((*sink)->name, PulseDaemon::kSpeaker);

  auto format = audio_source_format(PulseDaemon::kMicrophone);
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(format->sample_type, AudioSampleType::int16);
  EXPECT_EQ(format->channels, 2);
  EXPECT_EQ(format->rate, PulseDaemon::kMicrophoneRate);

  EXPECT_EQ(audio_source_format("no_such_source").error(), "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(audio_sink_format("no_such_sink").error(), "The requested device is no longer available. For example, it has been unplugged.");
}

TEST(AudioPlatform, WithoutMicrophoneTheMonitorIsNoDefault) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->unplug_microphone());
  std::vector<std::string> command{"set-default-source"};
  command.push_back(PulseDaemon::speaker_monitor());
  ASSERT_TRUE(daemon->pactl(command));
  auto source = default_audio_source();
  ASSERT_TRUE(source) << source.error();
  // The server was given a default source, but it is a monitor. The call must succeed and name no
  // device, which is not the same as an error.
  EXPECT_FALSE(source->has_value());
}

TEST(AudioPlatform, WithoutServerEveryCallFailsWithTheBackendText) {
  test::TempDir dir;
  // Both paths lie in a new folder where nothing was created, so neither a running server nor the
  // user's client settings can answer.
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "none").string());
  test::ScopedEnv client("PULSE_CLIENTCONFIG", (dir / "client.conf").string());
  auto sources = list_audio_sources();
  ASSERT_FALSE(sources);
  EXPECT_TRUE(sources.error().starts_with("A backend-specific error has occurred: ")) << sources.error();
  EXPECT_FALSE(default_audio_source());
}

TEST(AudioPlatform, PlaybackIsHeardOnTheMonitorWithItsFrequency) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  const AudioFormat format{AudioSampleType::float32, 2, 44100};
  Recorder recorder;
  auto capture = record(PulseDaemon::speaker_monitor(), format, recorder);
  ASSERT_TRUE(capture) << capture.error();
  // Capture starts first, so the recording may begin with silence, which the measurement has to
  // skip.
  ASSERT_TRUE(capture->start());

  // Runs on across fills, which keeps the sine continuous; starting again at 0 in each fill would
  // add jumps and false zero crossings.
  std::atomic<std::uint64_t> frame = 0;
  std::atomic<int> fills = 0;
  auto playback = AudioStream::open_playback(
      PulseDaemon::kSpeaker, format,
      [&](std::span<std::byte> bytes, std::chrono::nanoseconds) {
        fills += 1;
        auto* out = reinterpret_cast<float*>(bytes.data());
        const std::size_t frames = bytes.size() / format.bytes_per_frame();
        for (std::size_t i = 0; i < frames; ++i) {
          const double t = static_cast<double>(frame++) / 44100.0;
          const float value = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
          out[2 * i] = value;
          out[2 * i + 1] = value;
        }
      },
      [](const std::string&) {});
  ASSERT_TRUE(playback) << playback.error();
  ASSERT_TRUE(playback->start());
  // At 44100 Hz this is over one second, which leaves room for leading silence and the half second
  // measured below.
  ASSERT_TRUE(wait_until([&] { return recorder.size() > 44100; }, 10s));
  auto latency = playback->latency();
  ASSERT_TRUE(latency) << latency.error();
  EXPECT_LT(*latency, 200ms);
  playback->close();
  capture->close();

  // The median distance of zero crossings over the loud part: 1000 Hz crosses every 22.05 frames.
  std::lock_guard lock(recorder.mutex);
  std::size_t first = 0;
  while (first < recorder.samples.size() && std::abs(recorder.samples[first]) < 0.25f) ++first;
  // Keeps the loop below, which looks at half a second, inside the recording.
  ASSERT_LT(first + 22050, recorder.samples.size());
  std::vector<double> gaps;
  // Negative until the first crossing, which has no gap before it.
  double previous = -1.0;
  for (std::size_t i = first + 1; i < first + 22050; ++i) {
    const float a = recorder.samples[i - 1];
    const float b = recorder.samples[i];
    if ((a < 0) == (b < 0)) continue;
    // Puts the crossing between the two samples by a straight line: a = 0.1 and b = -0.3 give 0.1
    // / 0.4, a quarter of the way. Whole frames alone would be coarse against gaps of 22.05.
    const double at = static_cast<double>(i - 1) + a / (a - b);
    if (previous >= 0) gaps.push_back(at - previous);
    previous = at;
  }
  ASSERT_GT(gaps.size(), 100u);
  // A few odd gaps from dropouts hardly move the median, as they would the mean. nth_element puts
  // the middle value in its place without a full sort, which is enough.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  // A period has two crossings, hence the factor 2: 44100 / (2 * 22.05) = 1000 Hz.
  EXPECT_NEAR(44100.0 / (2.0 * gaps[gaps.size() / 2]), 1000.0, 5.0);
  // Capture instants advance with the frames delivered.
  for (std::size_t i = 0; i < recorder.timings.size(); ++i) {
    // The instants must follow the frame count to the microsecond, not the time at which a
    // callback happened to run: with 4410 frames before it, a delivery must lie 100000
    // microseconds after the first.
    const auto since_first = recorder.timings[i].capture - recorder.timings[0].capture;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(since_first).count(),
              static_cast<std::int64_t>(recorder.frames_before[i] * 1'000'000 / 44100));
  }
  EXPECT_LE(recorder.timings[0].capture, recorder.timings[0].callback);
}

TEST(AudioPlatform, UnpluggedSourceIsReportedToTheCaller) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  auto format = audio_source_format(PulseDaemon::kMicrophone);
  ASSERT_TRUE(format) << format.error();
  Recorder recorder;
  auto capture = record(PulseDaemon::kMicrophone, *format, recorder);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(capture->start());
  // Waits for sound first, so that the unplugging meets a running stream.
  ASSERT_TRUE(wait_until([&] { return recorder.size() > 4800; }, 10s));
  ASSERT_TRUE(daemon->unplug_microphone());
  ASSERT_TRUE(wait_until([&] { return recorder.errors.load() > 0; }, 10s));
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.errors.load(), 1);
  EXPECT_EQ(recorder.error, "The requested device is no longer available. For example, it has been unplugged.");
}

TEST(AudioPlatform, CaptureFragmentsBringTheAudioAskedFor) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  auto format = audio_source_format(PulseDaemon::kMicrophone);
  ASSERT_TRUE(format) << format.error();
  for (const auto fragment : {kShortCaptureFragment, kRecordingCaptureFragment}) {
    SCOPED_TRACE(fragment.count());
    Recorder recorder;
    auto capture = AudioStream::open_capture(
        PulseDaemon::kMicrophone, *format,
        [&recorder, &format](std::span<const std::byte> bytes, const CaptureTiming&) {
          std::lock_guard lock(recorder.mutex);
          // Here this holds the size of one delivery, not a running total.
          recorder.frames_before.push_back(bytes.size() / format->bytes_per_frame());
        },
        [](const std::string&) {}, fragment);
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(recorder.mutex);
          return recorder.frames_before.size() >= 20;
        },
        10s));
    // Closed before frames_before is read, because the copy below is made without the lock.
    capture->close();
    std::vector<std::size_t> sizes = recorder.frames_before;
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
    // Frames in one fragment: at 48000 Hz, 20 ms would be 960, and a median from 480 to 1920 would
    // pass.
    const double asked = format->rate * std::chrono::duration<double>(fragment).count();
    const auto median = static_cast<double>(sizes[sizes.size() / 2]);
    EXPECT_GE(median, asked / 2);
    EXPECT_LE(median, asked * 2);
  }
}

TEST(AudioPlatform, DefaultSinkWatchFollowsTheServersDefault) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  auto watch = DefaultSinkWatch::open();
  ASSERT_TRUE(watch) << watch.error();
  // Folds an error and a missing default into "(none)", so that it can be polled as plain text.
  const auto default_name = [&]() -> std::string {
    auto sink = watch->default_sink();
    return sink && *sink ? (*sink)->name : std::string("(none)");
  };
  EXPECT_EQ(default_name(), PulseDaemon::kSpeaker);
  EXPECT_EQ(default_name(), PulseDaemon::kSpeaker);  // asked again without a change
  ASSERT_TRUE(daemon->pactl({"set-default-sink", PulseDaemon::kMicrophoneInput}));
  EXPECT_TRUE(wait_until([&] { return default_name() == PulseDaemon::kMicrophoneInput; }, 5s));
  ASSERT_TRUE(daemon->pactl({"set-default-sink", PulseDaemon::kSpeaker}));
  EXPECT_TRUE(wait_until([&] { return default_name() == PulseDaemon::kSpeaker; }, 5s));
  // The same answer as the one-off question.
  auto once = default_audio_sink();
  ASSERT_TRUE(once && *once);
  EXPECT_EQ((*once)->name, default_name());
}

TEST(AudioPlatform, DefaultSinkWatchCallsBackOnAChangeAndOnALostServer) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  std::atomic<int> calls = 0;
  auto watch = DefaultSinkWatch::open([&calls] { calls.fetch_add(1); });
  ASSERT_TRUE(watch) << watch.error();
  const auto default_name = [&]() -> std::string {
    auto sink = watch->default_sink();
    return sink && *sink ? (*sink)->name : std::string("(none)");
  };
  EXPECT_EQ(default_name(), PulseDaemon::kSpeaker);
  // Read after the first answer, so calls made up to then do not count as the change.
  const int before = calls.load();
  ASSERT_TRUE(daemon->pactl({"set-default-sink", PulseDaemon::kMicrophoneInput}));
  EXPECT_TRUE(wait_until([&] { return calls.load() > before; }, 5s));
  // The answer comes after the change's events, so none of them is counted below.
  ASSERT_TRUE(wait_until([&] { return default_name() == PulseDaemon::kMicrophoneInput; }, 5s));
  const int after_change = calls.load();

  // Losing the server must also trigger the callback. After that the watch must give an error, not
  // merely an empty answer; default_name() could not tell the two apart, so the watch is asked
  // directly.
  daemon.reset();
  EXPECT_TRUE(wait_until([&] { return calls.load() > after_change; }, 5s));
  EXPECT_FALSE(watch->default_sink());
}

TEST(AudioPlatform, OpeningAMissingSourceFails) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  Recorder recorder;
  auto capture = record("no_such_source", {AudioSampleType::int16, 1, 16000}, recorder);
  // Opening itself must fail, before start() and without waiting for the error callback.
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "The requested device is no longer available. For example, it has been unplugged.");
}

}  // namespace
}  // namespace vx::platform

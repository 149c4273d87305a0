/*
 * Follows system audio from the device's format to the events a consumer polls. Format checks come
 * first, then the conversion of packet bytes to mono floats, the placing of packets on a timeline
 * that begins at a start instant, and the bounded queue that turns overflow into a LossSpan. These
 * parts are tested on plain values. The last two tests run a real capture against a PulseDaemon,
 * where events arrive on their own time, so they drain the source repeatedly inside wait_until
 * with a time limit.
 */
#include "audio/system_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "support/pulse_daemon.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using test::PulseDaemon;
using test::wait_until;

// T must be trivially copyable, because its bytes are copied just as they lie in memory, in the
// machine's own byte order.
template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(SystemAudioFormat, AcceptsWhatCanBeReadAndRefusesTheRest) {
  struct Case {
    LoopbackFormat format;
    bool accepted;
  };
  // The fields are channels, bytes per frame, rate, bits per sample and whether samples are
  // integers. Bytes per frame must equal channels * bits / 8: stereo float needs 2 * 32 / 8 = 8,
  // and the last row is refused because stereo 16-bit needs 4, not 2.
  const Case cases[] = {
      {{2, 8, 48000, 32, false}, true},    // stereo float 48 kHz
      {{1, 8, 44100, 64, false}, true},    // double
      {{2, 6, 48000, 24, true}, true},     // 24-bit integer
      {{1, 1, 8000, 8, true}, true},       // 8-bit, lowest rate
      {{64, 128, 384000, 16, true}, true}, // widest, highest rate
      {{2, 5, 48000, 20, true}, false},    // 20-bit integer
      {{2, 4, 48000, 16, false}, false},   // 16-bit float
      {{0, 0, 48000, 16, true}, false},    // no channels
      {{65, 130, 48000, 16, true}, false}, // too many channels
      {{1, 2, 7999, 16, true}, false},     // rate too low
      {{1, 2, 384001, 16, true}, false},   // rate too high
      {{2, 2, 48000, 16, true}, false},    // block align mismatch
  };
  for (const auto& c : cases) {
    auto result = check_loopback_format(c.format);
    EXPECT_EQ(result.has_value(), c.accepted) << c.format.bits_per_sample << " bits, " << c.format.channels;
    // The error is read only if there is one, so a format accepted by mistake fails the check
    // above without touching a missing error.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), "The default output device uses an unsupported audio format.");
    }
  }
}

TEST(SystemAudioFormat, StreamFormatsMapToTheirSampleLayout) {
  auto f = loopback_format_of({platform::AudioSampleType::int16, 2, 44100});
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->is_integer);
  EXPECT_EQ(f->bits_per_sample, 16);
  // Two 16-bit channels and one 32-bit channel both take 4 bytes per frame, so only the bit depth
  // and the integer flag tell the two layouts apart.
  EXPECT_EQ(f->block_align, 4u);
  auto g = loopback_format_of({platform::AudioSampleType::float32, 1, 48000});
  ASSERT_TRUE(g) << g.error();
  EXPECT_FALSE(g->is_integer);
  EXPECT_EQ(g->block_align, 4u);
  EXPECT_FALSE(loopback_format_of({platform::AudioSampleType::float32, 0, 48000}));
}

TEST(SystemAudioConversion, MixesEveryWidthDownToMono) {
  // Stereo float: the mean of both channels; non-finite counts as 0, others are clamped.
  const std::vector<float> stereo = {0.5f, 0.25f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 3.0f, -3.0f};
  // In the second frame the NaN becomes 0 but still counts as a channel: (0 + 0.5) / 2 = 0.25. In
  // the third, 3 and -3 are limited to 1 and -1 and cancel out.
  auto mixed = convert_loopback_packet({2, 8, 48000, 32, false}, bytes_of(stereo), 3, false);
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_FLOAT_EQ((*mixed)[0], 0.375f);
  EXPECT_FLOAT_EQ((*mixed)[1], 0.25f);
  EXPECT_FLOAT_EQ((*mixed)[2], 0.0f);
  // Stereo goes two frames at a time, then an odd last frame: each frame its own mean.
  const std::vector<std::int16_t> stereo16 = {16384, 0, -32768, -32768, 8192, -8192, 32767, 0, -16384, 16384};
  // Samples are divided by 32,768, so 16384 and 0 give (0.5 + 0) / 2 = 0.25, and two channels at
  // -32768 give exactly -1. Five frames make sure the odd last one is not skipped.
  auto mixed16 = convert_loopback_packet({2, 4, 48000, 16, true}, bytes_of(stereo16), 5, false);
  ASSERT_TRUE(mixed16) << mixed16.error();
  EXPECT_EQ(*mixed16, (std::vector<float>{0.25f, -1.0f, 0.0f, static_cast<float>(32767.0 / 32768.0 / 2.0), 0.0f}));

  // 24-bit containers are read as three bytes: 0x400000 is one half, 0xC00000 minus one half.
  const std::vector<std::byte> pcm24 = {std::byte{0x00}, std::byte{0x00}, std::byte{0x40},
                                        std::byte{0x00}, std::byte{0x00}, std::byte{0xC0}};
  // The lowest byte comes first. The top byte 0xC0 has the sign bit set, so the value must be
  // sign-extended from 24 bits: -4,194,304 / 8,388,608 is -0.5, where an unsigned reading would
  // give 1.5.
  auto wide = convert_loopback_packet({1, 3, 48000, 24, true}, pcm24, 2, false);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_FLOAT_EQ((*wide)[0], 0.5f);
  EXPECT_FLOAT_EQ((*wide)[1], -0.5f);

  // 8-bit is unsigned around 128; 16-bit is signed.
  const std::vector<std::byte> pcm8 = {std::byte{192}, std::byte{0}};
  auto narrow = convert_loopback_packet({1, 1, 8000, 8, true}, pcm8, 2, false);
  ASSERT_TRUE(narrow);
  // (192 - 128) / 128 is 0.5, and (0 - 128) / 128 is -1.
  EXPECT_FLOAT_EQ((*narrow)[0], 0.5f);
  EXPECT_FLOAT_EQ((*narrow)[1], -1.0f);
  auto pcm16 = convert_loopback_packet({1, 2, 8000, 16, true}, bytes_of(std::vector<std::int16_t>{-16384}), 1, false);
  ASSERT_TRUE(pcm16);
  EXPECT_FLOAT_EQ((*pcm16)[0], -0.5f);
}

TEST(SystemAudioConversion, SilentShortAndOddPackets) {
  // A packet flagged silent needs no bytes at all; its length comes from the frame count alone.
  auto silent = convert_loopback_packet({2, 8, 48000, 32, false}, {}, 480, true);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->size(), 480u);
  EXPECT_TRUE(std::all_of(silent->begin(), silent->end(), [](float v) { return v == 0.0f; }));

  // Two frames of 8 bytes need 16 bytes and only 12 are given.
  auto shorter = convert_loopback_packet({2, 8, 48000, 32, false}, std::vector<std::byte>(12), 2, false);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "System audio packet was shorter than its frame count.");

  // The frame count times 8 bytes does not fit in 64 bits. The data is empty as well, but the
  // overflow has to be reported, not the short packet.
  auto overflow = convert_loopback_packet({2, 8, 48000, 32, false}, {}, std::numeric_limits<std::uint64_t>::max(), false);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "Audio packet size overflow.");

  // Two bytes are the right size for one frame here, so the refusal comes from the sample format
  // and not from the length.
  auto half_float = convert_loopback_packet({1, 2, 48000, 16, false}, std::vector<std::byte>(2), 1, false);
  ASSERT_FALSE(half_float);
  EXPECT_EQ(half_float.error(), "Unsupported system audio sample format.");
}

TEST(SystemAudioTiming, DevicePositionsAndTheFallback) {
  const auto start = std::chrono::steady_clock::now();
  LoopbackPacketClock clock(start);
  // With the device's capture instant: exactly that place, continuous.
  auto a = clock.place(480, 48000, start + 100ms, start + 120ms, false);
  // The capture instant decides the place, and the later arrival at 120 ms has no effect. The
  // duration is 480 / 48,000 s, or 10 ms.
  EXPECT_EQ(a.start, 100ms);
  EXPECT_EQ(a.duration, 10ms);
  EXPECT_FALSE(a.discontinuity);
  // A capture instant before the start is floored at 0.
  LoopbackPacketClock early(start);
  EXPECT_EQ(early.place(480, 48000, start - 5ms, start, false).start, 0ms);
  // Without one: never before the previous end, and marked.
  auto b = clock.place(480, 48000, std::nullopt, start + 105ms, false);
  // Arrival less duration would be 105 - 10 = 95 ms, which overlaps the previous packet, so the
  // start moves up to that packet's end at 110 ms.
  EXPECT_EQ(b.start, 110ms);
  EXPECT_TRUE(b.discontinuity);
  auto c = clock.place(480, 48000, std::nullopt, start + 500ms, false);
  // Here 500 - 10 = 490 ms lies after the previous end at 120 ms and is used as it is.
  EXPECT_EQ(c.start, 490ms);
  // A device discontinuity marks every packet but the first.
  LoopbackPacketClock fresh(start);
  // The first packet has nothing before it that it could be cut off from, so the device's flag is
  // ignored once.
  EXPECT_FALSE(fresh.place(480, 48000, start, start, true).discontinuity);
  EXPECT_TRUE(fresh.place(480, 48000, start + 10ms, start + 10ms, true).discontinuity);
}

TEST(SystemAudioQueue, OverflowBecomesOneLossBeforeTheNextPacket) {
  auto [sender, receiver] = make_loopback_queue(2);
  // Packet i starts at i * 10 ms and lasts 10 ms, so lost packets can be recognised by their
  // times.
  const auto packet = [](int i) { return CaptureAudio{std::vector<float>(480, 0.1f), i * 10ms, 0, 48000, false}; };
  // An empty packet takes no slot: the next two still fit into a queue of two.
  EXPECT_EQ(sender.push(CaptureAudio{{}, 0ms, 0, 48000, false}, 0ms), LoopbackPush::dropped_empty);
  EXPECT_EQ(sender.push(packet(0), 10ms), LoopbackPush::sent);
  EXPECT_EQ(sender.push(packet(1), 10ms), LoopbackPush::sent);
  EXPECT_EQ(sender.push(packet(2), 10ms), LoopbackPush::overflowed);
  EXPECT_EQ(sender.push(packet(3), 10ms), LoopbackPush::overflowed);
  EXPECT_EQ(sender.push(packet(4), 10ms), LoopbackPush::overflowed);

  ASSERT_TRUE(receiver.try_receive());
  ASSERT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
  // Room has been made, so this push succeeds and carries the waiting loss along with its own
  // audio.
  EXPECT_EQ(sender.push(packet(5), 10ms), LoopbackPush::sent);
  auto message = receiver.try_receive();
  ASSERT_TRUE(message);
  ASSERT_TRUE(message->overflow);
  // Packets 2, 3 and 4 merge into one span, from the start of the first at 20 ms to the end of the
  // last at 50 ms, with 30 ms and three packets lost.
  EXPECT_EQ(*message->overflow, (LossSpan{20ms, 50ms, 30ms, 3, 1}));
  EXPECT_EQ(message->audio.start, 50ms);
  EXPECT_FALSE(receiver.take_pending_loss());  // delivered with the packet

  // A span still pending when the thread ends is left in the shared record.
  EXPECT_EQ(sender.push(packet(6), 10ms), LoopbackPush::sent);
  // Packets 6 and 7 fill the queue again, so packet 8 is lost and no later packet comes to carry
  // its span.
  EXPECT_EQ(sender.push(packet(7), 10ms), LoopbackPush::sent);
  EXPECT_EQ(sender.push(packet(8), 10ms), LoopbackPush::overflowed);
  EXPECT_EQ(receiver.take_pending_loss(), (LossSpan{80ms, 90ms, 10ms, 1, 1}));
}

TEST(SystemAudioQueue, AGoneReceiverDropsPackets) {
  auto [sender, receiver] = make_loopback_queue(4);
  { LoopbackReceiver gone = std::move(receiver); }
  // The receiver was moved into a variable that has since been destroyed. The moved-from
  // `receiver` still exists but does not keep the queue open.
  EXPECT_EQ(sender.push(CaptureAudio{std::vector<float>(4), 0ms, 0, 48000, false}, 1ms), LoopbackPush::receiver_gone);
}

TEST(SystemAudioStart, ACancelledStartOpensNothing) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The flag is already set, so the call gives up before it needs a device, and no PulseDaemon has
  // to run.
  auto source = open_system_audio_source(std::chrono::steady_clock::now(), cancel);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "System audio startup was cancelled.");
}

// Plays a 1 kHz tone to the daemon's speaker until dropped.
struct Tone {
  // Counts frames across callbacks, so the sine continues without a jump from one buffer to the
  // next.
  std::atomic<std::uint64_t> frame = 0;
  // Declared last and so destroyed first, while the frame counter that its callback uses still
  // exists.
  std::optional<platform::AudioStream> stream;
  // The callback keeps `this`, so the Tone must stay where it is while playing. Its atomic member
  // already rules out copying and moving. A failure to open or to start is returned to the caller.
  Result<> play(const std::string& sink) {
    const platform::AudioFormat format{platform::AudioSampleType::float32, 1, 48000};
    auto opened = platform::AudioStream::open_playback(
        sink, format,
        [this](std::span<std::byte> bytes, std::chrono::nanoseconds) {
          auto* out = reinterpret_cast<float*>(bytes.data());
          for (std::size_t i = 0; i < bytes.size() / sizeof(float); ++i) {
            const double t = static_cast<double>(frame++) / 48000.0;
            out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
          }
        },
        [](const std::string&) {});
    if (!opened) return fail(opened.error());
    stream.emplace(std::move(*opened));
    return stream->start();
  }
};

// Gathers events over many drain() calls. CaptureStopped and CaptureClosed are kept apart because
// a requested stop brings only the second.
struct Collected {
  std::vector<CaptureAudio> audio;
  std::vector<LossSpan> losses;
  std::optional<CaptureStopped> stopped;
  bool closed = false;
};

// Takes every event that is ready and returns without waiting once poll() has none. The samples
// are moved out of the event, which is dropped after each round.
void drain(MeetingCaptureSource& source, Collected& into) {
  while (auto event = source.poll()) {
    if (auto* audio = std::get_if<CaptureAudio>(&*event)) into.audio.push_back(std::move(*audio));
    else if (auto* loss = std::get_if<LossSpan>(&*event)) into.losses.push_back(*loss);
    else if (auto* stopped = std::get_if<CaptureStopped>(&*event)) into.stopped = *stopped;
    else if (std::holds_alternative<CaptureClosed>(*event)) {
      // A closed source answers each further poll with CaptureClosed again, so without this return
      // the loop would never end.
      into.closed = true;
      return;
    }
  }
}

double loudest(const std::vector<CaptureAudio>& audio) {
  double peak = 0.0;
  for (const auto& chunk : audio)
    for (float v : chunk.samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  return peak;
}

TEST(AudioSystemAudio, CapturesWhatTheDefaultOutputPlays) {
  // Declared first so that it is destroyed last, after the tone and the capture that are connected
  // to it.
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  Tone tone;
  // The tone starts before the capture opens, so there is already sound to pick up.
  ASSERT_TRUE(tone.play(PulseDaemon::kSpeaker));

  const auto start = std::chrono::steady_clock::now();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto source = open_meeting_capture_source(SystemAudioSourceKind{}, start, cancel);
  ASSERT_TRUE(source) << source.error();

  // Only one loopback capture at a time.
  auto second = open_system_audio_source(start, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The previous system audio capture is still closing. Retrying shortly.");

  Collected got;
  std::uint64_t samples = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        drain(**source, got);
        // `got` keeps growing between passes, so the total is counted afresh each time. The wait
        // ends after 48,000 samples, one second of audio, with a peak above 0.3; the tone itself
        // peaks at 0.5.
        samples = 0;
        for (const auto& chunk : got.audio) samples += chunk.samples.size();
        return samples >= 48000 && loudest(got.audio) > 0.3;
      },
      10s));
  for (std::size_t i = 1; i < got.audio.size(); ++i) {
    EXPECT_GT(got.audio[i].start, got.audio[i - 1].start);
    EXPECT_EQ(got.audio[i].dropped, 0u);
  }
  // Times count from `start`, taken just before opening, so this also limits how long the first
  // audio may take.
  EXPECT_LT(got.audio.front().start, 2s);
  EXPECT_EQ(got.audio.front().sample_rate, 48000u);

  // A requested stop ends with Closed and without Stopped.
  (*source)->stop();
  ASSERT_TRUE(wait_until([&] { drain(**source, got); return got.closed; }, 5s));
  EXPECT_FALSE(got.stopped);
  // Polling after the end must return CaptureClosed again and not an empty result, which drain()
  // relies on.
  EXPECT_TRUE(std::holds_alternative<CaptureClosed>(*(*source)->poll()));

  // Once the thread is gone another capture may start.
  source->reset();
  // The old capture may take a moment to let go, so opening is retried, and the last refusal is
  // kept for the failure message.
  std::optional<std::string> last_error;
  ASSERT_TRUE(wait_until(
      [&] {
        auto again = open_system_audio_source(start, std::make_shared<std::atomic<bool>>(false));
        if (!again) last_error = again.error();
        return again.has_value();
      },
      5s))
      << last_error.value_or("");
}

TEST(AudioSystemAudio, AChangedDefaultOutputStopsTheSource) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  // The second sink exists before the capture opens, so switching the default is the only change
  // the source sees later.
  ASSERT_TRUE(daemon->pactl({"load-module", "module-null-sink", "sink_name=vx_test_other"}));

  const auto start = std::chrono::steady_clock::now();
  auto source = open_meeting_capture_source(SystemAudioSourceKind{}, start, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(source) << source.error();
  Collected got;
  drain(**source, got);
  // Makes sure the source is still running before the switch, so that an earlier end is not taken
  // for its effect.
  ASSERT_FALSE(got.closed);

  // Taken before the change: the source may hear of it before pactl has returned.
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon->pactl({"set-default-sink", "vx_test_other"}));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { drain(**source, got); return got.closed; }, 5s));
  // Unlike a requested stop, a changed device must be announced by CaptureStopped before the
  // source closes.
  ASSERT_TRUE(got.stopped);
  // `at` counts from `start`, so both bounds are turned into offsets from it: no earlier than the
  // switch was asked for, and less than 2 s after pactl answered.
  EXPECT_GE(got.stopped->at, changed - start);
  EXPECT_LT(got.stopped->at, (answered - start) + 2s);
}

}  // namespace
}  // namespace vx::audio

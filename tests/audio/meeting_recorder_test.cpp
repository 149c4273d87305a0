#include "audio/meeting_recorder.hpp"
#include "vx_test_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <thread>

#include "audio/audio_signals.hpp"
#include "audio/meeting_wav.hpp"
#include "platform/audio.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<float> sine(std::uint32_t rate, double seconds, double hz, double amplitude = 0.5) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

std::vector<float> read_samples(const std::filesystem::path& path) {
  auto stream = open_wav_sample_stream(path);
  if (!stream) {
    ADD_FAILURE() << stream.error();
    return {};
  }
  EXPECT_EQ(stream->sample_rate, kMeetingSampleRate);
  EXPECT_EQ(stream->channels, 1);
  std::vector<float> out;
  while (auto item = stream->samples.next()) {
    if (!*item) {
      ADD_FAILURE() << item->error();
      break;
    }
    out.push_back(**item);
  }
  return out;
}

TEST(MeetingResampler, A48KilohertzToneArrivesAt16KilohertzInPlace) {
  const auto input = sine(48000, 1.0, 440.0);
  SourceResampler resampler(48000, 0.1);
  std::vector<float> out;
  std::optional<std::uint64_t> first;
  for (std::size_t at = 0; at < input.size(); at += 480) {
    auto produced = resampler.resample(std::span(input).subspan(at, 480), false);
    if (!first) first = produced.position;
    EXPECT_EQ(produced.position, *first + out.size());
    out.insert(out.end(), produced.samples.begin(), produced.samples.end());
  }
  auto tail = resampler.resample({}, true);
  out.insert(out.end(), tail.samples.begin(), tail.samples.end());
  EXPECT_EQ(*first, 1600u);  // 0.1 s into the timeline
  EXPECT_EQ(out.size(), 16000u);
  const auto expected = sine(16000, 1.0, 440.0);
  double worst = 0;
  for (std::size_t i = 50; i + 50 < out.size(); ++i) worst = std::max(worst, std::fabs(double{out[i]} - expected[i]));
  EXPECT_LT(worst, 0.01);
}

// The interpolator evaluated directly, output by output, as the recorder defines it.
std::vector<float> direct_sinc_resample(const std::vector<float>& input, std::uint32_t rate, double start_offset,
                                        std::uint64_t first_output) {
  const double r = rate;
  const double c = 0.94 * std::min(1.0, 16000.0 / r);
  const auto n = static_cast<std::int64_t>(input.size());
  std::vector<float> out;
  for (std::uint64_t k = first_output;; ++k) {
    const double x = r * (static_cast<double>(k) / 16000.0 - start_offset);
    if (!(x < static_cast<double>(n) - 0.0000001)) break;
    const auto f = static_cast<std::int64_t>(std::floor(x));
    double sum = 0, weights = 0;
    for (std::int64_t v = f - 23; v <= f + 24; ++v) {
      const double d = x - static_cast<double>(v);
      if (!(std::fabs(d) < 24)) continue;
      const double pd = std::numbers::pi * d;
      const double sinc = std::fabs(pd) < 1e-12 ? c : std::sin(c * pd) / pd;
      const double weight = sinc * (0.42 + 0.5 * std::cos(pd / 24) + 0.08 * std::cos(2 * pd / 24));
      sum += input[static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, n - 1))] * weight;
      weights += weight;
    }
    out.push_back(std::fabs(weights) <= 1e-12 ? 0.0f : static_cast<float>(sum / weights));
  }
  return out;
}

TEST(MeetingResampler, MatchesTheDirectInterpolatorBelowTheFilesResolution) {
  // Full-scale noise is the hardest case for the table of phases; the files keep 16 bits.
  std::uint32_t seed = 12345;
  std::vector<float> noise(30000);
  for (float& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  for (const std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const double start = 0.123456789;
    SourceResampler resampler(rate, start);
    std::vector<float> out;
    std::optional<std::uint64_t> first;
    for (std::size_t at = 0; at < noise.size(); at += 2205) {
      const auto n = std::min<std::size_t>(2205, noise.size() - at);
      auto produced = resampler.resample(std::span(noise).subspan(at, n), false);
      if (!first) first = produced.position;
      out.insert(out.end(), produced.samples.begin(), produced.samples.end());
    }
    auto tail = resampler.resample({}, true);
    out.insert(out.end(), tail.samples.begin(), tail.samples.end());
    const auto expected = direct_sinc_resample(noise, rate, start, *first);
    ASSERT_EQ(out.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(double{out[i]} - expected[i]));
    EXPECT_LT(worst, 0.5 / 32767);
  }
}

// The recorder's interpolator computed the plain way: a table of 513 phases built here, a ring
// of conditioned input grown and trimmed sample by sample, eight running sums a row. The
// recorder's output must equal it bit for bit, so that a faster recorder writes the same files.
class ReferenceResampler {
 public:
  static constexpr int kTaps = 24, kTapCount = 48, kPhases = 512;

  ReferenceResampler(std::uint32_t rate, double start_offset) : rate_(rate), start_offset_(start_offset) {
    const double cutoff = 0.94 * std::min(1.0, 16000.0 / rate);
    weights_.resize(static_cast<std::size_t>(kPhases + 1) * kTapCount);
    sums_.resize(kPhases + 1);
    for (int p = 0; p <= kPhases; ++p) {
      double sum = 0.0;
      for (int j = 0; j < kTapCount; ++j) {
        const double d = static_cast<double>(p) / kPhases + (kTaps - 1) - j;
        double weight = 0.0;
        if (std::fabs(d) < kTaps) {
          const double pd = std::numbers::pi * d;
          const double sinc = std::fabs(pd) < 1e-12 ? cutoff : std::sin(cutoff * pd) / pd;
          weight = sinc * (0.42 + 0.5 * std::cos(pd / kTaps) + 0.08 * std::cos(2.0 * pd / kTaps));
        }
        weights_[static_cast<std::size_t>(p) * kTapCount + j] = static_cast<float>(weight);
        sum += static_cast<float>(weight);
      }
      sums_[p] = sum;
    }
    const double first = std::ceil(start_offset * 16000 - 0.000001);
    output_index_ = first > 0 ? static_cast<std::uint64_t>(first) : 0;
  }

  void nudge(double seconds) { start_offset_ += seconds; }
  std::uint64_t input_count() const { return input_count_; }
  double input_end() const { return start_offset_ + static_cast<double>(input_count_) / rate_; }

  SourceResampler::Output resample(std::span<const float> input, bool final) {
    for (const float s : input) ring_.push_back(std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f);
    input_count_ += input.size();
    SourceResampler::Output out;
    out.position = output_index_;
    if (input_count_ == 0) return out;
    const double r = rate_;
    const double count = static_cast<double>(input_count_);
    const auto last = static_cast<std::int64_t>(input_count_ - 1);
    const auto base = static_cast<std::int64_t>(ring_base_);
    const std::int64_t low = std::max<std::int64_t>(0, base);
    double x = r * (static_cast<double>(output_index_) / 16000 - start_offset_);
    while (x < count - 0.0000001) {
      const double fl = std::floor(x);
      const auto f = static_cast<std::int64_t>(fl);
      if (!final && f + kTaps >= static_cast<std::int64_t>(input_count_)) break;
      const double position = (x - fl) * kPhases;
      const int p = std::min(static_cast<int>(position), kPhases - 1);
      const double t = position - p;
      const float* a = weights_.data() + static_cast<std::ptrdiff_t>(p) * kTapCount;
      const float* b = a + kTapCount;
      const std::int64_t first = f - (kTaps - 1);
      double sum_a = 0.0, sum_b = 0.0;
      if (first >= low && first + kTapCount - 1 <= last) {
        const float* in = ring_.data() + (first - base);
        float lanes_a[8] = {}, lanes_b[8] = {};
        for (int j = 0; j < kTapCount; j += 8) {
          for (int l = 0; l < 8; ++l) {
            lanes_a[l] += in[j + l] * a[j + l];
            lanes_b[l] += in[j + l] * b[j + l];
          }
        }
        for (int l = 0; l < 8; ++l) {
          sum_a += lanes_a[l];
          sum_b += lanes_b[l];
        }
      } else {
        for (int j = 0; j < kTapCount; ++j) {
          const double v = ring_[static_cast<std::size_t>(std::clamp<std::int64_t>(first + j, low, last) - base)];
          sum_a += v * a[j];
          sum_b += v * b[j];
        }
      }
      const double sum = sum_a + t * (sum_b - sum_a);
      const double weight = sums_[p] + t * (sums_[p + 1] - sums_[p]);
      out.samples.push_back(std::fabs(weight) <= 1e-12 ? 0.0f : static_cast<float>(sum / weight));
      ++output_index_;
      x = r * (static_cast<double>(output_index_) / 16000 - start_offset_);
    }
    const double keep_from = std::floor(x) - kTaps;
    std::uint64_t drop = 0;
    while (drop < ring_.size() && static_cast<double>(ring_base_ + drop) < keep_from &&
           ring_base_ + drop + 1 < input_count_) {
      ++drop;
    }
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(drop));
    ring_base_ += drop;
    return out;
  }

 private:
  std::uint32_t rate_;
  double start_offset_;
  std::vector<float> weights_;
  std::vector<double> sums_;
  std::vector<float> ring_;
  std::uint64_t ring_base_ = 0;
  std::uint64_t input_count_ = 0;
  std::uint64_t output_index_ = 0;
};

// Noise past full scale with every kind of sample a device or a decoder can hand over.
std::vector<float> awkward_input(std::size_t n) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const float specials[] = {NAN, kInfinity, -kInfinity, -0.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(), 1.0f, -1.0f, 1.0000001f, -1.0000001f};
  std::uint32_t seed = 2024;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * 1.5f;
    if (seed % 97 == 0) out[i] = specials[(seed >> 16) % std::size(specials)];
  }
  // A stretch of silence and one of a held value, where the phases' rounding shows most.
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(n / 3), n / 10, 0.0f);
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(n / 2), n / 10, 0.75f);
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); });
}

TEST(MeetingResampler, ProducesExactlyTheReferenceOutputForEveryRateChunkingAndStart) {
  struct Chunking {
    const char* name;
    std::vector<std::size_t> sizes;  // repeated until the input is used up
    bool drift = false;              // nudge the stream after every chunk, as the timeline does
    bool final_with_audio = false;   // the last chunk itself ends the stream
  };
  const std::vector<Chunking> chunkings = {
      {"one at a time", {1}},
      {"odd sizes", {7, 13, 479, 1, 2205}},
      {"empty chunks between", {0, 5, 0, 977}},
      {"device fragments with drift", {2400, 2205, 800}, true},
      {"all at once, ended by itself", {1u << 30}, false, true},
  };
  const double starts[] = {0.0, 0.123456789, 3.0 / 16000, 0.0000004, 12345.6789, -0.0002};
  for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 384000u}) {
    const auto input = awkward_input(rate * 3 / 4 + 77);
    for (const double start : starts) {
      for (const Chunking& chunking : chunkings) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz from " << start << " s, " << chunking.name);
        SourceResampler fast(rate, start);
        ReferenceResampler plain(rate, start);
        std::size_t at = 0, chunk = 0, outputs = 0;
        bool same = true;
        const auto compare = [&](const SourceResampler::Output& got, const SourceResampler::Output& want) {
          EXPECT_EQ(got.position, want.position);
          EXPECT_TRUE(same_bits(got.samples, want.samples)) << "chunk " << chunk;
          same = same && got.position == want.position && same_bits(got.samples, want.samples);
          outputs += want.samples.size();
        };
        while (at < input.size() && same) {
          const std::size_t n = std::min(chunking.sizes[chunk % chunking.sizes.size()], input.size() - at);
          const auto part = std::span(input).subspan(at, n);
          at += n;
          const bool last = chunking.final_with_audio && at == input.size();
          compare(fast.resample(part, last), plain.resample(part, last));
          if (chunking.drift) {
            const double step = chunk % 2 == 0 ? 0.0001 : -0.00007;
            fast.nudge(step);
            plain.nudge(step);
          }
          ++chunk;
        }
        if (!chunking.final_with_audio) compare(fast.resample({}, true), plain.resample({}, true));
        // A stream already ended gives nothing more.
        compare(fast.resample({}, true), plain.resample({}, true));
        EXPECT_EQ(fast.input_count(), plain.input_count());
        EXPECT_EQ(fast.input_end(), plain.input_end());
        EXPECT_GT(outputs, 11000u);
      }
    }
  }
  // Nothing delivered yet: nothing produced, at the stream's first position.
  SourceResampler empty(48000, 0.5);
  const auto none = empty.resample({}, true);
  EXPECT_TRUE(none.samples.empty());
  EXPECT_EQ(none.position, 8000u);
}

TEST(MeetingTimelinePlacement, OverlapsLateAudioAndTheSixSecondLimit) {
  SourceTimeline timeline;
  const std::vector<float> block(1000, 0.5f);
  ASSERT_TRUE(place_chunk(timeline, 20000, block, 16000));
  EXPECT_EQ(timeline.ring.size(), 5000u);
  EXPECT_EQ(timeline.ring[3999], 0.0f);  // not delivered
  EXPECT_EQ(timeline.ring[4000], 0.5f);
  EXPECT_EQ(place_chunk(timeline, 20500, block, 16000).error(),
            "Audio device buffers overlapped on the meeting timeline; partial files are preserved.");
  EXPECT_EQ(place_chunk(timeline, 16000 + 96000, block, 16000).error(),
            "Meeting audio exceeded the six-second timing buffer; partial files are preserved.");

  SourceTimeline late;
  ASSERT_TRUE(place_chunk(late, 15500, block, 16000));  // half late, half ahead
  ASSERT_EQ(late.late.size(), 1u);
  EXPECT_EQ(late.late[0].position, 15500u);
  EXPECT_EQ(late.late[0].samples.size(), 500u);
  EXPECT_EQ(late.ring.size(), 500u);
  const std::vector<float> big(96000, 0.1f);
  EXPECT_EQ(place_chunk(late, 0, big, 200000).error(),
            "Audio device buffers overlapped on the meeting timeline; partial files are preserved.");
  late.end_position = 0;
  EXPECT_EQ(place_chunk(late, 0, big, 200000).error(), "Late audio exceeded the six-second timing buffer.");
  EXPECT_EQ(late.late.size(), 1u);  // refused whole
  EXPECT_FLOAT_EQ(block_level(std::vector<float>{3.0f, -3.0f, NAN, 0.0f}), std::sqrt(0.5f));
}

struct TimelineFiles {
  test::TempDir dir;
  std::filesystem::path mix = dir / "m.wav", mic = dir / "m.mic.wav", sys = dir / "m.system.wav";
  std::optional<MeetingTimeline> timeline;
  explicit TimelineFiles(MeetingSource kind) {
    auto a = MeetingWavWriter::create(mix);
    auto b = MeetingWavWriter::create(mic);
    auto c = MeetingWavWriter::create(sys);
    EXPECT_TRUE(a && b && c);
    timeline.emplace(std::move(*a), std::move(*b), std::move(*c), kind, Clock::now(), nullptr, nullptr, nullptr);
  }
};

CaptureAudio constant(CaptureDuration start, std::size_t frames, float value, std::uint32_t rate = 16000) {
  return CaptureAudio{std::vector<float>(frames, value), start, 0, rate, false};
}

TEST(MeetingTimelineMix, BothSourcesSoftClipIntoTheMixAndSilenceFillsTheRest) {
  TimelineFiles files(MeetingSource::both);
  MeetingTimeline& t = *files.timeline;
  ASSERT_TRUE(t.place(IssueSource::microphone, constant(0ms, 32000, 1.0f), false));
  // The system audio pauses two seconds: a new stream, silence in between.
  ASSERT_TRUE(t.place(IssueSource::system, constant(0ms, 48000, 0.5f, 48000), false));
  ASSERT_TRUE(t.place(IssueSource::system, constant(3s, 48000, 0.5f, 48000), false));
  ASSERT_TRUE(t.mix_to(16000 * 4, true));
  ASSERT_TRUE(t.refresh_headers());
  t.close_files();

  const auto mix = read_samples(files.mix), mic = read_samples(files.mic), sys = read_samples(files.sys);
  ASSERT_EQ(mix.size(), 64000u);
  ASSERT_EQ(mic.size(), 64000u);
  ASSERT_EQ(sys.size(), 64000u);
  EXPECT_NEAR(mic[4000], 1.0, 1e-3);
  EXPECT_EQ(mic[40000], 0.0f);
  EXPECT_NEAR(sys[2000], 0.5, 1e-3);
  EXPECT_EQ(sys[20000], 0.0f);
  EXPECT_EQ(sys[47000], 0.0f);
  EXPECT_NEAR(sys[50000], 0.5, 1e-3);
  const double both = (1.65 + 0.55 * 0.5) / (1.65 + 0.55 * 0.5 + 1.0);
  EXPECT_NEAR(mix[2000], both, 1e-3);
  EXPECT_NEAR(mix[24000], 0.6226, 1e-3);  // a full-scale microphone sample alone
  EXPECT_NEAR(mix[50000], 0.275 / 1.275, 1e-3);
}

TEST(MeetingTimelineMix, DriftIsFollowedBackwardTimesRefusedAndLateAudioPatchedIn) {
  TimelineFiles files(MeetingSource::microphone);
  MeetingTimeline& t = *files.timeline;
  ASSERT_TRUE(t.place(IssueSource::microphone, constant(0ms, 160, 0.2f), false));
  // 10 ms late: the same stream, its offset moved by at most 0.1 ms.
  ASSERT_TRUE(t.place(IssueSource::microphone, constant(20ms, 160, 0.2f), false));
  EXPECT_NEAR(t.source(IssueSource::microphone).stream->start_offset(), 0.0001, 1e-9);
  // 30 ms early: refused.
  EXPECT_EQ(t.place(IssueSource::microphone, constant(0ms, 160, 0.2f), false).error(),
            "An audio device timestamp moved backwards; this meeting is incomplete.");
  // 30 ms late: a new stream from there.
  ASSERT_TRUE(t.place(IssueSource::microphone, constant(50ms, 160, 0.2f), false));
  EXPECT_DOUBLE_EQ(t.source(IssueSource::microphone).stream->start_offset(), 0.05);

  ASSERT_TRUE(t.mix_to(16000, false));
  EXPECT_EQ(t.mix_position(), 16000u);
  // Audio for positions already written is patched into its file and into the mix.
  ASSERT_TRUE(t.place(IssueSource::microphone, constant(500ms, 800, 0.7f), true));
  ASSERT_TRUE(t.mix_to(16000, false));
  ASSERT_TRUE(t.refresh_headers());
  t.close_files();
  const auto mix = read_samples(files.mix), mic = read_samples(files.mic);
  ASSERT_EQ(mix.size(), 16000u);
  EXPECT_NEAR(mic[8400], 0.7, 1e-3);
  EXPECT_NEAR(mix[8400], 0.7, 1e-3);  // microphone only: the mix is the microphone
  EXPECT_EQ(mix, mic);
}

TEST(MeetingWavWriterTest, NewFilesOnlyAndHeadersFollowTheSamples) {
  test::TempDir dir;
  auto writer = MeetingWavWriter::create(dir / "sub" / "a.wav");
  ASSERT_TRUE(writer) << writer.error();
  auto again = MeetingWavWriter::create(dir / "sub" / "a.wav");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("Cannot create meeting audio " + (dir / "sub" / "a.wav").string() + ": ", 0), 0u);
  ASSERT_TRUE(writer->write_block(100, std::vector<float>(50, 0.25f)));
  EXPECT_EQ(open_saved_meeting_audio(dir / "sub" / "a.wav")->data_len, 0u);  // not refreshed yet
  ASSERT_TRUE(writer->rewrite_header_retry());
  EXPECT_EQ(open_saved_meeting_audio(dir / "sub" / "a.wav")->data_len, 300u);
  ASSERT_TRUE(writer->truncate_to_header());
  writer->close();
  EXPECT_EQ(std::filesystem::file_size(dir / "sub" / "a.wav"), 80u);

  auto refused = launch_meeting_recorder(dir / "sub" / "a.wav", dir / "b.wav", dir / "c.wav", "both", std::nullopt,
                                         nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Refusing to overwrite an existing meeting recording: " + (dir / "sub" / "a.wav").string());
  EXPECT_EQ(launch_meeting_recorder(dir / "x.wav", dir / "x.wav", dir / "c.wav", "both", std::nullopt, nullptr)
                .error(),
            "Meeting mix and source recordings need three different paths.");
  EXPECT_EQ(launch_meeting_recorder(dir / "x.wav", dir / "y.wav", dir / "z.wav", "Both", std::nullopt, nullptr)
                .error(),
            "Choose microphone, system, or both for the meeting source.");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MeetingWavWriterTest, HeldBlocksReachTheFileInOrderAndNeverBehindTheirHeader) {
  // Each block is written to a plain image of the file as well, as if it went straight to disk;
  // the file must end up the same, byte for byte, whatever the writer held on the way.
  test::TempDir dir;
  const auto path = dir / "m.wav";
  auto writer = MeetingWavWriter::create(path);
  ASSERT_TRUE(writer) << writer.error();
  std::string image;
  std::uint64_t declared = 0;
  const auto write_samples = [&](std::uint64_t position, const std::vector<float>& samples) {
    ASSERT_TRUE(writer->write_block(position, samples));
    const std::size_t n = samples.size();
    if (image.size() < 2 * (position + n)) image.resize(2 * (position + n), '\0');
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(meeting_pcm_sample(samples[i]));
      image[2 * (position + i)] = static_cast<char>(v & 0xFF);
      image[2 * (position + i) + 1] = static_cast<char>(v >> 8);
    }
    declared = std::max<std::uint64_t>(declared, position + n);
  };
  const auto write = [&](std::uint64_t position, std::size_t n, float value) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = value * static_cast<float>((i % 7) + 1) / 7.0f;
    write_samples(position, samples);
  };
  const auto on_disk = [&] { return std::filesystem::file_size(path); };

  // Mix blocks one after another: held, at most kWriterBufferSamples of them.
  for (int i = 0; i < 50; ++i) {
    write(800u * i, 800, 0.5f);
    EXPECT_GE(on_disk(), 80 + 2 * (declared - std::min<std::uint64_t>(declared, kWriterBufferSamples))) << i;
  }
  EXPECT_LT(on_disk(), 80 + 2 * declared);  // the newest are held
  EXPECT_EQ(writer->sample_count(), declared);
  // Late audio for a stretch already written, and reading back held samples.
  write(39000, 600, -0.25f);
  write(39600, 300, 0.125f);
  auto back = writer->read_block(39500, 200);
  ASSERT_TRUE(back) << back.error();
  EXPECT_NEAR((*back)[0], -0.25f * 4 / 7, 1e-4);
  EXPECT_NEAR((*back)[100], 0.125f / 7, 1e-4);
  // A block beyond the end leaves a hole that reads as silence.
  write(declared + 100, 50, 0.75f);
  ASSERT_TRUE(writer->rewrite_header_retry());
  // Refreshed: the header declares every sample, all of them in the file.
  auto layout = open_saved_meeting_audio(path);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->data_len, 2 * declared);
  EXPECT_EQ(on_disk(), 80 + 2 * declared);
  // Every value where the rounding to 16 bits turns, with its neighbours, and samples a device
  // or a filter can produce out of range.
  std::vector<float> turns;
  for (int n = -32768; n <= 32767; ++n) {
    for (const double at : {static_cast<double>(n), n + 0.5}) {
      const auto f = static_cast<float>(at / 32767.0);
      turns.insert(turns.end(), {std::nextafter(f, -2.0f), f, std::nextafter(f, 2.0f)});
    }
  }
  turns.insert(turns.end(), {NAN, -NAN, INFINITY, -INFINITY, -0.0f, 1e-45f, -1e-45f, 3.0f, -3.0f,
                             std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()});
  write_samples(declared, turns);
  write(declared, 800, 1.0f);  // held again after the refresh
  writer->close();

  const auto header = meeting_wav_header(declared, kMeetingSampleRate);
  ASSERT_TRUE(header);
  const std::string expected = std::string(header->begin(), header->end()) + image;
  const std::string got = file_bytes(path);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the file differs from the blocks written one by one";
}

// ---- the stop --------------------------------------------------------------------------------

// The recorder naps between passes; a stop must not wait for the nap's end.
TEST(MeetingRecorderStop, ARequestEndsANapAtOnceAndLaterNapsDoNotSleep) {
  RecorderStop stop;
  EXPECT_FALSE(stop.requested());
  const auto began = Clock::now();
  std::thread napper([&stop] { stop.nap(std::chrono::milliseconds(60'000)); });
  std::this_thread::sleep_for(20ms);
  stop.request();
  napper.join();
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_TRUE(stop.requested());
  const auto again = Clock::now();
  stop.nap(std::chrono::milliseconds(60'000));
  EXPECT_LT(Clock::now() - again, 1s);
}

// ---- real recordings -------------------------------------------------------------------------

struct Recording {
  test::TempDir dir;
  std::filesystem::path mix = dir / "meeting.wav", mic = dir / "meeting.mic.wav", sys = dir / "meeting.system.wav";
};

RecorderOutcome stop_and_collect(MeetingRecorderHandle handle) {
  handle.stop->request();
  auto outcome = await_meeting_recorder(handle);
  if (!outcome) {
    ADD_FAILURE() << "the recorder did not finish within 15 seconds";
    return fail("timeout");
  }
  return join_meeting_recorder(handle, std::move(*outcome));
}

TEST(AudioMeetingRecorder, TenSecondsOfTwoSpeakersLandInTheirFilesAndTheMix) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);
  Recording r;
  test::TempDir voices;
  std::filesystem::create_directories(voices / "a");
  std::filesystem::create_directories(voices / "b");
  const auto near_speech = test_signals::espeak_speech_16k(voices / "a", "Good morning everyone, let us begin the weekly meeting.");
  const auto far_speech = test_signals::espeak_speech_16k(voices / "b", "Thank you, I can hear you clearly from the office.");
  ASSERT_FALSE(near_speech.empty());
  ASSERT_FALSE(far_speech.empty());

  const auto launched = Clock::now();
  auto handle = launch_meeting_recorder(r.mix, r.mic, r.sys, "both", std::nullopt, nullptr);
  ASSERT_TRUE(handle) << handle.error();
  // The recording's timeline starts between the launch and its return (the recorder is ready).
  const auto started = Clock::now();
  ASSERT_TRUE(handle->source_levels);

  // When each sentence was really played is bracketed by its player: not before the player was
  // asked to start, and its whole length before the player was seen to have ended. On a busy
  // machine a player starts late; the recording must show the sentence where it was played.
  struct Played {
    Clock::time_point asked;
    std::optional<Clock::time_point> ended;
  };
  Played near_played, far_played;
  const auto note_end = [](platform::ChildProcess& player, Played& played) {
    if (played.ended) return;
    if (auto status = player.try_wait()) {
      EXPECT_TRUE(status->success());
      played.ended = Clock::now();
    }
  };
  ASSERT_TRUE(test::wait_until([&] { return Clock::now() - launched >= 1s; }, 5s));
  near_played.asked = Clock::now();
  auto a = daemon->start_client("paplay", {std::string("--device=") + test::PulseDaemon::kMicrophoneInput,
                                           (voices / "a" / "speech.wav").string()});
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(test::wait_until(
      [&] {
        note_end(*a, near_played);
        return Clock::now() - launched >= 5s;
      },
      10s));
  far_played.asked = Clock::now();
  auto b = daemon->start_client("paplay", {std::string("--device=") + test::PulseDaemon::kSpeaker,
                                           (voices / "b" / "speech.wav").string()});
  ASSERT_TRUE(b) << b.error();
  bool saw_level = false;
  ASSERT_TRUE(test::wait_until(
      [&] {
        saw_level = saw_level || handle->source_levels->system.load() > 0.01f;
        note_end(*a, near_played);
        note_end(*b, far_played);
        return Clock::now() - started >= 10s;
      },
      20s));
  EXPECT_TRUE(saw_level);
  EXPECT_FALSE(read_first_error(*handle->first_error));
  ASSERT_TRUE(test::wait_until(
      [&] {
        note_end(*a, near_played);
        note_end(*b, far_played);
        return near_played.ended && far_played.ended;
      },
      10s));

  auto status = handle->status;
  auto outcome = stop_and_collect(std::move(*handle));
  const auto collected = Clock::now();
  EXPECT_TRUE(outcome) << outcome.error();
  for (const auto& path : {r.mix, r.mic, r.sys}) {
    auto layout = open_saved_meeting_audio(path);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->data_offset, 80u);
    EXPECT_FALSE(layout->is_rf64);
  }
  const auto mix = read_samples(r.mix), mic = read_samples(r.mic), sys = read_samples(r.sys);
  EXPECT_EQ(mix.size(), mic.size());
  EXPECT_EQ(mix.size(), sys.size());
  EXPECT_GE(mix.size(), 16000u * 10);
  // No longer than the recording lasted (100 ms for the device latency estimates).
  EXPECT_LT(mix.size(), static_cast<std::size_t>(std::chrono::duration<double>(collected - launched).count() * 16000) + 1600);

  using test_signals::best_match;
  using test_signals::envelope;
  const auto near_in_mic = best_match(envelope(mic), envelope(near_speech));
  const auto far_in_sys = best_match(envelope(sys), envelope(far_speech));
  EXPECT_GT(near_in_mic.correlation, 0.9);
  EXPECT_GT(far_in_sys.correlation, 0.9);
  // Each sentence where it was played (10 ms frames), and in the mix at the same place. The
  // timeline began between the launch and its return. Half a second late covers the latency
  // estimates; a whole second early covers the test's null sinks, which hand what is played to
  // their monitors a few hundred milliseconds before it would be heard, together with a capture
  // thread held up on a loaded machine (its timestamps count device frames, not wall time).
  const auto frames_between = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count() * 100.0;
  };
  const auto expect_played_at = [&](const test_signals::Match& found, const Played& played, std::size_t length) {
    const double earliest = frames_between(started, played.asked) - 100.0;
    const double latest = frames_between(launched, *played.ended) - static_cast<double>(length) / 160.0 + 50.0;
    EXPECT_GE(static_cast<double>(found.lag), earliest);
    EXPECT_LE(static_cast<double>(found.lag), latest);
  };
  expect_played_at(near_in_mic, near_played, near_speech.size());
  expect_played_at(far_in_sys, far_played, far_speech.size());
  const auto near_in_mix = best_match(envelope(mix), envelope(near_speech));
  const auto far_in_mix = best_match(envelope(mix), envelope(far_speech));
  EXPECT_GT(near_in_mix.correlation, 0.9);
  EXPECT_GT(far_in_mix.correlation, 0.9);
  EXPECT_NEAR(static_cast<double>(near_in_mix.lag), static_cast<double>(near_in_mic.lag), 1.0);
  EXPECT_NEAR(static_cast<double>(far_in_mix.lag), static_cast<double>(far_in_sys.lag), 1.0);
  // Neither sentence leaks into the other source's file.
  double sys_before_far = 0;
  for (std::size_t i = 0; i < 16000 * 4; ++i) sys_before_far = std::max(sys_before_far, double{std::fabs(sys[i])});
  EXPECT_LT(sys_before_far, 0.001);
  double mic_during_far = 0;
  const std::size_t near_end = near_in_mic.lag + near_speech.size() / 160 + 1;
  for (std::size_t i = std::max(far_in_sys.lag, near_end) * 160; i < std::min(mic.size(), (far_in_sys.lag + 200) * 160);
       ++i) {
    mic_during_far = std::max(mic_during_far, double{std::fabs(mic[i])});
  }
  EXPECT_LT(mic_during_far, 0.001);
  // A clean recording has nothing to warn about.
  const auto warnings = **status->warnings->lock();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST(AudioMeetingRecorder, AnUnpluggedMicrophoneIsAnOutageAndTheRecordingGoesOn) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);
  Recording r;
  const auto launched = Clock::now();
  auto handle = launch_meeting_recorder(r.mix, r.mic, r.sys, "microphone", std::nullopt, nullptr);
  ASSERT_TRUE(handle) << handle.error();
  // The recording's timeline starts between the launch and its return (the recorder is ready): the
  // times of the timeline lie between those measured from either end.
  const auto started = Clock::now();
  EXPECT_FALSE(handle->source_levels);
  auto status = handle->status;
  // The file grows with the recording's clock even before the device delivers, and a loaded machine
  // opens the device late: a quiet tone played into the microphone shows in the mix level once its
  // audio arrives, and only then does the device go.
  const auto tone = r.dir / "tone.wav";
  {
    constexpr std::size_t kToneSamples = 16000 * 20;
    auto header = meeting_wav_header(kToneSamples, kMeetingSampleRate);
    ASSERT_TRUE(header) << header.error();
    std::string bytes(header->begin(), header->end());
    for (std::size_t i = 0; i < kToneSamples; ++i) {
      const std::int16_t sample =
          meeting_pcm_sample(0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0)));
      bytes.push_back(static_cast<char>(sample & 0xff));
      bytes.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    std::ofstream(tone, std::ios::binary) << bytes;
  }
  auto player = daemon->start_client(
      "paplay", {std::string("--device=") + test::PulseDaemon::kMicrophoneInput, tone.string()});
  ASSERT_TRUE(player) << player.error();
  ASSERT_TRUE(test::wait_until([&] { return handle->mix_level->load() > 0.001f; }, 15s));
  ASSERT_TRUE(test::wait_until([&] { return Clock::now() - launched >= 2s; }, 5s));
  ASSERT_TRUE(daemon->unplug_microphone());
  const double unplugged = std::chrono::duration<double>(Clock::now() - launched).count();
  std::vector<std::string> texts;
  ASSERT_TRUE(test::wait_until(
      [&] {
        texts = current_status_texts(**status->texts.lock(), Clock::now());
        return !texts.empty();
      },
      5s));
  EXPECT_EQ(texts, std::vector<std::string>{"Microphone lost — reconnecting…"});
  // Five seconds of the recording's own timeline, not of the test's clock started before it.
  ASSERT_TRUE(test::wait_until([&] { return Clock::now() - started >= 5s; }, 10s));
  EXPECT_FALSE(read_first_error(*handle->first_error));

  auto outcome = stop_and_collect(std::move(*handle));
  EXPECT_TRUE(outcome) << outcome.error();
  const auto mix = read_samples(r.mix);
  EXPECT_GE(mix.size(), 16000u * 5);
  const auto outages = **status->outages->lock();
  ASSERT_EQ(outages.size(), 1u);
  EXPECT_EQ(outages[0].state, IssueState::open);
  // From the end of the last audio that arrived; what the server still buffered is lost with the device.
  EXPECT_LE(outages[0].start, unplugged);
  EXPECT_GT(outages[0].start, unplugged - 1.0);
  const auto summary = summarize_capture_issues(outages, static_cast<double>(mix.size()) / 16000.0);
  ASSERT_EQ(summary.outages.size(), 1u);
  EXPECT_EQ(summary.outages[0].reason, "Microphone disconnected and did not recover before recording ended");
  EXPECT_DOUBLE_EQ(summary.outages[0].start_seconds, outages[0].start);
  EXPECT_DOUBLE_EQ(summary.outages[0].end_seconds, static_cast<double>(mix.size()) / 16000.0);
  EXPECT_EQ((**status->warnings->lock()).size(), 1u);
}

TEST(AudioMeetingRecorder, AKilledRecordingLeavesHeadersForAllButTheLastSecond) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  Recording r;
  auto child = daemon->start_client(std::string(VX_TOOLS_DIR) + "/meeting_record_child",
                                    {r.mix.string(), r.mic.string(), r.sys.string()});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(r.sys); }, 20s));
  // Past five seconds and its header refresh: the mix runs 750 ms behind, refreshed once a second.
  const auto created = Clock::now();
  ASSERT_TRUE(test::wait_until([&] { return Clock::now() - created >= 5500ms || child->try_wait(); }, 10s));
  ASSERT_FALSE(child->try_wait());
  child->kill_group();
  ASSERT_TRUE(child->wait_for(5s));
  for (const auto& path : {r.mix, r.mic, r.sys}) {
    auto layout = open_saved_meeting_audio(path);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_GE(static_cast<double>(layout->data_len) / layout->byte_rate, 4.0) << path;
  }
}

// The process's file creation mask as the kernel shows it; reading it there changes nothing.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

TEST(AudioMeetingRecorder, BothSourcesLeaveTheUmaskAndTheModeOfNewFilesAsTheyWere) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);
  // A mask the sound library's own narrowing (to 0077) would visibly replace.
  struct Mask {
    mode_t outer = ::umask(0022);
    ~Mask() { ::umask(outer); }
  } mask;
  // A recording of both sources connects to the sound server twice at once; several recordings,
  // then a crowd of connections made together, give the set-ups every chance to overlap.
  for (int i = 0; i < 3; ++i) {
    Recording r;
    auto handle = launch_meeting_recorder(r.mix, r.mic, r.sys, "both", std::nullopt, nullptr);
    ASSERT_TRUE(handle) << handle.error();
    (void)stop_and_collect(std::move(*handle));
  }
  {
    std::vector<std::jthread> listers;
    for (int i = 0; i < 8; ++i) {
      listers.emplace_back([] { EXPECT_TRUE(platform::list_audio_sources()); });
    }
  }
  EXPECT_EQ(current_umask(), 0022u);
  test::TempDir dir;
  const auto made = dir / "made-after-recording.txt";
  const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a new file keeps its group and other read bits";
}

}  // namespace
}  // namespace vx::audio

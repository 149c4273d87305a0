/*
 * Judges 16 kHz audio for speech in blocks of 512 samples. Each block is measured for level, then
 * for the shape of its spectrum, plain and pre-emphasised, and both shapes must pass the limits.
 * compute_speech_gate gathers the figures over a stretch, and speech_gate_block calls it one block
 * at a time to find where sustained speech begins and ends. The FFT plan and the window are built
 * on first use and shared by later calls. The retained track is separate and only appends and
 * trims samples.
 */
#include "audio/speech_gate.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>

namespace vx::audio {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kBins = kBlock / 2;  // bins 1..256 are used
constexpr std::size_t kMinimumAnalysed = 256;
constexpr double kMinimumRms = 0.001;
constexpr double kMaximumFlatness = 0.35;
constexpr double kMinimumBandRatio = 0.15;
constexpr double kTiny = 1e-20;
// Three full blocks (1536 samples) fall short and a fourth (2048) passes; three blocks and a tail
// need a tail of at least 64.
constexpr std::size_t kSpeechRunSamples = 1599;  // 100 ms at 16 kHz, exceeded

struct PlanDeleter {
  void operator()(fftwf_plan plan) const { fftwf_destroy_plan(plan); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDeleter>;

// One plan for every call: FFTW's planner is not thread-safe, but executing a plan on new
// arrays is, and FFTW_UNALIGNED lets those arrays live on the stack.
fftwf_plan block_plan() {
  // The planning buffers can be freed at once because each execution passes its own arrays. A
  // throw leaves the static unset, so the next call plans again.
  static const Plan plan = [] {
    float* in = fftwf_alloc_real(kBlock);
    fftwf_complex* out = fftwf_alloc_complex(kBins + 1);
    Plan made(fftwf_plan_dft_r2c_1d(static_cast<int>(kBlock), in, out, FFTW_ESTIMATE | FFTW_UNALIGNED));
    fftwf_free(in);
    fftwf_free(out);
    if (!made) throw std::bad_alloc();
    return made;
  }();
  return plan.get();
}

const std::array<double, kBlock>& hann_window() {
  static const std::array<double, kBlock> window = [] {
    std::array<double, kBlock> w{};
    for (std::size_t i = 0; i < kBlock; ++i) {
      w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 511.0);
    }
    return w;
  }();
  return window;
}

struct SpectralShape {
  double flatness = 0.0;
  double band_ratio = 0.0;
};

// Flatness and in-band power share of one block (centred, optionally pre-emphasised).
SpectralShape spectral_shape(std::span<const float> block, double mean, bool emphasised) {
  // A block shorter than 512 leaves the rest of the array zero, so the transform size stays the
  // same.
  std::array<float, kBlock> in{};
  std::array<fftwf_complex, kBins + 1> out{};
  const auto& window = hann_window();
  double previous = 0.0;
  for (std::size_t j = 0; j < block.size(); ++j) {
    const double centred = static_cast<double>(block[j]) - mean;
    double value = centred;
    if (emphasised) value = j == 0 ? 0.0 : centred - 0.97 * previous;
    previous = centred;
    in[j] = static_cast<float>(value * window[j]);
  }
  fftwf_execute_dft_r2c(block_plan(), in.data(), out.data());

  // Bins are 16000 / 512 = 31.25 Hz apart: the band runs from 125 Hz, or 250 Hz when emphasised,
  // up to 4000 Hz.
  const std::size_t band_low = emphasised ? 8 : 4;
  constexpr std::size_t band_high = 128;
  double total = 0.0;
  double band = 0.0;
  double log_sum = 0.0;
  for (std::size_t k = 1; k <= kBins; ++k) {
    const double re = out[k][0];
    const double im = out[k][1];
    const double power = re * re + im * im;
    total += power;
    if (k >= band_low && k <= band_high) {
      band += power;
      log_sum += std::log(std::max(power, kTiny));
    }
  }
  const auto band_bins = static_cast<double>(band_high - band_low + 1);
  const double geometric = std::exp(log_sum / band_bins);
  const double arithmetic = band / band_bins;
  // Equal power in every band bin gives a flatness of 1, and a few strong peaks bring it towards
  // 0. With no power at all both terms come out at about 1e-20, which gives about 1 instead of 0 /
  // 0.
  return {.flatness = std::min(1.0, geometric / std::max(arithmetic, kTiny)),
          .band_ratio = band / std::max(total, kTiny)};
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

}  // namespace

Result<SpeechGateStats> compute_speech_gate(std::span<const float> samples, const std::atomic<bool>* cancel) {
  SpeechGateStats stats;
  std::uint64_t run = 0;
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    if (cancelled(cancel)) return fail("Transcription cancelled.");
    const std::span<const float> block = samples.subspan(start, std::min(kBlock, samples.size() - start));
    if (!std::all_of(block.begin(), block.end(), [](float x) { return std::isfinite(x); })) {
      return fail("Speech gate received invalid audio.");
    }
    ++stats.blocks;

    double sum = 0.0;
    for (const float x : block) sum += x;
    const double mean = sum / static_cast<double>(block.size());
    double squares = 0.0;
    for (const float x : block) squares += (x - mean) * (x - mean);
    const double rms = std::sqrt(squares / static_cast<double>(block.size()));
    stats.max_rms = std::max(stats.max_rms, rms);

    // Such a block still counts in blocks and max_rms, but it breaks a run just as an analysed
    // block without speech does.
    if (block.size() < kMinimumAnalysed || rms < kMinimumRms) {
      run = 0;
      continue;
    }
    const SpectralShape plain = spectral_shape(block, mean, false);
    const SpectralShape emphasised = spectral_shape(block, mean, true);
    ++stats.analysed_blocks;
    stats.min_flatness = std::min(stats.min_flatness.value_or(plain.flatness), plain.flatness);
    const double previous_mean = stats.mean_flatness.value_or(0.0);
    // Running mean without a stored sum; the count must already include this block. 0.2 followed
    // by 0.4 gives 0.2 + (0.4 - 0.2) / 2 = 0.3.
    stats.mean_flatness =
        previous_mean + (plain.flatness - previous_mean) / static_cast<double>(stats.analysed_blocks);
    stats.min_emphasized_flatness =
        std::min(stats.min_emphasized_flatness.value_or(emphasised.flatness), emphasised.flatness);
    stats.max_band_ratio = std::max(stats.max_band_ratio, plain.band_ratio);
    stats.max_emphasized_band_ratio = std::max(stats.max_emphasized_band_ratio, emphasised.band_ratio);

    const bool speech_like = plain.flatness <= kMaximumFlatness && emphasised.flatness <= kMaximumFlatness &&
                             plain.band_ratio >= kMinimumBandRatio && emphasised.band_ratio >= kMinimumBandRatio;
    if (speech_like) {
      stats.speech_samples += block.size();
      run += block.size();
      stats.longest_speech_run = std::max(stats.longest_speech_run, run);
    } else {
      run = 0;
    }
  }
  if (cancelled(cancel)) return fail("Transcription cancelled.");
  return stats;
}

Result<SpeechSpan> speech_gate_block(std::span<const float> samples) {
  SpeechSpan span;
  std::uint64_t run = 0;
  const std::size_t n = samples.size();
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t length = std::min(kBlock, n - start);
    // A short tail is judged on the full block that ends where it ends.
    const std::span<const float> analysed =
        length < kBlock && n >= kBlock ? samples.subspan(n - kBlock, kBlock) : samples.subspan(start, length);
    // One block goes in, so speech_samples is either 0 or the length of that block.
    VX_ASSIGN_OR_RETURN(const SpeechGateStats stats, compute_speech_gate(analysed));
    if (stats.speech_samples == 0) {
      run = 0;
      continue;
    }
    const std::uint64_t before = run;
    // A tail adds only its own samples, though the block judged for it also covers earlier ones.
    run += length;
    if (run > kSpeechRunSamples) {
      span.end = start + length;
      if (!span.found) {
        // Reaches back to the first block of the run: with speech from 1024 on, the fourth block
        // starts at 2560, and 2560 - 1536 = 1024. Later long runs move only the end, so pauses
        // between them lie inside the span.
        span.start = start - before;
        span.found = true;
      }
    }
  }
  return span;
}

Result<> check_gate_alignment(GatedAudioTrack& track, std::span<const float> source, std::span<const float> gate) {
  // Both checks come before the first change, so a failed check leaves the track as it was.
  if (source.size() != gate.size()) return fail("Qwen audio/gate alignment changed.");
  if (source.size() > std::numeric_limits<std::uint64_t>::max() - track.end) {
    return fail("Qwen audio offset overflowed.");
  }
  track.end += source.size();
  track.audio.insert(track.audio.end(), source.begin(), source.end());
  track.companion.insert(track.companion.end(), gate.begin(), gate.end());
  if (track.audio.size() > track.retention_limit) {
    // The oldest samples go and retained_start moves by as many, which keeps retained_start +
    // audio.size() equal to end. With a limit of 1000, 900 held and 300 added, 200 are dropped.
    const std::uint64_t excess = track.audio.size() - track.retention_limit;
    track.audio.erase(track.audio.begin(), track.audio.begin() + static_cast<std::ptrdiff_t>(excess));
    const std::size_t companion_drop = std::min<std::size_t>(excess, track.companion.size());
    track.companion.erase(track.companion.begin(), track.companion.begin() + static_cast<std::ptrdiff_t>(companion_drop));
    track.retained_start += excess;
  }
  return {};
}

}  // namespace vx::audio

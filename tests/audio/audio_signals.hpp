/*
 * Makes test audio as float samples and measures how alike two signals are. A comparison takes two
 * steps: the envelope turns samples into one loudness value per 10 ms, and the match slides one
 * sequence over the other, so a lag between envelopes counts steps of 10 ms. When speech cannot be
 * made, a test failure is recorded and an empty vector returned, so callers must cope with one.
 */
#pragma once

// Test signals shared by the audio tests: real speech from espeak-ng, a synthetic vowel,
// white noise.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/meeting_wav.hpp"
#include "audio/resample.hpp"

extern char** environ;

namespace vx::audio::test_signals {

// Speaks `text` with espeak-ng (a real child process) into `folder` and returns the speech
// as 16 kHz mono samples, read back through the WAV stream and the resampler.
inline std::vector<float> espeak_speech_16k(const std::filesystem::path& folder, const std::string& text) {
  const std::string wav = (folder / "speech.wav").string();
  std::vector<std::string> args = {"espeak-ng", "-w", wav, text};
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
  // null entry ends the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start espeak-ng";
    return {};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The WAV file is read only after the child has exited; death by a signal counts as failure like
  // a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "espeak-ng failed";
    return {};
  }
  auto stream = open_wav_sample_stream(wav);
  if (!stream) {
    ADD_FAILURE() << stream.error();
    return {};
  }
  std::vector<float> mono;
  std::vector<float> frame;
  while (auto item = stream->samples.next()) {
    if (!*item) {
      ADD_FAILURE() << item->error();
      return {};
    }
    // Samples arrive interleaved. A frame gathers one per channel and is averaged, so 0.2 and 0.4
    // in stereo give 0.3; an unfinished last frame is dropped.
    frame.push_back(**item);
    if (frame.size() == stream->channels) {
      float sum = 0.0f;
      for (const float s : frame) sum += s;
      mono.push_back(sum / static_cast<float>(frame.size()));
      frame.clear();
    }
  }
  return resample_to_16k(mono, stream->sample_rate);
}

// A steady voiced vowel at 16 kHz: 125 Hz harmonics shaped by two formants.
inline std::vector<float> vowel(std::size_t count, float amplitude = 0.3f) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double value = 0.0;
    for (int h = 1; h <= 30; ++h) {
      const double f = 125.0 * h;
      // The weights peak near 700 and 1200 Hz: the harmonic at 750 Hz gets about 0.90 + 0.08 +
      // 0.02 = 1.00.
      const double formants = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) +
                              0.5 / (1.0 + std::pow((f - 1200.0) / 200.0, 2)) + 0.02;
      value += formants * std::sin(2.0 * std::numbers::pi * f * t);
    }
    out[i] = static_cast<float>(value);
  }
  float peak = 0.0f;
  for (const float s : out) peak = std::max(peak, std::abs(s));
  for (float& s : out) s *= amplitude / peak;
  return out;
}

// The fixed default seed repeats the same noise on each run.
inline std::vector<float> white_noise(std::size_t count, float amplitude, std::uint32_t seed = 7) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> out(count);
  for (float& s : out) s = uniform(generator);
  return out;
}

// Energy per 10 ms of 16 kHz audio.
inline std::vector<double> envelope(const std::vector<float>& samples) {
  std::vector<double> frames;
  // Each value is the root mean square of 160 samples. A short tail is left out: 500 samples give
  // three values and drop 20.
  for (std::size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + 160; ++i) sum += double{samples[i]} * samples[i];
    frames.push_back(std::sqrt(sum / 160.0));
  }
  return frames;
}

// The best normalised correlation of `needle` against `haystack` over every lag, and that lag.
struct Match {
  // Remains -1 when nothing could be compared, as with a needle longer than the haystack.
  double correlation = -1.0;
  std::size_t lag = 0;
};
inline Match best_match(const std::vector<double>& haystack, const std::vector<double>& needle) {
  Match best;
  for (std::size_t lag = 0; lag + needle.size() <= haystack.size(); ++lag) {
    double ab = 0, aa = 0, bb = 0, ma = 0, mb = 0;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      ma += haystack[lag + i];
      mb += needle[i];
    }
    ma /= static_cast<double>(needle.size());
    mb /= static_cast<double>(needle.size());
    for (std::size_t i = 0; i < needle.size(); ++i) {
      // Taking the mean off makes level and offset irrelevant: {1, 2, 3} in {5, 2, 4, 6} scores 1
      // at lag 1, where the values are just doubled.
      const double a = haystack[lag + i] - ma;
      const double b = needle[i] - mb;
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    // A flat stretch is skipped, as it would divide by zero; on a tie the earlier lag stays.
    if (aa > 0 && bb > 0 && ab / std::sqrt(aa * bb) > best.correlation) best = {ab / std::sqrt(aa * bb), lag};
  }
  return best;
}
inline double best_correlation(const std::vector<double>& haystack, const std::vector<double>& needle) {
  return best_match(haystack, needle).correlation;
}

}  // namespace vx::audio::test_signals

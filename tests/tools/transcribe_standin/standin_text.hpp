#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

// The stand-in Granite runtime's "transcript": a pure function of the samples of one section, so
// that audio lost, repeated or delivered at another rate on the way changes the text, while where a
// section starts (in quiet) does not. A run of loud samples, with gaps shorter than 100 ms inside
// it, becomes one word of a fixed list chosen by the run's length in 50 ms steps.
namespace vx::test::transcribe_standin {

// What the stand-in reports by default for transcribe_version_commit.
inline constexpr std::string_view kDefaultCommit = "4f1c2a9e0b7d3c5a6e8f9a0b1c2d3e4f5a6b7c8d";

inline constexpr std::array<std::string_view, 8> kWords = {"amber", "birch", "cedar", "dune",
                                                           "ember", "fjord", "grove", "heath"};
inline constexpr float kLoud = 0.02f;
inline constexpr std::size_t kLongestGap = 1'600;
inline constexpr std::size_t kStep = 800;

inline std::string standin_transcript(const float* samples, std::size_t count) {
  std::string text;
  const auto word = [&](std::size_t length) {
    if (!text.empty()) text += ' ';
    text += kWords[(length / kStep) % kWords.size()];
  };
  bool in_run = false;
  std::size_t first = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::fabs(samples[i]) < kLoud) continue;
    if (in_run && i - last > kLongestGap) {
      word(last - first + 1);
      in_run = false;
    }
    if (!in_run) {
      in_run = true;
      first = i;
    }
    last = i;
  }
  if (in_run) word(last - first + 1);
  return text;
}

}  // namespace vx::test::transcribe_standin

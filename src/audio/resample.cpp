/*
 * Brings mono audio to 16 kHz by linear interpolation, either a whole buffer at once or a stream
 * block by block. The streaming class counts absolute input and output indices, so at one rate the
 * output does not depend on how the audio is cut, provided the blocks are pushed in order.
 */
#include "audio/resample.hpp"

#include <cmath>
#include <limits>

namespace vx::audio {

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  if (rate == kSpeechSampleRate || rate == 0) return {samples.begin(), samples.end()};

  const std::size_t n = samples.size();
  const double step = static_cast<double>(rate) / static_cast<double>(kSpeechSampleRate);
  const double length = std::floor(static_cast<double>(n) / step);
  std::size_t out_len = 0;
  if (length >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    out_len = std::numeric_limits<std::size_t>::max();
  } else if (length > 0.0) {
    out_len = static_cast<std::size_t>(length);
  }

  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto j = static_cast<std::size_t>(position);
    const float a = j < n ? samples[j] : 0.0f;
    // The last sample has no right neighbour and is held: at 8 kHz, four samples give eight
    // outputs, the last at position 3.5.
    const float b = j + 1 < n ? samples[j + 1] : a;
    const auto frac = static_cast<float>(position - static_cast<double>(j));
    out[i] = (b - a) * frac + a;
  }
  return out;
}

std::vector<float> StreamResampler::push(std::span<const float> samples, std::uint32_t rate) {
  if (rate == kSpeechSampleRate || rate == 0) return {samples.begin(), samples.end()};
  if (rate != rate_) {
    *this = StreamResampler();
    rate_ = rate;
  }
  if (samples.empty()) return {};
  std::vector<float> input(samples.begin(), samples.end());
  if (rate > kSpeechSampleRate) {
    for (float& sample : input) sample = lowpass_.step(sample);
  }
  const std::uint64_t first = inputs_;  // absolute index of input[0]
  inputs_ += input.size();
  // Only the sample just before this block is asked for from the past: the previous loop stopped
  // with j + 1 >= inputs_.
  auto at = [&](std::uint64_t index) { return index < first ? last_ : input[static_cast<std::size_t>(index - first)]; };

  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(input.size()) * kSpeechSampleRate / rate) + 2);
  while (true) {
    // Output k lies at input position k * rate / 16000, kept exact in integers.
    const std::uint64_t scaled = outputs_ * rate;
    const std::uint64_t j = scaled / kSpeechSampleRate;
    // Output waits for its right neighbour. At 24 kHz a first block of 4 samples stops at output
    // 2, where j is 3; the next block makes it from last_ and input[0].
    if (j + 1 >= inputs_) break;
    const auto frac = static_cast<float>(static_cast<double>(scaled % kSpeechSampleRate) / kSpeechSampleRate);
    const float a = at(j);
    const float b = at(j + 1);
    out.push_back((b - a) * frac + a);
    ++outputs_;
  }
  last_ = input.back();
  return out;
}

}  // namespace vx::audio

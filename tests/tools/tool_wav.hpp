/*
 * Reads a WAV file into memory as mono floats at the file's own rate; nothing is resampled, so
 * callers check the rate.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/wav_reader.hpp"
#include "common/result.hpp"

namespace vx::test {

struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

// A whole WAV file, its channels averaged into one.
inline Result<MonoAudio> read_mono_wav(const std::filesystem::path& path) {
  VX_ASSIGN_OR_RETURN(audio::WavReader reader, audio::WavReader::open(path));
  const std::uint16_t channels = reader.wav_format().channels;
  MonoAudio out{{}, reader.wav_format().sample_rate};
  float sum = 0.0f;
  std::uint16_t in_frame = 0;
  while (auto sample = reader.next()) {
    // An error midway discards the samples gathered so far.
    if (!*sample) return fail(sample->error());
    sum += **sample;
    // Stereo samples 0.5 and 0.1 become 0.3; an incomplete last frame is dropped.
    if (++in_frame == channels) {
      out.samples.push_back(sum / static_cast<float>(channels));
      sum = 0.0f;
      in_frame = 0;
    }
  }
  return out;
}

}  // namespace vx::test

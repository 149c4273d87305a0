#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/meeting_wav.hpp"
#include "common/result.hpp"

namespace vx::audio {

// A saved WAV or RF64 file as 16 kHz mono: each frame's samples, after the caller's rule for a
// single sample, averaged; then one source second at a time brought to 16 kHz. Only one second
// of source audio is held at once, whatever the length of the file.
class Mono16kReader {
 public:
  // What becomes of one sample before the frame is averaged (the caller's rule for non-finite
  // and out-of-range values).
  using SampleRule = float (*)(float);

  // Opens the file with open_wav_sample_stream; its texts pass through.
  [[nodiscard]] static Result<Mono16kReader> open(const std::filesystem::path& path, SampleRule rule);

  std::uint32_t source_rate() const { return stream_.sample_rate; }
  std::uint16_t channels() const { return stream_.channels; }
  // At least the number of 16 kHz samples the whole file gives, for reserving room.
  std::uint64_t output_capacity() const { return capacity_; }

  // Appends the next block's 16 kHz samples to `out`; false once the file is read. A sample the
  // file cannot deliver gives the reader's text. When the samples end inside a frame the partial
  // block is not converted and ended_inside_frame() is true.
  [[nodiscard]] Result<bool> next_block(std::vector<float>& out);
  bool ended_inside_frame() const { return inside_frame_; }

 private:
  Mono16kReader(WavSampleStream stream, SampleRule rule);

  WavSampleStream stream_;
  SampleRule rule_;
  std::uint64_t capacity_ = 0;
  std::vector<float> block_;
  bool done_ = false;
  bool inside_frame_ = false;
};

}  // namespace vx::audio

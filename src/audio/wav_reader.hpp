#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.hpp"

namespace vx::audio {

enum class SampleFormat { integer, floating };

// What a WAV file's "fmt " chunk declares, as the reader decodes it.
struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;  // valid bits of each sample
  SampleFormat sample_format = SampleFormat::integer;
};

// Forward-only reader of the samples of a RIFF WAV file (PCM of 8 to 32 bits, 24 bits in
// 3 or 4 bytes, 32-bit float; plain or extensible format), channels interleaved, through
// its own file handle and an 8,192-byte buffer.
class WavReader {
 public:
  // Opens the file and reads its header up to the start of the "data" chunk.
  [[nodiscard]] static Result<WavReader> open(const std::filesystem::path& path);

  // Reads `sample_count` signed 16-bit samples from byte `data_offset`, for files whose sizes
  // the caller has already taken from elsewhere (RF64).
  [[nodiscard]] static Result<WavReader> open_pcm16(const std::filesystem::path& path, std::uint64_t data_offset,
                                                    std::uint64_t sample_count, std::uint16_t channels,
                                                    std::uint32_t sample_rate);

  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  const WavSpec& wav_format() const { return spec_; }
  // Samples the file declares that have not been read yet.
  std::uint64_t remaining() const { return remaining_; }

  // The next sample (integers divided by 2^(bits - 1), floats as stored), an error text, or
  // nothing after the last sample. After an error the reader yields nothing further.
  std::optional<Result<float>> next();

 private:
  struct File;
  WavReader(std::unique_ptr<File> file, WavSpec wav_format, unsigned container_bytes, std::uint64_t sample_count);

  std::unique_ptr<File> file_;
  WavSpec spec_;
  unsigned container_bytes_ = 0;
  float scale_ = 1.0f;
  std::uint64_t remaining_ = 0;
};

}  // namespace vx::audio

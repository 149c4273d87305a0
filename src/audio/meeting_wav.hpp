#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "audio/wav_reader.hpp"
#include "common/result.hpp"

namespace vx::audio {

inline constexpr std::size_t kMeetingWavHeaderBytes = 80;
inline constexpr std::uint32_t kMeetingSampleRate = 16000;

using MeetingWavHeader = std::array<std::uint8_t, kMeetingWavHeaderBytes>;

// The 80-byte header of a 16-bit mono meeting file of `sample_count` samples: RIFF with a
// 28-byte "JUNK" chunk while the sizes fit in 32 bits, RF64 with "ds64" beyond.
[[nodiscard]] Result<MeetingWavHeader> meeting_wav_header(std::uint64_t sample_count, std::uint32_t sample_rate);

// A float sample as the recorder stores it: non-finite as 0, clamped, scaled by 32767, rounded half away from zero.
std::int16_t meeting_pcm_sample(float sample);

// Where the samples of a checked WAV/RF64 file are, and its "fmt " fields.
struct MeetingAudioLayout {
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_rf64 = false;
};

// Strict structural check of a saved or imported WAV/RF64 file; nothing is changed on disk.
[[nodiscard]] Result<MeetingAudioLayout> open_saved_meeting_audio(const std::filesystem::path& path);

// The samples of a WAV/RF64 file, channels interleaved frame by frame; owns its open file.
class WavSamples {
 public:
  explicit WavSamples(WavReader reader, bool rf64) : reader_(std::move(reader)), rf64_(rf64) {}

  // The next sample, an error text, or nothing at the end; nothing follows an error item.
  std::optional<Result<float>> next();
  // Reads and discards up to `count` items.
  void skip(std::uint64_t count);
  // Samples the file declares that have not been read yet.
  std::uint64_t remaining() const { return reader_.remaining(); }

 private:
  WavReader reader_;
  bool rf64_;
};

struct WavSampleStream {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat sample_format = SampleFormat::integer;
  WavSamples samples;
};

// Checks the file with open_saved_meeting_audio and opens its samples as floats.
[[nodiscard]] Result<WavSampleStream> open_wav_sample_stream(const std::filesystem::path& path);

}  // namespace vx::audio

/*
 * Builds the 80-byte header for mono 16-bit recordings, converts float samples to PCM, and checks
 * saved WAV files before streaming their samples. Opening a stream starts with a walk over the
 * file's chunks, which yields a layout or the first error text. RF64 files are then read straight
 * from the data offset and length in that layout, while RIFF files are opened again by the general
 * WAV reader and get their format from it. Nothing is shared between calls; each open works on its
 * own file handle.
 */
#include "audio/meeting_wav.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/wav_bytes.hpp"
#include "platform/files.hpp"

namespace vx::audio {
namespace {

using wav_bytes::le16;
using wav_bytes::le32;
using wav_bytes::le64;
using wav_bytes::system_error_text;

constexpr std::uint32_t kSizeMarker = 0xFFFFFFFFU;
// One below the marker, so a real RIFF size can never be mistaken for 0xFFFFFFFF.
constexpr std::uint64_t kLargestRiffTotal = 0xFFFFFFFEULL;
// From 2^63 samples on, doubling the count to get bytes would wrap around 64 bits.
constexpr std::uint64_t kPcmLengthLimit = 0x8000000000000000ULL;
// At this count the RIFF size is 0xFFFFFFFFFFFFFFF8, and the 8 bytes a reader adds for the whole
// file length would wrap to 0.
constexpr std::uint64_t kWavLengthLimit = 0x7FFFFFFFFFFFFFD8ULL;
constexpr std::uint32_t kMaximumStreamRate = 384000;

// The array type admits only four-letter literals; the terminating null is not copied.
void put_tag(MeetingWavHeader& h, std::size_t at, const char (&tag)[5]) { std::memcpy(h.data() + at, tag, 4); }
template <typename T>
void put_le(MeetingWavHeader& h, std::size_t at, T value) {
  // Shifting the bytes out gives little-endian order on every host: 0x0102 is stored as 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) h[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Exactly `count` bytes at `offset`; false on an error or a short file.
bool read_at(const platform::File& file, std::uint64_t offset, unsigned char* out, std::size_t count) {
  return file.read_exact_at(offset, std::as_writable_bytes(std::span(out, count))).has_value();
}

bool tag_is(const unsigned char* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

// Both forms have the same 80-byte layout, so a growing file can pass from RIFF to RF64 by
// rewriting its header without moving a sample. The last RIFF count is 2,147,483,611 samples
// (total 0xFFFFFFFE); one more gives 0x100000000 and selects RF64.
Result<MeetingWavHeader> meeting_wav_header(std::uint64_t sample_count, std::uint32_t sample_rate) {
  if (sample_count >= kPcmLengthLimit) return fail("PCM length overflow");
  if (sample_count >= kWavLengthLimit) return fail("WAV length overflow");
  const std::uint64_t data_bytes = 2 * sample_count;
  // The RIFF size leaves out its own first 8 bytes, hence 80 - 8 = 72 plus the data.
  const std::uint64_t total = 72 + data_bytes;
  const bool rf64 = total > kLargestRiffTotal;

  MeetingWavHeader h{};
  put_tag(h, 0, rf64 ? "RF64" : "RIFF");
  put_le<std::uint32_t>(h, 4, rf64 ? kSizeMarker : static_cast<std::uint32_t>(total));
  put_tag(h, 8, "WAVE");
  // The 28-byte JUNK chunk reserves the exact room ds64 needs; readers skip it.
  put_tag(h, 12, rf64 ? "ds64" : "JUNK");
  put_le<std::uint32_t>(h, 16, 28);
  // Bytes 44 to 47, the ds64 table length, stay zero from the initialisation: no table follows.
  if (rf64) {
    put_le<std::uint64_t>(h, 20, total);
    put_le<std::uint64_t>(h, 28, data_bytes);
    put_le<std::uint64_t>(h, 36, sample_count);
  }
  put_tag(h, 48, "fmt ");
  put_le<std::uint32_t>(h, 52, 16);
  put_le<std::uint16_t>(h, 56, 1);
  put_le<std::uint16_t>(h, 58, 1);
  put_le<std::uint32_t>(h, 60, sample_rate);
  put_le<std::uint32_t>(h, 64, sample_rate * 2U);
  put_le<std::uint16_t>(h, 68, 2);
  put_le<std::uint16_t>(h, 70, 16);
  put_tag(h, 72, "data");
  put_le<std::uint32_t>(h, 76, rf64 ? kSizeMarker : static_cast<std::uint32_t>(data_bytes));
  return h;
}

// NaN and both infinities become silence. Full scale is symmetric, so -1.0 gives -32767, and
// halves round away from zero: -0.5 gives -16384.
std::int16_t meeting_pcm_sample(float sample) {
  if (!std::isfinite(sample)) return 0;
  const float scaled = std::round(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Result<MeetingAudioLayout> open_saved_meeting_audio(const std::filesystem::path& path) {
  auto opened = platform::File::open_read(path);
  if (!opened) return fail("Cannot open saved meeting audio: " + opened.error().text());
  const platform::File& file = *opened;
  auto size = file.size();
  if (!size) return fail(size.error().text());
  const std::uint64_t file_len = *size;

  std::array<unsigned char, 12> riff{};
  if (!read_at(file, 0, riff.data(), riff.size())) return fail("Meeting audio has an incomplete WAV header.");
  const bool rf64 = tag_is(riff.data(), "RF64");
  if ((!rf64 && !tag_is(riff.data(), "RIFF")) || !tag_is(riff.data() + 8, "WAVE")) {
    return fail("Meeting audio must be a valid RIFF or RF64 WAV file.");
  }

  // The end of the chunk walk. For RF64 the file length serves only until the ds64 chunk supplies
  // the declared one.
  std::uint64_t limit = file_len;
  if (rf64) {
    if (le32(riff.data() + 4) != kSizeMarker) return fail("RF64 audio has an invalid size marker.");
  } else {
    // For 1000 samples the field holds 2072 and the limit is 2080. Bytes after the limit are
    // ignored, but a limit past the end of the file is refused.
    limit = std::uint64_t{le32(riff.data() + 4)} + 8;
  }
  if (limit < 12 || limit > file_len) return fail("Meeting audio is incomplete. Its WAV length exceeds the saved file.");

  MeetingAudioLayout layout;
  layout.is_rf64 = rf64;
  bool format_seen = false;
  bool data_seen = false;
  bool ds64_seen = false;
  std::uint64_t ds64_data_size = 0;
  std::uint64_t ds64_sample_count = 0;

  std::uint64_t position = 12;
  for (;;) {
    // The walk succeeds only by landing exactly on the limit; a remainder too short for a chunk
    // header is an error.
    if (position == limit) break;
    if (position > limit || limit - position < 8) return fail("Meeting audio has an incomplete chunk header.");
    std::array<unsigned char, 8> header{};
    if (!read_at(file, position, header.data(), header.size())) return fail("Cannot read WAV chunk header.");
    const unsigned char* id = header.data();
    const std::uint32_t raw_size = le32(header.data() + 4);
    std::uint64_t size = raw_size;

    if (rf64) {
      // ds64 has to come first because the data chunk's size and the final limit are taken from
      // it.
      if (position == 12 && !tag_is(id, "ds64")) return fail("RF64 audio is missing its ds64 size chunk.");
      if (raw_size == kSizeMarker) {
        if (!tag_is(id, "data")) return fail("Unsupported RF64 extended chunk; convert this media before import.");
        size = ds64_data_size;
      }
    }

    const std::uint64_t body = position + 8;
    // The overflow test goes first, so that the sum after it cannot wrap and pass as a small
    // value.
    if (size > UINT64_MAX - body || body + size > limit) {
      return fail("Meeting audio is incomplete. Its WAV data length exceeds the saved file.");
    }
    const std::uint64_t body_end = body + size;

    if (rf64 && tag_is(id, "ds64")) {
      if (position != 12 || size < 28) return fail("RF64 audio has an invalid ds64 chunk.");
      std::array<unsigned char, 28> sizes{};
      if (!read_at(file, body, sizes.data(), sizes.size())) return fail("Cannot read RF64 sizes.");
      const std::uint64_t riff_size = le64(sizes.data());
      const std::uint32_t table_len = le32(sizes.data() + 24);
      // The declared end may not lie before the end of this chunk, otherwise the new limit would
      // fall behind the walk.
      if (riff_size > UINT64_MAX - 8 || riff_size + 8 > file_len || riff_size + 8 < body_end) {
        return fail("RF64 audio is incomplete. Its length exceeds the saved file.");
      }
      // Each table entry takes 12 bytes; the product is formed in 64 bits so a large count cannot
      // wrap. The entries themselves are not read.
      if (28 + 12 * std::uint64_t{table_len} > size) return fail("RF64 audio has an incomplete size table.");
      ds64_seen = true;
      ds64_data_size = le64(sizes.data() + 8);
      ds64_sample_count = le64(sizes.data() + 16);
      limit = riff_size + 8;
    } else if (tag_is(id, "fmt ")) {
      // Only the first 16 bytes are read; a longer chunk is accepted and its extension skipped.
      if (size < 16 || format_seen) return fail("Meeting audio has an invalid format chunk.");
      std::array<unsigned char, 16> fmt{};
      if (!read_at(file, body, fmt.data(), fmt.size())) return fail("Cannot read WAV format.");
      layout.format_tag = le16(fmt.data());
      layout.channels = le16(fmt.data() + 2);
      layout.sample_rate = le32(fmt.data() + 4);
      layout.byte_rate = le32(fmt.data() + 8);
      layout.block_align = le16(fmt.data() + 12);
      layout.bits_per_sample = le16(fmt.data() + 14);
      format_seen = true;
    } else if (tag_is(id, "data")) {
      if (data_seen) return fail("Meeting audio has multiple data chunks.");
      if (rf64 && raw_size != kSizeMarker) return fail("RF64 audio has an invalid data size marker.");
      layout.data_offset = body;
      layout.data_len = size;
      data_seen = true;
    }

    // Chunks start on even offsets, so an odd size is followed by one pad byte that the size does
    // not count. Chunks with other tags reach this point unread and are skipped.
    const std::uint64_t pad = size & 1U;
    if (pad > UINT64_MAX - body_end || body_end + pad > limit) return fail("Meeting audio is missing WAV chunk padding.");
    position = body_end + pad;
  }

  if (!format_seen) return fail("Meeting audio is missing its format chunk.");
  if (!data_seen) return fail("Meeting audio is missing its data chunk.");
  if (layout.block_align == 0 || layout.byte_rate == 0 || layout.channels == 0 || layout.sample_rate == 0) {
    return fail("Meeting audio has an invalid WAV format.");
  }
  if (layout.data_len % layout.block_align != 0) return fail("WAV ends with an incomplete interleaved audio frame.");
  // The ds64 count is in frames, not single samples, and zero is accepted as not stated.
  if (rf64 && ds64_seen && ds64_sample_count != 0 && ds64_sample_count != layout.data_len / layout.block_align) {
    return fail("RF64 audio has an inconsistent sample count.");
  }
  return layout;
}

// An empty result passes through unchanged; only an error from an RF64 stream gets the added text.
std::optional<Result<float>> WavSamples::next() {
  auto item = reader_.next();
  if (rf64_ && item && !*item) {
    return Result<float>(fail("RF64 audio ended before its declared length: " + item->error()));
  }
  return item;
}

// Stops early once next() has no item left, so a count beyond the end is harmless.
void WavSamples::skip(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count && next(); ++i) {
  }
}

Result<WavSampleStream> open_wav_sample_stream(const std::filesystem::path& path) {
  VX_ASSIGN_OR_RETURN(const MeetingAudioLayout layout, open_saved_meeting_audio(path));

  if (layout.is_rf64) {
    // The RF64 path takes plain 16-bit PCM only, with block and byte rates that agree with
    // channels and sample rate. The byte rate is compared in 64 bits so that the product cannot
    // wrap.
    const bool pcm16 = layout.format_tag == 1 && layout.bits_per_sample == 16 &&
                       layout.block_align == 2U * layout.channels &&
                       std::uint64_t{layout.byte_rate} == std::uint64_t{layout.block_align} * layout.sample_rate &&
                       layout.sample_rate >= 1 && layout.sample_rate <= kMaximumStreamRate;
    if (!pcm16) {
      return fail("RF64 audio must use 16-bit PCM; import other media through the app's media converter.");
    }
    // The length is passed in samples over all channels: 400 bytes of stereo are 200 samples, or
    // 100 frames.
    VX_ASSIGN_OR_RETURN(WavReader reader, WavReader::open_pcm16(path, layout.data_offset, layout.data_len / 2,
                                                                layout.channels, layout.sample_rate));
    return WavSampleStream{.sample_rate = layout.sample_rate,
                           .channels = layout.channels,
                           .bits_per_sample = 16,
                           .sample_format = SampleFormat::integer,
                           .samples = WavSamples(std::move(reader), true)};
  }

  auto reader = WavReader::open(path);
  if (!reader) {
    return fail("Cannot read WAV audio: " + reader.error() + ". Import other media through the app's media converter.");
  }
  const WavSpec wav_format = reader->wav_format();
  if (wav_format.channels == 0 || wav_format.sample_rate < 1 || wav_format.sample_rate > kMaximumStreamRate) {
    return fail("Invalid WAV audio format.");
  }
  // The bit depth range applies to integer samples only; other formats go on with the depth the
  // reader reports.
  if (wav_format.sample_format == SampleFormat::integer && (wav_format.bits_per_sample < 1 || wav_format.bits_per_sample > 32)) {
    return fail("Unsupported PCM bit depth.");
  }
  return WavSampleStream{.sample_rate = wav_format.sample_rate,
                         .channels = wav_format.channels,
                         .bits_per_sample = wav_format.bits_per_sample,
                         .sample_format = wav_format.sample_format,
                         .samples = WavSamples(std::move(*reader), false)};
}

}  // namespace vx::audio

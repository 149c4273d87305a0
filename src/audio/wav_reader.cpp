/*
 * Decodes WAV samples one at a time into floats, reading the file strictly forward through a small
 * buffer. Opening walks the RIFF chunks up to the data chunk, takes the sample layout from the fmt
 * chunk on the way, and leaves the file at the first sample; the PCM16 entry seeks there directly
 * with a layout given by its caller. Each later read pulls one container of bytes, converts it by
 * that layout and counts down the samples left. The first read error ends the reader for good.
 */
#include "audio/wav_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_bytes.hpp"
#include "platform/files.hpp"

namespace vx::audio {
namespace {

using wav_bytes::le16;
using wav_bytes::le32;

constexpr std::size_t kBufferBytes = 8192;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr const char* kShortRead = "Failed to read enough bytes.";

}  // namespace

// One read-only descriptor with the buffer in front of it.
struct WavReader::File {
  platform::File file;
  std::array<unsigned char, kBufferBytes> buffer{};
  // The unread bytes run from begin up to end; when the two are equal the buffer is empty and the
  // next read refills it.
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] Result<> open(const std::filesystem::path& path) {
    auto opened = platform::File::open_read(path);
    if (!opened) return fail(opened.error().text());
    file = std::move(*opened);
    return {};
  }

  [[nodiscard]] Result<> seek(std::uint64_t offset) {
    // Buffered bytes belong to the old position, so they are dropped; otherwise the next read
    // would return them first.
    begin = end = 0;
    if (auto moved = file.seek(offset); !moved) return fail(moved.error().text());
    return {};
  }

  [[nodiscard]] Result<> read_exact(unsigned char* out, std::size_t count) {
    while (count > 0) {
      if (begin == end) {
        auto got = file.read_some(std::as_writable_bytes(std::span(buffer)));
        if (!got) return fail(got.error().text());
        // A read of zero bytes is the end of the file. Bytes copied in earlier rounds stay in the
        // output, so its content is incomplete after a failure.
        if (*got == 0) return fail(kShortRead);
        begin = 0;
        end = *got;
      }
      const std::size_t take = std::min(count, end - begin);
      std::memcpy(out, buffer.data() + begin, take);
      begin += take;
      out += take;
      count -= take;
    }
    return {};
  }

  // Skips forward by reading, so that a pipe-like short file fails the same way as a read.
  [[nodiscard]] Result<> skip(std::uint64_t count) {
    std::array<unsigned char, 256> sink{};
    while (count > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, sink.size()));
      VX_RETURN_IF_ERROR(read_exact(sink.data(), take));
      count -= take;
    }
    return {};
  }
};

// Full scale is 2^(bits - 1), so 16-bit samples are divided by 32,768 and 8-bit ones by 128;
// floats keep a scale of 1.
WavReader::WavReader(std::unique_ptr<File> file, WavSpec wav_format, unsigned container_bytes,
                     std::uint64_t sample_count)
    : file_(std::move(file)),
      spec_(wav_format),
      container_bytes_(container_bytes),
      scale_(wav_format.sample_format == SampleFormat::floating ? 1.0f
                                                          : std::ldexp(1.0f, wav_format.bits_per_sample - 1)),
      remaining_(sample_count) {}

// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete File type.
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  auto file = std::make_unique<File>();
  VX_RETURN_IF_ERROR(file->open(path));

  std::array<unsigned char, 12> riff{};
  VX_RETURN_IF_ERROR(file->read_exact(riff.data(), riff.size()));
  if (std::memcmp(riff.data(), "RIFF", 4) != 0) return fail("no RIFF tag found");
  if (std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");

  std::optional<WavSpec> wav_format;
  unsigned container_bytes = 0;
  for (;;) {
    std::array<unsigned char, 8> header{};
    // A file that ends before any data chunk leaves the loop here, with the short-read error.
    VX_RETURN_IF_ERROR(file->read_exact(header.data(), header.size()));
    const std::uint32_t size = le32(header.data() + 4);

    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      if (size < 16) return fail("invalid fmt chunk size");
      // Only the extensible part (40 bytes) is of interest; the rest is skipped.
      std::vector<unsigned char> body(std::min<std::uint32_t>(size, 40));
      VX_RETURN_IF_ERROR(file->read_exact(body.data(), body.size()));
      // Chunks are padded to an even length and the size does not count the pad byte. A size of 41
      // reads 40 bytes above and skips 2 here: the last byte and the pad.
      VX_RETURN_IF_ERROR(file->skip(size - body.size() + (size & 1U)));

      std::uint16_t tag = le16(body.data());
      WavSpec parsed;
      parsed.channels = le16(body.data() + 2);
      parsed.sample_rate = le32(body.data() + 4);
      const std::uint16_t block_align = le16(body.data() + 12);
      parsed.bits_per_sample = le16(body.data() + 14);
      if (tag == kFormatExtensible) {
        if (body.size() < 40) return fail("invalid extensible fmt chunk");
        const std::uint16_t valid_bits = le16(body.data() + 18);
        // A zero keeps the bit count read from the plain part of the chunk.
        if (valid_bits != 0) parsed.bits_per_sample = valid_bits;
        tag = le16(body.data() + 24);  // first two bytes of the sub-format GUID
      }
      if (parsed.channels == 0) return fail("invalid number of channels");
      if (block_align == 0 || block_align % parsed.channels != 0) return fail("invalid block align");
      // Samples may sit in wider containers: a block of 8 bytes with 2 channels gives 4 bytes per
      // sample, even if only 24 bits are valid. The check above makes the result at least 1, so
      // the division at the data chunk is never by zero.
      container_bytes = block_align / parsed.channels;
      if (tag == kFormatPcm) {
        if (container_bytes > 4) return fail("unsupported sample size");
        // next() shifts right by 32 minus this count, so it has to lie between 1 and the
        // container's own bits.
        if (parsed.bits_per_sample == 0 || parsed.bits_per_sample > 8 * container_bytes) {
          return fail("unsupported bits per sample");
        }
        parsed.sample_format = SampleFormat::integer;
      } else if (tag == kFormatFloat) {
        if (container_bytes != 4 || parsed.bits_per_sample != 32) return fail("unsupported float format");
        parsed.sample_format = SampleFormat::floating;
      } else {
        return fail("unsupported WAV format tag");
      }
      wav_format = parsed;
    } else if (std::memcmp(header.data(), "data", 4) == 0) {
      if (!wav_format) return fail("data chunk before fmt chunk");
      // The division drops an incomplete sample at the end. The count is only what the header
      // declares, so a file cut short still opens and fails later in next().
      return WavReader(std::move(file), *wav_format, container_bytes, size / container_bytes);
    } else {
      // The size is widened first, because adding the pad to a 32-bit size of 4,294,967,295 would
      // wrap to zero.
      VX_RETURN_IF_ERROR(file->skip(std::uint64_t{size} + (size & 1U)));
    }
  }
}

// No header is read here: offset, count and layout are taken as given, and a count beyond the end
// of the file shows only as an error from next().
Result<WavReader> WavReader::open_pcm16(const std::filesystem::path& path, std::uint64_t data_offset,
                                        std::uint64_t sample_count, std::uint16_t channels,
                                        std::uint32_t sample_rate) {
  auto file = std::make_unique<File>();
  VX_RETURN_IF_ERROR(file->open(path));
  VX_RETURN_IF_ERROR(file->seek(data_offset));
  return WavReader(std::move(file),
                   WavSpec{.channels = channels, .sample_rate = sample_rate, .bits_per_sample = 16,
                           .sample_format = SampleFormat::integer},
                   2, sample_count);
}

std::optional<Result<float>> WavReader::next() {
  // A moved-from reader has no file but keeps its old count, so both are tested.
  if (remaining_ == 0 || !file_) return std::nullopt;
  std::array<unsigned char, 4> bytes{};
  if (auto read = file_->read_exact(bytes.data(), container_bytes_); !read) {
    remaining_ = 0;
    return Result<float>(fail(std::move(read).error()));
  }
  --remaining_;
  std::uint32_t raw = le32(bytes.data());
  if (spec_.sample_format == SampleFormat::floating) {
    float value = 0.0f;
    std::memcpy(&value, &raw, sizeof value);
    return Result<float>(value);
  }
  // Align the container's top bit with bit 31, so the valid bits (the high ones of the
  // container) come out sign-extended by the arithmetic shift.
  raw <<= 8 * (4 - container_bytes_);
  if (container_bytes_ == 1) raw ^= 0x80000000U;  // 8-bit samples are unsigned, offset 128
  // The shift leaves just the valid bits, with their sign. The 16-bit value 0xC000 becomes
  // 0xC0000000, then -16,384, and divided by 32,768 gives -0.5; the 8-bit value 192 becomes
  // 0x40000000 after the flip, then 64, and divided by 128 gives 0.5.
  const std::int32_t value = static_cast<std::int32_t>(raw) >> (32 - spec_.bits_per_sample);
  return Result<float>(static_cast<float>(value) / scale_);
}

}  // namespace vx::audio

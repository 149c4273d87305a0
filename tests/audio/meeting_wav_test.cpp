/*
 * Tests writing and reading meeting WAV files: the 80-byte header builder, the float-to-PCM
 * conversion, the strict chunk walker and the sample stream that passes the walker's errors on.
 * Small byte builders nest into complete files, so a test can damage one field and leave the
 * others consistent. Most tests write such bytes into their own temporary directory, open the path
 * with open_saved_meeting_audio or open_wav_sample_stream, and compare the layout, the floats or
 * the exact error text. Expected sizes and offsets are worked out by hand from chunk lengths, so a
 * change to a builder must keep those sums true.
 */
#include "audio/meeting_wav.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

namespace fs = std::filesystem;

// --- small byte builders for hand-made WAV files ---

std::string le(std::uint64_t value, int bytes) {
  // Emits the lowest byte first and drops whatever lies above the requested width, so le(0x1234,
  // 2) gives 0x34 then 0x12. A value too large for its field is cut without an error.
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}
std::string u16(std::uint64_t v) { return le(v, 2); }
std::string u32(std::uint64_t v) { return le(v, 4); }
std::string u64(std::uint64_t v) { return le(v, 8); }

// The size field holds the body length without the pad byte: a body of "x" is stored with size 1
// but takes 8 + 1 + 1 = 10 bytes. Passing pad as false leaves an odd body unpadded, which the
// walker must refuse.
std::string chunk(std::string_view id, std::string_view body, bool pad = true) {
  std::string out(id);
  out += u32(body.size());
  out += body;
  if (pad && body.size() % 2 == 1) out.push_back('\0');
  return out;
}

// Container bytes are separate from bits because a sample may occupy more room than its bit count.
// Block align and byte rate are derived here, so a test that needs them to be wrong has to spell
// the body out field by field. Mono 16-bit at 16000 Hz gives align 2 and byte rate 32000.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     std::uint16_t container_bytes) {
  const std::uint32_t align = channels * container_bytes;
  return u16(tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
}

std::string pcm16_fmt(std::uint16_t channels = 1, std::uint32_t rate = 16000) {
  return chunk("fmt ", fmt_body(1, channels, rate, 16, 2));
}

// The RIFF size leaves out the first 8 bytes but counts the 4 of "WAVE". It is computed from the
// chunks passed in, so anything appended to the returned string lies past the declared end.
std::string riff(std::string_view chunks) { return "RIFF" + u32(4 + chunks.size()) + "WAVE" + std::string(chunks); }

// The fixed body is 28 bytes, making the chunk 36 with its header; that is the 36 in the size sums
// of the tests. The table argument is only a count: the caller supplies the entries through extra,
// and can declare one without adding it.
std::string ds64(std::uint64_t riff_size, std::uint64_t data_size, std::uint64_t samples, std::uint32_t table = 0,
                 std::string extra = "") {
  return chunk("ds64", u64(riff_size) + u64(data_size) + u64(samples) + u32(table) + extra);
}

// An RF64 file: ds64 + fmt + data with the marker size; sizes computed from the data.
// A custom "fmt " leaves the ds64 sample count at 0 (unknown), which readers accept.
std::string rf64(std::string_view data, std::uint16_t channels = 1, std::string fmt = "") {
  // For 16-bit data a frame is 2 bytes per channel, so 12 bytes of stereo give 3 frames. This must
  // be computed before the default format replaces the empty fmt below, as emptiness is what tells
  // the two cases apart.
  const std::uint64_t frames = fmt.empty() ? data.size() / (2 * channels) : 0;
  if (fmt.empty()) fmt = pcm16_fmt(channels);
  const std::string tail = fmt + "data" + u32(0xFFFFFFFF) + std::string(data);
  // 4 bytes for "WAVE", 36 for the ds64 chunk, then the rest. Mono 16-bit data therefore starts at
  // offset 12 + 36 + 24 + 8 = 80.
  const std::uint64_t riff_size = 4 + 36 + tail.size();
  return "RF64" + u32(0xFFFFFFFF) + "WAVE" + ds64(riff_size, data.size(), frames) + tail;
}

// The cast to unsigned keeps the two's complement bits, so -1 is written as FF FF.
std::string pcm16_data(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (const std::int16_t s : samples) out += u16(static_cast<std::uint16_t>(s));
  return out;
}

// The explicit length matters because the header contains zero bytes; building the string from the
// pointer alone would stop at the first one.
std::string header_bytes(const MeetingWavHeader& header) {
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

// Reads a fixture of hex byte pairs; '#' starts a comment.
std::string read_hex_fixture(const std::string& name) {
  std::istringstream lines(test::read_text_file(fs::path(VX_FIXTURES_DIR) / "audio" / name));
  std::string line;
  std::string bytes;
  while (std::getline(lines, line)) {
    // With no '#' on the line, find returns npos and substr keeps the whole line. A line holding
    // just a comment yields no words and adds no bytes.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    while (words >> word) bytes.push_back(static_cast<char>(std::stoul(word, nullptr, 16)));
  }
  return bytes;
}

// Collects until next() returns an empty optional. Error items are kept in the list, so a test can
// check where an error appears and that nothing follows it.
std::vector<Result<float>> drain(WavSamples& samples) {
  std::vector<Result<float>> items;
  while (auto item = samples.next()) items.push_back(std::move(*item));
  return items;
}

// Opens its own stream, so a caller's stream on the same path keeps its position. Failures are
// recorded with EXPECT and don't stop the test: a failed open returns an empty list, and an error
// item is left out of the result.
std::vector<float> drain_values(const fs::path& path) {
  auto stream = open_wav_sample_stream(path);
  EXPECT_TRUE(stream) << stream.error();
  std::vector<float> values;
  if (!stream) return values;
  for (auto& item : drain(stream->samples)) {
    EXPECT_TRUE(item) << item.error();
    if (item) values.push_back(*item);
  }
  return values;
}

// --- header builder ---

TEST(MeetingWavHeader, MatchesHandCheckedBytes) {
  struct Case {
    std::uint64_t samples;
    std::uint32_t rate;
    const char* fixture;
  };
  // The two long cases are neighbouring sample counts on either side of the switch from RIFF to
  // RF64. The size check on the fixture comes first so that a damaged fixture is reported as such
  // and not as a header mismatch.
  for (const Case c : {Case{0, 16000, "header_riff_empty_16000.hex"},
                       Case{2147483611ULL, 16000, "header_riff_last_16000.hex"},
                       Case{2147483612ULL, 48000, "header_rf64_first_48000.hex"}}) {
    SCOPED_TRACE(c.fixture);
    const std::string expected = read_hex_fixture(c.fixture);
    ASSERT_EQ(expected.size(), kMeetingWavHeaderBytes);
    auto header = meeting_wav_header(c.samples, c.rate);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header_bytes(*header), expected);
  }
}

TEST(MeetingWavHeader, SwitchesToRf64PastThirtyTwoBitSizes) {
  struct Case {
    std::uint64_t samples;
    bool rf64;
  };
  // The RIFF size is 72 + 2 * samples, where 72 is the 80-byte header less its first 8 bytes.
  // 2147483611 samples give 4294967294, which still fits in 32 bits; one more gives 4294967296,
  // which doesn't, so the header must turn to RF64. The last case is the largest count that is
  // accepted.
  for (const Case c : {Case{1, false}, Case{2147483611ULL, false}, Case{2147483612ULL, true},
                       Case{3000000000ULL, true}, Case{0x7FFFFFFFFFFFFFD7ULL, true}}) {
    SCOPED_TRACE(c.samples);
    auto header = meeting_wav_header(c.samples, 16000);
    ASSERT_TRUE(header) << header.error();
    const std::string bytes = header_bytes(*header);
    EXPECT_EQ(bytes.substr(0, 4), c.rf64 ? "RF64" : "RIFF");
    EXPECT_EQ(bytes.substr(12, 4), c.rf64 ? "ds64" : "JUNK");
    // Both forms share one layout: bytes 20 to 47 hold the ds64 body or the zeroed JUNK body, and
    // the data size sits at 76. This is what lets a header change form without moving the audio.
    if (c.rf64) {
      EXPECT_EQ(bytes.substr(20, 8), u64(72 + 2 * c.samples));
      EXPECT_EQ(bytes.substr(28, 8), u64(2 * c.samples));
      EXPECT_EQ(bytes.substr(36, 8), u64(c.samples));
      EXPECT_EQ(bytes.substr(76, 4), u32(0xFFFFFFFF));
    } else {
      EXPECT_EQ(bytes.substr(4, 4), u32(72 + 2 * c.samples));
      EXPECT_EQ(bytes.substr(20, 28), std::string(28, '\0'));
    }
  }
}

TEST(MeetingWavHeader, RefusesLengthsThatOverflow) {
  struct Case {
    std::uint64_t samples;
    const char* error;
  };
  // Doubling 0x7FFFFFFFFFFFFFD8 gives 0xFFFFFFFFFFFFFFB0, and adding the 80 header bytes passes 64
  // bits, while one sample less ends at 0xFFFFFFFFFFFFFFFE. From 0x8000000000000000 on, the
  // doubling itself overflows, hence the different error.
  for (const Case c : {Case{0x7FFFFFFFFFFFFFD8ULL, "WAV length overflow"},
                       Case{0x7FFFFFFFFFFFFFFFULL, "WAV length overflow"},
                       Case{0x8000000000000000ULL, "PCM length overflow"},
                       Case{std::numeric_limits<std::uint64_t>::max(), "PCM length overflow"}}) {
    SCOPED_TRACE(c.samples);
    auto header = meeting_wav_header(c.samples, 16000);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), c.error);
  }
}

TEST(MeetingWavHeader, ConvertsFloatSamplesLikeTheRecorder) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Finite input is clamped to -1..1 and scaled by 32767, so -32768 is not produced even for -7.
  // NaN and both infinities become 0: infinity is treated as silence, not clamped to full scale.
  for (const Case c : {Case{0.0f, 0}, Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{2.5f, 32767},
                       Case{-7.0f, -32767}, Case{0.5f, 16384} /* 16383.5 rounds away from zero */,
                       Case{-0.5f, -16384}, Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(meeting_pcm_sample(c.in), c.out);
  }
}

TEST(MeetingWavHeader, EmptyRecordingReadsBackAsEmpty) {
  test::TempDir dir;
  auto header = meeting_wav_header(0, kMeetingSampleRate);
  ASSERT_TRUE(header);
  test::write_text_file(dir / "empty.wav", header_bytes(*header));
  auto layout = open_saved_meeting_audio(dir / "empty.wav");
  ASSERT_TRUE(layout) << layout.error();
  // With no samples the file is the header alone, so the data offset equals the file size and the
  // reader must accept a data chunk of length 0.
  EXPECT_EQ(layout->data_offset, 80u);
  EXPECT_EQ(layout->data_len, 0u);
  EXPECT_EQ(layout->sample_rate, 16000u);
  EXPECT_EQ(layout->byte_rate, 32000u);
  EXPECT_FALSE(layout->is_rf64);
  EXPECT_TRUE(drain_values(dir / "empty.wav").empty());
}

TEST(MeetingWavHeader, RecorderFileReadsBackInBothForms) {
  // An RF64 header over a small file: the form changes by rewriting the header alone.
  test::TempDir dir;
  // Includes both ends of the 16-bit range; -32768 can't come from the float conversion but must
  // still be read correctly.
  const std::vector<std::int16_t> samples = {0, 1000, -1000, 32767, -32768, 7};
  for (const bool as_rf64 : {false, true}) {
    SCOPED_TRACE(as_rf64);
    auto header = meeting_wav_header(samples.size(), kMeetingSampleRate);
    ASSERT_TRUE(header);
    std::string bytes = header_bytes(*header) + pcm16_data(samples);
    if (as_rf64) {
      // Same layout with the RF64 sizes of this length.
      bytes.replace(0, 4, "RF64");
      bytes.replace(4, 4, u32(0xFFFFFFFF));
      bytes.replace(12, 4, "ds64");
      // Six samples take 12 bytes, so the sizes are 72 + 12, 12 and 6. Just 24 of the 28 body
      // bytes are replaced: the last four are the table count, already zero from the JUNK body.
      bytes.replace(20, 24, u64(72 + 12) + u64(12) + u64(6));
      bytes.replace(76, 4, u32(0xFFFFFFFF));
    }
    test::write_text_file(dir / "m.wav", bytes);
    auto layout = open_saved_meeting_audio(dir / "m.wav");
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->is_rf64, as_rf64);
    EXPECT_EQ(layout->data_offset, 80u);
    EXPECT_EQ(layout->data_len, 12u);
    const std::vector<float> values = drain_values(dir / "m.wav");
    ASSERT_EQ(values.size(), samples.size());
    // Exact comparison is sound here, since dividing a 16-bit integer by 32768 loses nothing in a
    // float.
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(values[i], samples[i] / 32768.0f) << i;
  }
}

// --- strict chunk walker ---

TEST(OpenSavedMeetingAudio, RefusesEachMalformedFileWithItsText) {
  const std::string data4 = pcm16_data({1, 2});
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Ends before any chunk, so each RF64 case can decide whether ds64 comes first, comes twice or
  // doesn't come at all.
  const std::string rf64_head = "RF64" + u32(0xFFFFFFFF) + "WAVE";
  // Each ds64 size is a sum of parts: 4 + 36 + 24 + 12 is "WAVE", ds64, fmt and a data chunk with
  // 4 bytes of audio. Keeping that sum right matters, because a wrong one would raise the length
  // error instead of the one under test. The value 30 is wrong on purpose: it ends before the 40
  // bytes that "WAVE" and ds64 take. "partial frame" has 6 bytes where a stereo frame takes 4, and
  // "rf64 sample count" declares 3 samples for 2.
  const std::vector<Case> cases = {
      {"short header", "RIFF\x10", "Meeting audio has an incomplete WAV header."},
      {"not riff", "RIFX" + u32(4) + "WAVE", "Meeting audio must be a valid RIFF or RF64 WAV file."},
      {"not wave", "RIFF" + u32(4) + "AVI ", "Meeting audio must be a valid RIFF or RF64 WAV file."},
      {"rf64 size marker", "RF64" + u32(100) + "WAVE" + std::string(100, '\0'),
       "RF64 audio has an invalid size marker."},
      {"riff size past end", "RIFF" + u32(400) + "WAVE" + pcm16_fmt() + chunk("data", data4),
       "Meeting audio is incomplete. Its WAV length exceeds the saved file."},
      {"riff size below form", "RIFF" + u32(2) + "WAVE", "Meeting audio is incomplete. Its WAV length exceeds the saved file."},
      {"partial chunk header", "RIFF" + u32(4 + 24 + 4) + "WAVE" + pcm16_fmt() + "data",
       "Meeting audio has an incomplete chunk header."},
      {"chunk body past limit", riff(pcm16_fmt() + "data" + u32(400) + data4),
       "Meeting audio is incomplete. Its WAV data length exceeds the saved file."},
      {"rf64 without ds64", rf64_head + pcm16_fmt() + chunk("data", data4),
       "RF64 audio is missing its ds64 size chunk."},
      {"rf64 extended non-data", rf64_head + ds64(4 + 36 + 48, 4, 2) + "LIST" + u32(0xFFFFFFFF) + std::string(40, '\0'),
       "Unsupported RF64 extended chunk; convert this media before import."},
      {"ds64 too small", rf64_head + chunk("ds64", std::string(20, '\0')) + pcm16_fmt(),
       "RF64 audio has an invalid ds64 chunk."},
      {"ds64 riff size past end", rf64_head + ds64(5000, 4, 2) + pcm16_fmt() + "data" + u32(0xFFFFFFFF) + data4,
       "RF64 audio is incomplete. Its length exceeds the saved file."},
      {"ds64 riff size inside ds64", rf64_head + ds64(30, 4, 2) + pcm16_fmt() + "data" + u32(0xFFFFFFFF) + data4,
       "RF64 audio is incomplete. Its length exceeds the saved file."},
      {"ds64 size table", rf64_head + ds64(4 + 36 + 24 + 12, 4, 2, 1) + pcm16_fmt() + "data" + u32(0xFFFFFFFF) + data4,
       "RF64 audio has an incomplete size table."},
      {"second ds64", rf64_head + ds64(4 + 36 + 36 + 24 + 12, 4, 2) + ds64(0, 0, 0) + pcm16_fmt() + "data" +
                          u32(0xFFFFFFFF) + data4,
       "RF64 audio has an invalid ds64 chunk."},
      {"short fmt", riff(chunk("fmt ", std::string(14, '\0')) + chunk("data", data4)),
       "Meeting audio has an invalid format chunk."},
      {"second fmt", riff(pcm16_fmt() + pcm16_fmt() + chunk("data", data4)), "Meeting audio has an invalid format chunk."},
      {"second data", riff(pcm16_fmt() + chunk("data", data4) + chunk("data", data4)),
       "Meeting audio has multiple data chunks."},
      {"rf64 real data size", rf64_head + ds64(4 + 36 + 24 + 12, 4, 2) + pcm16_fmt() + chunk("data", data4),
       "RF64 audio has an invalid data size marker."},
      {"odd chunk without pad", riff(pcm16_fmt() + chunk("data", data4) + chunk("note", "abc", false)),
       "Meeting audio is missing WAV chunk padding."},
      {"no fmt", riff(chunk("data", data4)), "Meeting audio is missing its format chunk."},
      {"no data", riff(pcm16_fmt() + chunk("LIST", "abcd")), "Meeting audio is missing its data chunk."},
      {"zero block align", riff(chunk("fmt ", u16(1) + u16(1) + u32(16000) + u32(32000) + u16(0) + u16(16)) +
                                chunk("data", data4)),
       "Meeting audio has an invalid WAV format."},
      {"zero rate", riff(chunk("fmt ", fmt_body(1, 1, 0, 16, 2)) + chunk("data", data4)),
       "Meeting audio has an invalid WAV format."},
      {"partial frame", riff(pcm16_fmt(2) + chunk("data", pcm16_data({1, 2, 3}))),
       "WAV ends with an incomplete interleaved audio frame."},
      {"rf64 sample count", rf64_head + ds64(4 + 36 + 24 + 12, 4, 3) + pcm16_fmt() + "data" + u32(0xFFFFFFFF) + data4,
       "RF64 audio has an inconsistent sample count."},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "bad.wav";
    test::write_text_file(path, c.bytes);
    auto layout = open_saved_meeting_audio(path);
    // ASSERT leaves the whole test at the first file that opens, because error() below is
    // meaningful only on a failed result.
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), c.error);
    // The sample stream passes the walker's sentence on unchanged.
    auto stream = open_wav_sample_stream(path);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.error);
  }
}

TEST(OpenSavedMeetingAudio, MissingFileNamesTheSystemError) {
  test::TempDir dir;
  auto layout = open_saved_meeting_audio(dir / "absent.wav");
  ASSERT_FALSE(layout);
  // The tail after the colon is the system's wording for a missing file, so this expectation
  // depends on the platform's message text.
  EXPECT_EQ(layout.error(), "Cannot open saved meeting audio: No such file or directory");
}

TEST(OpenSavedMeetingAudio, AcceptsUnusualButSoundFiles) {
  test::TempDir dir;
  const std::string data4 = pcm16_data({1, 2});
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t data_offset;
    std::uint64_t data_len;
  };
  // The plain offset is 12 + 24 + 8 = 44. A one-byte LIST adds 10 with its pad, giving 54; two
  // extra fmt bytes give 46; a ds64 chunk adds 36, giving 80; one 12-byte table entry makes that
  // 92. The sample count of 0 passes although the data holds 2 samples, whereas a wrong non-zero
  // count is refused.
  const std::vector<Case> cases = {
      {"trailing bytes after the declared end", riff(pcm16_fmt() + chunk("data", data4)) + "garbage!", 44, 4},
      {"unknown chunks and odd padding", riff(chunk("LIST", "x") + pcm16_fmt() + chunk("data", data4)), 54, 4},
      {"fmt with extra bytes", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16, 2) + u16(0)) + chunk("data", data4)), 46, 4},
      {"ds64 in a RIFF file is an unknown chunk", riff(chunk("ds64", std::string(28, '\0')) + pcm16_fmt() +
                                                       chunk("data", data4)),
       80, 4},
      {"rf64 with a zero sample count", "RF64" + u32(0xFFFFFFFF) + "WAVE" + ds64(4 + 36 + 24 + 12, 4, 0) +
                                            pcm16_fmt() + "data" + u32(0xFFFFFFFF) + data4,
       80, 4},
      {"rf64 with a size table", "RF64" + u32(0xFFFFFFFF) + "WAVE" +
                                     ds64(4 + 48 + 24 + 12, 4, 2, 1, std::string(12, '\0')) + pcm16_fmt() + "data" +
                                     u32(0xFFFFFFFF) + data4,
       92, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text_file(dir / "ok.wav", c.bytes);
    auto layout = open_saved_meeting_audio(dir / "ok.wav");
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->data_offset, c.data_offset);
    EXPECT_EQ(layout->data_len, c.data_len);
  }
}

// --- sample stream ---

// Values k/128 are exact in every format, so each must decode to the very same floats.
std::vector<int> reference_steps() { return {-128, -127, -64, -1, 0, 1, 3, 64, 100, 127}; }

// The floating flag is tested first, and that branch writes 4 bytes whatever the container size.
// One-byte samples are unsigned with 128 as the midpoint, so -128 becomes 0 and 127 becomes 255.
std::string encode_steps(int container_bytes, bool floating, bool left_justified_24) {
  std::string out;
  for (const int k : reference_steps()) {
    if (floating) {
      const float value = static_cast<float>(k) / 128.0f;
      std::uint32_t raw = 0;
      std::memcpy(&raw, &value, 4);
      out += u32(raw);
    } else if (container_bytes == 1) {
      out.push_back(static_cast<char>(k + 128));
    } else if (left_justified_24) {
      // Puts the 24-bit value in the upper three bytes and leaves the lowest byte zero: 1 becomes
      // 0x00010000, then 0x01000000. The unsigned cast lets the sign bits fall off the top, so -1
      // ends as 0xFF000000.
      out += u32(static_cast<std::uint32_t>(k * 65536) << 8);
    } else {
      const int bits = 8 * container_bytes;
      // Moves the step to the top 8 bits of the sample. In 16 bits, 64 becomes 16384, which reads
      // back as 16384 / 32768 = 0.5, the same as 64 / 128.
      out += le(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) << (bits - 8)), container_bytes);
    }
  }
  return out;
}

// Builds a 40-byte body: the usual 16, a 2-byte extension length, and the 22 bytes that length
// announces. The block align follows the container bits, while valid_bits says how many of them
// carry the sample. The length 14 on the literal is needed because it begins with zero bytes.
std::string extensible_fmt(std::uint16_t sub_format, std::uint16_t container_bits, std::uint16_t valid_bits) {
  const std::uint16_t align = container_bits / 8;
  std::string body = u16(0xFFFE) + u16(1) + u32(16000) + u32(16000 * align) + u16(align) + u16(container_bits) +
                     u16(22) + u16(valid_bits) + u32(4) + u16(sub_format) +
                     std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return chunk("fmt ", body);
}

TEST(OpenWavSampleStream, EverySampleFormatDecodesToTheSameFloats) {
  struct Case {
    const char* name;
    std::string fmt;
    std::string data;
    std::uint16_t bits;
    SampleFormat format;
    bool rf64 = false;
  };
  // The 4-byte cases show that the format chunk drives decoding: left-justified 24-bit and plain
  // 32-bit data are byte for byte the same here, and only the reported bit count differs. For 24
  // bits in 4 bytes the stream must report the valid bits, not the container's 32. The RF64 case
  // leaves fmt empty because rf64() supplies its own.
  const std::vector<Case> cases = {
      {"8-bit unsigned", chunk("fmt ", fmt_body(1, 1, 16000, 8, 1)), encode_steps(1, false, false), 8,
       SampleFormat::integer},
      {"16-bit", pcm16_fmt(), encode_steps(2, false, false), 16, SampleFormat::integer},
      {"24-bit in 3 bytes", chunk("fmt ", fmt_body(1, 1, 16000, 24, 3)), encode_steps(3, false, false), 24,
       SampleFormat::integer},
      {"24-bit in 4 bytes", extensible_fmt(1, 32, 24), encode_steps(4, false, true), 24, SampleFormat::integer},
      {"32-bit", chunk("fmt ", fmt_body(1, 1, 16000, 32, 4)), encode_steps(4, false, false), 32, SampleFormat::integer},
      {"32-bit float", chunk("fmt ", fmt_body(3, 1, 16000, 32, 4)), encode_steps(4, true, false), 32,
       SampleFormat::floating},
      {"extensible float", extensible_fmt(3, 32, 32), encode_steps(4, true, false), 32, SampleFormat::floating},
      {"extensible 16-bit", extensible_fmt(1, 16, 16), encode_steps(2, false, false), 16, SampleFormat::integer},
      {"RF64 16-bit", "", encode_steps(2, false, false), 16, SampleFormat::integer, true},
  };
  std::vector<float> expected;
  for (const int k : reference_steps()) expected.push_back(static_cast<float>(k) / 128.0f);

  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "formats.wav";
    test::write_text_file(path, c.rf64 ? rf64(c.data) : riff(c.fmt + chunk("data", c.data)));
    auto stream = open_wav_sample_stream(path);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->sample_rate, 16000u);
    EXPECT_EQ(stream->channels, 1u);
    EXPECT_EQ(stream->bits_per_sample, c.bits);
    EXPECT_EQ(stream->sample_format, c.format);
    // Reads through a second stream on the same path; the one opened above serves just for the
    // format fields.
    EXPECT_EQ(drain_values(path), expected);
  }
}

TEST(OpenWavSampleStream, FullScaleEnds) {
  test::TempDir dir;
  test::write_text_file(dir / "ends.wav", riff(pcm16_fmt() + chunk("data", pcm16_data({-32768, 32767, 16384}))));
  // The scale is 1 / 32768 on both sides, so the lowest value reaches exactly -1 while the highest
  // stops one step short of 1.
  EXPECT_EQ(drain_values(dir / "ends.wav"), (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.5f}));
  // The literal needs its length because it ends in a zero byte that counts as a sample. Three
  // bytes are an odd body, so a pad byte follows, and the expected three values show that it isn't
  // decoded as a fourth.
  test::write_text_file(dir / "u8.wav", riff(chunk("fmt ", fmt_body(1, 1, 8000, 8, 1)) + chunk("data", std::string("\x80\xFF\x00", 3))));
  EXPECT_EQ(drain_values(dir / "u8.wav"), (std::vector<float>{0.0f, 127.0f / 128.0f, -1.0f}));
}

TEST(OpenWavSampleStream, StereoRf64YieldsLeftAndRightAlternately) {
  test::TempDir dir;
  test::write_text_file(dir / "stereo.wav", rf64(pcm16_data({100, -100, 200, -200, 300, -300}), 2));
  auto stream = open_wav_sample_stream(dir / "stereo.wav");
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->channels, 2u);
  // The skip counts single samples, not frames: 2 passes over one stereo frame, and reading
  // resumes at the left value 200.
  stream->samples.skip(2);
  std::vector<float> rest;
  for (auto& item : drain(stream->samples)) rest.push_back(item.value());
  EXPECT_EQ(rest, (std::vector<float>{200 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f, -300 / 32768.0f}));
}

TEST(OpenWavSampleStream, RefusesFormatsItCannotStream) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const std::string data4 = pcm16_data({1, 2});
  const char* rf64_text = "RF64 audio must use 16-bit PCM; import other media through the app's media converter.";
  // The data lengths are whole frames in every case, such as 8 bytes for two floats or 6 for two
  // 24-bit samples, so the walker has no partial frame to object to. The same rate of 400000 gives
  // a different sentence in RIFF and in RF64.
  const std::vector<Case> cases = {
      {"rf64 float", rf64(encode_steps(4, true, false).substr(0, 8), 1, chunk("fmt ", fmt_body(3, 1, 16000, 32, 4))),
       rf64_text},
      {"rf64 24-bit", rf64(std::string(6, '\0'), 1, chunk("fmt ", fmt_body(1, 1, 16000, 24, 3))), rf64_text},
      {"rf64 bad byte rate", rf64(data4, 1, chunk("fmt ", u16(1) + u16(1) + u32(16000) + u32(1) + u16(2) + u16(16))),
       rf64_text},
      {"rf64 rate too high", rf64(data4, 1, pcm16_fmt(1, 400000)), rf64_text},
      {"riff rate too high", riff(pcm16_fmt(1, 400000) + chunk("data", data4)), "Invalid WAV audio format."},
      {"adpcm", riff(chunk("fmt ", fmt_body(2, 1, 16000, 4, 2)) + chunk("data", data4)),
       "Cannot read WAV audio: unsupported WAV format tag. Import other media through the app's media converter."},
      {"64-bit integers", riff(chunk("fmt ", fmt_body(1, 1, 16000, 64, 8)) + chunk("data", std::string(8, '\0'))),
       "Cannot read WAV audio: unsupported sample size. Import other media through the app's media converter."},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text_file(dir / "f.wav", c.bytes);
    // The walker must accept each file first. This proves that the refusal below comes from the
    // stream's own format checks and not from a damaged chunk structure.
    ASSERT_TRUE(open_saved_meeting_audio(dir / "f.wav"));
    auto stream = open_wav_sample_stream(dir / "f.wav");
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.error);
  }
}

TEST(OpenWavSampleStream, Rf64LosingDataAfterOpeningEndsWithOneErrorItem) {
  test::TempDir dir;
  std::vector<std::int16_t> samples(10000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
  const fs::path path = dir / "shrinking.wav";
  const std::string bytes = rf64(pcm16_data(samples));
  test::write_text_file(path, bytes);
  auto stream = open_wav_sample_stream(path);
  ASSERT_TRUE(stream) << stream.error();
  // The audio takes 20000 bytes, two for each sample, so what remains is the length of everything
  // before it.
  const std::uint64_t header = bytes.size() - 2 * samples.size();
  // The cut has to come after opening, since a file already too short would be refused there by
  // the length checks.
  fs::resize_file(path, header + 2 * 6001 + 1);  // half a sample left at the end

  const auto items = drain(stream->samples);
  // 6001 whole samples survive, and the odd byte can't form another, so item 6002 is the error.
  // The 3999 samples lost don't each produce one.
  ASSERT_EQ(items.size(), 6002u);
  for (std::size_t i = 0; i < 6001; ++i) ASSERT_EQ(items[i].value(), static_cast<float>(i) / 32768.0f) << i;
  ASSERT_FALSE(items.back());
  EXPECT_EQ(items.back().error(), "RF64 audio ended before its declared length: Failed to read enough bytes.");
  // After the error the stream is finished: asking again gives an empty optional, not the same
  // error repeated, so a loop over next() ends.
  EXPECT_FALSE(stream->samples.next());
}

}  // namespace
}  // namespace vx::audio

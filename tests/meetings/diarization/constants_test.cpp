/*
 * Builds small `.npz` archives in memory and checks which of them `load_diarization_constants`
 * accepts, and with which text it refuses the others. `valid_members` gives the accepted set of
 * arrays, `npy` encodes one array and `stored_zip` packs them. Most cases change one thing in a
 * fresh copy of that set, so a failure points at a single rule. An archive is written as
 * `constants.npz` into a temporary folder, and the loader is given the folder, not the file. The
 * last test calls the array reader directly, without an archive.
 */
#include "meetings/diarization/constants.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings::diarization {
namespace {

namespace fs = std::filesystem;

// ----- the arrays and the archive, written byte by byte as NumPy and a stored ZIP lay them out -----

std::uint32_t crc32(std::string_view bytes) {
  // The register starts as all ones and is inverted at the end, as ZIP's CRC-32 demands; leaving
  // out either step gives checksums that a ZIP reader rejects.
  std::uint32_t crc = 0xFFFFFFFFu;
  // Taking each byte as unsigned matters: a signed char of 0x80 or more would be sign-extended and
  // disturb the upper 24 bits of the register.
  for (unsigned char c : bytes) {
    crc ^= c;
    // The mask `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the low byte first, as ZIP and NPY headers need, and drops bits above the sixteenth. 340
// (0x0154) becomes the bytes 54 01.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, which together with `put16` gives full little-endian order.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

struct NpyOptions {
  // The major version also decides the width of the header length in `npy`: two bytes for 1, four
  // bytes for any other value.
  int major = 1;
  int minor = 0;
  // The dictionary text; "{descr}" and "{shape}" are replaced.
  std::string dictionary = "{'descr': '{descr}', 'fortran_order': False, 'shape': {shape}, }";
};

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// A ".npy" file as NumPy writes it: magic, version, header length, the dictionary padded with
// spaces to a multiple of 64 and ended by a line feed, the data.
std::string npy(std::string_view descr, std::string_view shape, std::string_view data, const NpyOptions& o = {}) {
  std::string header = replace_all(replace_all(o.dictionary, "{descr}", descr), "{shape}", shape);
  // The bytes before the dictionary: six of magic, two of version, and two or four of header
  // length. For a version 1.0 scalar "<i8" the dictionary has 55 characters, so 62 spaces and the
  // line feed bring 10 + 55 to 128, and the stored header length is 118.
  const std::size_t prefix = o.major == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(o.major);
  out += static_cast<char>(o.minor);
  // An unsupported major version such as 4 also takes the four-byte form, so that file differs
  // from an accepted version 2 or 3 file in its version byte alone.
  if (o.major == 1) {
    put16(out, static_cast<std::uint32_t>(header.size()));
  } else {
    put32(out, static_cast<std::uint32_t>(header.size()));
  }
  return out + header + std::string(data);
}

// Copies the value's memory as it is, so the result fits the "<" dtypes on a little-endian host.
// The width comes from T, which is why callers name `std::int64_t` for "<i8": a plain int would
// usually give four bytes instead of eight.
template <typename T>
std::string bytes_of(T value) {
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// One archive entry: `name` includes the ".npy" ending, and `bytes` is the whole encoded file,
// header and data.
struct Member {
  std::string name;
  std::string bytes;
};

// A ZIP of stored members with their CRC-32, padded to `total_bytes` by unused bytes before the
// central directory (which names where each member starts).
std::string stored_zip(const std::vector<Member>& members, std::size_t total_bytes = 0) {
  std::string body;
  std::string directory;
  for (const Member& m : members) {
    // Taken before anything of this member is appended, because the directory must point at the
    // start of the local header and not at the data.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    const std::uint32_t crc = crc32(m.bytes);
    const auto size = static_cast<std::uint32_t>(m.bytes.size());
    // The local header. Its fields have fixed widths and a fixed order, so leaving one out would
    // shift everything behind it.
    put32(body, 0x04034b50);
    put16(body, 10);  // version needed: 1.0
    put16(body, 0);   // flags
    put16(body, 0);   // stored
    put16(body, 0);
    put16(body, 0x21);  // a valid DOS date
    put32(body, crc);
    // Compressed and uncompressed size, equal because the member is stored as it is.
    put32(body, size);
    put32(body, size);
    put16(body, static_cast<std::uint32_t>(m.name.size()));
    // No extra field, so the data begins right behind the name.
    put16(body, 0);
    body += m.name;
    body += m.bytes;

    // The directory entry repeats the checksum, sizes and name of the local header; the two must
    // agree. It is collected in a separate string because the directory follows all the members.
    put32(directory, 0x02014b50);
    put16(directory, 0x031e);
    put16(directory, 10);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(m.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The Unix mode of a regular file sits in the upper half of the external attributes. It is
    // read as such because the "made by" field above has 3, Unix, in its high byte.
    put32(directory, 0100644u << 16);
    put32(directory, offset);
    directory += m.name;
  }
  // 22 is the size of the end record without a comment, so `fixed` is the length of the archive
  // without padding.
  const std::size_t fixed = body.size() + directory.size() + 22;
  // Only the end of `body` grows, so the member offsets already noted stay right. A total at or
  // below the natural size adds nothing.
  if (total_bytes > fixed) body += std::string(total_bytes - fixed, '\0');
  std::string out = body + directory;
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint32_t>(members.size()));
  put16(end, static_cast<std::uint32_t>(members.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  // The directory's offset, read after the padding was added; the size from before it would point
  // into the zeros.
  put32(end, static_cast<std::uint32_t>(body.size()));
  put16(end, 0);
  return out + end;
}

// Nine integers, five floats and the silence array make fifteen members. The silence array must
// stay last: the case of an oversized entry reaches it as index 14, and the case of fourteen
// entries drops it with `pop_back`.
std::vector<Member> valid_members() {
  const std::pair<const char*, std::int64_t> integers[] = {
      {"hidden_size", 512},
      {"subsampling_factor", 8},
      {"num_speakers", 8},
      {"chunk_length", 340},
      {"chunk_right_context", 40},
      {"fifo_length", 40},
      {"speaker_cache_update_period", 300},
      {"speaker_cache_length", 264},
      {"speaker_cache_silence_frames_per_speaker", 1},
  };
  const std::pair<const char*, double> floats[] = {{"prediction_score_threshold", 0.25},
                                                   {"latest_frames_score_boost", 0.05},
                                                   {"strong_boost_rate", 0.75},
                                                   {"weak_boost_rate", 1.5},
                                                   {"min_positive_scores_rate", 0.5}};
  std::vector<Member> out;
  for (const auto& [name, value] : integers) out.push_back({std::string(name) + ".npy", npy("<i8", "()", bytes_of(value))});
  for (const auto& [name, value] : floats) out.push_back({std::string(name) + ".npy", npy("<f8", "()", bytes_of(value))});
  std::string silence;
  // A ramp from -0.25 up to 511 / 512 - 0.25 = 0.748046875. No two values are equal, so a wrong
  // index or offset shows when the first or last value is checked.
  for (int i = 0; i < 512; ++i) silence += bytes_of(static_cast<float>(i) / 512.0f - 0.25f);
  out.push_back({"silence_embeds.npy", npy("<f4", "(512,)", silence)});
  return out;
}

// Returns a reference into `members`, so a case changes the entry in place. A name that is not
// there throws, which keeps a misspelt case from testing an unchanged archive.
Member& member(std::vector<Member>& members, std::string_view name) {
  for (Member& m : members) {
    if (m.name == std::string(name) + ".npy") return m;
  }
  throw std::runtime_error("no member " + std::string(name));
}

// `count - 1` values of 0.5 and then `last`, so a non-finite value sits at the very end and a
// check that stops early would miss it. With 2,049 values the data alone is 8,196 bytes, over the
// 8,192 that the entry case needs to exceed.
std::string silence_with(std::size_t count, float last) {
  std::string data;
  for (std::size_t i = 0; i + 1 < count; ++i) data += bytes_of(0.5f);
  return data + bytes_of(last);
}

// ----- the cases -----

struct ArchiveCase {
  // Shown by `SCOPED_TRACE` when an expectation of this case fails.
  std::string name;
  // The archive's bytes from the fifteen valid members.
  std::function<std::string(std::vector<Member>)> archive;
  // Compared as the whole text, except for "Cannot read", a marker that makes the loop check a
  // prefix only.
  std::string error;  // empty: loads
};

TEST(DiarizationConstants, ArchivesMadeAtTestTime) {
  const auto zip = [](std::vector<Member> m) { return stored_zip(m); };
  // Turns a change of the members into an archive maker. `change` is captured by value because the
  // returned lambda outlives this call, and the members come by value, so no case sees another's
  // edits.
  const auto with = [](std::function<void(std::vector<Member>&)> change) {
    return [change](std::vector<Member> m) {
      change(m);
      return stored_zip(m);
    };
  };
  const std::string npy_text = "Invalid or unsupported diarization .npy constant.";
  const std::vector<ArchiveCase> cases = {
      {"valid", zip, ""},
      {"a sixteenth entry", with([](auto& m) { m.push_back({"extra.npy", npy("<i8", "()", bytes_of<std::int64_t>(1))}); }),
       "Unexpected number of diarization constants."},
      {"fourteen entries", with([](auto& m) { m.pop_back(); }), "Unexpected number of diarization constants."},
      {"chunk_length 341", with([](auto& m) { member(m, "chunk_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(341)); }),
       "Unexpected diarization constant chunk_length: 341."},
      {"a negative hidden_size",
       with([](auto& m) { member(m, "hidden_size").bytes = npy("<i8", "()", bytes_of<std::int64_t>(-3)); }),
       "Unexpected diarization constant hidden_size: -3."},
      {"a float mismatch, printed shortest",
       with([](auto& m) { member(m, "latest_frames_score_boost").bytes = npy("<f8", "()", bytes_of(0.1 + 0.2)); }),
       "Unexpected diarization constant latest_frames_score_boost: 0.30000000000000004."},
      {"an integral float mismatch",
       with([](auto& m) { member(m, "weak_boost_rate").bytes = npy("<f8", "()", bytes_of(1.0)); }),
       "Unexpected diarization constant weak_boost_rate: 1."},
      {"the nearest float, not the double",
       with([](auto& m) {
         // 0.05f widened to double is 0.05000000074505806, not 0.05. The stored double is thus
         // compared before any narrowing to float, which would make the two equal.
         member(m, "latest_frames_score_boost").bytes = npy("<f8", "()", bytes_of(static_cast<double>(0.05f)));
       }),
       "Unexpected diarization constant latest_frames_score_boost: 0.05000000074505806."},
      {"chunk_length as <i4", with([](auto& m) { member(m, "chunk_length").bytes = npy("<i4", "()", bytes_of<std::int32_t>(340)); }),
       npy_text},
      {"silence of shape (1, 512)",
       with([](auto& m) { member(m, "silence_embeds").bytes = npy("<f4", "(1, 512)", silence_with(512, 0.0f)); }), npy_text},
      {"silence of shape (511,)",
       with([](auto& m) { member(m, "silence_embeds").bytes = npy("<f4", "(511,)", silence_with(511, 0.0f)); }), npy_text},
      {"silence written (512) without its comma",
       with([](auto& m) { member(m, "silence_embeds").bytes = npy("<f4", "(512)", silence_with(512, 0.0f)); }), npy_text},
      {"silence with a NaN",
       with([](auto& m) {
         member(m, "silence_embeds").bytes = npy("<f4", "(512,)", silence_with(512, std::numeric_limits<float>::quiet_NaN()));
       }),
       "Unexpected diarization constants or non-finite silence embeddings."},
      {"silence with an infinity",
       with([](auto& m) {
         member(m, "silence_embeds").bytes = npy("<f4", "(512,)", silence_with(512, std::numeric_limits<float>::infinity()));
       }),
       "Unexpected diarization constants or non-finite silence embeddings."},
      {"an entry of another name in place of a constant",
       with([](auto& m) { member(m, "fifo_length").name = "fifo.npy"; }), "Missing diarization constant fifo_length."},
      {"two entries of one name", with([](auto& m) { member(m, "fifo_length").name = "chunk_length.npy"; }),
       "Duplicate diarization constant."},
      {"fortran_order True",
       with([](auto& m) {
         // Refused even for a scalar, where the storage order makes no difference to the data.
         member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40),
                                              {.dictionary = "{'descr': '{descr}', 'fortran_order': True, 'shape': {shape}, }"});
       }),
       npy_text},
      {"keys reordered, double quotes, no trailing comma",
       with([](auto& m) {
         // Key order, quote style and the trailing comma are free in a Python literal, so a reader
         // that compares the header with a fixed text would fail here.
         member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40),
                                              {.dictionary = "{\"shape\": {shape}, \"fortran_order\": False, \"descr\": \"{descr}\"}"});
       }),
       ""},
      {"an unknown key",
       with([](auto& m) {
         member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40),
                                              {.dictionary = "{'descr': '{descr}', 'fortran_order': False, 'shape': {shape}, 'x': 1}"});
       }),
       npy_text},
      {"a repeated key",
       with([](auto& m) {
         member(m, "fifo_length").bytes =
             npy("<i8", "()", bytes_of<std::int64_t>(40),
                 {.dictionary = "{'descr': '{descr}', 'descr': '{descr}', 'fortran_order': False, 'shape': {shape}}"});
       }),
       npy_text},
      {"an escape in the dtype",
       with([](auto& m) {
         // The doubled backslash puts the characters \x3c into the file. Python would read them as
         // "<", giving a valid "<i8"; the reader is expected to refuse the escape instead. Without
         // a {descr} placeholder, the dtype argument has no effect here.
         member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40),
                                              {.dictionary = "{'descr': '\\x3ci8', 'fortran_order': False, 'shape': {shape}}"});
       }),
       npy_text},
      {"version 2.0",
       with([](auto& m) { member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40), {.major = 2}); }), ""},
      {"version 3.0",
       with([](auto& m) { member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40), {.major = 3}); }), ""},
      {"version 1.1",
       with([](auto& m) { member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40), {.minor = 1}); }),
       npy_text},
      {"version 4.0",
       with([](auto& m) { member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40), {.major = 4}); }),
       npy_text},
      {"a data byte too many",
       with([](auto& m) { member(m, "fifo_length").bytes = npy("<i8", "()", bytes_of<std::int64_t>(40) + "x"); }), npy_text},
      {"no magic", with([](auto& m) { member(m, "fifo_length").bytes[0] = 'X'; }), npy_text},
      {"exactly 65,536 bytes", [](std::vector<Member> m) { return stored_zip(m, 65'536); }, ""},
      {"65,537 bytes", [](std::vector<Member> m) { return stored_zip(m, 65'537); },
       "Diarization constants archive is too large."},
      {"an entry over 8,192 bytes",
       with([](auto& m) { m[14].bytes = npy("<f4", "(2049,)", silence_with(2049, 0.0f)); }),
       "Unexpected diarization constants ZIP entry."},
      {"not a ZIP archive", [](std::vector<Member>) { return std::string("plain text, not an archive\n"); }, "Cannot read"},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so an archive left by one case cannot satisfy the next.
    test::TempDir dir;
    test::write_text_file(dir / "constants.npz", c.archive(valid_members()));
    auto loaded = load_diarization_constants(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->chunk_length, 340u);
      // The last element shows that the whole array arrived, not just its beginning.
      EXPECT_FLOAT_EQ(loaded->silence_embedding[511], 511.0f / 512.0f - 0.25f);
    } else if (c.error == "Cannot read") {
      ASSERT_FALSE(loaded);
      // The text behind the prefix is left open; it is only printed when the check fails.
      EXPECT_TRUE(loaded.error().starts_with("Cannot read diarization constants: ")) << loaded.error();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.error);
    }
  }
}

TEST(DiarizationConstants, ValuesAndDerivedCounts) {
  test::TempDir dir;
  test::write_text_file(dir / "constants.npz", stored_zip(valid_members()));
  auto c = load_diarization_constants(dir.path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->subsampling_factor, 8u);
  EXPECT_EQ(c->chunk_right_context, 40u);
  EXPECT_EQ(c->fifo_length, 40u);
  EXPECT_EQ(c->speaker_cache_update_period, 300u);
  EXPECT_EQ(c->speaker_cache_length, 264u);
  EXPECT_EQ(c->silence_frames_per_speaker, 1u);
  // The counts agree with 264 / 8 - 1 = 32 cache rows per speaker, one being left for silence,
  // times the rates 0.5, 0.75 and 1.5: 16, 24 and 48.
  EXPECT_EQ(c->min_positive_scores_per_speaker, 16u);
  EXPECT_EQ(c->strong_boost_count, 24u);
  EXPECT_EQ(c->weak_boost_count, 48u);
  EXPECT_EQ(c->prediction_score_threshold, 0.25f);
  // The archive holds the double 0.05, while the loaded value is the nearest float, so exact
  // equality with 0.05f holds.
  EXPECT_EQ(c->latest_frames_score_boost, 0.05f);
  EXPECT_FLOAT_EQ(c->silence_embedding[0], -0.25f);
}

// The three parts share one folder and depend on their order: the missing file must be tried
// before the first archive is written, and the last archive replaces the compressed one.
TEST(DiarizationConstants, ArchiveLevelRefusals) {
  test::TempDir dir;
  // No file at all.
  auto missing = load_diarization_constants(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot open diarization constants: No such file or directory");

  // Saved with compression, as np.savez_compressed does.
  std::vector<test::FixtureEntry> entries;
  // The same members as in the accepted archive, so the refusal comes from how they are packed and
  // not from what they hold.
  for (const Member& m : valid_members()) entries.push_back(test::file_entry(m.name, m.bytes));
  test::write_fixture_archive(dir / "constants.npz", test::FixtureArchiveKind::Zip, entries);
  auto compressed = load_diarization_constants(dir.path());
  ASSERT_FALSE(compressed);
  EXPECT_EQ(compressed.error(), "Unexpected diarization constants ZIP entry.");

  // One flipped data byte: the checksum no longer matches.
  std::string bytes = stored_zip(valid_members());
  // 340 is 0x154, so the needle is 54 01 and six zero bytes, the data of `chunk_length`.
  const std::string needle = bytes_of<std::int64_t>(340);
  const std::size_t at = bytes.find(needle);
  ASSERT_NE(at, std::string::npos);
  // 0x54 becomes 0x55, so the value now reads 341 while the stored checksum still belongs to 340.
  // The error must speak of the CRC and not of an unexpected `chunk_length`, so the checksum has
  // to be verified first.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  test::write_text_file(dir / "constants.npz", bytes);
  auto flipped = load_diarization_constants(dir.path());
  ASSERT_FALSE(flipped);
  EXPECT_NE(flipped.error().find("CRC"), std::string::npos) << flipped.error();
}

TEST(DiarizationConstants, NpyReaderOnItsOwn) {
  // Two by three values of four bytes give the 24 data bytes below.
  constexpr std::uint64_t kShape[] = {2, 3};
  const std::string data(2 * 3 * 4, '\x01');
  auto ok = parse_npy_constant(npy("<f4", "(2, 3)", data), "<f4", kShape);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, data);
  EXPECT_FALSE(parse_npy_constant(npy("<f4", "(2, 3)", data), "<f8", kShape));
  EXPECT_FALSE(parse_npy_constant(npy("<f4", "(3, 2)", data), "<f4", kShape));
  // One data byte short. The next line passes with the same header and full data, so the trailing
  // comma is not what is refused here.
  EXPECT_FALSE(parse_npy_constant(npy("<f4", "(2, 3, )", data.substr(1)), "<f4", kShape));
  EXPECT_TRUE(parse_npy_constant(npy("<f4", "(2, 3, )", data), "<f4", kShape));
  // The first dimension is 2^64, one more than 64 bits can hold; if it wrapped, it would become 0.
  EXPECT_FALSE(parse_npy_constant(npy("<f4", "(18446744073709551616, 3)", data), "<f4", kShape));
  // Refused although the file and the caller agree on "<u8": agreement alone is not enough. The
  // empty shape stands for a scalar.
  EXPECT_FALSE(parse_npy_constant(npy("<u8", "()", bytes_of<std::uint64_t>(1)), "<u8", {}));
  // The explicit length 7 ends the input after the major version, before the minor version and the
  // header length.
  EXPECT_FALSE(parse_npy_constant(std::string("\x93NUMPY\x01", 7), "<i8", {}));
  const auto missing = [] {
    std::map<std::string, std::string> table = {{"a.npy", "x"}};
    auto taken = take_diarization_constant(table, "b");
    // A lookup that succeeds gives an empty text, which then fails the comparison below.
    return taken ? std::string() : taken.error();
  }();
  EXPECT_EQ(missing, "Missing diarization constant b.");
}

}  // namespace
}  // namespace vx::meetings::diarization

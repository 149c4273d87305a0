/*
 * Loads the fixed numbers of the diarization model from a small ZIP of NumPy arrays and refuses an
 * archive that differs from what the code expects. The file size is checked first, then the
 * members are read into a map by name, and each constant is taken out of that map and parsed from
 * its bytes. Scalars must equal a required value exactly, and three further counts are derived
 * from them. A failure at any step ends the load with a text, so no partly filled set is returned.
 */
#include "meetings/diarization/constants.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "common/unicode.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"

namespace vx::meetings::diarization {

namespace fs = std::filesystem;

namespace {

constexpr char kInvalidNpy[] = "Invalid or unsupported diarization .npy constant.";
constexpr std::uint64_t kMaxArchiveBytes = 65'536;
constexpr std::uint64_t kMaxEntryBytes = 8'192;
// The 9 integers, the 5 floats and the silence embedding. A constant added to either table needs
// this number raised too.
constexpr std::size_t kEntryCount = 15;
constexpr std::size_t kMaxHeaderBytes = 4'096;

// A scalar's member name without its ".npy" ending, and the one value the loader accepts for it.
struct IntegerConstant {
  std::string_view name;
  std::int64_t required;
};
// expected_diarization_constants repeats several of these numbers, so a change here must be made
// there as well.
constexpr IntegerConstant kIntegers[] = {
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

struct FloatConstant {
  std::string_view name;
  double required;
};
// 0.05 has no exact binary form, so the archive must hold the same nearest double as the literal
// here.
constexpr FloatConstant kFloats[] = {
    {"prediction_score_threshold", 0.25}, {"latest_frames_score_boost", 0.05}, {"strong_boost_rate", 0.75},
    {"weak_boost_rate", 1.5},             {"min_positive_scores_rate", 0.5},
};

// Copied with memcpy because the bytes of a string need not be aligned for T. There is no bounds
// check: the caller must know that `offset` plus the size of T fits, which parse_npy_constant
// settles by matching the data's length to the shape.
template <typename T>
T little_endian(const std::string& bytes, std::size_t offset = 0) {
  static_assert(std::endian::native == std::endian::little, "the arrays are little-endian");
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The fewest digits that read back as the same double, so 0.05 shows as 0.05 in a failure text. No
// double needs all 64 characters.
std::string shortest(double value) {
  std::array<char, 64> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  return std::string(buffer.data(), end);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A first character other than space exists here, so a last one does too and the length is at
  // least 1.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The same six characters as in trim, so both agree on what counts as space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The NumPy header dictionary as far as this reader accepts it.
struct NpyHeader {
  std::optional<std::string> descr;
  // Set only when the key is there with the value False; True does not get past parse_header.
  bool fortran_given = false;
  // An empty list is the shape of a scalar, while no value means that the key was missing.
  std::optional<std::vector<std::uint64_t>> shape;
};

// A quoted string without backslash at `pos`; its text, with `pos` past the closing quote.
std::optional<std::string_view> quoted(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  const char quote = text[pos];
  const std::size_t close = text.find(quote, pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = text.substr(pos + 1, close - pos - 1);
  // Escapes are not decoded, so a string that has one is refused and not misread.
  if (inside.find('\\') != std::string_view::npos) return std::nullopt;
  pos = close + 1;
  return inside;
}

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

// Takes what stands between the parentheses. Nothing gives no dimensions, and "512," gives one. A
// bare "512" is refused, since in Python a number in parentheses without a comma is not a tuple.
std::optional<std::vector<std::uint64_t>> parse_shape(std::string_view inside) {
  std::vector<std::uint64_t> dims;
  inside = trim(inside);
  if (inside.empty()) return dims;
  std::size_t pieces = 1;
  for (char c : inside) pieces += c == ',' ? 1 : 0;
  if (pieces < 2) return std::nullopt;
  std::size_t start = 0;
  while (start <= inside.size()) {
    std::size_t comma = inside.find(',', start);
    if (comma == std::string_view::npos) comma = inside.size();
    const std::string_view piece = trim(inside.substr(start, comma - start));
    // For "512," the second piece is empty; skipping it keeps the trailing comma from adding a
    // dimension.
    if (!piece.empty()) {
      std::uint64_t value = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // A number too large for 64 bits ends up here as an error.
      if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
      dims.push_back(value);
    }
    start = comma + 1;
  }
  return dims;
}

// Reads one narrow form of Python dictionary: three known keys in any order, each at most once,
// with an optional comma after the last. An unknown key fails. A missing one does not;
// parse_npy_constant looks for that afterwards.
std::optional<NpyHeader> parse_header(std::string_view header) {
  const std::string_view text = trim(header);
  if (text.size() < 2 || text.front() != '{') return std::nullopt;
  NpyHeader out;
  bool descr_seen = false;
  bool fortran_seen = false;
  bool shape_seen = false;
  std::size_t pos = 1;
  skip_space(text, pos);
  for (;;) {
    if (pos >= text.size()) return std::nullopt;
    // Reached for an empty dictionary, after a trailing comma, and after a value with no comma
    // behind it.
    if (text[pos] == '}') {
      ++pos;
      break;
    }
    auto key = quoted(text, pos);
    if (!key) return std::nullopt;
    skip_space(text, pos);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    skip_space(text, pos);
    if (*key == "descr") {
      if (descr_seen) return std::nullopt;
      descr_seen = true;
      auto value = quoted(text, pos);
      if (!value) return std::nullopt;
      out.descr = std::string(*value);
    } else if (*key == "fortran_order") {
      if (fortran_seen) return std::nullopt;
      fortran_seen = true;
      // skip_space leaves `pos` at the end of the text at the latest, so substr cannot throw and a
      // text cut short simply does not match.
      if (text.substr(pos, 5) != "False") return std::nullopt;
      pos += 5;
      out.fortran_given = true;
    } else if (*key == "shape") {
      if (shape_seen) return std::nullopt;
      shape_seen = true;
      if (pos >= text.size() || text[pos] != '(') return std::nullopt;
      const std::size_t close = text.find(')', pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.shape = parse_shape(text.substr(pos + 1, close - pos - 1));
      if (!out.shape) return std::nullopt;
      pos = close + 1;
    } else {
      return std::nullopt;
    }
    skip_space(text, pos);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      // Leaves `pos` on the next key or the closing brace, which is what the top of the loop
      // expects.
      skip_space(text, pos);
    } else if (text[pos] != '}') {
      return std::nullopt;
    }
  }
  // Only white space after the closing brace; the trimmed text ends there.
  if (pos != text.size()) return std::nullopt;
  return out;
}

// 0 stands for a type this reader does not take, and the caller turns it into a failure. The
// accepted ones are little-endian, as the copying reader above requires.
std::size_t element_size(std::string_view dtype) {
  if (dtype == "<f4") return 4;
  if (dtype == "<f8" || dtype == "<i8") return 8;
  return 0;
}

// Every member of the archive by name, each stored and small, read with its checksum checked.
Result<std::map<std::string, std::string>> read_entries(const fs::path& file) {
  // The first pass only counts, so an archive with the wrong number of members is turned away
  // before its contents are read.
  auto count_reader = platform::ArchiveReader::open(file, platform::ArchiveKind::Zip, 8192, true);
  if (!count_reader) return fail("Cannot read diarization constants: " + count_reader.error().text);
  std::size_t count = 0;
  for (;;) {
    auto entry = count_reader->next();
    if (!entry) return fail("Cannot read diarization constants: " + entry.error());
    if (!*entry) break;
    // Stops at the 16th member, which is enough to know that the count is wrong.
    if (++count > kEntryCount) break;
  }
  if (count != kEntryCount) return fail("Unexpected number of diarization constants.");

  // A fresh reader, since the first one has already moved past the members.
  auto reader = platform::ArchiveReader::open(file, platform::ArchiveKind::Zip, 8192, true);
  if (!reader) return fail("Cannot read diarization constants: " + reader.error().text);
  std::map<std::string, std::string> entries;
  for (std::size_t index = 0; index < kEntryCount; ++index) {
    VX_ASSIGN_OR_RETURN(auto entry, reader->next());
    if (!entry) return fail("Unexpected number of diarization constants.");
    // A member must be an uncompressed plain file that states its size. That the size is given is
    // tested before it is used.
    if (!entry->stored || entry->type != platform::ArchiveEntryType::File || !entry->size ||
        *entry->size > kMaxEntryBytes) {
      return fail("Unexpected diarization constants ZIP entry.");
    }
    std::string bytes;
    std::array<std::byte, 4096> buffer{};
    for (;;) {
      VX_ASSIGN_OR_RETURN(const std::size_t got, reader->read(buffer));
      if (got == 0) break;
      bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
      // The declared size bounds the entry; a member that delivers more is not what it says.
      if (bytes.size() > *entry->size) return fail("Unexpected diarization constants ZIP entry.");
    }
    const std::string name = entry->path.value_or("");
    // emplace would keep the first of two equal names and quietly drop the second.
    if (entries.contains(name)) return fail("Duplicate diarization constant.");
    entries.emplace(name, std::move(bytes));
  }
  return entries;
}

}  // namespace

// Gives back only the raw data behind the header, its length already matched to `dtype` and
// `shape`, so callers can read the elements without checks of their own. An empty `shape` asks for
// a scalar.
Result<std::string> parse_npy_constant(std::string_view bytes, std::string_view dtype,
                                       std::span<const std::uint64_t> shape) {
  const auto invalid = [] { return fail(kInvalidNpy); };
  constexpr std::string_view kMagic = "\x93NUMPY";
  if (bytes.size() < 6 || bytes.substr(0, 6) != kMagic) return invalid();
  if (bytes.size() < 8) return invalid();
  const auto major = static_cast<unsigned char>(bytes[6]);
  const auto minor = static_cast<unsigned char>(bytes[7]);
  if (minor != 0) return invalid();
  std::size_t header_length = 0;
  std::size_t header_start = 0;
  if (major == 1) {
    if (bytes.size() < 10) return invalid();
    // Version 1 keeps the header length in two bytes, low one first: 76 00 in hex is 118, so the
    // data starts at 10 + 118 = 128.
    header_length = static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    header_start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return invalid();
    header_length = 0;
    // Versions 2 and 3 use four bytes, taken from the highest at index 11 down to the lowest at
    // index 8.
    for (int k = 3; k >= 0; --k) header_length = (header_length << 8) | static_cast<unsigned char>(bytes[8 + k]);
    header_start = 12;
  } else {
    return invalid();
  }
  // The size checks above put `header_start` within the bytes, so the subtraction cannot wrap
  // around.
  if (header_length > kMaxHeaderBytes || header_length > bytes.size() - header_start) return invalid();
  const std::string_view header = bytes.substr(header_start, header_length);
  if (!text::is_valid_utf8(header) || header.empty() || header.back() != '\n') return invalid();
  auto parsed = parse_header(header);
  if (!parsed) return invalid();
  if (!parsed->descr || *parsed->descr != dtype || dtype.size() != 3) return invalid();
  if (!parsed->fortran_given || !parsed->shape) return invalid();
  // With both ends given, std::equal compares the lengths too, so a scalar and an array of one
  // element do not match.
  if (!std::equal(parsed->shape->begin(), parsed->shape->end(), shape.begin(), shape.end())) return invalid();
  const std::size_t element = element_size(dtype);
  if (element == 0) return invalid();
  // Starts at 1 because a scalar has no dimensions and still one element.
  std::uint64_t count = 1;
  for (std::uint64_t dim : *parsed->shape) {
    // Without this test a huge shape could wrap around to a small count that matches the data. A
    // zero dimension is left out, as it would be divided by.
    if (dim != 0 && count > UINT64_MAX / dim) return invalid();
    count *= dim;
  }
  if (count > UINT64_MAX / element) return invalid();
  const std::string_view data = bytes.substr(header_start + header_length);
  // Extra bytes fail as well as missing ones: an eight-byte scalar needs exactly 8.
  if (data.size() != count * element) return invalid();
  return std::string(data);
}

Result<std::string> take_diarization_constant(std::map<std::string, std::string>& entries, std::string_view name) {
  auto it = entries.find(std::string(name) + ".npy");
  if (it == entries.end()) return fail("Missing diarization constant " + std::string(name) + ".");
  // Moved out before the erase, which destroys the map's string.
  std::string bytes = std::move(it->second);
  entries.erase(it);
  return bytes;
}

// The numbers an accepted archive leads to, written out so that no file is needed. The silence
// embedding is not set, as only the archive has it.
DiarizationConstants expected_diarization_constants() {
  DiarizationConstants c;
  c.subsampling_factor = 8;
  c.chunk_length = 340;
  c.chunk_right_context = 40;
  c.fifo_length = 40;
  c.speaker_cache_update_period = 300;
  c.speaker_cache_length = 264;
  c.silence_frames_per_speaker = 1;
  // These three follow from 264 / 8 - 1 = 32 and the rates 0.5, 0.75 and 1.5, the same sums as
  // load_diarization_constants does.
  c.min_positive_scores_per_speaker = 16;
  c.strong_boost_count = 24;
  c.weak_boost_count = 48;
  c.prediction_score_threshold = 0.25f;
  c.latest_frames_score_boost = 0.05f;
  return c;
}

Result<DiarizationConstants> load_diarization_constants(const fs::path& model_folder) {
  const fs::path file = model_folder / kConstantsFile;
  auto opened = platform::File::open_read(file);
  if (!opened) return fail("Cannot open diarization constants: " + opened.error().text());
  auto size = opened->size();
  if (!size) return fail(size.error().text());
  // Checked on the file's size before the ZIP reader opens it.
  if (*size > kMaxArchiveBytes) return fail("Diarization constants archive is too large.");
  VX_ASSIGN_OR_RETURN(auto entries, read_entries(file));

  std::map<std::string, std::int64_t> integers;
  for (const IntegerConstant& constant : kIntegers) {
    VX_ASSIGN_OR_RETURN(const std::string bytes, take_diarization_constant(entries, constant.name));
    VX_ASSIGN_OR_RETURN(const std::string data, parse_npy_constant(bytes, "<i8", {}));
    const auto value = little_endian<std::int64_t>(data);
    if (value != constant.required) {
      return fail("Unexpected diarization constant " + std::string(constant.name) + ": " + std::to_string(value) + ".");
    }
    integers.emplace(constant.name, value);
  }
  std::map<std::string, double> floats;
  for (const FloatConstant& constant : kFloats) {
    VX_ASSIGN_OR_RETURN(const std::string bytes, take_diarization_constant(entries, constant.name));
    VX_ASSIGN_OR_RETURN(const std::string data, parse_npy_constant(bytes, "<f8", {}));
    const auto value = little_endian<double>(data);
    // Exact equality of the double: NaN differs from every required value.
    if (!(value == constant.required)) {
      return fail("Unexpected diarization constant " + std::string(constant.name) + ": " + shortest(value) + ".");
    }
    floats.emplace(constant.name, value);
  }
  VX_ASSIGN_OR_RETURN(const std::string silence_bytes, take_diarization_constant(entries, "silence_embeds"));
  constexpr std::uint64_t kSilenceShape[] = {kEmbeddingWidth};
  VX_ASSIGN_OR_RETURN(const std::string silence, parse_npy_constant(silence_bytes, "<f4", kSilenceShape));

  DiarizationConstants c;
  bool finite = true;
  for (std::size_t i = 0; i < kEmbeddingWidth; ++i) {
    // Four bytes an element; the parse above made sure that kEmbeddingWidth of them are there.
    c.silence_embedding[i] = little_endian<float>(silence, 4 * i);
    finite = finite && std::isfinite(c.silence_embedding[i]);
  }
  // Each constant taken has left the map. With 15 different names and 15 takes nothing remains, so
  // a leftover shows that kEntryCount and the tables no longer agree.
  if (!entries.empty() || !finite) return fail("Unexpected diarization constants or non-finite silence embeddings.");

  // The cast loses nothing, since each integer has already matched a positive required value.
  const auto u = [&](std::string_view name) { return static_cast<std::uint64_t>(integers.at(std::string(name))); };
  c.subsampling_factor = u("subsampling_factor");
  c.chunk_length = u("chunk_length");
  c.chunk_right_context = u("chunk_right_context");
  c.fifo_length = u("fifo_length");
  c.speaker_cache_update_period = u("speaker_cache_update_period");
  c.speaker_cache_length = u("speaker_cache_length");
  c.silence_frames_per_speaker = u("speaker_cache_silence_frames_per_speaker");
  // An even share of the cache for each speaker, less the silence frames: 264 / 8 - 1 = 32.
  const std::int64_t per_speaker =
      integers.at("speaker_cache_length") / integers.at("num_speakers") - integers.at("speaker_cache_silence_frames_per_speaker");
  // Rounds down: 0.5, 0.75 and 1.5 times 32 give 16, 24 and 48. A negative product becomes 0,
  // because casting a negative double of -1 or below to an unsigned type is undefined.
  const auto derived = [&](std::string_view rate) {
    const double product = std::floor(floats.at(std::string(rate)) * static_cast<double>(per_speaker));
    return product < 0.0 ? std::uint64_t{0} : static_cast<std::uint64_t>(product);
  };
  c.min_positive_scores_per_speaker = derived("min_positive_scores_rate");
  c.strong_boost_count = derived("strong_boost_rate");
  c.weak_boost_count = derived("weak_boost_rate");
  // Narrowed to float only now, after the exact comparison was made on the doubles.
  c.prediction_score_threshold = static_cast<float>(floats.at("prediction_score_threshold"));
  c.latest_frames_score_boost = static_cast<float>(floats.at("latest_frames_score_boost"));
  return c;
}

}  // namespace vx::meetings::diarization

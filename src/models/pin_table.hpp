#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/pinned_file.hpp"

// The published files whose exact size and SHA-256 are known, as data: the embedded
// "models/model-pins.tsv" and, where the build's test seam is compiled in, the rows of the file
// named by VOXTANE_TEST_PINS, which replace the production rows of the same family and model.
namespace vx::models {

inline constexpr std::string_view kPinTableDocument = "models/model-pins.tsv";
inline constexpr std::string_view kPinTableHeader =
    "family\tmodel_id\tlocal_name\tremote_path\tbytes\tsha256\trepository\trevision";
inline constexpr std::string_view kTestPinsVariable = "VOXTANE_TEST_PINS";

// The pin tables a row can belong to. Families ending in "-windows" are Windows builds: read as
// facts and skipped.
namespace pin_family {
inline constexpr std::string_view kCpuWhisper = "cpu-whisper";
inline constexpr std::string_view kCudaSpeech = "cuda-speech";
inline constexpr std::string_view kCpuSherpa = "cpu-sherpa";
inline constexpr std::string_view kLlamaSpeech = "llama-speech";
inline constexpr std::string_view kMetalWhisper = "metal-whisper";
inline constexpr std::string_view kMoonshine = "moonshine";
inline constexpr std::string_view kLocalText = "local-text";
inline constexpr std::string_view kSpeechDetector = "speech-detector";
inline constexpr std::string_view kDiarization = "diarization";
inline constexpr std::string_view kPunctuation = "punctuation";
inline constexpr std::string_view kCpuSpeechRuntime = "cpu-speech-runtime";
inline constexpr std::string_view kCudaSpeechRuntime = "cuda-speech-runtime";
inline constexpr std::string_view kMediaSupport = "media-support";
inline constexpr std::string_view kGranite = "granite";
inline constexpr std::string_view kBonsaiRuntime = "bonsai-runtime";
}  // namespace pin_family

// One row; an empty field of the file is an absent value here.
struct PinRow {
  std::string family;
  std::string model_id;
  std::string local_name;   // the file's path inside its installed folder ("/" between parts)
  std::string remote_path;  // its path at the source, empty when not recorded
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;  // 64 hexadecimal characters
  std::string repository;
  std::string revision;

  // The row as a pinned file of its installed folder.
  PinnedFile pin() const { return PinnedFile{local_name, bytes, sha256}; }
  bool operator==(const PinRow&) const = default;
};

class PinTable {
 public:
  PinTable() = default;

  // Reads the model-pins format strictly, the one reader of the built-in table and of test pins:
  // the exact header line, eight tab-separated fields on every line, each line ended by a line
  // feed (no carriage return, no blank line), known families, safe relative names, decimal sizes,
  // 64-hex digests, no repeated file; "The pin table is not valid: line {}: {}." otherwise.
  // Windows rows are skipped.
  [[nodiscard]] static Result<PinTable> parse(std::string_view text);
  // parse() of a file's contents; "Cannot read the pin table {}: {}" when it cannot be read.
  [[nodiscard]] static Result<PinTable> read_file(const std::filesystem::path& path);

  // This table with every (family, model_id) that `overlay` has replaced by the overlay's rows.
  PinTable overlaid(const PinTable& overlay) const;

  std::span<const PinRow> rows() const { return rows_; }
  // The row of one file, nullptr when the table has none.
  const PinRow* find(std::string_view family, std::string_view model_id, std::string_view local_name) const;
  // The rows of one model in table order.
  std::vector<const PinRow*> model_rows(std::string_view family, std::string_view model_id) const;

 private:
  std::vector<PinRow> rows_;
};

// The embedded table with the test overlay applied where the seam is compiled in and
// VOXTANE_TEST_PINS is set; read once for the process, its use written to standard error and
// recorded as "test-pins-overlay". An overlay that cannot be read leaves nothing pinned.
const PinTable& production_pin_table();

// The embedded table alone; empty (and said on standard error) if it ever failed to parse.
const PinTable& embedded_pin_table();

}  // namespace vx::models

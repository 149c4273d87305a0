/*
 * Parses tab-separated pin rows and writes them over matching entries of a PinTables. The overlay
 * takes its file from an environment variable, parses the whole text, and only then passes the
 * rows on to be grouped by family and model id. Each group replaces the pins of one table entry,
 * or has its key handed back when no entry matches. Parsing ends before a table is touched, so a
 * malformed line leaves the tables unchanged. Groups hold pointers into the caller's rows, which
 * must stay in place until applying ends.
 */
#include "models/test_pins.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "store/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"

namespace vx::models {

namespace {

namespace names = platform::names;

// Must agree with the field indices 0 to 7 used by the parser and with the word "eight" in its
// message.
constexpr std::size_t kColumns = 8;
// 4 << 20 is 4,194,304 bytes, the limit passed to read_up_to.
constexpr std::uint64_t kMaxPinsFileBytes = 4u << 20;

// Keeps empty fields, because an empty size or digest column has a meaning: "a\t\tb" gives "a", ""
// and "b", and a trailing tab adds a last empty field. The views point into the given line, so
// they live no longer than its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

// Both letter cases pass and the parser stores the digest as written, so a later comparison must
// ignore case, as file_matches_pin does.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

PinnedFile to_pin(const ModelPinRow& row) { return PinnedFile{row.local_name, row.bytes, row.sha256}; }

std::vector<PinnedFile> group_files(std::span<const ModelPinRow* const> group) {
  std::vector<PinnedFile> files;
  files.reserve(group.size());
  for (const ModelPinRow* row : group) files.push_back(to_pin(*row));
  return files;
}

// The pointer leads into the table itself, so that the caller can change the entry in place; null
// means no such id.
template <typename Rows>
ModelPins* find_model(Rows& rows, std::string_view id) {
  for (auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Applies one group; false when the tables hold no pins for it.
bool apply_group(PinTables& tables, std::string_view family, std::string_view id,
                 std::span<const ModelPinRow* const> group) {
  // Replaces the file list as a whole instead of merging: a model with three pins and a group of
  // one row ends with one pin. A null model becomes false, which reports the group as skipped.
  auto replace_model = [&](ModelPins* model) {
    if (model == nullptr) return false;
    model->files = group_files(group);
    model->complete = true;
    return true;
  };
  if (family == "cpu-whisper") return replace_model(find_model(tables.cpu_whisper, id));
  if (family == "cuda-speech") return replace_model(find_model(tables.cuda_speech, id));
  if (family == "cpu-sherpa") return replace_model(find_model(tables.cpu_sherpa, id));
  if (family == "llama-speech") {
    for (LlamaSpeechPins& row : tables.llama_speech) {
      if (row.model.id == id) return replace_model(&row.model);
    }
    return false;
  }
  if (family == "moonshine" && id == "moonshine-tiny-streaming") {
    tables.moonshine_tiny = group_files(group);
    return true;
  }
  if (family == "punctuation") {
    // A group is created only together with its first row, so front() is there to read; that row's
    // revision stands for the whole package.
    for (PunctuationPins& package : tables.punctuation) {
      if (package.id != id) continue;
      package.files = group_files(group);
      package.revision = group.front()->revision;
      return true;
    }
    return false;
  }
  if (family == "cpu-speech-runtime" && id == "sherpa-runtime") {
    // The voice detector, when the group names none, stays the one the table had.
    PinnedFile detector{std::string(kVoiceDetectorFile), std::nullopt, std::nullopt};
    // Has to run before the assignment below, which overwrites the list being searched.
    for (const PinnedFile& file : tables.cpu_speech_runtime) {
      if (file.name == kVoiceDetectorFile) detector = file;
    }
    tables.cpu_speech_runtime = runtime_files_from(group_files(group), detector);
    // The ONNX Runtime library also has a pin outside the runtime's list, and both must name the
    // same file. A group without that row leaves the separate pin as it was.
    for (const ModelPinRow* row : group) {
      if (row->local_name == names::kOnnxRuntimeLibrary) tables.onnx_runtime = to_pin(*row);
    }
    return true;
  }
  if (family == "cuda-speech-runtime" && id == "gpu-runtime-cuda13") {
    // The voice detector has a pin of its own; every other row is a library of the runtime.
    tables.cuda_speech_runtime.clear();
    for (const ModelPinRow* row : group) {
      // Rows that is_runtime_download accepts go into neither the library list nor the detector
      // pin.
      if (is_runtime_download(row->local_name)) continue;
      // The library list was emptied above, but the detector pin is only overwritten here, so a
      // group without a detector row keeps the earlier one.
      if (row->local_name == kVoiceDetectorFile) {
        tables.cuda_voice_detector = to_pin(*row);
      } else {
        tables.cuda_speech_runtime.push_back(to_pin(*row));
      }
    }
    return true;
  }
  return false;
}

}  // namespace

Result<std::vector<ModelPinRow>> parse_model_pins_tsv(std::string_view text) {
  std::vector<ModelPinRow> rows;
  std::size_t line_number = 0;
  bool header_seen = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!header_seen) {
      if (line != kPinTableHeader) return fail("The pins file does not begin with the model-pins header line.");
      header_seen = true;
      continue;
    }
    // The carriage return is already gone, so a blank line with a Windows ending is skipped as
    // well.
    if (line.empty()) continue;
    const auto fields = split_tabs(line);
    const auto bad = [&](std::string_view why) {
      return fail(fmt::format("Line {} of the pins file {}.", line_number, why));
    };
    // Must come before the fields are indexed, since fields[7] is read without a further check.
    if (fields.size() != kColumns) return bad("does not have eight tab-separated columns");
    ModelPinRow row{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
                    std::nullopt, std::nullopt, std::string(fields[6]), std::string(fields[7])};
    if (row.family.empty() || row.model_id.empty() || row.local_name.empty()) {
      return bad("lacks its family, model id or local name");
    }
    if (!fields[4].empty()) {
      std::uint64_t bytes = 0;
      const auto [ptr, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), bytes);
      // from_chars stops at the first character that is not a digit, so the end pointer is
      // compared as well: "12x" parses as 12 but is rejected here. A value too large for 64 bits
      // sets ec.
      if (ec != std::errc{} || ptr != fields[4].data() + fields[4].size()) return bad("has a size that is not a number");
      row.bytes = bytes;
    }
    if (!fields[5].empty()) {
      if (!is_hex_digest(fields[5])) return bad("has a SHA-256 that is not 64 hexadecimal digits");
      row.sha256 = std::string(fields[5]);
    }
    rows.push_back(std::move(row));
  }
  // Reached without a header only when the text is empty. A text with just the header succeeds
  // with no rows.
  if (!header_seen) return fail("The pins file does not begin with the model-pins header line.");
  return rows;
}

std::vector<std::string> apply_pin_rows(PinTables& tables, std::span<const ModelPinRow> rows) {
  // Groups in the order they first appear, each with its rows in file order.
  std::vector<std::pair<std::string, std::vector<const ModelPinRow*>>> groups;
  for (const ModelPinRow& row : rows) {
    const std::string key = fmt::format("{}/{}", row.family, row.model_id);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {}});
      // push_back may have moved the groups, so the iterator is taken afresh.
      it = std::prev(groups.end());
    }
    it->second.push_back(&row);
  }
  std::vector<std::string> skipped;
  for (const auto& [key, group] : groups) {
    const ModelPinRow& first = *group.front();
    // A skipped group does not stop the later ones or undo those already applied.
    if (!apply_group(tables, first.family, first.model_id, group)) skipped.push_back(key);
  }
  return skipped;
}

void apply_test_pins_overlay(PinTables& tables) {
#if defined(VOXTANE_TEST_SEAM)
  const char* variable = std::getenv(std::string(kTestPinsVariable).c_str());
  if (variable == nullptr || *variable == '\0') return;
  const std::filesystem::path path(variable);
  auto file = platform::File::open_read(path);
  // Carries an open failure over into text, so that the one branch below reports both open and
  // read errors.
  auto text = file ? file->read_up_to(kMaxPinsFileBytes) : platform::OsResult<std::string>(std::unexpected(file.error()));
  if (!text) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", std::string(kTestPinsVariable).c_str(), path.c_str(),
                 text.error().text().c_str());
    return;
  }
  auto rows = parse_model_pins_tsv(*text);
  if (!rows) {
    std::fprintf(stderr, "%s: %s %s\n", std::string(kTestPinsVariable).c_str(), path.c_str(), rows.error().c_str());
    return;
  }
  for (const std::string& group : apply_pin_rows(tables, *rows)) {
    std::fprintf(stderr, "%s: no pins of %s to replace\n", std::string(kTestPinsVariable).c_str(), group.c_str());
  }
  // The recorded number is that of the parsed rows, including the rows of skipped groups.
  store::record_recognition_event("test-pins-overlay", "", static_cast<std::uint32_t>(::getpid()), 0, 0,
                                      rows->size());
#else
  (void)tables;
#endif
}

}  // namespace vx::models

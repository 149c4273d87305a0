/*
 * Reads the tab-separated pin table into rows and answers lookups on them. Text goes through parse
 * line by line, and read_row turns one line into a PinRow; the first bad line ends the parse with
 * an error, so no half-read table is returned. Lookups are linear scans that hand out pointers
 * into the table's own rows. Two tables are built on first use and kept for the process: the
 * embedded one, and the production one, which is the embedded one with test rows laid over it when
 * a test file is named.
 */
#include "models/pin_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/embedded.hpp"
#include "common/http.hpp"
#include "platform/files.hpp"
#include "store/diagnostics.hpp"

namespace vx::models {

namespace {

// parse refuses a row whose family is missing here, so a new constant in pin_family must be added
// to this list too. Raise or lower the count with it: a count larger than the list leaves an empty
// entry, and a row with an empty family would then match.
constexpr std::array<std::string_view, 15> kFamilies = {
    pin_family::kCpuWhisper,     pin_family::kCudaSpeech,        pin_family::kCpuSherpa,
    pin_family::kLlamaSpeech,    pin_family::kMetalWhisper,      pin_family::kMoonshine,
    pin_family::kLocalText,      pin_family::kSpeechDetector,    pin_family::kDiarization,
    pin_family::kPunctuation,    pin_family::kCpuSpeechRuntime,  pin_family::kCudaSpeechRuntime,
    pin_family::kMediaSupport,   pin_family::kGranite,           pin_family::kBonsaiRuntime,
};
constexpr std::string_view kWindowsSuffix = "-windows";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Visible ASCII only: these fields end up in addresses and file names.
bool visible_ascii(std::string_view text) {
  // A space (0x20), tab and DEL (0x7F) all fail, and so do bytes of 0x80 and above, whether char
  // is signed or not. Empty text passes, so a caller that needs a value must check for that
  // itself.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A relative path whose parts are real names, so that joining it to a folder stays inside it.
bool safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || !visible_ascii(text) || text.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // The bound is <= so that an empty part after a trailing slash is still looked at. For "a/"
  // (size 2) the first pass takes "a" and sets start to 2; the second takes the empty part at 2
  // and refuses the path. For "a/b" start ends at 4, past the size of 3, and the loop stops.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Gives one field more than there are tabs and keeps empty ones: "a\t\tb" yields "a", "" and
  // "b", and an empty line yields one empty field. The fields are views into the line and must not
  // outlive its text.
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

Result<PinRow> read_row(std::string_view line) {
  const std::vector<std::string_view> f = split_tabs(line);
  // Comes before any indexing, since f[0] to f[7] exist only when exactly eight fields were found.
  if (f.size() != 8) return fail(fmt::format("expected 8 tab-separated fields, found {}", f.size()));
  PinRow row;
  row.family = f[0];
  row.model_id = f[1];
  row.local_name = f[2];
  row.remote_path = f[3];
  row.repository = f[6];
  row.revision = f[7];

  if (row.model_id.empty() || !std::all_of(row.model_id.begin(), row.model_id.end(), is_id_char)) {
    return fail(fmt::format("the model id `{}` is not valid", row.model_id));
  }
  if (!safe_relative_path(row.local_name)) return fail(fmt::format("the local name `{}` is not valid", row.local_name));
  // Unlike the local name, the remote path may be empty, which means that it is not recorded.
  if (!row.remote_path.empty() && !safe_relative_path(row.remote_path)) {
    return fail(fmt::format("the remote path `{}` is not valid", row.remote_path));
  }
  if (!visible_ascii(row.repository) || !visible_ascii(row.revision)) {
    return fail("the repository and revision must be visible ASCII without spaces");
  }
  // An empty size leaves bytes absent rather than zero, so that "not recorded" stays distinct from
  // a recorded size of 0.
  if (!f[4].empty()) {
    std::uint64_t bytes = 0;
    const char* end = f[4].data() + f[4].size();
    const auto [ptr, ec] = std::from_chars(f[4].data(), end, bytes);
    // "12x" stops before the end of the field and is refused by ptr != end; a number too large for
    // 64 bits is refused by ec.
    if (ec != std::errc() || ptr != end || !std::all_of(f[4].begin(), f[4].end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return fail(fmt::format("the size `{}` is not a decimal byte count", f[4]));
    }
    row.bytes = bytes;
  }
  if (!f[5].empty()) {
    if (f[5].size() != 64 || !std::all_of(f[5].begin(), f[5].end(), is_hex)) {
      return fail(fmt::format("the digest `{}` is not 64 hexadecimal characters", f[5]));
    }
    // The letter case is kept as written, so whoever compares digests has to ignore case.
    row.sha256 = std::string(f[5]);
  }
  return row;
}

bool windows_family(std::string_view family) {
  // The suffix needs something in front of it: "cpu-whisper-windows" counts, "-windows" alone does
  // not. What stands in front is not compared with kFamilies.
  return family.size() > kWindowsSuffix.size() && family.ends_with(kWindowsSuffix);
}

// The precision argument bounds the output because a string_view need not end in a null character.
void say(std::string_view text) { std::fprintf(stderr, "Voxtane: %.*s\n", static_cast<int>(text.size()), text.data()); }

}  // namespace

Result<PinTable> PinTable::parse(std::string_view text) {
  auto invalid = [](std::size_t line, std::string_view why) {
    return fail(fmt::format("The pin table is not valid: line {}: {}.", line, why));
  };
  PinTable table;
  // Holds family, model id and local name of each row kept so far. The same local name may thus
  // appear under two models, but not twice under one.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++number;
    const std::size_t newline = text.find('\n', start);
    // A file cut off in the middle of its last line is refused here, even when the part that is
    // left would still read as a full row.
    if (newline == std::string_view::npos) return invalid(number, "the last line has no line feed");
    const std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    if (line.find('\r') != std::string_view::npos) return invalid(number, "a carriage return is not allowed");
    if (line.empty()) return invalid(number, "the line is blank");
    if (number == 1) {
      if (line != kPinTableHeader) return invalid(number, "the header line is not the model-pins header");
      continue;
    }
    // Without a tab, find gives npos and the whole line is taken as the family, so such a line is
    // normally reported as an unknown family rather than as a wrong field count.
    const std::string_view family = line.substr(0, line.find('\t'));
    const bool windows = windows_family(family);
    if (!windows && std::find(kFamilies.begin(), kFamilies.end(), family) == kFamilies.end()) {
      return invalid(number, fmt::format("unknown family `{}`", family));
    }
    if (windows) {
      // Kept as facts about the Windows builds; nothing here reads their fields.
      if (const std::size_t n = split_tabs(line).size(); n != 8) {
        return invalid(number, fmt::format("expected 8 tab-separated fields, found {}", n));
      }
      continue;
    }
    auto row = read_row(line);
    if (!row) return invalid(number, row.error());
    if (!seen.emplace(row->family, row->model_id, row->local_name).second) {
      return invalid(number, fmt::format("{} {} {} is listed twice", row->family, row->model_id, row->local_name));
    }
    table.rows_.push_back(std::move(*row));
  }
  // The number stays 0 only for empty text. A table with just the header line is valid and has no
  // rows.
  if (number == 0) return invalid(1, "the header line is missing");
  return table;
}

Result<PinTable> PinTable::read_file(const std::filesystem::path& path) {
  // Far above any real table; a larger file is not a pin table.
  constexpr std::uint64_t kLimit = 16u << 20;
  auto file = platform::File::open_read(path);
  if (!file) return fail(fmt::format("Cannot read the pin table {}: {}", path.string(), file.error().text()));
  // Asking for one byte more than the limit tells a file of exactly 16 MiB (16,777,216 bytes),
  // which is accepted, from a longer one, without reading the longer one to its end.
  auto text = file->read_up_to(kLimit + 1);
  if (!text) return fail(fmt::format("Cannot read the pin table {}: {}", path.string(), text.error().text()));
  if (text->size() > kLimit) return fail(fmt::format("Cannot read the pin table {}: it is too large", path.string()));
  return parse(*text);
}

PinTable PinTable::overlaid(const PinTable& overlay) const {
  PinTable out;
  // Compares family and model id but not the file name, so a model is replaced as a whole. If this
  // table has three files for a model and the overlay has one, the result has that one only.
  auto replaced = [&overlay](const PinRow& row) {
    return std::any_of(overlay.rows_.begin(), overlay.rows_.end(), [&row](const PinRow& o) {
      return o.family == row.family && o.model_id == row.model_id;
    });
  };
  for (const PinRow& row : rows_) {
    if (!replaced(row)) out.rows_.push_back(row);
  }
  // Overlay rows come last in their own order, including those of models this table does not have.
  out.rows_.insert(out.rows_.end(), overlay.rows_.begin(), overlay.rows_.end());
  return out;
}

// The pointer leads into this table's rows, so it is valid only while the table lives and is not
// changed. In a parsed table at most one row can match, because parse refuses repeats.
const PinRow* PinTable::find(std::string_view family, std::string_view model_id, std::string_view local_name) const {
  for (const PinRow& row : rows_) {
    if (row.family == family && row.model_id == model_id && row.local_name == local_name) return &row;
  }
  return nullptr;
}

std::vector<const PinRow*> PinTable::model_rows(std::string_view family, std::string_view model_id) const {
  std::vector<const PinRow*> out;
  for (const PinRow& row : rows_) {
    if (row.family == family && row.model_id == model_id) out.push_back(&row);
  }
  return out;
}

const PinTable& embedded_pin_table() {
  // A function-local static is initialized once, even when several threads make the first call
  // together; the parse cost and any message on standard error come only once.
  static const PinTable table = [] {
    auto text = embedded_document(kPinTableDocument);
    auto parsed = text ? PinTable::parse(*text) : Result<PinTable>(fail("the document is not embedded"));
    if (!parsed) {
      // Nothing is then pinned: every download refuses and no file verifies.
      say(fmt::format("the built-in pin table cannot be used: {}", parsed.error()));
      return PinTable();
    }
    return std::move(*parsed);
  }();
  return table;
}

const PinTable& production_pin_table() {
  // The variable and its file are looked at on the first call only; later changes to either have
  // no effect in this process.
  static const PinTable table = [] {
    const std::optional<std::string> overlay_path = test_seam_value(kTestPinsVariable);
    if (!overlay_path) return embedded_pin_table();
    auto overlay = PinTable::read_file(*overlay_path);
    if (!overlay) {
      // A broken overlay must not quietly fall back to the production pins a test did not mean.
      say(fmt::format("the test pins are ignored and nothing is pinned: {}", overlay.error()));
      return PinTable();
    }
    say(fmt::format("{} test pins replace the production rows of their models.", overlay->rows().size()));
    store::record_recognition_event("test-pins-overlay", "", static_cast<std::uint32_t>(::getpid()), 0, 0,
                                    overlay->rows().size());
    // overlaid builds a new table, so embedded_pin_table() still gives the rows without test pins.
    return embedded_pin_table().overlaid(*overlay);
  }();
  return table;
}

}  // namespace vx::models

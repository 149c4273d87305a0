#include "dictation/history.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"

namespace vx::dictation {

namespace fs = std::filesystem;

namespace {

// Where a reader stops when a member is missing or mistyped: the end of the text.
json::ParseError error_at_end(std::string_view text, std::string message) {
  const std::size_t newline = text.rfind('\n');
  const std::string_view last_line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return {std::move(message), line, text::code_points(last_line).size()};
}

Result<DictationHeader> read_dictation_header(const fs::path& data_dir, const fs::path& path) {
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::read_file_capped(path));
  VX_ASSIGN_OR_RETURN(json::Value value, store::json_error_message(json::parse_strict(bytes), path));
  const auto member = [&](std::string_view key) -> const json::Value* {
    if (!value.is_object()) return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() || !found->is_string() ? nullptr : &*found;
  };
  const json::Value* id = member("id");
  const json::Value* created_at = member("createdAt");
  if (id == nullptr || created_at == nullptr) {
    auto invalid = store::json_error_message(std::unexpected(error_at_end(bytes, "missing header field")), path);
    return fail(std::move(invalid).error());
  }
  return DictationHeader{id->get<std::string>(), created_at->get<std::string>(), {}};
}

bool newer(const DictationHeader& a, const DictationHeader& b) {
  if (a.created != b.created) return a.created > b.created;
  return a.id > b.id;
}

}  // namespace

Result<std::vector<DictationHeader>> list_dictation_history(const store::StoreContext& store, std::size_t limit) {
  if (limit == 0) return std::vector<DictationHeader>{};
  const std::size_t keep = std::min(limit, kMaxHistoryListing);
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  (void)guard;

  const fs::path folder = store.data_dir() / "dictations";
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(fmt::format("Cannot list dictation history: {}", error.message()));

  // A min-heap on "newer" keeps the `keep` newest headers seen so far.
  std::vector<DictationHeader> kept;
  std::size_t taken = 0;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(fmt::format("Cannot inspect dictation history: {}", error.message()));
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    if (taken == kHistoryScanLimit) return fail("Dictation history exceeds the 20,000-record scan limit.");
    const std::string stem = path.stem().string();
    if (!text::is_valid_utf8(stem)) return fail("A dictation filename is invalid.");
    VX_RETURN_IF_ERROR(store::check_record_id(stem));
    VX_ASSIGN_OR_RETURN(DictationHeader header, read_dictation_header(store.data_dir(), path));
    if (header.id != stem) return fail("A dictation record has a mismatched identifier.");
    auto created = parse_rfc3339(header.created_at);
    if (!created) return fail("A dictation record has an invalid creation date.");
    header.created = *created;
    kept.push_back(std::move(header));
    std::push_heap(kept.begin(), kept.end(), newer);
    if (kept.size() > keep) {
      std::pop_heap(kept.begin(), kept.end(), newer);
      kept.pop_back();
    }
    ++taken;
  }
  if (error) return fail(fmt::format("Cannot inspect dictation history: {}", error.message()));
  std::sort(kept.begin(), kept.end(), newer);
  return kept;
}

}  // namespace vx::dictation

/*
 * Keeps dictation records as one JSON file each, named after the record's id, and reads them back
 * singly, as a newest-first listing or as a strict scan. Reading goes through read_record_file for
 * the bytes and the parse, then MemberReader for the typed members. The listing first reads only
 * headers to choose the newest records and then loads those in full; it reports bad files and goes
 * on, while the scan stops at the first one. Functions that do not take the data-store lock leave
 * that to their caller.
 */
#include "dictation/history.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace vx::dictation {

namespace fs = std::filesystem;

namespace {

// Written by write_dictation_record_value and compared by MemberReader::incomplete, so a changed
// spelling would make existing files unreadable.
constexpr std::string_view kComplete = "complete";
constexpr std::string_view kIncomplete = "incomplete";

// Where a reader stops when a member is missing or mistyped: the end of the text.
json::ParseError error_at_end(std::string_view text, std::string message) {
  const std::size_t newline = text.rfind('\n');
  const std::string_view last_line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return {std::move(message), line, text::code_points(last_line).size()};
}

// The parsed object of one record file.
struct ParsedFile {
  // Kept beside the parsed value because an error about a member is placed by the text's end.
  std::string bytes;
  json::Value value;
};

// The path is resolved against the data folder before anything is read, and the read itself is
// capped in size.
Result<ParsedFile> read_record_file(const store::StoreContext& store, const fs::path& path) {
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::read_file_capped(path));
  VX_ASSIGN_OR_RETURN(json::Value value, store::json_error_message(json::parse_strict(bytes), path));
  return ParsedFile{std::move(bytes), std::move(value)};
}

// Reads the members of a parsed record file; a missing required or mistyped member is the
// file's invalid-data error.
class MemberReader {
 public:
  // Holds references only, so the file and the path must outlive the reader.
  MemberReader(const ParsedFile& file, const fs::path& path) : file_(file), path_(path) {}

  // A member of the wrong type gets the same "missing field" message as an absent one.
  Result<std::string> text(std::string_view key) const {
    const json::Value* found = find(key);
    if (found == nullptr || !found->is_string()) return invalid(fmt::format("missing field `{}`", key));
    return found->get<std::string>();
  }
  // Absent and null both mean none; only another type is an error.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json::Value* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return invalid(fmt::format("invalid type for `{}`", key));
    return std::optional<std::string>(found->get<std::string>());
  }
  // A file without the member counts as complete. Any other word is refused rather than taken for
  // one of the two.
  Result<bool> incomplete() const {
    const json::Value* found = find("recognitionCompleteness");
    if (found == nullptr || found->is_null()) return false;
    if (found->is_string() && found->get_ref<const std::string&>() == kComplete) return false;
    if (found->is_string() && found->get_ref<const std::string&>() == kIncomplete) return true;
    return invalid("invalid value for `recognitionCompleteness`");
  }
  // One item that is not a string rejects the whole list instead of being left out.
  Result<std::vector<std::string>> warnings() const {
    const json::Value* found = find("recognitionWarnings");
    if (found == nullptr || found->is_null()) return std::vector<std::string>{};
    std::vector<std::string> out;
    if (found->is_array()) {
      for (const auto& item : *found) {
        if (!item.is_string()) return invalid("invalid type for `recognitionWarnings`");
        out.push_back(item.get<std::string>());
      }
      return out;
    }
    return invalid("invalid type for `recognitionWarnings`");
  }

 private:
  // A file whose top level is not an object behaves as if it had no members, so its first required
  // one is reported as missing.
  const json::Value* find(std::string_view key) const {
    if (!file_.value.is_object()) return nullptr;
    auto found = file_.value.find(std::string(key));
    return found == file_.value.end() ? nullptr : &*found;
  }
  // Wraps the message as a parse error so that it gets the same wording and path treatment as a
  // real one.
  std::unexpected<std::string> invalid(std::string message) const {
    return fail(
        store::json_error_message(std::unexpected(error_at_end(file_.bytes, std::move(message))), path_).error());
  }

  const ParsedFile& file_;
  const fs::path& path_;
};

// None is written as an explicit null, which optional_text reads back as none.
json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Older first: by instant, then by id byte for byte.
bool newer(const DictationHeader& a, const DictationHeader& b) {
  // True when `a` is the later one. Used as the "less than" of the standard algorithms, it makes
  // std::sort put the newest first and leaves the oldest at the front of a heap.
  if (a.created != b.created) return a.created > b.created;
  return a.id > b.id;
}

// The checks every listed or scanned file passes before its header is read: a UTF-8 name that is a
// record id. Empty when the entry is not a record file at all.
std::optional<Result<std::string>> record_file_stem(const fs::path& path) {
  // Three outcomes: nothing for a file to pass over, an error for a bad name, or the stem.
  // "notes.txt" and "x.json.tmp" are passed over, while "x.json" goes on to the checks with "x".
  if (path.extension() != ".json") return std::nullopt;
  std::string stem = path.stem().string();
  if (!text::is_valid_utf8(stem)) return Result<std::string>(fail("A dictation filename is invalid."));
  if (auto checked = store::check_record_id(stem); !checked) return Result<std::string>(fail(checked.error()));
  return Result<std::string>(std::move(stem));
}

Result<DictationHeader> checked_header(const store::StoreContext& store, const fs::path& path,
                                       const std::string& stem) {
  VX_ASSIGN_OR_RETURN(DictationHeader header, read_dictation_file(store, path));
  // Paths are built from ids, so a file whose content names another id could not be found again
  // through it.
  if (header.id != stem) return fail("A dictation record has a mismatched identifier.");
  return header;
}

std::string skipped_problem(std::size_t count, const std::string& first_file, const std::string& first_error) {
  if (count == 1) {
    return fmt::format("The dictation file {} could not be listed and was left untouched: {}", first_file,
                       first_error);
  }
  return fmt::format("{} dictation files could not be listed and were left untouched; the first, {}: {}", count,
                     first_file, first_error);
}

}  // namespace

fs::path dictation_folder(const store::StoreContext& store) { return store.data_dir() / kHistoryFolder; }

// Puts the id into the path as it is; an id from a caller is checked beforehand, as
// load_dictation_record_locked does.
fs::path dictation_record_path(const store::StoreContext& store, std::string_view id) {
  return dictation_folder(store) / (std::string(id) + ".json");
}

// Building JSON can throw, so the catch turns that into the Result the callers expect.
Result<json::Value> write_dictation_record_value(const DictationRecord& record) {
  try {
    json::Value value = json::Value::object();
    value["id"] = record.id;
    value["createdAt"] = record.createdAt;
    value["raw"] = record.raw;
    value["published"] = record.published;
    value["targetApp"] = optional_value(record.targetApp);
    value["preModelText"] = optional_value(record.preModelText);
    value["publicationStage"] = optional_value(record.publicationStage);
    value["guardReason"] = optional_value(record.guardReason);
    value["cleanupStatus"] = optional_value(record.cleanupStatus);
    value["recognitionCompleteness"] = record.incomplete ? kIncomplete : kComplete;
    value["recognitionWarnings"] = json::string_list_value(record.recognitionWarnings);
    return value;
  } catch (const std::exception&) {
    return fail("Could not serialize app data.");
  }
}

Result<> store_dictation_record(const store::StoreContext& store, const fs::path& path,
                                const DictationRecord& record) {
  // Everything that can fail before the write comes first, so a path or serialization error leaves
  // an existing file as it was.
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(json::Value value, write_dictation_record_value(record));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::serialize_data_file(value));
  return store::write_file_atomic(path, bytes);
}

// Takes no lock itself, which lets list_dictation_history call it while holding the data-store
// lock.
Result<DictationRecord> load_dictation_record(const store::StoreContext& store, std::string_view id) {
  const fs::path path = dictation_record_path(store, id);
  VX_ASSIGN_OR_RETURN(ParsedFile file, read_record_file(store, path));
  const MemberReader read(file, path);
  DictationRecord record;
  VX_ASSIGN_OR_RETURN(record.id, read.text("id"));
  VX_ASSIGN_OR_RETURN(record.createdAt, read.text("createdAt"));
  VX_ASSIGN_OR_RETURN(record.raw, read.text("raw"));
  VX_ASSIGN_OR_RETURN(record.published, read.text("published"));
  VX_ASSIGN_OR_RETURN(record.targetApp, read.optional_text("targetApp"));
  VX_ASSIGN_OR_RETURN(record.preModelText, read.optional_text("preModelText"));
  VX_ASSIGN_OR_RETURN(record.publicationStage, read.optional_text("publicationStage"));
  VX_ASSIGN_OR_RETURN(record.guardReason, read.optional_text("guardReason"));
  VX_ASSIGN_OR_RETURN(record.cleanupStatus, read.optional_text("cleanupStatus"));
  VX_ASSIGN_OR_RETURN(record.incomplete, read.incomplete());
  VX_ASSIGN_OR_RETURN(record.recognitionWarnings, read.warnings());
  // The members are read before this comparison, so a malformed file is reported as such and not
  // as a mismatch.
  if (record.id != id) return fail("The dictation record has a mismatched identifier.");
  // store_completed_dictation makes the same two checks before writing, so a file changed since
  // then is held to the same rule.
  VX_RETURN_IF_ERROR(store::check_text_field("Raw dictation", record.raw));
  VX_RETURN_IF_ERROR(store::check_text_field("Published dictation", record.published));
  return record;
}

Result<DictationRecord> load_dictation_record_locked(const store::StoreContext& store, std::string_view id) {
  // A bad id is refused before the lock is taken or a path built. The guard then lasts until the
  // record is loaded.
  VX_RETURN_IF_ERROR(store::check_record_id(id));
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  return load_dictation_record(store, id);
}

// Parses the whole file but asks only for these two members, so a fault in another member shows up
// only when the record is loaded.
Result<DictationHeader> read_dictation_file(const store::StoreContext& store, const fs::path& path) {
  VX_ASSIGN_OR_RETURN(ParsedFile file, read_record_file(store, path));
  const MemberReader read(file, path);
  DictationHeader header;
  VX_ASSIGN_OR_RETURN(header.id, read.text("id"));
  VX_ASSIGN_OR_RETURN(header.created_at, read.text("createdAt"));
  return header;
}

Result<DictationListing> list_dictation_history(const store::StoreContext& store, std::size_t limit) {
  // Returns without the lock or a look at the folder, so even an unreadable folder gives an empty
  // listing.
  if (limit == 0) return DictationListing{};
  const std::size_t keep = std::min(limit, kMaxHistoryListing);
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  (void)guard;

  std::error_code error;
  fs::directory_iterator it(dictation_folder(store), error);
  // A missing folder lands here too: it is an error, not an empty history.
  if (error) return fail(fmt::format("Cannot list dictation history: {}", error.message()));

  std::size_t skipped = 0;
  std::string first_file;
  std::string first_error;
  const auto skip = [&](const fs::path& path, std::string why) {
    // Counts every skipped file but remembers only the first, the one skipped_problem names.
    if (skipped++ == 0) {
      first_file = path.filename().string();
      first_error = std::move(why);
    }
  };

  // A min-heap on "newer" keeps the `keep` newest headers seen so far.
  std::vector<DictationHeader> kept;
  std::size_t taken = 0;
  bool over_limit = false;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(fmt::format("Cannot inspect dictation history: {}", error.message()));
    const fs::path path = it->path();
    auto stem = record_file_stem(path);
    if (!stem) continue;
    // Tested only once another record file has turned up, so a folder with exactly the limit is
    // not reported as exceeding it.
    if (taken == kHistoryScanLimit) {
      over_limit = true;
      break;
    }
    if (!*stem) {
      skip(path, stem->error());
      continue;
    }
    auto header = checked_header(store, path, **stem);
    if (!header) {
      skip(path, header.error());
      continue;
    }
    // Order goes by the parsed instant because the text can mislead: 10:00+02:00 is earlier than
    // 09:00Z on the same day.
    auto created = parse_rfc3339(header->created_at);
    if (!created) {
      skip(path, "A dictation record has an invalid creation date.");
      continue;
    }
    header->created = *created;
    kept.push_back(std::move(*header));
    std::push_heap(kept.begin(), kept.end(), newer);
    // The heap's front is the oldest header, and pop_heap moves it to the back for removal. With
    // `keep` at 2 and instants 1, 3, 2 arriving, the third push drops 1 and leaves 3 and 2. No
    // more than `keep` + 1 headers are held at once.
    if (kept.size() > keep) {
      std::pop_heap(kept.begin(), kept.end(), newer);
      kept.pop_back();
    }
    // Reached only by files that passed every check, so skipped ones do not use up the scan limit.
    ++taken;
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop; without
  // this test a broken scan would pass for a complete one.
  if (error) return fail(fmt::format("Cannot inspect dictation history: {}", error.message()));
  std::sort(kept.begin(), kept.end(), newer);

  DictationListing listing;
  for (const auto& header : kept) {
    // The same lock is still held, so this uses the variant that takes none. A record that fails
    // now is counted as skipped and not replaced by an older one, so the listing can be shorter
    // than `keep`.
    auto record = load_dictation_record(store, header.id);
    if (!record) {
      skip(dictation_record_path(store, header.id), record.error());
      continue;
    }
    listing.records.push_back(std::move(*record));
  }
  std::string problem;
  if (over_limit) {
    problem = "Dictation history exceeds the 20,000-record scan limit; the newest of the first 20,000 are listed.";
  }
  if (skipped > 0) {
    // Both messages can apply; the limit comes first, with a space between them.
    if (!problem.empty()) problem += ' ';
    problem += skipped_problem(skipped, first_file, first_error);
  }
  if (!problem.empty()) listing.problem = std::move(problem);
  return listing;
}

// All or nothing: one bad name or header fails the scan, so a caller never works from a partial
// list. Entries come in directory order, and the data-store lock is not taken here.
Result<std::vector<HistoryEntry>> scan_dictation_history(const store::StoreContext& store) {
  const fs::path folder = dictation_folder(store);
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), folder));
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(fmt::format("Cannot list dictation history: {}", error.message()));
  std::vector<HistoryEntry> entries;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(fmt::format("Cannot inspect dictation history: {}", error.message()));
    const fs::path path = it->path();
    auto stem = record_file_stem(path);
    if (!stem) continue;
    if (!*stem) return fail(stem->error());
    VX_RETURN_IF_ERROR(checked_header(store, path, **stem));
    // The stem is moved only now, after checked_header has compared it with the id in the file.
    entries.push_back({std::move(**stem), path});
  }
  if (error) return fail(fmt::format("Cannot inspect dictation history: {}", error.message()));
  return entries;
}

}  // namespace vx::dictation

/*
 * Keeps the learned entries in one JSON file of the data directory, read and written as a whole.
 * Loading takes the bytes through a strict reader, a schema check and the entry rules, so one bad
 * entry refuses the entire file; saving applies the same rules first. An edit holds the data-store
 * lock while it compares the submitted list with the stored one, reads the dictation records it
 * cites and replaces the file. The pruning load drops sources whose records are gone, then the
 * non-manual entries left without any. Loading, pruning and the plain save take no lock
 * themselves.
 */
#include "dictation/learning.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/strict_object.hpp"
#include "common/unicode.hpp"
#include "dictation/history.hpp"
#include "dictation/learning_rules.hpp"
#include "store/settings.hpp"

namespace vx::dictation {

namespace fs = std::filesystem;

namespace {

// The order must follow the LearnedKind enumerators: both conversions cast between the enum and an
// index here, so "correction" is 0 and "style" is 3.
constexpr std::array<std::string_view, 4> kKindTexts = {"correction", "canonical", "context", "style"};
constexpr std::size_t kMaxIdBytes = 128;
// Checked before the character limit, so 5000 ASCII letters fail as invalid text while 200 fail as
// too long.
constexpr std::size_t kMaxLearnedBytes = 4096;
constexpr std::size_t kMaxLearnedCharacters = 120;
constexpr std::size_t kMaxScopeBytes = 1024;
constexpr std::size_t kMaxSourceTypeBytes = 64;

template <typename T>
using Parsed = std::expected<T, json::ParseError>;

fs::path learning_path(const store::StoreContext& store) { return store.data_dir() / kLearningFileName; }

// Ids of dictation records become file names, so dots, separators and non-ASCII bytes are refused:
// "../x" fails. 128 bytes pass, 129 do not.
bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Expects text that is already trimmed; otherwise a string of blanks would count as not empty.
bool bounded_text(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.size() <= kMaxLearnedBytes && !store::contains_control_chars(trimmed);
}

std::string without_whitespace(std::string_view text) {
  std::string out;
  // Steps by whole code points so that a multi-byte character is kept or dropped as one; progress
  // depends on each decoded length being at least 1.
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    if (!text::is_whitespace(d.code_point)) out.append(text.substr(at, d.length));
    at += d.length;
  }
  return out;
}

// A canonical entry may change only case and spacing: heard "git hub" and text "GitHub" both
// reduce to "github" and pass, "git lab" does not. Without a heard text there is nothing to
// compare.
Result<> check_canonical(const LearnedEntry& entry) {
  if (!entry.heard) return {};
  if (text::to_lower(without_whitespace(*entry.heard)) != text::to_lower(without_whitespace(text::trim(entry.text)))) {
    return fail(std::string(kLearnedCanonicalMismatch));
  }
  return {};
}

// Rule 8 of an entry: what its source type allows; true when the spelling rule still follows.
Result<bool> check_provenance(const LearnedEntry& entry) {
  const auto refuse = [] { return fail(std::string(kLearnedProvenance)); };
  if (entry.sourceType == kSourceTypeManual) {
    // A manual entry has no dictation behind it, so it must be pinned and must list no sources.
    if (!entry.sourceIds.empty() || !entry.userPinned) return refuse();
    if (entry.kind == LearnedKind::canonical) {
      VX_RETURN_IF_ERROR(check_canonical(entry));
      // False skips the spelling rule, since the canonical comparison has already settled how far
      // the two texts may differ.
      return false;
    }
    // Manual context and style entries are accepted without a spelling comparison; only a
    // correction goes on to it.
    return entry.kind == LearnedKind::correction;
  }
  if (entry.sourceType == kSourceTypeDictation) {
    // The opposite of a manual entry: at least one source record, not pinned, and no kind but a
    // correction.
    if (entry.sourceIds.empty() || entry.userPinned || entry.kind != LearnedKind::correction) return refuse();
    return true;
  }
  return refuse();
}

// The file's reader: the two keys required, unknown keys skipped, every value of its exact type.
class LearningReader {
 public:
  explicit LearningReader(const ai::StrictDocument& document) : document_(document) {}

  Parsed<LearningFile> file() const {
    const std::string_view root = document_.root();
    auto members = object(root);
    if (!members) return std::unexpected(std::move(members).error());
    LearningFile file;
    for (const json::RawMember& member : *members) {
      if (member.key == "schemaVersion") {
        auto version = document_.u32(member.raw_value);
        if (!version) return std::unexpected(std::move(version).error());
        file.schemaVersion = *version;
      } else if (member.key == "entries") {
        auto elements = document_.elements(member.raw_value);
        if (!elements) return std::unexpected(std::move(elements).error());
        for (std::string_view element : *elements) {
          auto entry = this->entry(element);
          if (!entry) return std::unexpected(std::move(entry).error());
          file.entries.push_back(std::move(*entry));
        }
      }
    }
    // Looked for after the values are read, so a malformed value is reported before a missing key.
    // The error points at the last character of the root, which exists because object() has
    // already refused an empty value.
    for (std::string_view key : {"schemaVersion", "entries"}) {
      if (ai::find_member(*members, key) == nullptr) {
        return std::unexpected(document_.error_at(root.data() + root.size() - 1, "missing field `" + std::string(key) + "`"));
      }
    }
    return file;
  }

 private:
  Parsed<std::vector<json::RawMember>> object(std::string_view value) const {
    if (value.empty() || value.front() != '{') {
      return std::unexpected(document_.error_at(value, "invalid type: expected an object"));
    }
    auto members = json::parse_object_members(value);
    // The member parser's message is kept, but its position is replaced by the start of this value
    // within the document.
    if (!members) return std::unexpected(document_.error_at(value, members.error().message));
    return std::move(*members);
  }

  Parsed<bool> flag(std::string_view value) const {
    // Compares the raw JSON token, so a quoted "true" or the number 1 is refused.
    if (value == "true" || value == "false") return value == "true";
    return std::unexpected(document_.error_at(value, "invalid type: expected a boolean"));
  }

  Parsed<std::optional<std::string>> optional_string(std::string_view value) const {
    // Null becomes an absent text, whereas "" stays a present, empty one; validation later refuses
    // that for `heard` but accepts it for `scope`.
    if (value == "null") return std::optional<std::string>();
    auto text = document_.string(value);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
  }

  // No key is required here: a member missing from the file keeps the initial value of
  // LearnedEntry, and validate_learned_entry decides whether that is acceptable.
  Parsed<LearnedEntry> entry(std::string_view value) const {
    auto members = object(value);
    if (!members) return std::unexpected(std::move(members).error());
    LearnedEntry entry;
    for (const json::RawMember& member : *members) {
      const std::string_view raw = member.raw_value;
      std::optional<json::ParseError> error;
      // Cannot return from entry() itself, so it leaves a failure in `error`, which is tested
      // after each member; the first bad member therefore ends the reading. The target is assigned
      // only on success.
      const auto take = [&](auto parsed, auto& into) {
        if (parsed) {
          into = std::move(*parsed);
        } else {
          error = std::move(parsed).error();
        }
      };
      if (member.key == "id") {
        take(document_.string(raw), entry.id);
      } else if (member.key == "kind") {
        auto word = document_.string(raw);
        if (!word) return std::unexpected(std::move(word).error());
        const auto kind = learned_kind_from_text(*word);
        if (!kind) {
          return std::unexpected(document_.error_at(
              raw, "unknown variant `" + *word + "`, expected one of `correction`, `canonical`, `context`, `style`"));
        }
        entry.kind = *kind;
      } else if (member.key == "text") {
        take(document_.string(raw), entry.text);
      } else if (member.key == "heard") {
        take(optional_string(raw), entry.heard);
      } else if (member.key == "scope") {
        take(optional_string(raw), entry.scope);
      } else if (member.key == "sourceIds") {
        auto elements = document_.elements(raw);
        if (!elements) return std::unexpected(std::move(elements).error());
        // A repeated key replaces the earlier list instead of adding to it.
        entry.sourceIds.clear();
        for (std::string_view element : *elements) {
          auto id = document_.string(element);
          if (!id) return std::unexpected(std::move(id).error());
          entry.sourceIds.push_back(std::move(*id));
        }
      } else if (member.key == "sourceType") {
        take(document_.string(raw), entry.sourceType);
      } else if (member.key == "enabled") {
        take(flag(raw), entry.enabled);
      } else if (member.key == "userPinned") {
        take(flag(raw), entry.userPinned);
      }
      if (error) return std::unexpected(std::move(*error));
    }
    return entry;
  }

  // Not owned: the document must outlive the reader, as it does in load_learning, where the reader
  // is a temporary.
  const ai::StrictDocument& document_;
};

bool not_found(const std::error_code& error) {
  // `not_a_directory` counts too: when a parent in the path is not a folder, the file cannot
  // exist.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The record reader's sentences for a failure of the system rather than of the file.
bool read_failure(std::string_view error) {
  // Matches on message prefixes, so these must stay in step with the wording of the record reader.
  // A system failure not recognised here would make check_learning_source answer `gone`, and
  // pruning would then drop a source that may still exist.
  return error.starts_with("Cannot read ") || error.starts_with("Cannot inspect data file: ") ||
         error.starts_with("Cannot resolve the app data path: ");
}

// Looks at the directory entry without following a link, so a dangling link is not missing. Errors
// other than "not there" also give false, leaving the verdict to the actual read.
bool record_file_missing(const store::StoreContext& store, std::string_view id) {
  std::error_code error;
  (void)fs::symlink_status(dictation_record_path(store, id), error);
  return error && not_found(error);
}

// Gives blank text and absent text one form: "  " becomes no value, " abc " becomes "abc".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(text::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// The enum value is used directly as an index, so `kind` must be one of the four named in
// kKindTexts.
std::string_view learned_kind_text(LearnedKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

// The match is exact: "Correction" with a capital gives no kind.
std::optional<LearnedKind> learned_kind_from_text(std::string_view text) {
  const auto found = std::find(kKindTexts.begin(), kKindTexts.end(), text);
  if (found == kKindTexts.end()) return std::nullopt;
  return static_cast<LearnedKind>(found - kKindTexts.begin());
}

std::string_view default_learning_source_type() { return kSourceTypeDictation; }

// Every member is written, with null for an absent heard text or scope, which both readers turn
// back into an absent value.
json::Value learned_entry_value(const LearnedEntry& entry) {
  json::Value value = json::Value::object();
  value["id"] = entry.id;
  value["kind"] = learned_kind_text(entry.kind);
  value["text"] = entry.text;
  value["heard"] = entry.heard ? json::Value(*entry.heard) : json::Value(nullptr);
  value["scope"] = entry.scope ? json::Value(*entry.scope) : json::Value(nullptr);
  value["sourceIds"] = json::string_list_value(entry.sourceIds);
  value["sourceType"] = entry.sourceType;
  value["enabled"] = entry.enabled;
  value["userPinned"] = entry.userPinned;
  return value;
}

// Checks only the types of the members that are present and skips unknown keys. The limits and
// provenance rules are not applied, so the result still needs validate_learned_entry.
Result<LearnedEntry> learned_entry_from_value(const json::Value& value) {
  if (!value.is_object()) return fail("invalid type: expected struct LearnedEntry");
  LearnedEntry entry;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& member = it.value();
    if (key == "id") {
      VX_ASSIGN_OR_RETURN(entry.id, json::to_string(member, key));
    } else if (key == "kind") {
      // The result is a position in kKindTexts, hence the cast to the enum.
      VX_ASSIGN_OR_RETURN(const std::size_t kind, json::to_enum(member, key, kKindTexts));
      entry.kind = static_cast<LearnedKind>(kind);
    } else if (key == "text") {
      VX_ASSIGN_OR_RETURN(entry.text, json::to_string(member, key));
    } else if (key == "heard") {
      VX_ASSIGN_OR_RETURN(entry.heard, json::to_optional_string(member, key));
    } else if (key == "scope") {
      VX_ASSIGN_OR_RETURN(entry.scope, json::to_optional_string(member, key));
    } else if (key == "sourceIds") {
      VX_ASSIGN_OR_RETURN(entry.sourceIds, json::to_string_list(member, key));
    } else if (key == "sourceType") {
      VX_ASSIGN_OR_RETURN(entry.sourceType, json::to_string(member, key));
    } else if (key == "enabled") {
      VX_ASSIGN_OR_RETURN(entry.enabled, json::to_bool(member, key));
    } else if (key == "userPinned") {
      VX_ASSIGN_OR_RETURN(entry.userPinned, json::to_bool(member, key));
    }
  }
  return entry;
}

// The first broken rule decides the message. Text and heard are measured trimmed but the entry is
// not altered, so trimming for storage is left to save_learning_entries.
Result<> validate_learned_entry(const LearnedEntry& entry) {
  if (!plain_id(entry.id)) return fail(std::string(kLearnedIdInvalid));
  const std::string_view written = text::trim(entry.text);
  if (!bounded_text(written)) return fail(std::string(kLearnedTextInvalid));
  if (text::count_code_points(written) > kMaxLearnedCharacters) return fail(std::string(kLearnedTextTooLong));
  if (!entry.heard) {
    // Only a correction needs a heard text; other kinds may omit it, but one that is given must
    // meet the same limits.
    if (entry.kind == LearnedKind::correction) return fail(std::string(kLearnedHeardMissing));
  } else {
    const std::string_view heard = text::trim(*entry.heard);
    if (!bounded_text(heard)) return fail(std::string(kLearnedHeardInvalid));
    if (text::count_code_points(heard) > kMaxLearnedCharacters) return fail(std::string(kLearnedHeardTooLong));
  }
  if (entry.scope && (entry.scope->size() > kMaxScopeBytes || store::contains_control_chars(*entry.scope))) {
    return fail(std::string(kLearnedScopeInvalid));
  }
  if (text::trim(entry.sourceType).empty() || entry.sourceType.size() > kMaxSourceTypeBytes ||
      store::contains_control_chars(entry.sourceType)) {
    return fail(std::string(kLearnedSourceTypeInvalid));
  }
  if (entry.sourceIds.size() > kMaxLearnedSources) return fail(std::string(kLearnedTooManySources));
  if (!std::all_of(entry.sourceIds.begin(), entry.sourceIds.end(), plain_id)) {
    return fail(std::string(kLearnedSourceIdInvalid));
  }
  // Comes after the size and character checks, so the comparisons inside work on bounded text.
  VX_ASSIGN_OR_RETURN(const bool spelling_follows, check_provenance(entry));
  // The empty fallback is not reached: only corrections ask for this rule, and one without a heard
  // text was refused above.
  if (spelling_follows && !is_short_spelling_correction(entry.heard.value_or(std::string()), written)) {
    return fail(std::string(kLearnedNotSpelling));
  }
  return {};
}

Result<> validate_learning(std::span<const LearnedEntry> entries) {
  if (entries.size() > kMaxLearnedEntries) return fail(std::string(kLearningTooLarge));
  // Holds views into `entries`, which is not modified while the set lives.
  std::set<std::string_view> ids;
  std::set<std::pair<std::string, std::string>> corrections;
  for (const LearnedEntry& entry : entries) {
    // Disabled entries count here as well, and a repeated id is reported before any other fault of
    // that entry.
    if (!ids.insert(entry.id).second) return fail(std::string(kLearnedIdsNotUnique));
    VX_RETURN_IF_ERROR(validate_learned_entry(entry));
    if (!entry.enabled || entry.kind != LearnedKind::correction) continue;
    // Two enabled corrections may not share heard text and scope ignoring case. "Teh" without a
    // scope and "teh" with an empty scope both give ("teh", "") and conflict; disabling one of
    // them resolves it.
    std::pair key{text::to_lower(entry.heard.value_or(std::string())), text::to_lower(entry.scope.value_or(std::string()))};
    if (!corrections.insert(std::move(key)).second) return fail(std::string(kLearnedConflict));
  }
  return {};
}

Result<std::vector<LearnedEntry>> load_learning(const store::StoreContext& store) {
  const fs::path path = learning_path(store);
  std::error_code error;
  (void)fs::symlink_status(path, error);
  // Only a file that is not there is an empty list; any other failure is the reader's to report.
  if (error && not_found(error)) return std::vector<LearnedEntry>{};
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(const std::string bytes, store::read_file_capped(path));
  // Brings a failure to open the document and a failure of the reader into one result, so both get
  // the same message naming the path. The parsed file owns its strings, so it may outlive the
  // document.
  Parsed<LearningFile> parsed = [&]() -> Parsed<LearningFile> {
    auto document = ai::StrictDocument::open(bytes);
    if (!document) return std::unexpected(std::move(document).error());
    return LearningReader(*document).file();
  }();
  if (!parsed) {
    auto invalid = store::json_error_message(std::unexpected(std::move(parsed).error()), path);
    return fail(std::move(invalid).error());
  }
  // Tested only after the entries were read, so a file of another schema whose entries do not fit
  // this reader reports a parse error instead.
  if (parsed->schemaVersion != kLearningSchemaVersion) return fail(std::string(kLearningSchemaUnsupported));
  VX_RETURN_IF_ERROR(validate_learning(parsed->entries));
  return std::move(parsed->entries);
}

Result<> save_learning_file(const store::StoreContext& store, std::span<const LearnedEntry> entries) {
  // Runs before the disk is touched, so an invalid list leaves the existing file as it was.
  VX_RETURN_IF_ERROR(validate_learning(entries));
  const fs::path path = learning_path(store);
  // An empty list is stored as no file at all, which load_learning reads back as an empty list.
  if (entries.empty()) return store::remove_data_file(store.data_dir(), path);
  json::Value list = json::Value::array();
  for (const LearnedEntry& entry : entries) list.push_back(learned_entry_value(entry));
  json::Value root = json::Value::object();
  root["schemaVersion"] = kLearningSchemaVersion;
  root["entries"] = std::move(list);
  return store::write_json_file(store.data_dir(), path, root);
}

// The id goes into a path unchecked, so callers must pass a plain one; ids from load_learning have
// passed that check.
SourceState check_learning_source(const store::StoreContext& store, std::string_view id) {
  if (record_file_missing(store, id)) return SourceState::gone;
  auto record = load_dictation_record(store, id);
  if (record) return SourceState::present;
  // Any other error means the record is there but is not valid, and such a record no longer counts
  // as a source.
  if (!read_failure(record.error())) return SourceState::gone;
  // A record removed between the look and the read is gone after all.
  return record_file_missing(store, id) ? SourceState::gone : SourceState::unreadable;
}

// The caller should hold the data-store lock, since the file is read, the records are checked and
// the file is rewritten as separate steps.
Result<std::vector<LearnedEntry>> load_learning_pruned(const store::StoreContext& store, const SourceCheck& check) {
  VX_ASSIGN_OR_RETURN(std::vector<LearnedEntry> entries, load_learning(store));
  bool unsure = false;
  for (LearnedEntry& entry : entries) {
    std::erase_if(entry.sourceIds, [&](const std::string& id) {
      const SourceState state = check(store, id);
      // An unreadable source keeps its id; the flag covers the whole list, so one such record
      // holds back the write for every entry.
      unsure = unsure || state == SourceState::unreadable;
      return state == SourceState::gone;
    });
  }
  // Must come before the save, because validation refuses a dictation entry without sources. One
  // with a gone and a present record keeps the latter and stays.
  std::erase_if(entries, [](const LearnedEntry& entry) {
    return entry.sourceType != kSourceTypeManual && entry.sourceIds.empty();
  });
  // A record that could not be read this time may read again: nothing is written on its account.
  if (unsure) return entries;
  VX_RETURN_IF_ERROR(save_learning_file(store, entries));
  return entries;
}

// The submitted list replaces the stored one, so a stored entry left out of it is deleted. The
// returned list carries the trimmed texts and the new ids.
Result<std::vector<LearnedEntry>> save_learning_entries(const store::StoreContext& store,
                                                        std::vector<LearnedEntry> entries) {
  // Held until return, so the stored list, the cited records and the final write belong to one
  // consistent state.
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  (void)guard;
  VX_ASSIGN_OR_RETURN(const std::vector<LearnedEntry> stored, load_learning(store));
  for (LearnedEntry& entry : entries) {
    // Done before validation and saving, so the rules judge exactly what is written.
    entry.text = std::string(text::trim(entry.text));
    entry.heard = trimmed_or_none(entry.heard);
    entry.scope = trimmed_or_none(entry.scope);
    // An empty id marks a new entry. Only pinned manual ones without sources may be added this
    // way; a dictation entry must already be stored.
    if (entry.id.empty()) {
      if (!entry.sourceIds.empty() || entry.sourceType != kSourceTypeManual || !entry.userPinned) {
        return fail(std::string(kNewLearningNeedsManual));
      }
      entry.id = store::new_record_id();
    } else {
      const auto same = std::find_if(stored.begin(), stored.end(), [&](const LearnedEntry& s) { return s.id == entry.id; });
      if (same == stored.end()) return fail(std::string(kLearnedEntryDeleted));
      // Text, heard, scope, kind and `enabled` may be edited, but not where the entry came from.
      // The lists are compared in order, so the same ids rearranged also count as a change.
      if (same->sourceIds != entry.sourceIds || same->sourceType != entry.sourceType ||
          same->userPinned != entry.userPinned) {
        return fail(std::string(kLearningProvenanceChanged));
      }
    }
    for (const std::string& id : entry.sourceIds) {
      // Only a record identifier names a file here; anything else never reaches a path.
      if (!plain_id(id)) return fail(std::string(kLearnedSourceIdInvalid));
      // Uses the variant that expects the lock to be held already. Unlike pruning, a single record
      // that fails to load refuses the whole save.
      VX_RETURN_IF_ERROR(load_dictation_record(store, id));
    }
  }
  VX_RETURN_IF_ERROR(validate_learning(entries));
  VX_RETURN_IF_ERROR(save_learning_file(store, entries));
  // Raised only once the save holds: a failed save changed nothing a running dictation must know.
  store.privacy_revision().fetch_add(1);
  return entries;
}

// Lets the caller edit the match in place. Disabled entries match too, and the pointer is valid
// only while the underlying storage is neither moved nor resized.
LearnedEntry* find_entry_by_heard_scope(std::span<LearnedEntry> entries, std::string_view heard,
                                        std::string_view scope) {
  for (LearnedEntry& entry : entries) {
    if (entry.kind != LearnedKind::correction || !entry.heard || !entry.scope) continue;
    if (text::equals_ascii_ci(*entry.heard, heard) && text::equals_ascii_ci(*entry.scope, scope)) return &entry;
  }
  return nullptr;
}

}  // namespace vx::dictation

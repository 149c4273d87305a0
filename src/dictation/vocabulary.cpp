/*
 * Reads, checks and writes the user's list of heard and written phrases, kept as one JSON file,
 * and turns it into rules for a session. Loading parses the file strictly, tests its schema
 * version and then validates the entries; saving tidies the entries, validates them and only then
 * takes the data-store lock to write. Validation refuses a whole list at its first broken rule,
 * whereas storable_vocabulary drops or disables single entries to get a list that can be kept.
 * Reading takes no lock here.
 */
#include "dictation/vocabulary.hpp"

#include <algorithm>
#include <expected>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/strict_object.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dictation/vocabulary_value.hpp"
#include "store/settings.hpp"

namespace vx::dictation {

namespace fs = std::filesystem;

namespace {

using Parsed = std::expected<VocabularyFile, json::ParseError>;

// Blankness is judged on the trimmed phrase but length on the phrase as given, in bytes, so outer
// blanks and multi-byte letters count towards the limit.
bool phrase_valid(std::string_view phrase) {
  return !text::trim(phrase).empty() && phrase.size() <= kMaxVocabularyPhraseBytes &&
         !store::contains_control_chars(phrase);
}

// Compares the raw JSON text, so a quoted "true" and the number 1 are both refused.
std::expected<bool, json::ParseError> read_bool(const ai::StrictDocument& document, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(document.error_at(value, "invalid type: expected a boolean"));
}

// A member the record requires, reported at the object's closing brace when it is missing.
std::expected<std::string_view, json::ParseError> required(const ai::StrictDocument& document,
                                                           std::string_view object,
                                                           const std::vector<json::RawMember>& members,
                                                           std::string_view key) {
  if (const json::RawMember* member = ai::find_member(members, key)) return member->raw_value;
  return std::unexpected(document.error_at(object.data() + object.size() - 1, "missing field `" + std::string(key) + "`"));
}

std::expected<std::vector<json::RawMember>, json::ParseError> object_members(const ai::StrictDocument& document,
                                                                             std::string_view object) {
  // Tested ahead of the member parser so that an array or a string gets a type message instead of
  // a syntax error.
  if (object.empty() || object.front() != '{') {
    return std::unexpected(document.error_at(object, "invalid type: expected an object"));
  }
  auto members = json::parse_object_members(object);
  if (!members) return std::unexpected(document.error_at(object, members.error().message));
  return std::move(*members);
}

// Values are converted in file order and the first bad one ends the parse, so a wrong type is
// reported before a missing member.
std::expected<VocabularyEntry, json::ParseError> parse_entry(const ai::StrictDocument& document,
                                                             std::string_view object) {
  auto members = object_members(document, object);
  if (!members) return std::unexpected(std::move(members).error());
  VocabularyEntry entry;
  // Unknown keys are skipped; the five are read where they stand, then the missing ones reported.
  for (const json::RawMember& member : *members) {
    if (member.key == "id" || member.key == "heard" || member.key == "written") {
      auto text = document.string(member.raw_value);
      if (!text) return std::unexpected(std::move(text).error());
      (member.key == "id" ? entry.id : member.key == "heard" ? entry.heard : entry.written) = std::move(*text);
    } else if (member.key == "enabled") {
      auto flag = read_bool(document, member.raw_value);
      if (!flag) return std::unexpected(std::move(flag).error());
      entry.enabled = *flag;
    } else if (member.key == "scope") {
      // A null scope and an absent one both leave the entry without a scope, which is why the key
      // is not among the required ones below.
      if (member.raw_value == "null") continue;
      auto text = document.string(member.raw_value);
      if (!text) return std::unexpected(std::move(text).error());
      entry.scope = std::move(*text);
    }
  }
  // The order here decides which gap is named: an object without "heard" and "enabled" reports
  // `heard`.
  for (std::string_view key : {"id", "heard", "written", "enabled"}) {
    if (auto found = required(document, object, *members, key); !found) return std::unexpected(std::move(found).error());
  }
  return entry;
}

// One bad entry fails the whole file. The result has the right shape only; the version's value and
// the rules for entries are left to the callers.
Parsed parse_vocabulary_file(std::string_view text) {
  auto document = ai::StrictDocument::open(text);
  if (!document) return std::unexpected(std::move(document).error());
  const std::string_view root = document->root();
  auto members = object_members(*document, root);
  if (!members) return std::unexpected(std::move(members).error());
  VocabularyFile file;
  for (const json::RawMember& member : *members) {
    if (member.key == "schemaVersion") {
      // Any number that fits 32 bits passes. Since the version is judged after parsing, a file of
      // another version with differently shaped entries gives a parse error, not the version
      // message.
      auto version = document->u32(member.raw_value);
      if (!version) return std::unexpected(std::move(version).error());
      file.schemaVersion = *version;
    } else if (member.key == "entries") {
      auto elements = document->elements(member.raw_value);
      if (!elements) return std::unexpected(std::move(elements).error());
      for (std::string_view element : *elements) {
        auto entry = parse_entry(*document, element);
        if (!entry) return std::unexpected(std::move(entry).error());
        file.entries.push_back(std::move(*entry));
      }
    }
  }
  for (std::string_view key : {"schemaVersion", "entries"}) {
    if (auto found = required(*document, root, *members, key); !found) return std::unexpected(std::move(found).error());
  }
  return file;
}

json::Value vocabulary_file_value(const VocabularyFile& file) {
  json::Value entries = json::Value::array();
  for (const VocabularyEntry& entry : file.entries) entries.push_back(vocabulary_entry_value(entry));
  json::Value root = json::Value::object();
  root["schemaVersion"] = file.schemaVersion;
  root["entries"] = std::move(entries);
  return root;
}

fs::path vocabulary_path(const store::StoreContext& store) { return store.data_dir() / kVocabularyFileName; }

}  // namespace

// Writes the scope as null when there is none, so all five keys are present and parse_entry reads
// the same entry back.
json::Value vocabulary_entry_value(const VocabularyEntry& entry) {
  json::Value value = json::Value::object();
  value["id"] = entry.id;
  value["heard"] = entry.heard;
  value["written"] = entry.written;
  value["enabled"] = entry.enabled;
  value["scope"] = entry.scope ? json::Value(*entry.scope) : json::Value(nullptr);
  return value;
}

// Changes nothing and returns the first broken rule. Phrases are compared as they stand, so a
// caller that wants outer blanks ignored has to trim first, as save_vocabulary_file does.
Result<> validate_vocabulary(std::span<const VocabularyEntry> entries) {
  if (entries.size() > kMaxVocabularyEntries) return fail(std::string(kVocabularyTooLarge));
  // The views point into the entries' own ids, which stay put for the length of this call; the
  // heard phrases need owned strings because they are lower-cased copies.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> enabled_heard;
  ids.reserve(entries.size());
  enabled_heard.reserve(entries.size());
  for (const VocabularyEntry& entry : entries) {
    VX_RETURN_IF_ERROR(store::check_record_id(entry.id));
    if (!ids.insert(entry.id).second) return fail(std::string(kVocabularyIdsNotUnique));
    if (!phrase_valid(entry.heard) || !phrase_valid(entry.written)) return fail(std::string(kVocabularyPhraseInvalid));
    if (entry.scope && (entry.scope->size() > kMaxVocabularyScopeBytes || store::contains_control_chars(*entry.scope))) {
      return fail(std::string(kVocabularyScopeInvalid));
    }
    // Only enabled entries enter the set. "Git Hub" and "git hub" clash when both are enabled, but
    // pass once either is disabled.
    if (entry.enabled && !enabled_heard.insert(text::to_lower(entry.heard)).second) {
      return fail(std::string(kVocabularyHeardNotUnique));
    }
  }
  return {};
}

// Makes a list fit the phrase, scope, count and duplicate rules instead of refusing it. Ids are
// passed through unchecked, so validate_vocabulary can still refuse the result.
std::vector<VocabularyEntry> storable_vocabulary(std::vector<VocabularyEntry> entries) {
  std::vector<VocabularyEntry> kept;
  std::unordered_set<std::string> enabled_heard;
  for (VocabularyEntry& entry : entries) {
    // Counts kept entries, so skipped ones do not use up the limit; whatever follows the last
    // place is dropped.
    if (kept.size() == kMaxVocabularyEntries) break;
    entry.heard = std::string(text::trim(entry.heard));
    entry.written = std::string(text::trim(entry.written));
    if (!phrase_valid(entry.heard) || !phrase_valid(entry.written)) continue;
    if (entry.scope && (entry.scope->size() > kMaxVocabularyScopeBytes || store::contains_control_chars(*entry.scope))) {
      continue;
    }
    // The first enabled entry for a heard phrase wins and later ones are kept but switched off.
    // Coming after the skips, this never lets a dropped entry claim a phrase.
    if (entry.enabled && !enabled_heard.insert(text::to_lower(entry.heard)).second) entry.enabled = false;
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Gives the entries as the file has them, without validation; load_vocabulary adds that.
Result<std::vector<VocabularyEntry>> read_vocabulary_entries(const store::StoreContext& store) {
  const fs::path path = vocabulary_path(store);
  std::error_code error;
  (void)fs::status(path, error);
  // An error from the status query counts as having no list and is not passed on, unlike a failure
  // to resolve or read the path below.
  if (error) return std::vector<VocabularyEntry>{};
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(const std::string bytes, store::read_file_capped(path));
  Parsed parsed = parse_vocabulary_file(bytes);
  if (!parsed) {
    auto invalid = store::json_error_message(std::unexpected(std::move(parsed).error()), path);
    return fail(std::move(invalid).error());
  }
  // Older and newer versions are refused alike; nothing is converted.
  if (parsed->schemaVersion != kVocabularySchemaVersion) return fail(std::string(kVocabularySchemaUnsupported));
  return std::move(parsed->entries);
}

// A single entry that breaks a rule, for instance after an edit by hand, makes the whole load
// fail.
Result<std::vector<VocabularyEntry>> load_vocabulary(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(std::vector<VocabularyEntry> entries, read_vocabulary_entries(store));
  VX_RETURN_IF_ERROR(validate_vocabulary(entries));
  return entries;
}

// Returns the list as written, with new ids and trimmed phrases, so the caller can go on with what
// is on disk.
Result<std::vector<VocabularyEntry>> save_vocabulary_file(const store::StoreContext& store,
                                                          std::vector<VocabularyEntry> entries) {
  for (VocabularyEntry& entry : entries) {
    // Done before validation, so a new id passes through the same checks as the given ones.
    if (entry.id.empty()) entry.id = store::new_record_id();
    entry.heard = std::string(text::trim(entry.heard));
    entry.written = std::string(text::trim(entry.written));
    if (entry.scope) {
      // A scope of blanks becomes no scope, which leaves one form for an unscoped entry in the
      // file.
      entry.scope = std::string(text::trim(*entry.scope));
      if (entry.scope->empty()) entry.scope.reset();
    }
  }
  // A list that breaks a rule never reaches the lock, so the file on disk stays as it was.
  VX_RETURN_IF_ERROR(validate_vocabulary(entries));
  // The guard lives to the end of the function and so covers the write; without the lock nothing
  // is written.
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  (void)guard;
  VocabularyFile file{kVocabularySchemaVersion, std::move(entries)};
  VX_RETURN_IF_ERROR(write_vocabulary_file(store, vocabulary_path(store), file));
  // The entries were moved into the file value, so they are taken back from there.
  return std::move(file.entries);
}

// Neither validates nor locks: both are up to the caller, and save_vocabulary_file does them
// first.
Result<> write_vocabulary_file(const store::StoreContext& store, const fs::path& path, const VocabularyFile& file) {
  return store::write_json_file(store.data_dir(), path, vocabulary_file_value(file));
}

// Looks at disabled entries too and returns the first match. Only ASCII case is ignored, so "É"
// and "é" differ here though validation lower-cases with to_lower. The pointer is into the
// caller's storage and ends with it.
const VocabularyEntry* find_vocabulary_entry_by_heard(std::span<const VocabularyEntry> entries,
                                                      std::string_view phrase) {
  const std::string_view wanted = text::trim(phrase);
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const VocabularyEntry& entry) { return text::equals_ascii_ci(entry.heard, wanted); });
  return found == entries.end() ? nullptr : &*found;
}

// Three enabled entries of which one has a scope give three phrase rules and one scoped rule, as a
// scoped entry goes into both lists.
SessionRules session_rules(std::span<const VocabularyEntry> entries) {
  SessionRules rules;
  for (const VocabularyEntry& entry : entries) {
    if (!entry.enabled) continue;
    rules.phrases.push_back({entry.heard, entry.written, {}, true});
    // Trimmed again because entries read from the file need not have passed through a save; a
    // blank scope counts as none.
    const std::string_view scope = entry.scope ? text::trim(*entry.scope) : std::string_view();
    if (!scope.empty()) rules.scoped.push_back({entry.written, {entry.heard}, std::string(scope), entry.id, false, false});
  }
  return rules;
}

}  // namespace vx::dictation

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"
#include "store/store.hpp"

// The user's vocabulary: how phrases that recognition produces are to be written, kept in
// "vocabulary.json" in the data directory, with the rules every stored list satisfies.
namespace vx::dictation {

inline constexpr std::string_view kVocabularyFileName = "vocabulary.json";
inline constexpr std::uint32_t kVocabularySchemaVersion = 1;
inline constexpr std::size_t kMaxVocabularyEntries = 2000;
inline constexpr std::size_t kMaxVocabularyPhraseBytes = 4096;
inline constexpr std::size_t kMaxVocabularyScopeBytes = 1024;

inline constexpr std::string_view kVocabularyTooLarge = "Vocabulary is limited to 2,000 entries.";
inline constexpr std::string_view kVocabularyIdsNotUnique = "Vocabulary identifiers must be unique.";
inline constexpr std::string_view kVocabularyPhraseInvalid =
    "Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.";
inline constexpr std::string_view kVocabularyScopeInvalid =
    "Vocabulary scopes must be 1,024 bytes or fewer without control characters.";
inline constexpr std::string_view kVocabularyHeardNotUnique =
    "Only one enabled correction is allowed for each heard phrase.";
inline constexpr std::string_view kVocabularySchemaUnsupported =
    "This vocabulary file uses an unsupported schema version.";

struct VocabularyEntry {
  std::string id;
  std::string heard;
  std::string written;
  bool enabled = true;
  std::optional<std::string> scope;

  friend bool operator==(const VocabularyEntry&, const VocabularyEntry&) = default;
};

struct VocabularyFile {
  std::uint32_t schemaVersion = kVocabularySchemaVersion;
  std::vector<VocabularyEntry> entries;
};

// The first broken rule's sentence, in rule order; touches no file.
[[nodiscard]] Result<> validate_vocabulary(std::span<const VocabularyEntry> entries);
// What of a list made elsewhere (the former product's) the rules above can keep, in its order:
// phrases a vocabulary cannot hold are left out, a repeated enabled heard phrase stays but turned
// off, and nothing past the entry limit. Trims as the save does.
[[nodiscard]] std::vector<VocabularyEntry> storable_vocabulary(std::vector<VocabularyEntry> entries);

// The stored entries, not validated (the caller holds the data-store lock): a missing file is an
// empty list; the errors of reading and parsing, and of a schema other than 1.
[[nodiscard]] Result<std::vector<VocabularyEntry>> read_vocabulary_entries(const store::StoreContext& store);

// read_vocabulary_entries, then validate_vocabulary: the entries exactly as stored. The caller
// holds the data-store lock.
[[nodiscard]] Result<std::vector<VocabularyEntry>> load_vocabulary(const store::StoreContext& store);

// Trims the texts, gives an empty id a new one, drops a blank scope, validates (before the lock),
// then writes the file under the data-store lock; the list as saved.
[[nodiscard]] Result<std::vector<VocabularyEntry>> save_vocabulary_file(const store::StoreContext& store,
                                                                        std::vector<VocabularyEntry> entries);

// Writes one file in its pretty form; the caller holds the data-store lock and validated the list.
[[nodiscard]] Result<> write_vocabulary_file(const store::StoreContext& store, const std::filesystem::path& path,
                                             const VocabularyFile& file);

// The first entry whose heard text equals the trimmed phrase, ASCII letters compared without
// regard to case; nullptr when there is none.
const VocabularyEntry* find_vocabulary_entry_by_heard(std::span<const VocabularyEntry> entries,
                                                      std::string_view phrase);

// The clean-up rules a vocabulary gives, for dictation sessions and meeting clean-up alike: a
// phrase rule for every enabled entry and a scoped rule for every enabled entry with a scope that
// is not blank, in file order.
struct SessionRules {
  std::vector<cleanup::VocabularyTerm> phrases;
  std::vector<cleanup::DictationVocabularyRecord> scoped;
};
SessionRules session_rules(std::span<const VocabularyEntry> entries);

}  // namespace vx::dictation

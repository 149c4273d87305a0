#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/store.hpp"

// The learned corrections: how the user wants particular words written, learned from corrected
// dictations or saved by hand, kept in "learning.json" in the data directory with the rules every
// stored list satisfies.
namespace vx::dictation {

inline constexpr std::string_view kLearningFileName = "learning.json";
inline constexpr std::uint32_t kLearningSchemaVersion = 1;
inline constexpr std::size_t kMaxLearnedEntries = 256;
inline constexpr std::size_t kMaxLearnedSources = 32;
inline constexpr std::string_view kSourceTypeManual = "manual";
inline constexpr std::string_view kSourceTypeDictation = "dictationCorrection";

inline constexpr std::string_view kLearningSchemaUnsupported = "This learning file uses an unsupported schema version.";
inline constexpr std::string_view kLearningTooLarge = "Learned memory is limited to 256 entries.";
inline constexpr std::string_view kLearnedIdsNotUnique = "Learned entry identifiers must be unique.";
inline constexpr std::string_view kLearnedConflict =
    "Resolve conflicting corrections within the same scope before enabling them.";
inline constexpr std::string_view kLearnedIdInvalid = "Invalid learned entry identifier.";
inline constexpr std::string_view kLearnedTextInvalid =
    "Learned text must contain between 1 and 4,096 bytes without control characters.";
inline constexpr std::string_view kLearnedTextTooLong =
    "Learned entries are limited to 120 characters; save longer edits as explicit vocabulary or keep them in the "
    "record.";
inline constexpr std::string_view kLearnedHeardMissing = "Correction entries require a heard phrase.";
inline constexpr std::string_view kLearnedHeardInvalid =
    "Learned heard phrase must contain between 1 and 4,096 bytes without control characters.";
inline constexpr std::string_view kLearnedHeardTooLong = "Learned heard phrases are limited to 120 characters.";
inline constexpr std::string_view kLearnedScopeInvalid =
    "Learned scopes must be 1,024 bytes or fewer without control characters.";
inline constexpr std::string_view kLearnedSourceTypeInvalid =
    "Learned source type must be 1-64 bytes without control characters.";
inline constexpr std::string_view kLearnedTooManySources = "Learned entries track at most 32 source records.";
inline constexpr std::string_view kLearnedSourceIdInvalid = "Invalid learned source identifier.";
inline constexpr std::string_view kLearnedProvenance =
    "Keep source-derived learning separate from independently saved vocabulary.";
inline constexpr std::string_view kLearnedNotSpelling =
    "Learn a short spelling correction, not a quantity or instruction change.";
inline constexpr std::string_view kLearnedCanonicalMismatch =
    "Canonical entries supply spelling. Use a scoped correction for a different heard form.";
inline constexpr std::string_view kNewLearningNeedsManual =
    "New manual learning must be explicitly saved without source references.";
inline constexpr std::string_view kLearnedEntryDeleted =
    "This learned entry was deleted. Reload Vocabulary before saving.";
inline constexpr std::string_view kLearningProvenanceChanged =
    "Learning provenance cannot be changed. Save an independent vocabulary entry explicitly.";

// In this order: the first two apply to dictated text, the last two never.
enum class LearnedKind : std::uint8_t { correction, canonical, context, style };

std::string_view learned_kind_text(LearnedKind kind);
// The kind a word names, or none.
std::optional<LearnedKind> learned_kind_from_text(std::string_view text);

std::string_view default_learning_source_type();

// One learned entry; the members in the order of the file.
struct LearnedEntry {
  std::string id;
  LearnedKind kind = LearnedKind::correction;
  std::string text;
  std::optional<std::string> heard;
  std::optional<std::string> scope;
  std::vector<std::string> sourceIds;
  std::string sourceType = std::string(kSourceTypeDictation);
  bool enabled = true;
  bool userPinned = false;

  friend bool operator==(const LearnedEntry&, const LearnedEntry&) = default;
};

struct LearningFile {
  std::uint32_t schemaVersion = kLearningSchemaVersion;
  std::vector<LearnedEntry> entries;
};

// The entry with its nine members in order, absent texts as null.
json::Value learned_entry_value(const LearnedEntry& entry);
// An entry object as the commands receive it: every key optional with its default, unknown keys
// ignored; a mistyped member or an unknown kind is refused.
[[nodiscard]] Result<LearnedEntry> learned_entry_from_value(const json::Value& value);

// The sentence of the first rule the entry breaks.
[[nodiscard]] Result<> validate_learned_entry(const LearnedEntry& entry);
// The list's limits, then each entry in order: a repeated id, its own rules, a conflicting
// enabled correction.
[[nodiscard]] Result<> validate_learning(std::span<const LearnedEntry> entries);

// The stored entries, validated; a missing file is an empty list. A file that cannot be read,
// parsed or validated is left as it is. The caller holds the data-store lock.
[[nodiscard]] Result<std::vector<LearnedEntry>> load_learning(const store::StoreContext& store);

// Validates and writes the whole list; an empty list removes the file. The caller holds the
// data-store lock.
[[nodiscard]] Result<> save_learning_file(const store::StoreContext& store, std::span<const LearnedEntry> entries);

// How a source record reads now.
enum class SourceState : std::uint8_t {
  present,
  // Deleted, damaged or over the size limit: it will not read again.
  gone,
  // It exists but could not be read this time (an I/O failure, no descriptor left, no access).
  unreadable,
};
using SourceCheck = std::function<SourceState(const store::StoreContext& store, std::string_view id)>;

// What load_dictation_record makes of the record of `id` now. The caller holds the data-store lock.
SourceState check_learning_source(const store::StoreContext& store, std::string_view id);

// load_learning without the sources that are gone and without the non-manual entries left without
// one, written back. A source that is only unreadable now is kept, and then the file is left as it
// is in this call. The caller holds the data-store lock.
[[nodiscard]] Result<std::vector<LearnedEntry>> load_learning_pruned(const store::StoreContext& store,
                                                                    const SourceCheck& check = check_learning_source);

// The body of save_learning: under the data-store lock, the edited list checked against the stored
// one (new entries only as manual ones, stored ones with their provenance unchanged, every source
// still a readable record), validated, saved, and then the privacy revision raised; the list as
// saved.
[[nodiscard]] Result<std::vector<LearnedEntry>> save_learning_entries(const store::StoreContext& store,
                                                                     std::vector<LearnedEntry> entries);

// The first entry of kind correction whose heard phrase and scope are both present and equal the
// given ones ignoring ASCII case; nullptr when none does.
LearnedEntry* find_entry_by_heard_scope(std::span<LearnedEntry> entries, std::string_view heard,
                                        std::string_view scope);

}  // namespace vx::dictation

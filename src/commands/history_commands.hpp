#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/history.hpp"
#include "dictation/learning.hpp"
#include "dictation/session.hpp"
#include "dictation/vocabulary.hpp"
#include "store/store.hpp"

// The commands that read and edit what dictation leaves behind: the history, the vocabulary and
// the learned corrections. Destructive ones want confirmation before anything else; the ones that
// edit or delete dictations wait for no delivery and hold the delivery state throughout.
namespace vx::commands {

inline constexpr std::size_t kMaxLearningScopeBytes = 160;
inline constexpr std::string_view kEditedStage = "edited";

inline constexpr std::string_view kWaitBeforeEditing = "Wait for the current copy or delivery to finish before editing.";
inline constexpr std::string_view kWaitBeforeDeleting =
    "Wait for the current copy or delivery to finish before deleting.";
inline constexpr std::string_view kLearningScopeInvalid =
    "Learning scopes must be at most 160 bytes without control characters.";
inline constexpr std::string_view kHeardNotInDictation = "The heard phrase must occur in the original dictation.";
inline constexpr std::string_view kDifferentSpelling =
    "This heard phrase already has a different spelling. Edit it in Vocabulary to change it.";
inline constexpr std::string_view kConfirmResetLearning = "Confirm removal of learned entries first.";
inline constexpr std::string_view kConfirmDeleteDictation = "Confirm deletion of this dictation first.";
inline constexpr std::string_view kConfirmDeleteAll = "Confirm deletion of all saved dictations first.";

// What the bodies reach of the application besides the data store.
struct HistoryCommandHost {
  explicit HistoryCommandHost(store::StoreContext data) : store(std::move(data)) {}

  store::StoreContext store;
  // The delivery state: the dictation control record, busy while its `delivering` flag is set.
  std::shared_ptr<Guarded<dictation::DictationControl>> delivery;
  // Forgets the last published dictation (that one only, when an id is given).
  std::function<Result<>(const std::optional<std::string>& id)> forget_published;
  // The corrected record becomes the last dictation's texts when it is the last published one.
  std::function<Result<>(const dictation::DictationRecord& record)> show_corrected;
  std::function<void()> publish;
  // "dictation-history-changed" with the record's id, or null; its failure is dropped.
  std::function<void(const std::optional<std::string>& id)> history_changed;
  // The state snapshot as the answer.
  std::function<Result<Answer>()> snapshot;
  // Removes one record file; store::remove_data_file when empty.
  std::function<Result<>(const std::filesystem::path& data_dir, const std::filesystem::path& path)> remove_file;
};

struct CorrectionResult {
  dictation::DictationRecord record;
  std::uint32_t learnedCount = 0;
};

struct DeletedDictations {
  std::uint64_t deletedCount = 0;
  Answer snapshot;
};

// The newest records, newest first, at most `limit` (never more than 100); none at once for 0.
[[nodiscard]] Result<std::vector<dictation::DictationRecord>> list_dictations(const HistoryCommandHost& host,
                                                                              std::uint64_t limit);
[[nodiscard]] Result<std::uint64_t> count_dictations(const HistoryCommandHost& host);
[[nodiscard]] Result<std::vector<dictation::VocabularyEntry>> get_vocabulary(const HistoryCommandHost& host);
[[nodiscard]] Result<std::vector<dictation::VocabularyEntry>> save_vocabulary(
    const HistoryCommandHost& host, std::vector<dictation::VocabularyEntry> entries);
// The pruned learned list, under the data-store lock.
[[nodiscard]] Result<std::vector<dictation::LearnedEntry>> get_learning(const HistoryCommandHost& host);
[[nodiscard]] Result<std::vector<dictation::LearnedEntry>> save_learning(const HistoryCommandHost& host,
                                                                        std::vector<dictation::LearnedEntry> entries);
[[nodiscard]] Result<> reset_learning(const HistoryCommandHost& host, bool confirmed);
// A heard phrase of the record's raw text written the user's way in the vocabulary; the whole
// vocabulary after the change.
[[nodiscard]] Result<std::vector<dictation::VocabularyEntry>> learn_correction(const HistoryCommandHost& host,
                                                                              std::string_view id,
                                                                              std::string_view heard,
                                                                              std::string_view written);
// The record's published text replaced by `text`; with a scope and learning allowed, a short
// spelling fix in it becomes (or extends) a learned correction sourced from the record.
[[nodiscard]] Result<CorrectionResult> save_dictation_correction(const HistoryCommandHost& host, std::string_view id,
                                                                 std::string_view text,
                                                                 const std::optional<std::string>& scope);
// The snapshot after the record, its learned sources and the session files are gone.
[[nodiscard]] Result<Answer> delete_dictation(const HistoryCommandHost& host, std::string_view id, bool confirmed);
[[nodiscard]] Result<DeletedDictations> delete_all_dictations(const HistoryCommandHost& host, bool confirmed);

// The reply objects: the pages' text in the records' key order, the console's value with its keys
// sorted.
Answer dictation_list_answer(const std::vector<dictation::DictationRecord>& records);
Answer correction_answer(const CorrectionResult& result);
Answer deleted_dictations_answer(DeletedDictations deleted);
Answer vocabulary_answer(const std::vector<dictation::VocabularyEntry>& entries);
Answer learning_answer(const std::vector<dictation::LearnedEntry>& entries);

}  // namespace vx::commands

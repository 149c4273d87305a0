#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/cancellation.hpp"
#include "ai/chat.hpp"
#include "ai/command_records.hpp"
#include "ai/operations.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "models/resource_manager.hpp"
#include "store/store.hpp"

namespace vx::cleanup {
class LocalTextEngine;
class GenerationClock;
}  // namespace vx::cleanup

// The vocabulary review: recent dictations shown to the notes model (local or OpenRouter's), which
// names words the recogniser keeps writing with the wrong capitals or a misheard model name. Nothing
// it says is trusted: a suggestion must have the expected shape and the rule clean-up must make
// exactly that correction on one of the dictations.
namespace vx::ai {

inline constexpr std::string_view kStopRecordingFirst = "Stop the recording before reviewing vocabulary.";
inline constexpr std::string_view kReviewInterrupted = "Vocabulary review was interrupted.";
inline constexpr std::string_view kReviewCancelled = "Vocabulary review cancelled.";
inline constexpr std::string_view kReviewNotesModelNotInstalled =
    "The selected notes model is not installed. Choose an installed model in Setup before reviewing vocabulary.";
inline constexpr std::string_view kCannotPrepareReview = "Cannot prepare the vocabulary review.";
inline constexpr std::string_view kReviewPartTooLarge = "The vocabulary review part exceeds its input limit.";
inline constexpr std::string_view kTooManySuggestions = "The model returned too many vocabulary suggestions.";
inline constexpr std::string_view kInvalidVocabularyList = "The model did not return a valid vocabulary list. Try again.";
inline constexpr std::string_view kCasingReason = "Casing for a word in recent dictations.";
inline constexpr std::string_view kModelSpellingReason = "Supported model spelling found in a matching context.";

inline constexpr std::size_t kReviewedDictations = 20;
inline constexpr std::size_t kExcerptBudget = 12'000;
inline constexpr std::size_t kReviewRequestLimit = 6'000;
inline constexpr std::size_t kReviewPartLimit = 5'389;
inline constexpr std::size_t kReviewParts = 3;
inline constexpr std::uint32_t kReviewOutputTokens = 768;
inline constexpr std::size_t kReviewAnswerLimit = 16'384;
inline constexpr std::size_t kReviewAnswerItems = 48;
inline constexpr std::size_t kSuggestionsKept = 12;
inline constexpr std::uint64_t kReviewLocalWaitSeconds = 30;

// The two texts of one dictation record that the review reads.
struct DictationTexts {
  std::string raw;
  std::string published;
};

// What the review reads of the application: the data store, the models folder, and the dictation
// history and vocabulary, which live above this layer.
struct VocabularyReviewSources {
  VocabularyReviewSources(store::StoreContext data, std::filesystem::path models)
      : store(std::move(data)), models_dir(std::move(models)) {}

  store::StoreContext store;
  std::filesystem::path models_dir;
  // The texts of the newest `limit` dictations, newest first.
  std::function<Result<std::vector<DictationTexts>>(std::size_t limit)> recent_dictations;
  // The heard phrase of every entry of the user's vocabulary, read under the data-store lock.
  std::function<Result<std::vector<std::string>>()> vocabulary_heard;
  // The local text engine and the clock of its generations; the process-wide ones when null.
  cleanup::LocalTextEngine* engine = nullptr;
  // The resource manager the engine's admissions are waited on; the process-wide one when null.
  models::ResourceManager* resources = nullptr;
  const cleanup::GenerationClock* clock = nullptr;
  std::uint64_t local_wait_seconds = kReviewLocalWaitSeconds;
  PolicyClock policy_clock = unix_now_seconds;
  // Told the number of each part whose model call has returned (tests cancel between parts here).
  std::function<void(std::size_t part)> part_answered;
};

// The 611-byte instruction, exactly as embedded.
std::string_view vocabulary_review_instruction();

// The excerpts of the records' raw then published texts, within 12,000 bytes, each trimmed, none
// twice.
std::vector<std::string> collect_vocabulary_excerpts(std::span<const DictationTexts> records);

// The bytes a text takes inside a JSON string as the writer writes it, quotes left out.
std::size_t escaped_json_size(std::string_view text);

// Serialises one part's texts as a compact JSON array and appends it to `parts`.
[[nodiscard]] Result<> flush_vocabulary_part(const std::vector<std::string>& texts, std::vector<std::string>& parts);

// The excerpts packed in order into at most three parts of at most 5,389 bytes each.
[[nodiscard]] Result<std::vector<std::string>> pack_vocabulary_parts(std::span<const std::string> excerpts);

// One model answer read as suggestions, whatever reasons they carry; a fence marked "json" or bare
// is taken off first.
[[nodiscard]] Result<std::vector<VocabularySuggestion>> read_vocabulary_answer(std::string_view answer);

// The suggestions of one answer that are well formed, new and confirmed by the rule clean-up on an
// excerpt, at most 12, each with its fixed reason.
std::vector<VocabularySuggestion> validate_vocabulary_suggestions(std::span<const VocabularySuggestion> suggestions,
                                                                  std::span<const std::string> excerpts,
                                                                  std::span<const std::string> vocabulary_heard);

// The review job: the suggestions to show (at most 12), or the first failure's sentence.
[[nodiscard]] Result<std::vector<VocabularySuggestion>> review_vocabulary(const VocabularyReviewSources& sources,
                                                                          const std::atomic<bool>& cancelled);

// Whether a recording runs, as the application state shows it.
struct ReviewGate {
  bool meeting_recording = false;
  std::string dictation_state;
};

// What the command reaches besides the review's sources.
struct VocabularyCommandHost {
  explicit VocabularyCommandHost(VocabularyReviewSources review) : sources(std::move(review)) {}

  VocabularyReviewSources sources;
  // Runs `then` with the application state's two facts while the state stays locked.
  std::function<Result<AiOperationGuard>(const std::function<Result<AiOperationGuard>(const ReviewGate&)>& then)>
      with_state;
  AiOperationSlot* slot = &vocabulary_review_job();
  models::ResourceManager* resources = &models::resource_manager();
  TaskPool* pool = &task_pool();
};

// The command: the recording check and the slot under the state lock, then the review on the pool.
[[nodiscard]] Result<std::vector<VocabularySuggestion>> suggest_vocabulary(const VocabularyCommandHost& host);

}  // namespace vx::ai

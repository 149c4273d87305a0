#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/ai_cancelled.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/secret.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

// The optional last text stage of a dictation: the cleaned text goes to the chosen OpenRouter
// model with a fixed proofreading prompt, on one "proofreader" worker at a time under an 8-second
// deadline, and the reply replaces the text only when it passes the reply guards. Every run ends
// as one outcome recorded into the dictation's clean-up outcome; nothing fails the dictation.
namespace vx::cleanup {

inline constexpr std::chrono::seconds kProofreaderDeadline{8};
inline constexpr std::chrono::milliseconds kProofreaderWaitTurn{20};
inline constexpr std::size_t kProofreaderMaxInputBytes = 32'768;
inline constexpr std::size_t kProofreaderMaxTerms = 2'000;
inline constexpr std::size_t kProofreaderMaxTermBytes = 32'768;
inline constexpr std::string_view kCloudConsentKey = "openrouter-cloud";
inline constexpr std::string_view kProofreadStage = "proofread";

// The single result of one stage run. `model` is empty when the configured id is not a valid
// model id (except for the four entry outcomes, which carry it as configured).
struct ProofreaderOutcome {
  std::string status;
  std::string reason;
  std::string model;
  std::optional<std::string> output;  // for "accepted" and "unchanged" only

  friend bool operator==(const ProofreaderOutcome&, const ProofreaderOutcome&) = default;
};

// What the stage reads of the dictation's settings copy.
struct ProofreaderOptions {
  bool enabled = false;
  std::string model;
  // The model was one of `proofreaderTrainingModels` when the dictation started.
  bool training_permission = false;
  std::vector<VocabularyTerm> terms;
  // The application's data folder and data-store lock; none without the application's store.
  std::optional<store::StoreContext> store;
};

// The dictation's processing event, sent again when the stage starts.
struct ProofreaderEvents {
  std::function<void(std::uint64_t session, const std::string& recognized_text)> send_processing;
  std::uint64_t session_id = 0;
  std::string recognized_text;
};

// One proofreading exchange as the worker hands it to the provider.
struct ProofreadCall {
  platform::SecretBytes key;
  std::string model_id;
  std::string system_text;
  std::string user_text;
  bool training_permission = false;
  std::filesystem::path data_dir;
};

// The provider's reply document, or a failure text; it gives up by itself on the flags and the
// deadline with the texts of ai::proofreader_deadline_exceeded.
using ProofreadSender =
    std::function<Result<json::Value>(const std::atomic<bool>& cancelled, const std::atomic<bool>& stop,
                                      ai::ProofreadClock::time_point deadline, ProofreadCall call)>;

// What the stage reaches outside the clean-up. The application wires the OpenRouter request and
// key reader; the two empty-by-default members take the store's reader and the steady clock.
struct ProofreaderServices {
  // The saved OpenRouter key; called with the data-store lock held.
  std::function<Result<platform::SecretBytes>(const std::filesystem::path& data_dir)> load_key;
  ProofreadSender send;
  // store::load_settings when empty; called with the data-store lock held, so it must not take it.
  std::function<Result<store::Settings>(const std::filesystem::path& data_dir)> load_settings;
  // The clock the deadline is set from; ProofreadClock::now when empty.
  std::function<ai::ProofreadClock::time_point()> now;
};

// The stage: does nothing when switched off, else records exactly one outcome into `outcome`.
// Called on the dictation's recognition thread; `cancel` and `stop` are only read.
void run_proofreader_stage(const ProofreaderOptions& options, bool recognition_incomplete, CleanupOutcome& outcome,
                           const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                           const ProofreaderEvents& events, const ProofreaderServices& services);

// True while a proofreader worker exists (including one that outlived its stage).
bool proofreader_busy();

// The confirmed, non-blank written forms, byte-sorted, adjacent duplicates removed.
std::vector<std::string> proofreader_terms(std::span<const VocabularyTerm> terms);
// The fixed prompt, with the vocabulary sentence when there are terms.
std::string build_proofreading_prompt(std::span<const std::string> terms);
// The outcome for a failure text of the stage, the worker or the request (whole-text match).
ProofreaderOutcome proofreader_outcome_for_failure(std::string_view failure, std::string_view model);
// "openrouter-cloud" is acknowledged with exactly "1".
bool find_cloud_consent(const std::map<std::string, std::string>& acknowledgments);
// The model is listed in `proofreaderTrainingModels` of the current settings.
bool training_model_permitted(const store::Settings& settings, std::string_view model);
// Writes the outcome into the dictation's clean-up outcome: the text before the stage, the text
// and stage on acceptance, the guard reason and the three outcome-code items.
void record_proofreader_outcome(CleanupOutcome& outcome, const ProofreaderOutcome& result);

}  // namespace vx::cleanup

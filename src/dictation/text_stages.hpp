#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"
#include "dictation/engine.hpp"
#include "dictation/learning.hpp"
#include "engines/recognition_types.hpp"
#include "models/resource_manager.hpp"

namespace vx::cleanup {
class LocalTextEngine;
}

// The last part of a dictation job on "dictation-recognition": the clean-up model admitted early
// at the job's start, and, once the stream is finished, the choice of clean-up model and mode, the
// learned corrections added to the phrase rules, the clean-up itself, and the outcome that is sent
// as the dictation's result. A busy or unavailable model never fails a dictation: the local rules
// stand in and the status text says why.
namespace vx::dictation {

inline constexpr std::size_t kLearnedRuleLimit = 12;
inline constexpr std::size_t kLearnedRuleBudgetBytes = 1'536;
inline constexpr std::uint64_t kCleanupModelWaitSeconds = 30;

// The learned entries that the learned-phrase matcher accepts for a text, read under the
// data-store lock; empty when nothing applies or nothing can be read.
using LearnedEntrySource = std::function<std::vector<LearnedEntry>(const store::StoreContext&, std::string_view text)>;
// The wait for the local text engine's admission of the clean-up job; the refusal text on failure.
using CleanupModelWait = std::function<Result<>(std::string_view model_id, std::uint64_t seconds,
                                                const std::atomic<bool>* cancel, const std::atomic<bool>* stop)>;

// What the text stages reach besides the job; every member has the application's default.
struct TextStageHooks {
  // applicable_learned_entries when empty.
  LearnedEntrySource learned_entries;
  // ai::wait_for_local_text_model on the job's resource manager when empty.
  CleanupModelWait wait_for_model;
  // The layout stage's text engine; the process-wide one when null.
  cleanup::LocalTextEngine* text_engine = nullptr;
};

struct TextStageJob {
  const std::filesystem::path& models_dir;
  const DictationSessionConfig& config;
  const std::atomic<bool>& cancel;
  const std::atomic<bool>& stop_cleanup;
  const EventChannel::Sender& events;
  std::uint64_t session_id = 0;
  models::ResourceManager& resources;
  const TextStageHooks& hooks;
};

// At the job's start, after the speech admission: admits the clean-up model early when a model
// will clean the text; true when a local text job is now held for it.
bool start_cleanup_prewarm(const DictationSessionConfig& config, models::ResourceManager& resources);

// After the finish (the speech job already ended): the clean-up stages into the outcome, or
// "Dictation cancelled.". `text_job_held` is the prewarm's answer; the stages take the held job
// over and clear the flag.
[[nodiscard]] Result<DictationOutcome> run_text_stages(const TextStageJob& job, const engines::RecognitionResult& result,
                                                       bool& text_job_held);

// The entries of the pruned learned list that bear on the text; none when the list cannot be read.
// The caller holds the data-store lock.
std::vector<LearnedEntry> applicable_learned_entries(const store::StoreContext& store, std::string_view text);

// The learned rules for a text: only in "clean" mode, for a text that is not blank, with
// `learnFromCorrections` on in the settings read under the data-store lock; any failure on the
// way gives none.
std::vector<cleanup::VocabularyTerm> collect_learned_rules(const store::StoreContext& store, std::string_view text,
                                                           store::CleanupMode mode, const LearnedEntrySource& source);

// At most 12 of the candidates within 1,536 bytes (pinned first, then by more sources, then
// shorter text; an entry over the budget is skipped for a later one), without the heard phrases
// that two taken entries write differently, as phrase rules.
std::vector<cleanup::VocabularyTerm> select_learned_rules(std::vector<LearnedEntry> candidates);

}  // namespace vx::dictation

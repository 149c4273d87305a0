/*
 * Carries a finished recognition through clean-up, proofreading and layout to the outcome that is
 * published. Control starts with the prewarm, which may admit the clean-up model before any text
 * exists; its answer comes back as a flag, and the text stages either take that admission over or
 * give it back. One CleanupOutcome is then filled by the pipeline and handed in turn to the
 * proofreader and the layout stage. Two flags from the job steer this: cancel discards the whole
 * dictation, while stop_cleanup still lets a text through.
 */
#include "dictation/text_stages.hpp"

#include <algorithm>
#include <string>

#include "ai/local_text_wait.hpp"
#include "cleanup/layout.hpp"
#include "cleanup/pipeline.hpp"
#include "cleanup/policies.hpp"
#include "cleanup/proofreader.hpp"
#include "common/unicode.hpp"
#include "dictation/learning_rules.hpp"
#include "dictation/proofreader_services.hpp"
#include "store/settings_file.hpp"

namespace vx::dictation {

namespace {

using cleanup::kCleanupModelLocalRules;
using cleanup::kCleanupModelOff;
using cleanup::kSmallFormattingModel;
using store::CleanupMode;

// A flat charge for a rule on top of its phrases. Twelve rules, the most that are taken, spend 12
// * 16 = 192 of the 1,536 bytes on it and leave 1,344 for text.
constexpr std::size_t kLearnedRuleOverheadBytes = 16;

// Both the prewarm and the text stages ask this, so they agree on which choices need no admission.
bool runs_no_model(std::string_view model) { return model == kCleanupModelOff || model == kCleanupModelLocalRules; }

// The search is case-sensitive, so the caller passes the two spellings it expects; a text in
// capitals throughout would match neither.
bool contains(std::string_view text, std::string_view lower, std::string_view upper) {
  return text.find(lower) != std::string_view::npos || text.find(upper) != std::string_view::npos;
}

// An entry without a heard phrase stands for its own text, but one whose heard phrase is present
// and blank gives an empty view. The view points into the entry, which must outlive it.
std::string_view heard_phrase(const LearnedEntry& entry) {
  return entry.heard ? text::trim(*entry.heard) : text::trim(entry.text);
}

// Sizes are in bytes. Text "Kubernetes" heard as "cooper netties" without a scope costs 16 + 10 +
// 14 = 40; without a heard phrase the text counts twice, 16 + 10 + 10 = 36. The scope counts with
// its outer blanks.
std::size_t learned_rule_cost(const LearnedEntry& entry) {
  return kLearnedRuleOverheadBytes + text::trim(entry.text).size() + heard_phrase(entry).size() +
         (entry.scope ? entry.scope->size() : 0);
}

// Splits at runs of ASCII white space, so "  mail  work " gives "mail" and "work" and a blank
// scope gives an empty list.
std::vector<std::string> scope_words(std::string_view scope) {
  std::vector<std::string> words;
  std::size_t at = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (at < scope.size()) {
    while (at < scope.size() && space(scope[at])) ++at;
    const std::size_t start = at;
    while (at < scope.size() && !space(scope[at])) ++at;
    // Nothing lies between the two positions when trailing white space ran to the end; the test
    // keeps an empty word out.
    if (at > start) words.emplace_back(scope.substr(start, at - start));
  }
  return words;
}

// The hook replaces only the wait itself: the time limit and both flags are the same either way.
// On success the caller owns an admission and has to release it.
Result<> wait_for_cleanup_model(const TextStageJob& job, std::string_view model_id) {
  job.resources.mark_model_busy(true);
  // The small model is asked for with no waiting time, so a refusal leads straight to the local
  // rules; other models may take up to 30 seconds.
  const std::uint64_t seconds = model_id == kSmallFormattingModel ? 0 : kCleanupModelWaitSeconds;
  if (job.hooks.wait_for_model) return job.hooks.wait_for_model(model_id, seconds, &job.cancel, &job.stop_cleanup);
  return ai::wait_for_local_text_model(job.resources, "cleanup", model_id, "dictation cleanup", seconds, &job.cancel,
                                       &job.stop_cleanup);
}

// Changes the outcome in place. The event callback holds the job by reference and is only good
// while the job lives.
void run_proofreader(const TextStageJob& job, const engines::RecognitionResult& result, bool incomplete,
                     cleanup::CleanupOutcome& outcome) {
  const DictationSessionConfig& config = job.config;
  cleanup::ProofreaderOptions options{config.proofreader, config.proofreaderModel, config.proofreaderTrainingModel,
                                      config.phrase_rules, std::nullopt};
  // Without a data directory the option stays empty, so the stage is told there is no store rather
  // than given one with an empty path.
  if (!config.store.data_dir().empty()) options.store = config.store;
  const cleanup::ProofreaderEvents events{
      [&](std::uint64_t session, const std::string& text) { job.events.send(engine_event::Cleaning{session, text}); },
      job.session_id, result.text};
  cleanup::run_proofreader_stage(options, incomplete, outcome, job.cancel, job.stop_cleanup, events,
                                 openrouter_proofreader_services());
}

// The class is looked up when the layout stage calls the lambda, not here, so one found in the
// meantime still counts. An unwritten cell and a cell that holds no class both give no hint; Chat
// gives index 2.
cleanup::LayoutOptions layout_options(const DictationSessionConfig& config) {
  // A class inserted before Notes stops the build instead of shifting the hints. Swapping the
  // first three leaves the assertion true, so their order has to be kept by hand.
  static_assert(static_cast<std::size_t>(TargetAppClass::Notes) == 3, "the layout hints are indexed by class");
  return {config.smartLayout, config.smartLayoutAppHint, config.cleanupMode, config.cleanupModel, config.notesModel,
          [cell = config.app_class]() -> std::optional<std::size_t> {
            const std::optional<TargetAppClass>* found = cell ? cell->get() : nullptr;
            if (found == nullptr || !*found) return std::nullopt;
            return static_cast<std::size_t>(**found);
          }};
}

}  // namespace

// Works from the settings alone, as there is no text yet. After true the caller must pass the flag
// on to run_text_stages, which is where the admission is released.
bool start_cleanup_prewarm(const DictationSessionConfig& config, models::ResourceManager& resources) {
  if (config.cleanupMode == CleanupMode::Original || runs_no_model(config.cleanupModel)) return false;
  // Outside "clean" mode the text stages replace the small model with the local rules, so an
  // admission for it would go unused.
  if (config.cleanupModel == kSmallFormattingModel && config.cleanupMode == CleanupMode::Format) return false;
  resources.mark_model_busy(true);
  // A refusal is no failure: the text stages ask again once the speech is done.
  if (!resources.admit_local_text_inference("cleanup", config.cleanupModel, "cleanup prewarm")) return false;
  // Starting the clean-up server early belongs to the local text engine; until it is part of the
  // application there is no server to start.
  return true;
}

// Sorts, fills the budget greedily, then drops contradictions. `taken` points into `candidates`,
// so that vector must not be reordered or resized after the sort.
std::vector<cleanup::VocabularyTerm> select_learned_rules(std::vector<LearnedEntry> candidates) {
  // Entries equal in all three respects keep their incoming order, which makes the choice
  // repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const LearnedEntry& a, const LearnedEntry& b) {
    if (a.userPinned != b.userPinned) return a.userPinned;
    if (a.sourceIds.size() != b.sourceIds.size()) return a.sourceIds.size() > b.sourceIds.size();
    return a.text.size() < b.text.size();
  });
  std::vector<const LearnedEntry*> taken;
  std::size_t total = 0;
  for (const LearnedEntry& entry : candidates) {
    if (taken.size() == kLearnedRuleLimit) break;
    const std::size_t cost = learned_rule_cost(entry);
    // Goes on instead of ending, since a later entry may be smaller: at 1,500 bytes a cost of 60
    // is skipped, while a later 36 fills the budget to exactly 1,536.
    if (total + cost > kLearnedRuleBudgetBytes) continue;
    total += cost;
    taken.push_back(&entry);
  }
  // Two corrections that write one heard phrase differently cancel each other out.
  std::vector<std::string> conflicted;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    for (std::size_t j = i + 1; j < taken.size(); ++j) {
      // Case is ignored in the heard phrase but not in the written text, and scopes play no part.
      // Entries "Foo" and "foo" without heard phrases therefore conflict, while two that write the
      // same text both stay.
      if (text::ascii_lower(heard_phrase(*taken[i])) == text::ascii_lower(heard_phrase(*taken[j])) &&
          text::trim(taken[i]->text) != text::trim(taken[j]->text)) {
        conflicted.push_back(text::ascii_lower(heard_phrase(*taken[i])));
      }
    }
  }
  std::vector<cleanup::VocabularyTerm> rules;
  for (const LearnedEntry* entry : taken) {
    const std::string heard = text::ascii_lower(heard_phrase(*entry));
    // Both sides of a conflict go. This runs after the budget was spent, so their room is not
    // offered to entries skipped earlier.
    if (std::find(conflicted.begin(), conflicted.end(), heard) != conflicted.end()) continue;
    rules.push_back({std::string(heard_phrase(*entry)), std::string(text::trim(entry->text)),
                     entry->scope ? scope_words(text::trim(*entry->scope)) : std::vector<std::string>{}, true});
  }
  return rules;
}

std::vector<LearnedEntry> applicable_learned_entries(const store::StoreContext& store, std::string_view text) {
  // An unreadable list counts as empty, because learned rules only add to the clean-up and must
  // not fail it.
  auto entries = load_learning_pruned(store);
  if (!entries) return {};
  std::erase_if(*entries, [&](const LearnedEntry& entry) { return !learned_entry_applies(text, entry); });
  return std::move(*entries);
}

std::vector<cleanup::VocabularyTerm> collect_learned_rules(const store::StoreContext& store, std::string_view text,
                                                           CleanupMode mode, const LearnedEntrySource& source) {
  // These tests come first so that other modes and blank texts cost neither the lock nor a file
  // read.
  if (mode != CleanupMode::Clean || store.data_dir().empty() || text::trim(text).empty()) return {};
  // Held until the return, so the settings and the entries are read under one lock and a custom
  // source runs under it too.
  auto lock = store::lock_data_store(store.data_store_lock());
  if (!lock) return {};
  auto settings = store::load_settings(store.data_dir());
  if (!settings || !settings->learnFromCorrections) return {};
  return select_learned_rules(source ? source(store, text) : applicable_learned_entries(store, text));
}

// Settles model and mode first, then admission, then runs the stages in order. An admission taken
// over or won here is released right after the pipeline, ahead of the proofreader and the layout.
Result<DictationOutcome> run_text_stages(const TextStageJob& job, const engines::RecognitionResult& result,
                                         bool& text_job_held) {
  const DictationSessionConfig& config = job.config;
  const bool incomplete = result.completeness == engines::RecognitionCompleteness::incomplete;
  // Text that recognition did not finish is kept as heard, for review.
  std::string chosen = incomplete ? std::string(kCleanupModelLocalRules) : config.cleanupModel;
  const CleanupMode mode = incomplete ? CleanupMode::Original : config.cleanupMode;
  // The small model serves "clean" mode only; in other modes it turns into the local rules and
  // needs no admission.
  if (chosen == kSmallFormattingModel && mode != CleanupMode::Clean) chosen = std::string(kCleanupModelLocalRules);

  // Clears the caller's flag before releasing, so a second call does nothing and the job is given
  // back once.
  const auto release_held = [&] {
    if (!text_job_held) return;
    text_job_held = false;
    job.resources.release_local_inference();
  };
  bool admitted = false;
  bool small_fallback = false;
  bool busy = false;
  std::optional<std::string> busy_reason;
  if (mode == CleanupMode::Original || runs_no_model(chosen)) {
    release_held();
  } else {
    // The prewarm admitted the configured model, so the held job serves no other. Clearing the
    // flag without a release moves ownership to `admitted`.
    if (text_job_held && chosen == config.cleanupModel) {
      text_job_held = false;
      admitted = true;
    } else {
      release_held();
      auto waited = wait_for_cleanup_model(job, chosen);
      if (waited) {
        // The refusal is told apart by its wording. Cancelled ends the dictation, stopped falls
        // back to the rules without a busy status, and anything else counts as busy.
        admitted = true;
      } else if (contains(waited.error(), "cancelled", "Cancelled")) {
        return fail(std::string(kDictationCancelled));
      } else if (!contains(waited.error(), "stopped", "Stopped")) {
        busy = true;
        if (waited.error().starts_with("Not enough")) busy_reason = waited.error();
      }
    }
    if (!admitted) {
      // Has to be worked out before the next line overwrites the chosen model.
      small_fallback = chosen == kSmallFormattingModel && mode == CleanupMode::Clean;
      chosen = std::string(kCleanupModelLocalRules);
    }
  }
  if (mode != CleanupMode::Original && admitted) job.events.send(engine_event::Cleaning{job.session_id, result.text});

  std::vector<cleanup::VocabularyTerm> rules = config.phrase_rules;
  // Learned rules follow the user's own phrase rules in the list. They are matched against the
  // recognized text, not against cleaned text.
  std::vector<cleanup::VocabularyTerm> learned =
      collect_learned_rules(config.store, result.text, mode, job.hooks.learned_entries);
  rules.insert(rules.end(), learned.begin(), learned.end());

  // The small model's fallback is the rules' text in full: the user's stop has nothing to stop.
  const std::atomic<bool> never_set{false};
  cleanup::CleanupOutcome outcome = cleanup::run_cleanup_pipeline(
      job.models_dir, result.text, mode, rules, config.scoped_rules, chosen, config.cleanup_policy, job.cancel,
      small_fallback ? never_set : job.stop_cleanup, config.writtenForm ? 2 : 0);
  std::string raw = result.original_text.value_or(result.text);
  if (small_fallback) {
    // No model ran, so the rules' text is also the text before the model. The stop flag is read
    // only now, so a stop during the rules is reported as well.
    outcome.pre_model_text = outcome.cleaned_text;
    if (!outcome.text_stage) outcome.text_stage = "rules";
    outcome.model_status = job.stop_cleanup.load() ? "cleanup_stopped" : "model_busy";
  }
  if (admitted) {
    // The name is still that of the admitted model, as it is replaced only when nothing was
    // admitted.
    job.resources.note_local_model_use(chosen);
    // Erasing the model's conversation state after a dictation that is not kept belongs to the
    // local text engine, which holds no state for the clean-up in this version.
    job.resources.release_local_inference();
  }
  run_proofreader(job, result, incomplete, outcome);
  if (config.smartLayout) {
    cleanup::LocalTextEngine& engine =
        job.hooks.text_engine != nullptr ? *job.hooks.text_engine : cleanup::local_text_engine();
    cleanup::run_dictation_layout_stage(
        engine, cleanup::system_generation_clock(), job.models_dir, layout_options(config), incomplete, outcome,
        job.cancel, job.stop_cleanup,
        [&](std::string_view) { job.events.send(engine_event::Cleaning{job.session_id, result.text}); });
  }
  // Tested after the last stage, so a cancel raised during any of them discards the text. No
  // admission is held by then.
  if (job.cancel.load()) return fail(std::string(kDictationCancelled));

  DictationOutcome dictation;
  dictation.raw = std::move(raw);
  dictation.published = outcome.cleaned_text;
  dictation.recognition_warnings = result.warnings;
  if (busy && busy_reason) {
    dictation.cleanup_status = "model_busy_fallback; local rules used (" + *busy_reason + "). " + outcome.outcome_code;
  } else if (busy) {
    dictation.cleanup_status =
        "model_busy_fallback; local rules used while text inference was busy. " + outcome.outcome_code;
  } else {
    dictation.cleanup_status = outcome.outcome_code;
  }
  dictation.cleanup_detail = outcome.policy_version;
  // After a fallback the chosen model is the local rules, so the fingerprint is that of the
  // configured policy.
  dictation.policy_fingerprint = chosen == kSmallFormattingModel ? cleanup::conservative_policy_fingerprint()
                                                                 : cleanup::cleanup_policy_fingerprint(config.cleanup_policy);
  dictation.pre_model_text = outcome.pre_model_text;
  dictation.publication_stage = outcome.text_stage;
  dictation.guard_reason = outcome.model_status;
  dictation.incomplete = incomplete;
  return dictation;
}

}  // namespace vx::dictation

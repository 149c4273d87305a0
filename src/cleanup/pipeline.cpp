/*
 * Runs one text through clean-up stages, each working on the text the previous one left: an
 * optional structured pass, the rules, the punctuation and written-form proposals, then at most
 * one model pass. The outcome record travels along and collects text, counts and a code, so an
 * early return hands back the best text reached so far. Two caller-owned flags, cancel and stop,
 * are looked at between stages. Meeting transcripts take the same route with a model choice that
 * ends it before any model pass.
 */
#include "cleanup/pipeline.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "cleanup/model_passes.hpp"
#include "cleanup/policies.hpp"
#include "cleanup/rules.hpp"
#include "cleanup/structured_clean.hpp"
#include "common/ai_cancelled.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

bool blank(std::string_view text) { return text::trim(text).empty(); }

// The caller's terms, then every record that neither flag excludes, its text and each variant
// written as themselves, so the proposals keep them as spoken.
std::vector<punctuation::VocabularyEntry> proposal_terms(std::span<const VocabularyTerm> terms,
                                                         std::span<const DictationVocabularyRecord> records) {
  std::vector<punctuation::VocabularyEntry> entries;
  // Reserves one slot per term and record; variants can push the vector past that, which costs a
  // reallocation only.
  entries.reserve(terms.size() + records.size());
  for (const VocabularyTerm& term : terms) {
    entries.push_back({term.heard, term.written, term.context_words, term.confirmed});
  }
  for (const DictationVocabularyRecord& record : records) {
    if (record.disabled || record.excluded) continue;
    // A record maps to itself with no context words and counts as confirmed. One with two variants
    // yields three entries.
    entries.push_back({record.text, record.text, {}, true});
    for (const std::string& variant : record.variants) entries.push_back({variant, variant, {}, true});
  }
  return entries;
}

CleanupPolicy working_policy(std::string_view model, const CleanupPolicy& policy) {
  // The small formatting model is only ever run under the conservative policy.
  return model == kSmallFormattingModel ? conservative_policy() : policy;
}

}  // namespace

// The passes are built on the first call and bound to the engine by reference; later calls share
// that one object.
CleanupModelPasses& installed_model_passes() {
  static LocalModelPasses passes(local_text_engine());
  return passes;
}

// Decides whether the pipeline goes on after the proposals. The small formatting model counts in
// Clean mode only: with Format it gives false, and the run ends with the proposals' code.
bool cleanup_uses_generation_model(std::string_view model, CleanupMode mode) {
  if (mode == CleanupMode::Original) return false;
  if (model == kCleanupModelOff || model == kCleanupModelLocalRules) return false;
  if (model == kSmallFormattingModel) return mode == CleanupMode::Clean;
  return true;
}

// Matches the whole sentence against the two known stop sentences, so any other error, a failed
// rule phase included, is coded as a model error.
std::string_view stop_reason_code(std::string_view error) {
  if (error == kCleanupStopped) return "cleanup_stopped";
  if (error == kGenerationCancelled) return "cancelled";
  return "safe_formatting_model_error";
}

CleanupOutcome run_cleanup_pipeline(const std::filesystem::path& models_dir, std::string_view text, CleanupMode mode,
                                    std::span<const VocabularyTerm> terms,
                                    std::span<const DictationVocabularyRecord> records, std::string_view model,
                                    const CleanupPolicy& policy, const std::atomic<bool>& cancel,
                                    const std::atomic<bool>& stop, std::uint8_t written_form,
                                    const CleanupPipelineServices& services) {
  // Governs the structured pass, the rules and the reported version. The model dispatch further
  // down reads the caller's `policy` instead, which the small model never reaches because it
  // returns first.
  const CleanupPolicy working = working_policy(model, policy);
  // Holds the addresses of the caller's flags, so a flag raised in mid-run is seen by the next
  // check. No deadline is set here.
  const GenerationControl control{.cancel = &cancel, .deadline = std::nullopt, .stop = &stop};
  const StopCheck check = stop_check_for(control);

  CleanupOutcome phase;
  bool structured_cancelled = false;
  std::string working_text(text);
  std::uint64_t structured_count = 0;
  if (mode == CleanupMode::Clean && working.structured) {
    StructuredCleanResult structured = run_structured_pass(text, records, cancel);
    if (structured.cancelled) {
      structured_cancelled = true;
      phase = unchanged_cleanup_result(text, "cancelled");
      phase.policy_version = working.version;
    } else if (!structured.error) {
      // Reached only without cancellation or error; after an error the rules start from the
      // caller's text and the count stays 0. Two address edits and three vocabulary edits give 5.
      working_text = std::move(structured.text);
      structured_count = structured.address_edits.size() + structured.vocabulary_edits.size();
    }
  }

  if (!structured_cancelled) {
    const bool targeted = working.version == kConservativePolicy || working.version == kTargetedPolicy;
    auto ruled = apply_rule_cleanup(working_text, mode, terms, check, targeted);
    if (!ruled) {
      // Falls back to the working text, not the caller's, so structured edits already made survive
      // and still match the count stored below.
      phase = unchanged_cleanup_result(working_text, stop_reason_code(ruled.error()));
    } else {
      phase = std::move(*ruled);
      // A flag raised late in the rules changes the code but keeps the ruled text.
      if (auto stopped = check()) {
        phase.outcome_code = std::string(stop_reason_code(*stopped));
      } else if (mode != CleanupMode::Original && !blank(phase.cleaned_text)) {
        // Kept only when a flag is raised before the proposals; later steps set their own code.
        phase.outcome_code = "safe_formatting_model_off";
      }
    }
    phase.policy_version = working.version;
    phase.structured_edits = structured_count;
    if (mode == CleanupMode::Original) return phase;
  }

  // Blank text has nothing to punctuate, and a raised flag ends the run here with the code the
  // phase already carries.
  if (blank(phase.cleaned_text) || cancel.load() || stop.load()) return phase;

  const std::vector<punctuation::VocabularyEntry> entries = proposal_terms(terms, records);
  // Format mode forces level 0 whatever the caller asked for; the other modes pass the level
  // through.
  const std::uint8_t level = mode == CleanupMode::Format ? 0 : written_form;
  punctuation::PunctuationStageResult proposed = punctuation::propose_punctuation_and_written_form(
      models_dir, phase.cleaned_text, entries, cancel, level, services.proposals);

  // Moved only now, because the proposals call above reads the phase's text.
  CleanupOutcome outcome = std::move(phase);
  const std::string proposals_code(proposed.outcome);
  outcome.punctuation_ms = proposed.elapsedMs;
  outcome.cleaned_text = std::move(proposed.text);
  outcome.text_stage = proposals_code;
  outcome.punctuation_source = proposals_code;
  // The proposals' text and timing are already stored, so a stop here replaces the outcome code
  // alone.
  if (auto stopped = check()) {
    outcome.outcome_code = std::string(stop_reason_code(*stopped));
    return outcome;
  }
  if (!cleanup_uses_generation_model(model, mode)) {
    outcome.outcome_code = proposals_code;
    return outcome;
  }

  // The base keeps the rule phase's code: a pass that changes nothing reports it unchanged.
  outcome.pre_model_text = outcome.cleaned_text;
  // Passes supplied by the caller win; the shared ones are not even constructed in that case.
  CleanupModelPasses& passes = services.passes != nullptr ? *services.passes : installed_model_passes();
  if (model == kSmallFormattingModel) {
    return passes.run_smart_model_pass(models_dir, std::move(outcome), mode, terms, cancel, stop);
  }
  // The braces fill the flags by position, so their order must follow `ModelPassFlags`.
  const ModelPassFlags flags{policy.preserve_input_punctuation, policy.preserve_terminal_punctuation,
                             policy.force_rejection};
  // The targeted policy gets its own pass in Clean mode only; in another mode it falls to the
  // copy-edit pass below, along with the daily policies. Whatever remains goes to the punctuation
  // model.
  if (policy.version == kTargetedPolicy && mode == CleanupMode::Clean) {
    return passes.run_targeted_local_pass(std::move(outcome), models_dir, model, terms, control);
  }
  if (is_daily_policy(policy.version) || policy.version == kTargetedPolicy) {
    return passes.run_copy_edit_pass(models_dir, model, copy_edit_system_prompt(policy.version, mode), mode,
                                     std::move(outcome), terms, flags, control);
  }
  return passes.run_punctuation_model_pass(models_dir, model, std::move(outcome), terms, flags, control);
}

// With the local-rules model `cleanup_uses_generation_model` is false, so the segment ends after
// the proposals at the latest. Only cancellation, tested before and after, becomes an error: the
// outcome code is dropped, and a raised stop flag still returns the text reached by then.
Result<std::string> clean_meeting_transcript(const MeetingCleanupContext& context, std::string_view text,
                                             const CleanupPipelineServices& services) {
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(context.cancel));
  const std::filesystem::path& models_dir = context.models_dir;
  CleanupOutcome outcome = run_cleanup_pipeline(models_dir, text, CleanupMode::Clean, context.terms, context.records,
                                                kCleanupModelLocalRules, conservative_policy(), context.cancel,
                                                context.stop, context.written_form ? 2 : 0, services);
  // A cancelled operation keeps nothing of the segment, however far its clean-up got.
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(context.cancel));
  // A member of a local is not moved implicitly on return, so without the move the text would be
  // copied.
  return std::move(outcome.cleaned_text);
}

}  // namespace vx::cleanup

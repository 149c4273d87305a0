/*
 * Runs the rule pass over one dictation and reports how it ended. run_cleanup_pipeline picks the
 * working policy, hands the rules a check built from the two flags, and turns a failed pass into
 * an outcome with a reason code. The fingerprint functions hash a policy's id and flags.
 */
#include "cleanup/dictation_cleanup_least.hpp"

#include "cleanup/rules.hpp"
#include "common/digest.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

std::string_view flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// A name that matches none of the constants counts as a generation model, so an unknown one gives
// true outside the original mode.
bool cleanup_uses_generation_model(std::string_view model, CleanupMode mode) {
  if (mode == CleanupMode::Original) return false;
  if (model == kCleanupModelOff || model == kCleanupModelLocalRules) return false;
  if (model == kSmallFormattingModel) return mode == CleanupMode::Clean;
  return true;
}

// Any text but the two stop sentences maps to the model error code, so a rule pass that fails for
// another reason carries it too.
std::string_view stop_reason_code(std::string_view error) {
  if (error == kLocalCleanupStopped) return "cleanup_stopped";
  if (error == kLocalGenerationCancelled) return "cancelled";
  return "safe_formatting_model_error";
}

CleanupOutcome run_cleanup_pipeline(const std::filesystem::path& /*models_dir*/, std::string_view text,
                                    CleanupMode mode, std::span<const VocabularyTerm> terms,
                                    std::span<const DictationVocabularyRecord> /*records*/, std::string_view model,
                                    const CleanupPolicy& policy, const std::atomic<bool>* cancel,
                                    const std::atomic<bool>* stop, std::uint8_t /*written_form*/) {
  // The small formatting model always works under the conservative policy.
  const CleanupPolicy working = model == kSmallFormattingModel ? conservative_policy() : policy;
  // Cancel is read first and so wins when both flags are up; a null flag stops nothing.
  const StopCheck check = [cancel, stop]() -> std::optional<std::string> {
    if (cancel != nullptr && cancel->load()) return std::string(kLocalGenerationCancelled);
    if (stop != nullptr && stop->load()) return std::string(kLocalCleanupStopped);
    return std::nullopt;
  };
  const bool targeted = working.id == "conservative-v1" || working.id == "targeted-v1";
  auto ruled = apply_rule_cleanup(text, mode, terms, check, targeted);
  CleanupOutcome outcome =
      ruled ? std::move(*ruled) : unchanged_cleanup_result(text, stop_reason_code(ruled.error()));
  // Only the contained value was moved out, so ruled still tells success from failure. A flag may
  // have gone up since the rules last polled; the cleaned text is then kept and only the code
  // changes.
  if (ruled) {
    if (auto stopped = check()) {
      outcome.outcome_code = std::string(stop_reason_code(*stopped));
    } else if (mode != CleanupMode::Original && !text::trim(outcome.cleaned_text).empty()) {
      outcome.outcome_code = "safe_formatting_model_off";
    }
  }
  // This is the policy applied, which may not be the caller's.
  outcome.policy_version = working.id;
  outcome.structured_edits = 0;
  return outcome;
}

std::string cleanup_policy_fingerprint(const CleanupPolicy& policy) {
  // Labels, separators and order are all hashed, so altering one of them changes the fingerprint.
  std::string text = "voxtane-cleanup-policy|version:" + policy.id;
  text += "|structured:";
  text += flag_text(policy.structured);
  text += "|preserve_input_punctuation:";
  text += flag_text(policy.preserve_input_punctuation);
  text += "|preserve_terminal_punctuation:";
  text += flag_text(policy.preserve_terminal_punctuation);
  text += "|force_rejection:";
  text += flag_text(policy.force_rejection);
  text += "|system:";
  return sha256_hex(text);
}

std::string conservative_policy_fingerprint() {
  const std::string base = cleanup_policy_fingerprint(conservative_policy());
  return sha256_hex("smart-v1|" + base + "|temperature:0|thinking:false|output:2n+64|");
}

}  // namespace vx::cleanup

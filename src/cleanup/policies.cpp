/*
 * Chooses the system prompt for a copy-edit pass and boils a policy, its flags and its prompts
 * down to one SHA-256 name. The prompts are looked up by name once and kept for the life of the
 * process. The fingerprint functions come in pairs, one over those prompts and one over prompts
 * the caller passes in. A fingerprint is first built as one labelled text and hashed last, so the
 * spelling of the labels and their order are part of the result. The smart fingerprint nests the
 * conservative one inside its own text.
 */
#include "cleanup/policies.hpp"

#include "common/digest.hpp"
#include "common/embedded.hpp"

namespace vx::cleanup {

namespace {

// A name with no embedded document gives an empty view, so an absent prompt shows up as empty text
// and not as an error.
std::string_view prompt_document(std::string_view name) { return embedded_document(name).value_or(std::string_view()); }

std::string_view flag_text(bool value) { return value ? "true" : "false"; }

std::string_view prompt_for_mode(const CleanupPrompts& prompts, CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Clean: return prompts.clean;
    case CleanupMode::Format: return prompts.format;
    case CleanupMode::Original: break;
  }
  return prompts.boundary;
}

std::string system_text(std::string_view version, const CleanupPrompts& prompts) {
  if (version == kTargetedPolicy) {
    // The clean label carries the anchored-edit prompt, because that is what
    // copy_edit_system_prompt returns for this policy in clean mode.
    return "targeted(clean:" + sha256_hex(prompts.anchored_edit) + ",format:" + sha256_hex(prompts.format) +
           ",schema:anchored-v1)";
  }
  if (is_daily_policy(version)) {
    return "daily(clean:" + sha256_hex(prompts.clean) + ",format:" + sha256_hex(prompts.format) + ")";
  }
  // Any other version gets the boundary prompt whatever the mode, so this one hash covers it.
  return sha256_hex(prompts.boundary);
}

}  // namespace

const CleanupPrompts& cleanup_prompts() {
  static const CleanupPrompts prompts{
      .clean = prompt_document("cleanup/clean.txt"),
      .boundary = prompt_document("cleanup/boundary.txt"),
      .format = prompt_document("cleanup/format.txt"),
      .anchored_edit = prompt_document("cleanup/anchored-edit.txt"),
      .smart = prompt_document("cleanup/smart.txt"),
  };
  return prompts;
}

bool is_daily_policy(std::string_view version) { return version == kConservativePolicy || version == kDailyPolicy; }

std::string_view copy_edit_system_prompt(std::string_view version, CleanupMode mode) {
  const CleanupPrompts& prompts = cleanup_prompts();
  // Must stay ahead of the next test, which also matches the targeted policy and would return the
  // plain clean prompt.
  if (version == kTargetedPolicy && mode == CleanupMode::Clean) return prompts.anchored_edit;
  if (version == kTargetedPolicy || is_daily_policy(version)) return prompt_for_mode(prompts, mode);
  return prompts.boundary;
}

std::string cleanup_policy_fingerprint(const CleanupPolicy& policy) {
  return cleanup_policy_fingerprint(policy, cleanup_prompts());
}

std::string cleanup_policy_fingerprint(const CleanupPolicy& policy, const CleanupPrompts& prompts) {
  // `structured` leads although it is the record's last field: stored fingerprints were made so.
  std::string text = "voxtane-cleanup-policy|version:" + policy.version;
  text += "|structured:";
  text += flag_text(policy.structured);
  text += "|preserve_input_punctuation:";
  text += flag_text(policy.preserve_input_punctuation);
  text += "|preserve_terminal_punctuation:";
  text += flag_text(policy.preserve_terminal_punctuation);
  text += "|force_rejection:";
  text += flag_text(policy.force_rejection);
  text += "|system:";
  text += system_text(policy.version, prompts);
  return sha256_hex(text);
}

std::string conservative_policy_fingerprint() { return conservative_policy_fingerprint(cleanup_prompts()); }

std::string conservative_policy_fingerprint(const CleanupPrompts& prompts) {
  std::string text(kSmartPolicy);
  text += "|";
  text += cleanup_policy_fingerprint(conservative_policy(), prompts);
  // The smart pass's request: temperature 0, no thinking, at most 2 x N + 64 new tokens.
  text += "|temperature:0|thinking:false|output:2n+64|";
  text += prompts.smart;
  return sha256_hex(text);
}

}  // namespace vx::cleanup

#pragma once

#include <string>
#include <string_view>

#include "cleanup/types.hpp"

// The clean-up policies: which system prompt a copy-edit pass sends, and the fingerprint that
// names a policy together with its prompts, so that a change of any prompt or flag shows as a
// new hash in every stored dictation.
namespace vx::cleanup {

inline constexpr std::string_view kConservativePolicy = "conservative-v1";
inline constexpr std::string_view kDailyPolicy = "daily-v8";
inline constexpr std::string_view kTargetedPolicy = "targeted-v1";
// Only a label the smart pass writes into its outcome; never passed in as a policy.
inline constexpr std::string_view kSmartPolicy = "smart-v1";

// The five system prompts of clean-up, byte for byte as embedded.
struct CleanupPrompts {
  std::string_view clean;
  std::string_view boundary;
  std::string_view format;
  std::string_view anchored_edit;
  std::string_view smart;
};

// The embedded prompts ("cleanup/*.txt").
const CleanupPrompts& cleanup_prompts();

// True for "conservative-v1" and "daily-v8".
bool is_daily_policy(std::string_view version);

// The prompt a copy-edit pass sends for the policy and mode.
std::string_view copy_edit_system_prompt(std::string_view version, CleanupMode mode);

// 64 lower-case hexadecimal digits naming the policy's flags and the prompts it sends.
std::string cleanup_policy_fingerprint(const CleanupPolicy& policy);
std::string cleanup_policy_fingerprint(const CleanupPolicy& policy, const CleanupPrompts& prompts);

// The fingerprint of the smart pass: the conservative policy, its request settings and the smart prompt.
std::string conservative_policy_fingerprint();
std::string conservative_policy_fingerprint(const CleanupPrompts& prompts);

}  // namespace vx::cleanup

#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/policy_cache.hpp"
#include "common/ai_cancelled.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/secret.hpp"

// The clean-up proofreader's exchange with an OpenRouter model: over before its deadline, ended
// within about 20 ms by a cancel or a stop, and never sent to a training-tier model without the
// user's consent.
namespace vx::ai {

// The proofreader's outcome codes (the stop and deadline texts are in common/ai_cancelled.hpp).
inline constexpr std::string_view kTrainingConsentRequired = "training_consent_required";

inline constexpr std::uint32_t kProofreadBudget = 8'192;

// What the proofreader hands over; the request owns it and releases it (the key wiped) before it returns.
struct ProofreadRequest {
  platform::SecretBytes key;
  // The cache as the proofreader loaded it, or none.
  std::optional<PolicyCache> policy;
  std::string model_id;
  // Where the refreshed policy cache is written.
  std::filesystem::path data_dir;
  std::string system_text;
  std::string user_text;
  // The user allowed this model although its providers train on prompts.
  bool training_permission = false;
};

// The completion document, unchecked, or an outcome code or OpenRouter sentence. One client whose
// time-out is the time left serves the model list (fetched when the cache is stale or lacks the
// model) and the completion; the deadline check runs again on any result and replaces it.
[[nodiscard]] Result<json::Value> request_openrouter_proofread(const std::atomic<bool>& cancelled,
                                                               const std::atomic<bool>& stop,
                                                               ProofreadClock::time_point deadline,
                                                               ProofreadRequest request);

}  // namespace vx::ai

#include "ai/proofread.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/chat.hpp"
#include "ai/model_policy.hpp"
#include "ai/openrouter_http.hpp"
#include "common/ai_cancelled.hpp"

namespace vx::ai {
namespace {

// The time left, rounded up so that no time limit of the client falls before the deadline itself.
std::chrono::milliseconds time_left(ProofreadClock::time_point deadline) {
  const auto left = deadline - ProofreadClock::now();
  if (left <= ProofreadClock::duration::zero()) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool supports_reasoning(const std::optional<ProofreaderModelPolicy>& policy) {
  return policy && std::find(policy->supportedParameters.begin(), policy->supportedParameters.end(), "reasoning") !=
                       policy->supportedParameters.end();
}

std::optional<ProofreaderModelPolicy> cached_policy(const ProofreadRequest& request) {
  if (!request.policy) return std::nullopt;
  const ProofreaderModelPolicy* policy = proofreader_policy(*request.policy, request.model_id);
  return policy == nullptr ? std::nullopt : std::optional(*policy);
}

// The list fetch, the consent check and the completion, all through one client. `ended` (a stop or
// the deadline) ends a request in flight as a cancel does; the checks between the steps turn
// either into its outcome.
Result<json::Value> proofread_exchange(const std::atomic<bool>& cancelled, const std::atomic<bool>& stop,
                                       ProofreadClock::time_point deadline, ProofreadRequest& request) {
  const auto check = [&] { return proofreader_deadline_exceeded(cancelled, stop, deadline); };
  const OpenRouterClient client = openrouter_http_client(time_left(deadline));
  const RequestWatch watch{&cancelled, kProofreadPollPeriod, [&stop, deadline] {
                             return stop.load(std::memory_order_acquire) || ProofreadClock::now() >= deadline;
                           }};

  std::optional<ProofreaderModelPolicy> policy = cached_policy(request);
  const bool fetch = !(request.policy && model_policy_is_fresh(*request.policy, unix_now_seconds()) && policy);
  if (fetch) {
    // A list that cannot be fetched leaves the cached policy in force.
    if (const auto list = send_model_list_request(client, watch)) {
      auto fetched = read_proofreader_models(*list);
      const auto it = fetched.find(request.model_id);
      policy = it == fetched.end() ? std::nullopt : std::optional(std::move(it->second));
      VX_RETURN_IF_ERROR(check());
      update_model_policy_from_list(request.data_dir, *list);
    }
  }
  VX_RETURN_IF_ERROR(check());

  const bool training = model_requires_training(request.model_id, nullptr) || (policy && policy->trainingRequired);
  if (training && !request.training_permission) return fail(std::string(kTrainingConsentRequired));
  json::Value body =
      build_chat_request_body(request.model_id, request.system_text, request.user_text, kProofreadBudget,
                              supports_reasoning(policy) ? std::optional<std::string>("low") : std::nullopt);
  body["temperature"] = 0;
  if (training) body["provider"]["data_collection"] = "allow";
  VX_RETURN_IF_ERROR(check());

  Result<json::Value> answer = send_chat_completion(client, std::move(request.key), body, watch);
  // A completion that arrived too late, or beside a stop, is not used.
  if (auto ended = check(); !ended) return fail(std::move(ended).error());
  return answer;
}

}  // namespace

Result<json::Value> request_openrouter_proofread(const std::atomic<bool>& cancelled, const std::atomic<bool>& stop,
                                                 ProofreadClock::time_point deadline, ProofreadRequest request) {
  Result<json::Value> result;
  if (auto ended = proofreader_deadline_exceeded(cancelled, stop, deadline); !ended) {
    result = fail(std::move(ended).error());
  } else {
    result = proofread_exchange(cancelled, stop, deadline, request);
  }
  // The record goes here, before the result is handed back; its key is wiped with it.
  { const ProofreadRequest released = std::move(request); }
  return result;
}

}  // namespace vx::ai

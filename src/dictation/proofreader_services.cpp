/*
 * Builds the callbacks the proofreading stage uses to load the OpenRouter key and send a request,
 * the latter turning each call into a request with the model policy cached in its data folder.
 */
#include "dictation/proofreader_services.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/policy_cache.hpp"
#include "ai/proofread.hpp"

namespace vx::dictation {

cleanup::ProofreaderServices openrouter_proofreader_services() {
  cleanup::ProofreaderServices services;
  services.load_key = ai::load_openrouter_key;
  services.send = [](const std::atomic<bool>& cancelled, const std::atomic<bool>& stop,
                     ai::ProofreadClock::time_point deadline, cleanup::ProofreadCall call) {
    ai::ProofreadRequest request;
    request.key = std::move(call.key);
    // Read once the data-store lock is let go: the cache is replaced whole, never written in place.
    request.policy = ai::load_model_policy_cache(call.data_dir);
    request.model_id = std::move(call.model_id);
    // Moved only now, because the policy lookup above still needed the path; moving it earlier
    // would leave that lookup a moved-from path.
    request.data_dir = std::move(call.data_dir);
    request.system_text = std::move(call.system_text);
    request.user_text = std::move(call.user_text);
    request.training_permission = call.training_permission;
    return ai::request_openrouter_proofread(cancelled, stop, deadline, std::move(request));
  };
  return services;
}

}  // namespace vx::dictation

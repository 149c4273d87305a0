/*
 * Polls the resource manager until it admits the job, a flag is raised, memory is refused or the
 * time runs out.
 */
#include "ai/local_text_wait.hpp"

#include <thread>

#include <fmt/format.h>

namespace vx::ai {

Result<> wait_for_local_text_model(models::ResourceManager& resources, std::string_view job, std::string_view model_id,
                                   std::string_view label, std::uint64_t seconds, const std::atomic<bool>* cancel,
                                   const std::atomic<bool>* stop) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    // Both flags are read before each attempt, so one raised beforehand prevents even the first;
    // cancel wins when both are up.
    if (cancel != nullptr && cancel->load()) return fail(std::string(kLocalTextWaitCancelled));
    if (stop != nullptr && stop->load()) return fail(std::string(kLocalTextWaitStopped));
    auto admitted = resources.admit_local_text_inference(job, model_id, label);
    if (admitted) return {};
    if (admitted.error().starts_with(models::kMemoryUnavailable)) return admitted;
    // Cut down to whole seconds: with a limit of 2, a refusal after 1.95 s still sleeps and tries
    // again.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    if (static_cast<std::uint64_t>(waited.count()) >= seconds) {
      return fail(fmt::format("Local text inference stayed busy while waiting ({}/{}). {}", job, model_id,
                              admitted.error()));
    }
    std::this_thread::sleep_for(kLocalTextWaitStep);
  }
}

}  // namespace vx::ai

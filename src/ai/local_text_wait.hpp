#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "models/resource_manager.hpp"

// Waiting for the local text engine to admit a job: the clean-up, the notes and the vocabulary
// review all wait here rather than failing at the first busy answer.
namespace vx::ai {

inline constexpr std::string_view kLocalTextWaitCancelled = "Local text job cancelled while waiting for the model.";
inline constexpr std::string_view kLocalTextWaitStopped = "Local text job stopped while waiting for the model.";
inline constexpr std::chrono::milliseconds kLocalTextWaitStep{50};

// Asks for admission every 50 ms until it is granted, the cancel or stop flag is raised, or
// `seconds` whole seconds have passed since the wait began (0: one attempt). A refusal that begins
// "Memory unavailable:" ends the wait at once and is returned unchanged; a wait that runs out gives
// "Local text inference stayed busy while waiting ({job}/{model}). {last refusal}". A null flag is
// never raised.
[[nodiscard]] Result<> wait_for_local_text_model(models::ResourceManager& resources, std::string_view job,
                                                 std::string_view model_id, std::string_view label,
                                                 std::uint64_t seconds, const std::atomic<bool>* cancel,
                                                 const std::atomic<bool>* stop);

}  // namespace vx::ai

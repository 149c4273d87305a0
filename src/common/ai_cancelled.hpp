#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The cancellation of AI work, checked by the language-model requests and by the local text work
// they share with the clean-up.
namespace vx::ai {

// The one cancellation text of AI work; callers compare results with it to tell a cancel from a failure.
inline constexpr std::string_view kAiCancelled = "AI operation cancelled.";

// "AI operation cancelled." when the flag is raised, else success. Only reads the flag.
[[nodiscard]] inline Result<> check_ai_cancelled(const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_acquire)) return fail(std::string(kAiCancelled));
  return {};
}

// The texts of a stop and of a passed deadline in the cloud proofreading, beside the cancel text.
inline constexpr std::string_view kProofreadDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kProofreadStopped = "stopped";

using ProofreadClock = std::chrono::steady_clock;

// "AI operation cancelled." when cancelled, "stopped" when stopped, "deadline_exceeded" once the
// deadline is reached, tested in that order; success otherwise. Shared by the proofreading stage
// and its request, so both end a run with the same text.
[[nodiscard]] inline Result<> proofreader_deadline_exceeded(const std::atomic<bool>& cancelled,
                                                            const std::atomic<bool>& stop,
                                                            ProofreadClock::time_point deadline) {
  VX_RETURN_IF_ERROR(check_ai_cancelled(cancelled));
  if (stop.load(std::memory_order_acquire)) return fail(std::string(kProofreadStopped));
  if (ProofreadClock::now() >= deadline) return fail(std::string(kProofreadDeadlineExceeded));
  return {};
}

}  // namespace vx::ai

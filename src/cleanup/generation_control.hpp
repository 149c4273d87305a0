#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.hpp"

// What every operation of the local text engine checks before and during its work: the caller's
// cancel flag, an optional deadline and an optional clean-up stop flag.
namespace vx::cleanup {

using GenerationInstant = std::chrono::steady_clock::time_point;

// A source of monotonic instants that a deadline is measured on; tests hand in their own.
class GenerationClock {
 public:
  virtual ~GenerationClock() = default;
  virtual GenerationInstant now() const = 0;
};

// The system's monotonic clock.
const GenerationClock& system_generation_clock();

struct GenerationDeadline {
  const GenerationClock* clock = nullptr;  // not owned; never null
  GenerationInstant at;
};

// A deadline `after` from the clock's current instant.
GenerationDeadline deadline_after(const GenerationClock& clock, std::chrono::nanoseconds after);

// Three references, none owned: the flags are set by other threads and must outlive the control.
struct GenerationControl {
  const std::atomic<bool>* cancel = nullptr;  // always present
  std::optional<GenerationDeadline> deadline;
  const std::atomic<bool>* stop = nullptr;
};

inline constexpr std::string_view kGenerationCancelled = "Local generation cancelled.";
inline constexpr std::string_view kCleanupStopped = "Local cleanup stopped.";
inline constexpr std::string_view kCleanupDeadlineReached = "Local cleanup reached its deadline.";

// The time left, or "Local cleanup reached its deadline." once the clock is at or past the deadline.
[[nodiscard]] Result<std::chrono::nanoseconds> deadline_remaining(const GenerationDeadline& deadline);

// Cancel, then stop, then the deadline: the first that holds gives its sentence.
[[nodiscard]] Result<> check_generation_control(const GenerationControl& control);

}  // namespace vx::cleanup

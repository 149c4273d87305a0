/*
 * Measures deadlines on a replaceable monotonic clock and folds cancel, stop and deadline into one
 * check. A deadline carries the clock it was made on, so the time left is read from that same
 * clock.
 */
#include "cleanup/generation_control.hpp"

#include <string>

namespace vx::cleanup {

namespace {

class SystemGenerationClock final : public GenerationClock {
 public:
  GenerationInstant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const GenerationClock& system_generation_clock() {
  // The static lives until the program ends, so deadlines may keep its address.
  static const SystemGenerationClock clock;
  return clock;
}

GenerationDeadline deadline_after(const GenerationClock& clock, std::chrono::nanoseconds after) {
  // The deadline stores the clock's address, so the clock must outlive it.
  return GenerationDeadline{&clock, clock.now() + after};
}

Result<std::chrono::nanoseconds> deadline_remaining(const GenerationDeadline& deadline) {
  const auto left = deadline.at - deadline.clock->now();
  // A zero remainder leaves no time for any work, so it counts as reached.
  if (left <= GenerationInstant::duration::zero()) return fail(std::string(kCleanupDeadlineReached));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Result<> check_generation_control(const GenerationControl& control) {
  if (control.cancel != nullptr && control.cancel->load()) return fail(std::string(kGenerationCancelled));
  if (control.stop != nullptr && control.stop->load()) return fail(std::string(kCleanupStopped));
  if (control.deadline) {
    // The remaining time is dropped here; only the error is passed on.
    if (auto left = deadline_remaining(*control.deadline); !left) return fail(left.error());
  }
  return {};
}

}  // namespace vx::cleanup

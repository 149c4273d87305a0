#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meetings/library.hpp"

// Start-up recovery of meetings that an earlier run left in a running state: a recording whose
// mixed audio survived becomes "ready", every other one "interrupted".
namespace vx::meetings {

inline constexpr std::string_view kRecoveredWarning = "Recording was interrupted; saved audio was recovered.";
inline constexpr std::string_view kInterruptedError =
    "The previous operation was interrupted. Saved audio and completed text were preserved; retry to continue.";

struct MeetingRecovery {
  std::size_t recovered = 0;    // became "ready" with their saved audio
  std::size_t interrupted = 0;  // became "interrupted"
  struct Failure {
    std::string meeting_id;  // empty when the library itself could not be read
    std::string error;
  };
  // One per meeting that could not be recovered, in the order they were met.
  std::vector<Failure> failures;
};

// Recovers every unfinished meeting on its own, each under one hold of the data-store lock; a
// meeting that fails is left as it is and the rest go on.
MeetingRecovery recover_interrupted_meetings(MeetingLibrary& library);

}  // namespace vx::meetings

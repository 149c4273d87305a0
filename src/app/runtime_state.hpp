#pragma once

#include <cstdint>
#include <optional>

#include "common/guarded.hpp"

// The sections of the Runtime whose owners are still to come, with what the Runtime's creation
// and its locks need of them; each owner grows its own.
namespace vx::app {

// One running dictation session.
struct DictationSession {
  std::uint64_t session = 0;
  // Set before the session's text is delivered; the delivery removes the session.
  bool delivering = false;
};

// The active-dictation-session section: taken before the main state when both are needed.
struct ActiveDictation {
  std::optional<DictationSession> session;
  // A copy or delivery of dictated text is in progress.
  bool delivering = false;
};

}  // namespace vx::app

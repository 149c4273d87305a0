#pragma once

#include <cstdint>
#include <optional>

#include "app/snapshot.hpp"
#include "common/result.hpp"

// The ordering of dictation actions from different triggers (shortcut, tray, commands).
namespace vx::app {

class Runtime;

// What a stop or cancel acts on: the session it names and its action number.
struct StopStamp {
  std::optional<std::uint64_t> session_id;
  std::uint64_t action = 0;

  bool operator==(const StopStamp&) const = default;
};

// Moves the action counter on (overtaking every start read before) and returns the stamp of the
// live session; the interruption sentence when the main state is poisoned.
[[nodiscard]] Result<StopStamp> next_action_id(Runtime& runtime);

}  // namespace vx::app

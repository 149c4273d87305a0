#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

// The audio input devices the setup screen and the snapshot list.
namespace vx::setup {

struct InputDevice {
  // The name people read, which the `microphone` setting stores; `id` and `name` are the same.
  std::string id;
  std::string name;
  bool isDefault = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The sound server's microphones in its order (speaker monitors left out), the default marked by
// its name; a default that cannot be read marks none. Error: "A backend-specific error has
// occurred: " and the sound server's text.
[[nodiscard]] Result<std::vector<InputDevice>> list_input_devices();

}  // namespace vx::setup

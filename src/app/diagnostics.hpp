#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

// The application's compact self-description for get_diagnostics.
namespace vx::app {

class Runtime;

inline constexpr std::string_view kDiagnosticsRuntime = "C++23 with GTK 3 and WebKitGTK 4.1";

// One JSON object as compact text, its members in byte order of their keys: the chosen models, the
// clean-up policy and its fingerprint, the delivery notice, the meeting count, the microphones,
// the model choices, the capabilities, the dictation on screen and the version. The snapshot's
// failure or the meeting listing's is the command's.
[[nodiscard]] Result<std::string> get_diagnostics(Runtime& runtime);

}  // namespace vx::app

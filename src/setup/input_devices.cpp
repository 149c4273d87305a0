/*
 * Lists the sound server's sources as input devices, reading the default source first so that its
 * description can be compared with each entry's.
 */
#include "setup/input_devices.hpp"

#include <optional>
#include <utility>

#include "platform/audio.hpp"

namespace vx::setup {

namespace {

constexpr std::string_view kBackendErrorPrefix = "A backend-specific error has occurred: ";

std::string backend_error(std::string text) {
  // Text that already has the prefix is returned as it is, so it is not wrapped twice.
  if (text.starts_with(kBackendErrorPrefix)) return text;
  return platform::audio_backend_error_text(text);
}

}  // namespace

Result<std::vector<InputDevice>> list_input_devices() {
  std::optional<std::string> default_name;
  if (auto fallback = platform::default_audio_source(); fallback && fallback->has_value()) {
    default_name = (**fallback).description;
  }
  auto sources = platform::list_audio_sources();
  if (!sources) return fail(backend_error(std::move(sources.error())));
  std::vector<InputDevice> devices;
  for (platform::AudioDevice& source : *sources) {
    if (source.monitor) continue;
    const bool is_default = default_name && source.description == *default_name;
    // Braced initializers are evaluated left to right, so `id` is copied before `name` takes the
    // string.
    devices.push_back({source.description, std::move(source.description), is_default});
  }
  return devices;
}

}  // namespace vx::setup

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/events.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"

// The meeting-capture refresher, which mirrors a running recording's levels and status texts
// into the live state five times a second, and the system-audio status command.
namespace vx::app {

class Runtime;

inline constexpr auto kMeetingCaptureRefresh = std::chrono::milliseconds(200);
// The longest rest while nothing records; a recording's install ends it at once.
inline constexpr auto kMeetingCaptureIdleRest = std::chrono::seconds(60);

// What the refresher keeps between passes: the last system-audio status code seen (255: none).
struct MeetingCaptureMemory {
  std::uint8_t system_audio_code = 255;
};

enum class CapturePass { idle, stopped, skipped, published };

// One pass: copies the recording into the live state and publishes, or stops a recording whose
// recorder reported an error (without transcription; a failed stop is published). A system-audio
// status that differs from the one seen before calls `show_tab` (which must not wait for the tab).
CapturePass refresh_meeting_capture(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events,
                                    MeetingCaptureMemory& memory, const std::function<void()>& show_tab = {});

// The refresher loop as a pool task, a pass every 200 ms while a meeting records, until the Runtime
// is gone or the pool drains; the pool's refusal when it cannot start.
[[nodiscard]] Result<> watch_meeting_capture(std::shared_ptr<EventBus> events, std::weak_ptr<Runtime> runtime,
                                             std::function<void()> show_tab = {});

// "permission" for 0, "lost" for 1, "unsupported" for 2, none otherwise.
std::optional<std::string> meeting_system_audio_text(std::uint8_t code);

// "ready", "notDetermined", "denied" or "unsupported".
std::string_view system_audio_status_label(PermissionState state);

// The command body: the status (always ready here: the output's monitor needs no permission),
// stored in the capabilities; the first ready answer outside a recording sets
// `systemAudioDefaultApplied` once and saves the settings.
[[nodiscard]] Result<PermissionState> system_audio_status(Runtime& runtime, EventBus& events);

}  // namespace vx::app

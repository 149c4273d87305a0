#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/microphone.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "dictation/session.hpp"
#include "models/resource_manager.hpp"
#include "store/settings.hpp"

namespace vx {
class TaskPool;
}

// The onboarding page's live microphone level: a capture of the chosen microphone for at most a
// minute, read by repeated requests, with the operation state's marker set while it runs.
namespace vx::setup {

inline constexpr std::chrono::milliseconds kMicrophoneCheckLimit{60'000};
inline constexpr std::string_view kMicrophoneCheckStopped =
    "The microphone check stopped. Check the device and microphone privacy settings, then try again.";
inline constexpr std::string_view kUnknownMicrophoneAction = "Unknown microphone check action.";
inline constexpr std::string_view kWaitForCopying = "Wait for copying to finish.";

// {level, active}: the current input level, 0 to 1, and whether a check runs.
struct MicrophoneCheckLevel {
  float level = 0.0f;
  bool active = false;
  friend bool operator==(const MicrophoneCheckLevel&, const MicrophoneCheckLevel&) = default;
};
json::Value microphone_check_level_value(const MicrophoneCheckLevel& level);

// One running check: its capture, the capture's queue and the operation handle it holds. Dropping
// it stops the capture, ends its timer and releases the handle.
class OnboardingMicrophoneCheck {
 public:
  OnboardingMicrophoneCheck(models::ActivityHandle activity, audio::MicrophoneCapture capture,
                            audio::CaptureReceiver receiver);
  OnboardingMicrophoneCheck(const OnboardingMicrophoneCheck&) = delete;
  OnboardingMicrophoneCheck& operator=(const OnboardingMicrophoneCheck&) = delete;
  ~OnboardingMicrophoneCheck();

  // Discards what waits in the queue without blocking; false once the capture has ended.
  bool drain();
  float level() const { return capture_.level(); }
  const audio::MicrophoneCapture& capture() const { return capture_; }
  std::stop_token timer_token() const { return timer_.get_token(); }

 private:
  models::ActivityHandle activity_;
  audio::MicrophoneCapture capture_;
  audio::CaptureReceiver receiver_;
  std::stop_source timer_;
  bool ended_ = false;
};

// The check's slot, taken after the operation lock.
using MicrophoneCheckSlot = Guarded<std::shared_ptr<OnboardingMicrophoneCheck>>;

// What a start reads of a fresh snapshot.
struct MicrophoneCheckFacts {
  store::Settings settings;
  bool meeting_recording = false;
  std::string dictation_state;
};

// What the check needs of the application.
struct MicrophoneCheckHost {
  // The operation lock: its copy claim refuses a start, and its marker is set while a check runs.
  Guarded<dictation::DictationControl>* operation = nullptr;
  MicrophoneCheckSlot* slot = nullptr;
  std::function<Result<MicrophoneCheckFacts>()> snapshot;
  // An operation handle of the dictation kind.
  std::function<Result<models::ActivityHandle>()> begin_operation;
  // The microphone named by the setting opened from `start`; empty: open_microphone.
  std::function<Result<audio::MicrophoneCapture>(const std::optional<std::string>& device,
                                                 audio::CaptureInstant start)>
      open_capture;
  // Where the timer waits; empty: the process's pool.
  TaskPool* pool = nullptr;
  std::chrono::milliseconds limit = kMicrophoneCheckLimit;
};

// "start", "level" or "stop", holding the operation lock throughout. A start checks the terms,
// the recording guard and the copy claim (leaving a running check alone when one refuses), then
// replaces the running check; every action ends with the report, which stops a check whose capture
// has ended and answers kMicrophoneCheckStopped.
[[nodiscard]] Result<MicrophoneCheckLevel> run_microphone_check(const MicrophoneCheckHost& host,
                                                                std::string_view action);

// Takes the running check out of the slot and clears the marker; the caller holds the operation
// lock and hands in its record.
[[nodiscard]] Result<> stop_microphone_check(MicrophoneCheckSlot& slot, dictation::DictationControl& control);

}  // namespace vx::setup

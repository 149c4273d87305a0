/*
 * Measures the input level by keeping at most one running check in the host's slot and answering
 * each action with what the slot then holds. An action takes the operation lock first and the
 * slot's lock after it, so starts, stops and readings never overlap. A timer on the task pool does
 * not touch the slot: it only asks the capture to end, and the next report finds that end while
 * draining the queue, empties the slot and clears the marker.
 */
#include "setup/onboarding_microphone.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/task_pool.hpp"
#include "setup/converter.hpp"

namespace vx::setup {

namespace {

// Ends the capture after the limit unless the check went first; a pool that drains ends it early
// without touching the capture.
void start_microphone_check_timer(const MicrophoneCheckHost& host, const OnboardingMicrophoneCheck& check) {
  TaskPool& pool = host.pool != nullptr ? *host.pool : task_pool();
  // The task below copies the capture's stop flag, its state and a token, not the check itself, so
  // a waiting timer does not keep a dropped check alive.
  const audio::MicrophoneCapture& capture = check.capture();
  (void)pool.submit("microphone check timer",
                    [stop = capture.stop_flag(), state = capture.state(), dropped = check.timer_token(),
                     limit = host.limit](std::stop_token pool_stop) {
                      // The wait takes a single token, so both reasons to give up are merged into
                      // this source. A callback registered on a token already stopped runs at
                      // once, which covers a check dropped before the task began.
                      std::stop_source either;
                      std::stop_callback on_drain(pool_stop, [&either] { either.request_stop(); });
                      std::stop_callback on_drop(dropped, [&either] { either.request_stop(); });
                      if (!pause(either.get_token(), limit)) return;
                      // The flag is set before the wake-up, so the woken owner finds it set.
                      stop->store(true);
                      if (state) audio::wake_capture_owner(*state);
                    });
}

// The answer to every action once it has done its part.
Result<MicrophoneCheckLevel> report(MicrophoneCheckSlot& slot, dictation::DictationControl& control) {
  // Declared outside the lock's scope so that an ended check is destroyed after the slot is
  // unlocked.
  std::shared_ptr<OnboardingMicrophoneCheck> ended;
  {
    VX_ASSIGN_OR_RETURN(auto held, slot.lock());
    // An empty slot is a normal answer, as after "stop" or for a "level" with nothing running.
    if (!*held) return MicrophoneCheckLevel{0.0f, false};
    if ((*held)->drain()) return MicrophoneCheckLevel{std::clamp((*held)->level(), 0.0f, 1.0f), true};
    // The slot is emptied here, so the stop message is given once: the next "level" gets level 0
    // and inactive.
    ended = std::exchange(*held, nullptr);
  }
  control.microphone_check.reset();
  ended.reset();
  return fail(std::string(kMicrophoneCheckStopped));
}

Result<> start_check(const MicrophoneCheckHost& host, dictation::DictationControl& control) {
  VX_ASSIGN_OR_RETURN(MicrophoneCheckFacts terms, host.snapshot());
  VX_RETURN_IF_ERROR(store::require_terms(terms.settings));
  VX_ASSIGN_OR_RETURN(MicrophoneCheckFacts activity, host.snapshot());
  VX_RETURN_IF_ERROR(ensure_locate_allowed(activity.meeting_recording, activity.dictation_state));
  if (control.delivering) return fail(std::string(kWaitForCopying));
  // The old check is released before a new handle and capture are requested. A failure after this
  // step leaves no check running and the marker clear.
  VX_RETURN_IF_ERROR(stop_microphone_check(*host.slot, control));

  VX_ASSIGN_OR_RETURN(models::ActivityHandle operation, host.begin_operation());
  VX_ASSIGN_OR_RETURN(MicrophoneCheckFacts device, host.snapshot());
  const auto open = host.open_capture ? host.open_capture
                                      : [](const std::optional<std::string>& name, audio::CaptureInstant start) {
                                          return audio::open_microphone(name, start, false,
                                                                        std::make_shared<std::atomic<bool>>(false));
                                        };
  VX_ASSIGN_OR_RETURN(audio::MicrophoneCapture capture, open(device.settings.microphone, std::chrono::steady_clock::now()));
  // A receiver that cannot be taken drops the capture with this scope.
  VX_ASSIGN_OR_RETURN(audio::CaptureReceiver receiver, capture.take_receiver());

  auto check = std::make_shared<OnboardingMicrophoneCheck>(std::move(operation), std::move(capture), std::move(receiver));
  static std::atomic<std::uint32_t> runs = 0;
  {
    VX_ASSIGN_OR_RETURN(auto held, host.slot->lock());
    *held = check;
  }
  // Set only once the slot holds the check, so a slot that cannot be locked leaves no marker
  // behind. The first run is number 1.
  control.microphone_check = ++runs;
  start_microphone_check_timer(host, *check);
  return {};
}

}  // namespace

json::Value microphone_check_level_value(const MicrophoneCheckLevel& level) {
  json::Value out = json::Value::object();
  out["level"] = level.level;
  out["active"] = level.active;
  return out;
}

OnboardingMicrophoneCheck::OnboardingMicrophoneCheck(models::ActivityHandle activity, audio::MicrophoneCapture capture,
                                                     audio::CaptureReceiver receiver)
    : activity_(std::move(activity)), capture_(std::move(capture)), receiver_(std::move(receiver)) {}

// Ends the timer's wait early. The members then go in reverse order of declaration, so the
// operation handle is released last, after the capture.
OnboardingMicrophoneCheck::~OnboardingMicrophoneCheck() { timer_.request_stop(); }

// A timeout with zero wait means the queue is empty and the capture still runs. Three waiting
// chunks and then a timeout give true; three chunks and then an error give false, and so does each
// later call, because `ended_` is not reset.
bool OnboardingMicrophoneCheck::drain() {
  while (!ended_) {
    audio::CaptureReceiver::Received got = receiver_.receive_for(std::chrono::milliseconds(0));
    if (got.status == audio::CaptureReceiver::Status::timeout) break;
    if (got.status == audio::CaptureReceiver::Status::disconnected) {
      ended_ = true;
    } else if (got.item && !std::holds_alternative<audio::CaptureChunk>(*got.item)) {
      // An error is followed by the end; either means the capture no longer runs.
      ended_ = true;
    }
  }
  return !ended_;
}

Result<> stop_microphone_check(MicrophoneCheckSlot& slot, dictation::DictationControl& control) {
  std::shared_ptr<OnboardingMicrophoneCheck> running;
  {
    // If this lock is refused, the check and the marker both stay as they are.
    VX_ASSIGN_OR_RETURN(auto held, slot.lock());
    running = std::exchange(*held, nullptr);
  }
  control.microphone_check.reset();
  // Dropped outside the slot's lock: the capture's release takes a moment.
  running.reset();
  return {};
}

Result<MicrophoneCheckLevel> run_microphone_check(const MicrophoneCheckHost& host, std::string_view action) {
  VX_ASSIGN_OR_RETURN(auto control, host.operation->lock());
  if (action == "stop") {
    VX_RETURN_IF_ERROR(stop_microphone_check(*host.slot, *control));
  } else if (action == "start") {
    VX_RETURN_IF_ERROR(start_check(host, *control));
  } else if (action != "level") {
    return fail(std::string(kUnknownMicrophoneAction));
  }
  return report(*host.slot, *control);
}

}  // namespace vx::setup

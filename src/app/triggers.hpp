#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/focus_target.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "dictation/session.hpp"

// The ordering of dictation actions from different triggers (shortcut, tray, commands).
namespace vx::app {

class Runtime;

// What a stop or cancel acts on: the session it names and its start token.
using StopStamp = dictation::SessionIdentity;

// Moves the action counter on (overtaking every start read before) and returns the stamp of the
// live session; the interruption sentence when the main state is poisoned.
[[nodiscard]] Result<StopStamp> next_action_id(Runtime& runtime);

class EventBus;

// The dictation services that the shell's triggers reach (the dictation pipeline supplies them).
// The triggers call them as tasks of the blocking pool and publish an error they return.
struct DictationServices {
  // An ordinary start; does nothing when the action counter has moved past `counter`.
  std::function<Result<>(std::optional<FocusTarget> target, std::uint64_t counter)> start;
  // Act only while the stamp still names the active session.
  std::function<Result<>(const StopStamp& stamp)> stop;
  std::function<Result<>(const StopStamp& stamp)> cancel;
};

// Until the dictation pipeline is part of the application, every service refuses with this.
inline constexpr std::string_view kDictationUnavailable =
    "Dictation is not available in this version of Voxtane yet.";
DictationServices unavailable_dictation_services();

// Runs a dictation service as a pool task and publishes its error text, if any.
void spawn_dictation_action(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                            std::function<Result<>()> action);

// The tray's "Start / stop dictation": decides from the state at the click (an unreadable state
// counts as idle), records the focus target, reads the counter and takes a stop stamp while the
// dictation runs, then starts or stops as a pool task; "finishing" and "cleaning" do nothing.
void trigger_tray_dictation(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                            const DictationServices& services);

inline constexpr std::string_view kReviewIncompleteBeforeCopy =
    "Open Dictation to review incomplete recognition before copying it.";
inline constexpr std::string_view kNothingToCopy = "There is no dictation to copy yet.";

// The text from before the clean-up of the last dictation: the live result's when there is one,
// else the newest record of the dictation history; "There is no dictation to copy yet." without.
[[nodiscard]] Result<std::string> last_original_dictation_text(Runtime& runtime, const AppSnapshot& snapshot);

// The tray's "Copy original dictation", run to its end on the calling thread: refuses an incomplete
// recognition, copies the text to the clipboard under the clipboard lock and publishes any error.
// `copy` is the clipboard write (copy_to_clipboard in the application).
void copy_last_original_dictation(Runtime& runtime, EventBus& events,
                                  const std::function<Result<>(std::string_view text)>& copy);

}  // namespace vx::app

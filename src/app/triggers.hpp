#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/cursor_window.hpp"
#include "app/dictation_host.hpp"
#include "app/focus_target.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "commands/dictation_commands.hpp"
#include "dictation/events.hpp"
#include "dictation/session.hpp"

// The ordering of dictation actions from different triggers (shortcut, tray, commands).
namespace vx::app {

class Runtime;
struct DeliveryRequest;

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
  std::function<Result<>(const StopStamp& stamp)> stop_cleanup;
};

// Every service refuses with this where the application has no dictation pipeline.
inline constexpr std::string_view kDictationUnavailable =
    "Dictation is not available in this version of Voxtane yet.";
DictationServices unavailable_dictation_services();

// What the dictation pipeline shows besides the state: the screen tab and the status window
// beside the caret (none without a window shell).
struct DictationSurfaces {
  DictationWindows windows;
  std::shared_ptr<const CursorWindowShell> cursor_window;
  // The cue "complete" after a delivery.
  std::function<void()> play_complete_cue;
};

// The five dictation command bodies over this Runtime.
std::shared_ptr<const commands::DictationCommandHost> dictation_command_host(std::shared_ptr<Runtime> runtime,
                                                                            std::shared_ptr<EventBus> events,
                                                                            const DictationSurfaces& surfaces);
// The shortcut's, tray's and screen tab's services over the same bodies.
DictationServices dictation_services(std::shared_ptr<const commands::DictationCommandHost> host);
// Hands "dictation-events" its publication, the status window and the delivery task.
void connect_dictation_events(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<EventBus> events,
                              const DictationSurfaces& surfaces);
// The delivery's request for a finished dictation.
DeliveryRequest delivery_request(dictation::CompletionRequest completion);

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

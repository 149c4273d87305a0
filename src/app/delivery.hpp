#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cursor_window.hpp"
#include "app/events.hpp"
#include "app/focus_target.hpp"
#include "app/runtime.hpp"

// Delivery of a finished dictation into the application that had the focus: the text goes to
// the clipboard and, when automatic paste is on and the target is in front again, the target's
// paste chord is sent to it (Ctrl+V, or a terminal's own; see platform/paste_chord.hpp). Each delivery leaves one record line for diagnostics and ends the dictation session.
namespace vx::app {

inline constexpr std::string_view kTextReadyNotice = "Text ready. Copy it to paste in your editor.";

// Built by the dictation pipeline and moved into the delivery.
struct DeliveryRequest {
  std::optional<FocusTarget> target;
  std::string text;  // the published text
  bool auto_paste = false;
  bool incomplete = false;  // the recognition completeness is "incomplete"
  std::string cleanup_policy_version;
  std::string cleanup_policy_hash;
  std::vector<std::string> recognition_warnings;
  std::uint64_t session = 0;
  // The rest of the finished dictation, as the pipeline handed it over.
  std::string raw;
  std::string cleanup_status;
  std::optional<std::string> target_app;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> guard_reason;
  bool do_not_save_at_start = false;
};

// `code` is one of the fixed outcome texts ("paste_sent", "clipboard_changed", …), among them
// "not_supported": the session has no X display (a Wayland session without XWayland), so nothing
// can reach another application; the text stays available for copying; and
// "paste_sent_unconfirmed": Ctrl+V went to a program that neither a table nor a look at it told
// apart (see platform/paste_chord.hpp), so whether it pasted is unknown and it does not count as
// pasted.
struct DeliveryOutcome {
  std::string_view code;
  bool pasted = false;
};

// What the delivery needs of the snapshot, the publication, the cursor window and the cue tones,
// which live elsewhere. The snapshot edits are called with the Runtime's main lock held; an empty
// function is skipped.
struct DeliveryHooks {
  std::function<void(AppSnapshot&)> mark_copy_available;                    // `canCopyLast` true
  std::function<void(AppSnapshot&, std::string_view)> set_delivery_notice;  // `deliveryNotice`
  std::function<void(AppSnapshot&)> end_session;  // `state` "idle", `sessionId` cleared
  std::function<void(std::string_view)> publish_error;
  std::function<void()> publish_app_state;
  std::function<void()> schedule_cursor_window_close;
  std::function<void()> play_complete_cue;
};

// The hooks of the running application: the live record's edits, publication through `app`,
// the status window's close after the delivery (none without a window shell) and the cue
// "complete" (the audio layer's, passed in). `app` must outlive every delivery given them.
DeliveryHooks application_delivery_hooks(std::shared_ptr<Runtime> runtime, EventBus& app,
                                         std::shared_ptr<const CursorWindowShell> cursor_window,
                                         std::function<void()> play_complete_cue);

struct DeliveryTiming {
  // How long after the write a paste may still be sent.
  std::chrono::milliseconds paste_window{kPasteWindow};
  std::chrono::milliseconds pass_interval{kPastePass};
};

// The delivery task: runs to its end on the calling (blocking) thread, always finishing with the
// completion of the session and one publication.
void deliver_dictation_text(const std::shared_ptr<Runtime>& runtime, DeliveryRequest request,
                            const DeliveryHooks& hooks, DeliveryTiming timing = {});

// Replaces the Runtime's last delivery record; dropped when that slot's lock is poisoned.
void set_last_delivery_record(Runtime& runtime, std::string record);

}  // namespace vx::app

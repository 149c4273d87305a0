#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/target_apps.hpp"
#include "dictation/vocabulary.hpp"
#include "models/resource_manager.hpp"
#include "platform/x11_focus.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

// The bodies every dictation trigger reaches: starting a session behind its gates, stopping it,
// cancelling its engine and stopping a running clean-up early; each serialises on the dictation
// control record and acts only on the session the user saw. Also the setup gate (shared with the
// meeting start), the session vocabulary and the stop stamp of a session.
namespace vx::dictation {

struct ActiveSession;
struct DictationEngine;

inline constexpr std::string_view kDictationAlreadyRunning = "Dictation is already running.";
inline constexpr std::string_view kStopMeetingFirst = "Stop the meeting recording before starting dictation.";
inline constexpr std::string_view kSetupIncompleteDictation = "SETUP_INCOMPLETE: Finish setup to start dictating.";
inline constexpr std::string_view kSetupIncompleteMeeting = "SETUP_INCOMPLETE: Finish setup to record meetings.";
inline constexpr std::string_view kNoDictationActive = "No dictation is active.";

// Whose start the setup gate checks.
enum class GatePurpose : std::uint8_t { Dictation = 0, Meeting = 1, MicrophoneTest = 2 };

// What a stop, a cancel or a stop of clean-up carries: the session shown when the trigger fired
// (when one was) and the start token of the dictation state, else the action counter before the
// trigger moved it on.
struct SessionIdentity {
  std::optional<std::uint64_t> session_id;
  std::uint64_t start_token = 0;

  bool operator==(const SessionIdentity&) const = default;
};

// The Runtime's record of whether a dictation owns the pipeline; every start, stop, cancel and
// stop of clean-up serialises on its lock.
struct DictationControl {
  // From a successful start until the session is cancelled or its result delivered.
  bool active = false;
  std::uint64_t session_id = 0;
  std::optional<platform::FocusTarget> focus_target;
  // Present while the setup subsystem's profile application waits to run; no dictation starts then.
  std::shared_ptr<const void> pending_setup_application;
  // Present while the onboarding microphone check runs; no meeting recording starts then.
  std::shared_ptr<const void> microphone_check_running;
  std::optional<std::chrono::steady_clock::time_point> last_level_publication;
  // Held for the whole session, so that an update restart sees dictation as busy.
  std::optional<models::ActivityHandle> activity;
  std::uint64_t start_token = 0;
  std::shared_ptr<AppIdentityCell> app_identity;
  std::uint64_t privacy_revision_at_start = 0;
  // The final text of the last session is being delivered.
  bool delivering = false;
  bool do_not_save_at_start = false;

  // The session the identity names is this active one: by session id when it carries one, else
  // by start token.
  bool matches(const SessionIdentity& identity) const;
};

// A fresh snapshot's part that the bodies read.
struct DictationView {
  store::Settings settings;
  // The dictation state is "cleaning".
  bool cleaning = false;
};

// What the bodies need of the application: its sections, its live state and publication. The
// application hands in its implementation; the bodies call it in the lock order of the Runtime
// (the control record first, then one at a time the meeting recording, the main state, the small
// sections, the active-session slot and the screen tab).
class SessionHost {
 public:
  virtual ~SessionHost() = default;

  virtual Guarded<DictationControl>& control() = 0;
  virtual DictationEngine& engine() = 0;
  virtual const store::StoreContext& store() = 0;
  // The action counter now.
  virtual std::uint64_t action_counter() = 0;
  // Under the meeting recording's lock.
  [[nodiscard]] virtual Result<bool> meeting_recording_active() = 0;
  // From a fresh snapshot.
  [[nodiscard]] virtual Result<DictationView> view() = 0;
  virtual void cancel_automatic_title() = 0;
  // Clears the last published dictation id, the copy text and the last-delivery text, each under
  // its own lock.
  [[nodiscard]] virtual Result<> clear_last_dictation() = 0;
  // The focus probe line for the target.
  virtual std::string probe_focus_target(const std::optional<platform::FocusTarget>& target) = 0;
  virtual void set_last_delivery_text(std::string text) = 0;
  // Under the main lock: "loading" for the token with the texts, warnings and level of the last
  // dictation cleared, the error replaced by `error`, the tab visible, expanded and pinned, no copy.
  [[nodiscard]] virtual Result<> show_loading(std::uint64_t start_token, std::optional<std::string> error) = 0;
  [[nodiscard]] virtual Result<> show_session(std::uint64_t session_id) = 0;
  // "error" with the text, no start token; with an unusable main lock nothing changes.
  virtual void show_start_failure(const std::string& error) = 0;
  [[nodiscard]] virtual Result<> show_finishing() = 0;
  // The screen tab shown visible and expanded without taking the focus, and published.
  [[nodiscard]] virtual Result<> show_screen_tab_expanded() = 0;
  [[nodiscard]] virtual Result<> refresh_overlay_window() = 0;
  [[nodiscard]] virtual Result<> create_cursor_window() = 0;
  virtual void publish_error(std::string error) = 0;
  virtual void publish() = 0;
  // The refusal of a speech model that cannot run on this computer (naming one that can); none
  // when it can.
  virtual std::optional<std::string> speech_model_refusal(const store::Settings&) { return std::nullopt; }
};

// Starts a session for `purpose`, behind the gates in their order. A start token that no longer
// equals the action counter starts nothing and succeeds. A gate's refusal is published with the
// screen tab expanded; an engine that cannot start leaves the state "error" with its text.
[[nodiscard]] Result<> start_dictation_session(SessionHost& host, std::optional<platform::FocusTarget> focus_target,
                                               std::uint64_t start_token, GatePurpose purpose);

// Stops the named session: its capture ends after the post-roll and the state is "finishing".
// Nothing changes while delivering, while cleaning, or for another session.
[[nodiscard]] Result<> stop_dictation_session(SessionHost& host, const SessionIdentity& identity);

// Takes the active session out of the engine's slot and cancels it.
void cancel_dictation_engine(DictationEngine& engine);

// While the named session is cleaning, asks its clean-up to end early.
[[nodiscard]] Result<> stop_dictation_cleanup(SessionHost& host, const SessionIdentity& identity);

// Stamps the session's stop instant once and records "stop-requested"; a second call changes nothing.
void record_stop_requested(const ActiveSession& session);

// Tells the session's capture to stop: its stop stamp (only the first counts), then its stop flag.
void signal_capture_stop(const ActiveSession& session);

// The setup gate: the terms, then (except for the microphone test) a chosen setup profile.
[[nodiscard]] Result<> check_setup_complete(const store::Settings& settings, GatePurpose purpose);

// The vocabulary read under the data-store lock.
[[nodiscard]] Result<std::vector<VocabularyEntry>> load_session_vocabulary(const store::StoreContext& store);

// The slot where a running vocabulary-suggestion job keeps its cancel flag.
Guarded<std::shared_ptr<std::atomic<bool>>>& vocabulary_suggestions_job();
// Sets the registered job's cancel flag; an empty or unusable slot does nothing.
void cancel_vocabulary_suggestions_job();

// Plays the cue "start" bound to the session's capture while it is still the active one.
void play_start_cue(Guarded<std::optional<ActiveSession>>& slot, std::uint64_t session_id);

}  // namespace vx::dictation

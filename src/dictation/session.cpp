/*
 * Runs a dictation's life from trigger to engine. A start takes the control lock, passes the
 * gates, reads the vocabulary, fills the control record, launches the engine and only then marks
 * the record active. Stop and clean-up stop take the same lock, check the identity against that
 * record, then lock the engine's slot to reach the session. They set its flags and send events
 * instead of waiting for work to end. Cancelling the engine takes the slot lock alone and empties
 * the slot.
 */
#include "dictation/session.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "ai/cancellation.hpp"
#include "audio/cues.hpp"
#include "common/unicode.hpp"
#include "dictation/engine.hpp"

namespace vx::dictation {

namespace {

// The vocabulary a dictation starts with. A file that cannot be read still refuses the start; one
// that breaks a rule (a hand edit, an older version) is left as it is and the dictation runs
// without it, with the notice that says why.
struct SessionVocabulary {
  std::vector<VocabularyEntry> entries;
  // Set only when a broken rule emptied `entries`; it ends up as the error text of the loading
  // view.
  std::optional<std::string> notice;
};

Result<SessionVocabulary> read_session_vocabulary(const store::StoreContext& store) {
  SessionVocabulary vocabulary;
  {
    // The inner block gives the data-store lock back before validation, which needs only the
    // entries in memory.
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
    (void)guard;
    VX_ASSIGN_OR_RETURN(vocabulary.entries, read_vocabulary_entries(store));
  }
  if (auto valid = validate_vocabulary(vocabulary.entries); !valid) {
    vocabulary.notice = fmt::format("Dictation started without your vocabulary: {} breaks a rule. {}",
                                    kVocabularyFileName, valid.error());
    // One broken rule drops the whole list, so the session rules are built from a valid list or an
    // empty one.
    vocabulary.entries.clear();
  }
  return vocabulary;
}

}  // namespace

bool DictationControl::matches(const SessionIdentity& identity) const {
  if (!active) return false;
  // A session id, when present, decides alone: id 7 with token 3 does not match active session 8,
  // even if that session also has start token 3.
  return identity.session_id ? session_id == *identity.session_id : start_token == identity.start_token;
}

Result<> check_setup_complete(const store::Settings& settings, GatePurpose purpose) {
  VX_RETURN_IF_ERROR(store::require_terms(settings));
  if (purpose == GatePurpose::MicrophoneTest) return {};
  if (!settings.setupProfile) {
    return fail(std::string(purpose == GatePurpose::Meeting ? kSetupIncompleteMeeting : kSetupIncompleteDictation));
  }
  return {};
}

// Unlike the reading for a start, this has no fallback to an empty list: an error from the lock or
// the load goes to the caller.
Result<std::vector<VocabularyEntry>> load_session_vocabulary(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  (void)guard;
  return load_vocabulary(store);
}

// The review's own slot, which the dictation start and the cancel command reach through here.
Guarded<std::shared_ptr<std::atomic<bool>>>& vocabulary_suggestions_job() { return ai::vocabulary_review_job(); }

void cancel_vocabulary_suggestions_job() { ai::cancel_ai_operation(ai::vocabulary_review_job()); }

Result<> start_dictation_session(SessionHost& host, std::optional<platform::FocusTarget> focus_target,
                                 std::uint64_t start_token, GatePurpose purpose) {
  DictationEngine& engine = host.engine();
  // Taken before the gates but held locally: an early return drops the handle, and only a
  // successful start moves it into the control record.
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity,
                      engine.resources.begin_tracked_operation(models::ActivityKind::Dictation));
  // Held until the engine runs or the start fails. The token is compared after the wait for this
  // lock: if a start with token 4 waited while a cancel moved the counter to 5, it ends here
  // without an error.
  VX_ASSIGN_OR_RETURN(auto control, host.control().lock());
  // A start queued behind a later stop or cancel does nothing.
  if (start_token != host.action_counter()) return {};
  if (control->active || control->delivering || control->pending_setup_application || control->microphone_check) {
    return fail(std::string(kDictationAlreadyRunning));
  }
  VX_ASSIGN_OR_RETURN(const bool recording, host.meeting_recording_active());
  if (recording) return fail(std::string(kStopMeetingFirst));
  VX_ASSIGN_OR_RETURN(DictationView view, host.view());
  // One settings snapshot serves the whole start, so the gates, the engine configuration and the
  // cues agree even if the settings change meanwhile.
  const store::Settings settings = std::move(view.settings);

  Result<> gate = check_setup_complete(settings, purpose);
  // The model is checked only when the setup gate passed, so the first refusal is the one shown.
  if (gate && purpose != GatePurpose::Meeting) {
    if (auto refusal = host.speech_model_refusal(settings)) gate = fail(std::move(*refusal));
  }
  // Moving the guard into a block that ends at once unlocks the control record, so the refusal is
  // published without holding it.
  if (!gate) {
    { auto released = std::move(control); }
    host.publish_error(gate.error());
    // The refusal is already published; a tab that cannot be shown adds nothing to it.
    (void)host.show_screen_tab_expanded();
    return fail(gate.error());
  }

  VX_ASSIGN_OR_RETURN(SessionVocabulary vocabulary, read_session_vocabulary(host.store()));
  SessionRules rules = session_rules(vocabulary.entries);
  // Background work is cancelled only after the gates and the vocabulary read, so a refused start
  // leaves it running.
  cancel_vocabulary_suggestions_job();
  host.cancel_automatic_title();
  DictationSessionConfig config =
      build_session_config(settings, std::move(rules.phrases), std::move(rules.scoped), host.store(), engine.resources);

  control->app_identity.reset();
  if (focus_target) {
    // Each start gets a fresh cell: a slow identification thread from an earlier session still
    // writes to its own cell, not to this one.
    auto identity = std::make_shared<AppIdentityCell>();
    // Without its thread the cell simply stays empty for the session.
    (void)start_target_app_identity(focus_target->window_process, identity, config.app_class);
    control->app_identity = std::move(identity);
  }
  control->focus_target = focus_target;
  control->start_token = start_token;
  control->privacy_revision_at_start = host.store().privacy_revision().load();
  control->do_not_save_at_start = settings.doNotSaveDictations;

  // Must come before the capture line is set, because it clears the last-delivery text too.
  VX_RETURN_IF_ERROR(host.clear_last_dictation());
  host.set_last_delivery_text("capture " + host.probe_focus_target(focus_target));
  VX_RETURN_IF_ERROR(host.show_loading(start_token, std::move(vocabulary.notice)));

  Result<std::uint64_t> started = start_dictation_engine(engine, std::move(config));
  if (!started) {
    // `active` is still false here, so dropping the target and its cell is enough to let a later
    // start try again.
    control->focus_target.reset();
    control->app_identity.reset();
    host.show_start_failure(started.error());
    return fail(std::move(started).error());
  }
  // Still under the control lock, so a waiting stop sees the activity, the active flag and the id
  // together or not at all.
  control->activity = std::move(activity);
  control->active = true;
  control->session_id = *started;
  // A main state left unusable shows nothing anyway; the session runs on.
  (void)host.show_session(*started);
  if (settings.audioCues) play_start_cue(*engine.slot, *started);
  // From here on a failed window is reported as an error but does not end the running session.
  if (auto refreshed = host.refresh_overlay_window(); !refreshed) host.publish_error(refreshed.error());
  if (settings.cursorIndicator) {
    if (auto shown = host.create_cursor_window(); !shown) host.publish_error(shown.error());
  }
  { auto released = std::move(control); }
  host.publish();
  return {};
}

Result<> stop_dictation_session(SessionHost& host, const SessionIdentity& identity) {
  DictationEngine& engine = host.engine();
  VX_ASSIGN_OR_RETURN(auto control, host.control().lock());
  VX_ASSIGN_OR_RETURN(const DictationView view, host.view());
  // A late or repeated trigger is no error: it returns success and leaves the session alone.
  if (control->delivering || view.cleaning || !control->matches(identity)) return {};
  {
    VX_ASSIGN_OR_RETURN(auto slot, engine.slot->lock());
    if (!*slot) return fail(std::string(kNoDictationActive));
    const ActiveSession& session = **slot;
    // Runs on every stop, even a repeated one; the exchange below lets only the first caller
    // record the stop and send `Finishing`.
    signal_capture_stop(session);
    // Concurrent stops (a key release racing the silence stop) announce the stop once.
    if (!session.stop->exchange(true)) {
      record_stop_requested(session);
      engine.events.send(engine_event::Finishing{session.session_id});
    }
  }
  VX_RETURN_IF_ERROR(host.show_finishing());
  { auto released = std::move(control); }
  VX_ASSIGN_OR_RETURN(const DictationView after, host.view());
  if (after.settings.audioCues) audio::play_cue("stop", std::nullopt);
  host.publish();
  return {};
}

void cancel_dictation_engine(DictationEngine& engine) {
  auto slot = engine.slot->lock();
  if (!slot || !**slot) return;
  // Moving the session out leaves the optional engaged with a moved-from value, so the reset after
  // it is what really empties the slot.
  ActiveSession session = std::move(***slot);
  (*slot)->reset();
  // Set before the capture is told to stop, so code that reacts to the end of the capture can
  // already see the cancellation.
  session.cancel->store(true);
  signal_capture_stop(session);
  engine.events.send(engine_event::Cancelled{session.session_id});
}

Result<> stop_dictation_cleanup(SessionHost& host, const SessionIdentity& identity) {
  VX_ASSIGN_OR_RETURN(auto control, host.control().lock());
  VX_ASSIGN_OR_RETURN(const DictationView view, host.view());
  if (control->delivering) return {};
  if (view.cleaning && control->matches(identity)) {
    VX_ASSIGN_OR_RETURN(auto slot, host.engine().slot->lock());
    // An empty slot means there is nothing left to shorten, and the call still succeeds.
    if (*slot) (*slot)->stop_cleanup->store(true);
  }
  return {};
}

void record_stop_requested(const ActiveSession& session) {
  auto record = session.stop_record->lock();
  // The lock covers both the check and the write, so of two racing callers only one stamps the
  // instant and reports it.
  if (!record || **record) return;
  const Instant now = std::chrono::steady_clock::now();
  **record = now;
  if (!session.record_event) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.session_start).count();
  // A negative span is reported as 0; cast directly, -5 ms would become 18446744073709551611.
  session.record_event("stop-requested", "", static_cast<std::uint32_t>(::getpid()), session.session_id,
                       ms < 0 ? 0 : static_cast<std::uint64_t>(ms), 0);
}

void signal_capture_stop(const ActiveSession& session) {
  if (session.capture_start && session.capture_state) {
    // The stamp goes in before the flag, so a capture that sees the flag can already find the
    // instant it should end from. Without a start instant or a state there is nothing to stamp,
    // yet the flag is still set.
    audio::record_stop_instant(*session.capture_state, *session.capture_start, std::chrono::steady_clock::now());
  }
  if (session.capture_stop) session.capture_stop->store(true);
}

void play_start_cue(Guarded<std::optional<ActiveSession>>& slot, std::uint64_t session_id) {
  auto held = slot.lock();
  if (!held || !**held) return;
  const ActiveSession& session = ***held;
  // The slot may have changed hands since the start, so another session's id, or a session without
  // a capture start, plays nothing.
  if (session.session_id != session_id || !session.capture_start) return;
  audio::play_cue("start", audio::CueLink{session.capture_state, session.capture_error, *session.capture_start});
}

}  // namespace vx::dictation

/*
 * Puts a finished dictation on the clipboard, pastes it into the requested target when asked,
 * records what happened and ends the session. The clipboard lock is held from the first focus
 * probe to the last, while a polling loop waits for the target and a final round of checks comes
 * right before the keys. The sequence number returned by the write runs through all of this, so
 * that a foreign copy stops the paste. Each path stores a record and completes the session after
 * the clipboard lock is free.
 */
#include "app/delivery.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "app/clipboard.hpp"
#include "app/publish.hpp"
#include "common/unicode.hpp"
#include "platform/paste_chord.hpp"
#include "platform/x11_clipboard.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_input.hpp"

namespace vx::app {
namespace {

using Clock = std::chrono::steady_clock;

// The restore flags stand apart from the outcome because a restore can be accepted and the paste
// still fail; the record shows both.
struct PastePhase {
  DeliveryOutcome outcome;
  bool restore_attempted = false;
  bool restore_accepted = false;
};

std::string_view mapped_code(TargetReadiness readiness) {
  switch (readiness) {
    case TargetReadiness::ready:
      return "modifiers_held";  // the only thing that keeps a ready target waiting
    case TargetReadiness::own_app_in_front:
      return "restore_not_completed";
    case TargetReadiness::no_foreground_window:
    case TargetReadiness::focus_unknown:
      return "focus_not_ready";
    case TargetReadiness::control_changed:
      return "target_control_changed";
    case TargetReadiness::other_window_in_front:
      return "external_focus_changed";
    case TargetReadiness::target_gone:
      return "target_invalid";
  }
  return "focus_not_ready";
}

// A sequence that cannot be read counts as unchanged here, so that polling goes on; attempt_paste
// also reads it directly and reports clipboard_busy.
bool sequence_changed(std::uint32_t sequence) {
  const auto now = platform::x11_clipboard_sequence();
  return now && *now != sequence;
}

// The last checks and the keys. X11 has no clipboard to open: asking the owner thread whether it
// still serves the text stands for opening it and reading it back.
DeliveryOutcome attempt_paste(const FocusTarget& target, std::uint32_t sequence, std::string_view text,
                              platform::PasteChoice choice) {
  // Asked first but judged after the sequence, so clipboard_payload_changed means that the
  // sequence is still ours and yet the text is not served.
  const auto serves = platform::x11_clipboard_serves(text);
  if (!serves) return {"clipboard_busy"};
  if (auto readiness = check_focus_target(target); readiness != TargetReadiness::ready) return {mapped_code(readiness)};
  const auto current = platform::x11_clipboard_sequence();
  if (!current) return {"clipboard_busy"};
  if (*current != sequence) return {"clipboard_changed"};
  if (!*serves) return {"clipboard_payload_changed"};
  if (shortcut_modifiers_held()) return {"modifiers_held"};

  // The checks above take time, in which the user may switch windows, copy something or press a
  // modifier. Repeating them keeps the gap before the keys short.
  if (auto readiness = check_focus_target(target); readiness != TargetReadiness::ready) return {mapped_code(readiness)};
  if (sequence_changed(sequence)) return {"clipboard_changed"};
  if (shortcut_modifiers_held()) return {"modifiers_held"};

  const int accepted = platform::x11_send_paste_shortcut(choice.chord);
  // Only a fully accepted chord counts. It shows that the key events were taken, not that the
  // application inserted the text.
  if (accepted == platform::paste_chord_event_count(choice.chord)) {
    // Keys sent by the plain fallback may have landed nowhere: the text stays on the clipboard and
    // the outcome says that nobody knows.
    if (choice.basis == platform::ChordBasis::fallback) return {"paste_sent_unconfirmed", false};
    return {"paste_sent", true};
  }
  // A chord cut short can leave a key down, so the keys are released. The outcome is not retried,
  // since part of the chord may already have arrived.
  if (accepted > 0) platform::x11_release_paste_keys(choice.chord);
  return {"input_rejected"};
}

PastePhase run_paste_phase(const std::optional<FocusTarget>& target, bool auto_paste, std::uint32_t sequence,
                           std::string_view text, platform::PasteChoice choice, const DeliveryTiming& timing) {
  PastePhase phase;
  if (!auto_paste) {
    phase.outcome = {"disabled"};
    return phase;
  }
  if (!target) {
    phase.outcome = {"target_missing"};
    return phase;
  }
  // Counted from here, so time spent waiting for the clipboard lock or on write retries does not
  // shorten the paste window.
  const auto window_end = Clock::now() + timing.paste_window;
  while (true) {
    const TargetReadiness readiness = check_focus_target(*target);
    // Focus is given back at most once, and only when this application itself is in front. The
    // loop then goes on, and later passes see whether the target became ready.
    if (readiness == TargetReadiness::own_app_in_front && !phase.restore_attempted) {
      phase.restore_attempted = true;
      phase.restore_accepted = restore_focus_target(*target);
    }
    // Before any restore a changed control is final. After one it may be focus still settling, so
    // the loop waits for it until the window ends.
    if (readiness == TargetReadiness::control_changed && !phase.restore_attempted) {
      phase.outcome = {"target_control_changed"};
      return phase;
    }
    // Final at once, even after a restore: the text must not follow the user into another window.
    if (readiness == TargetReadiness::other_window_in_front || readiness == TargetReadiness::target_gone) {
      phase.outcome = {mapped_code(readiness)};
      return phase;
    }
    if (sequence_changed(sequence)) {
      phase.outcome = {"clipboard_changed"};
      return phase;
    }
    if (readiness == TargetReadiness::ready && !shortcut_modifiers_held()) {
      DeliveryOutcome outcome = attempt_paste(*target, sequence, text, choice);
      // These two can pass by themselves within the window; other outcomes end the phase.
      const bool retry = outcome.code == "clipboard_busy" || outcome.code == "modifiers_held";
      // The deadline is tested after the attempt, so even a window of zero gives a ready target
      // one try.
      if (!retry || Clock::now() >= window_end) {
        phase.outcome = outcome;
        return phase;
      }
    }
    if (Clock::now() >= window_end) {
      // Probes again instead of using this pass's value, so the code tells the state at the end; a
      // ready target held up by pressed modifiers gives modifiers_held.
      phase.outcome = {mapped_code(check_focus_target(*target))};
      return phase;
    }
    std::this_thread::sleep_for(timing.pass_interval);
  }
}

std::string record_line(const DeliveryRequest& request, std::string_view message) {
  // Warnings are recorded as a number, without their text.
  return fmt::format("{} | cleanupPolicyVersion={} cleanupPolicyHash={} recognitionCompleteness={} recognitionWarnings={}",
                     message, request.cleanup_policy_version, request.cleanup_policy_hash,
                     request.incomplete ? "incomplete" : "complete", request.recognition_warnings.size());
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

template <typename Fn, typename... Args>
void call_hook(const Fn& hook, Args&&... args) {
  // Hooks are optional, and calling an empty std::function would throw.
  if (hook) hook(std::forward<Args>(args)...);
}

// Ends the session that produced the text, when it is still the active one and delivering.
void complete_delivery(Runtime& runtime, const DeliveryRequest& request, const DeliveryHooks& hooks) {
  // Control is locked before main, and both are held while the session ends, so no reader holding
  // both sees it half ended.
  if (auto control = lock_runtime(runtime.dictation_control)) {
    auto& section = **control;
    // The id check keeps a late delivery from ending a newer session, and the delivering check
    // makes a second call for the same session harmless.
    if (section.active && section.session_id == request.session && section.delivering) {
      if (auto main = lock_runtime(runtime.main)) {
        section.active = false;
        section.delivering = false;
        section.activity.reset();
        call_hook(hooks.end_session, **main);
        (*main)->pendingActionId.reset();
        // Read while main is still locked. The guard is then moved into a scope of its own, so the
        // next two hooks run without main, though control is still held.
        const bool audio_cues = (*main)->settings.audioCues;
        { auto released = std::move(*main); }
        call_hook(hooks.schedule_cursor_window_close);
        if (audio_cues) call_hook(hooks.play_complete_cue);
      }
    }
  }
  // Runs with both locks released, and also when the session was left alone.
  call_hook(hooks.publish_app_state);
}

}  // namespace

// The hooks share ownership of the Runtime but hold the event bus by reference, so the bus must
// outlive them. Those that take an AppSnapshot get it from a caller that already holds the main
// lock and must not lock it again.
DeliveryHooks application_delivery_hooks(std::shared_ptr<Runtime> runtime, EventBus& app,
                                         std::shared_ptr<const CursorWindowShell> cursor_window,
                                         std::function<void()> play_complete_cue) {
  DeliveryHooks hooks;
  hooks.mark_copy_available = [](AppSnapshot& live) { live.canCopyLast = true; };
  hooks.set_delivery_notice = [](AppSnapshot& live, std::string_view notice) { live.deliveryNotice = std::string(notice); };
  hooks.end_session = [](AppSnapshot& live) {
    live.state = DictationState::Idle;
    live.sessionId.reset();
  };
  hooks.publish_error = [runtime, &app](std::string_view error) { publish_error(*runtime, app, std::string(error)); };
  hooks.publish_app_state = [runtime, &app] { publish_app_state(*runtime, app); };
  if (cursor_window) {
    hooks.schedule_cursor_window_close = [cursor_window] { schedule_cursor_window_close(cursor_window); };
  }
  hooks.play_complete_cue = std::move(play_complete_cue);
  return hooks;
}

// When the slot cannot be locked the record is dropped; a delivery does not fail over it.
void set_last_delivery_record(Runtime& runtime, std::string record) {
  if (auto slot = lock_runtime(runtime.last_delivery)) **slot = std::move(record);
}

void deliver_dictation_text(const std::shared_ptr<Runtime>& runtime, DeliveryRequest request,
                            const DeliveryHooks& hooks, DeliveryTiming timing) {
  Runtime& rt = *runtime;
  if (request.incomplete || text::trim(request.text).empty()) {
    // Nothing is copied: an incomplete result must not land anywhere by itself.
    set_last_delivery_record(rt, record_line(request, request.incomplete ? "delivery_blocked_incomplete"
                                                                         : "delivery_skipped_empty"));
    complete_delivery(rt, request, hooks);
    return;
  }

  const std::optional<FocusTarget> target = std::exchange(request.target, std::nullopt);
  // Taken before the clipboard lock, so elapsed_ms includes the wait for other copies and the
  // write retries.
  const auto started = Clock::now();
  std::string message;
  DeliveryOutcome outcome;
  {
    auto clipboard = lock_clipboard();
    // Probed before the write, so that the record can show how the focus moved by the end.
    const std::string initial = probe_focus_target(target);
    PastePhase phase;
    std::uint8_t attempts = 0;
    std::string_view chord_name = "none";
    // Without an X session nothing is written and attempts stays 0, but the text is still kept
    // below as the last copy.
    if (!platform::x11_session_available()) {
      phase.outcome = {"not_supported"};
    } else {
      // Terminals paste on chords of their own; the one for the target decides the keys and
      // whether the text must be in PRIMARY too.
      const bool pastes = request.auto_paste && target;
      // The chord must be known before the write, because it decides which selections receive the
      // text. Without a paste the default choice stands and the record says "none".
      const platform::PasteChoice choice =
          pastes ? platform::x11_paste_chord(target->window, target->focus, target->focus_process)
                 : platform::PasteChoice{};
      if (pastes) chord_name = platform::paste_chord_name(choice.chord);
      const platform::Selections selections = platform::paste_chord_reads_primary(choice.chord)
                                                  ? platform::Selections::clipboard_and_primary
                                                  : platform::Selections::clipboard;
      auto written = copy_to_clipboard(request.text, [selections](std::string_view text) {
        return platform::x11_write_clipboard_text(text, selections);
      });
      if (!written) {
        // Released early so that other copies need not wait for the error hooks and the end of the
        // session.
        clipboard.unlock();
        set_last_delivery_record(rt, record_line(request, "delivery_error: " + written.error()));
        call_hook(hooks.publish_error, written.error());
        complete_delivery(rt, request, hooks);
        return;
      }
      attempts = written->attempts;
      phase = run_paste_phase(target, request.auto_paste, written->sequence, request.text, choice, timing);
    }
    outcome = phase.outcome;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    message = fmt::format("code={} elapsed_ms={} clipboard_attempts={} restore_attempted={} restore_accepted={} "
                          "initial=[{}] final=[{}] paste_chord={}",
                          outcome.code, elapsed, attempts, flag(phase.restore_attempted),
                          flag(phase.restore_accepted), initial, probe_focus_target(target), chord_name);
  }

  // This lock and the main lock below are taken one after the other, not nested; each ends with
  // its if statement.
  if (auto copy = lock_runtime(rt.last_copy_text)) **copy = request.text;
  if (auto main = lock_runtime(rt.main)) call_hook(hooks.mark_copy_available, **main);
  set_last_delivery_record(rt, record_line(request, message));
  // Covers paste_sent_unconfirmed too, whose pasted flag is false: the user is told that the text
  // is ready, as the keys may have had no effect.
  if (request.auto_paste && !outcome.pasted) {
    if (auto main = lock_runtime(rt.main)) call_hook(hooks.set_delivery_notice, **main, kTextReadyNotice);
  }
  // Comes last, so the text, record and notice are in place before the session ends and the state
  // is published.
  complete_delivery(rt, request, hooks);
}

}  // namespace vx::app

/*
 * Names meetings in passes, each started by a wake or a retry timer. A pass takes a snapshot of
 * the application, lists the eligible meetings, picks an installed model and titles the candidates
 * one by one, checking the live state again before each. The loop state moves into the pass and
 * comes back with the result, so failed attempts and the notice already given are remembered until
 * the settings key changes. Busy inference, a refused hold or a restart blocker asks for a timed
 * retry; running dictation or recording just ends the pass until the next wake.
 */
#include "meetings/title_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "cleanup/text_engine.hpp"
#include "common/task_pool.hpp"
#include "meetings/library.hpp"
#include "meetings/title_generation.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

constexpr std::string_view kNoTitleModelNotice =
    "Automatic meeting titles skipped: no title-capable local text model is installed.";
constexpr std::string_view kCannotInspect = "Cannot inspect automatic meeting titles: ";

bool dictation_busy(std::string_view state) {
  return state == "loading" || state == "listening" || state == "finishing" || state == "cleaning";
}

// The eligible meetings in listing order, or the line that ends the pass.
Result<std::vector<TitleCandidate>> list_title_candidates(MeetingLibrary& library) {
  auto listing = list_meetings(library);
  if (!listing) return fail(std::string(kCannotInspect) + listing.error());
  std::vector<TitleCandidate> candidates;
  for (const MeetingSummary& meeting : listing->meetings) {
    // Locked anew for each meeting and let go at the end of the iteration, so other users of the
    // store can get in between records.
    auto data_store = store::lock_data_store(library.store.data_store_lock());
    if (!data_store) return fail(std::string(kCannotInspect) + data_store.error());
    Result<MeetingRecord> record = load_meeting(library, meeting.id);
    // A record that cannot be loaded is passed over; it does not end the listing for the others.
    if (!record || !is_automatic_title_eligible(*record)) continue;
    candidates.push_back({meeting.id, title_fingerprint(*record)});
    if (candidates.size() >= kMaxLibraryRecords) break;
  }
  return candidates;
}

// Puts the token in the slot and takes it out again when the title job ends.
class TitleJobSlot {
 public:
  // The slot gets its own copy of the token while the pass goes on using the original, so this
  // relies on copies sharing one cancelled state.
  TitleJobSlot(TitleContext& context, CancelToken token) : context_(context) {
    if (auto slot = context_.title_job.lock()) **slot = std::move(token);
  }
  ~TitleJobSlot() {
    if (auto slot = context_.title_job.lock()) (*slot)->reset();
  }
  TitleJobSlot(const TitleJobSlot&) = delete;
  TitleJobSlot& operator=(const TitleJobSlot&) = delete;

 private:
  TitleContext& context_;
};

}  // namespace

// Notes model "m" with Auto, titles on and ready models "a" and "b" gives "m\nAuto\ntrue\na:b".
// The order of the models counts, so a reordered list is a new key.
std::string title_settings_key(const TitleSnapshot& snapshot) {
  std::string key = snapshot.notes_model;
  key += snapshot.text_acceleration == store::TextAcceleration::Cpu ? "\nCpu" : "\nAuto";
  key += snapshot.auto_meeting_titles ? "\ntrue\n" : "\nfalse\n";
  for (std::size_t i = 0; i < snapshot.ready_cleanup_models.size(); ++i) {
    if (i > 0) key += ':';
    key += snapshot.ready_cleanup_models[i];
  }
  return key;
}

std::optional<std::string> choose_title_model(const MeetingTextServices& services, std::string_view notes_model) {
  const auto installed = [&](std::string_view id) {
    return cleanup::local_text_engine_files(services.models_dir, id, true, services.text_engine().pins()) ==
           models::VerifyOutcome::Ready;
  };
  if (notes_model != store::kSmartCleanupModel && installed(notes_model)) return std::string(notes_model);
  for (const std::string_view fallback : {std::string_view("qwen3-4b-instruct-2507"), cleanup::kBonsaiModel}) {
    if (installed(fallback)) return std::string(fallback);
  }
  return std::nullopt;
}

TitlePassResult run_automatic_title_pass(const MeetingTextServices& services, TitleHost& host, TitleLoopState state) {
  // The state moves into the result first, so each early return below hands it back to the loop.
  TitlePassResult result{std::move(state), false};
  TitleLoopState& loop = result.state;
  const Result<TitleSnapshot> snapshot = host.snapshot();
  if (!snapshot) return result;
  // New settings may succeed where the old ones failed, so failed meetings get another chance and
  // the missing-model notice may be given again.
  if (std::string key = title_settings_key(*snapshot); key != loop.settings_key) {
    loop.settings_key = std::move(key);
    loop.attempted.clear();
    loop.notice_given = false;
  }
  if (!snapshot->auto_meeting_titles || !snapshot->terms_accepted || dictation_busy(snapshot->dictation_state) ||
      snapshot->meeting_recording) {
    return result;
  }

  MeetingLibrary& library = services.library;
  const Result<std::vector<TitleCandidate>> candidates = list_title_candidates(library);
  if (!candidates) {
    host.report(candidates.error(), "", "");
    return result;
  }
  // The fingerprint is part of the match, so a failed meeting is tried again once its title,
  // transcript or recognition file changes.
  const auto attempted = [&](const TitleCandidate& c) { return loop.attempted.contains({c.id, c.fingerprint}); };
  // Also true for an empty list, so without candidates no model is looked for and no notice given.
  if (std::all_of(candidates->begin(), candidates->end(), attempted)) return result;

  const std::optional<std::string> model = choose_title_model(services, snapshot->notes_model);
  if (!model) {
    if (!loop.notice_given) {
      host.report(kNoTitleModelNotice, "meeting-title-no-local-model", "");
      loop.notice_given = true;
    }
    return result;
  }

  for (const TitleCandidate& candidate : *candidates) {
    if (attempted(candidate)) continue;
    std::optional<HeldTitleState> held = host.try_hold();
    if (!held) {
      result.retry = true;
      return result;
    }
    // The snapshot may be long out of date after earlier candidates, so the live state decides
    // here.
    if (held->dictation_job || held->recording || dictation_busy(held->dictation_state) ||
        !held->auto_meeting_titles) {
      return result;
    }
    // The model was chosen from the old settings. The wake stays pending and ends the loop's next
    // wait at once.
    if (held->notes_model != snapshot->notes_model || held->text_acceleration != snapshot->text_acceleration) {
      // A new pass starts with the new settings.
      library.titles->wake.wake();
      return result;
    }
    if (host.restart_blocker()) {
      result.retry = true;
      return result;
    }
    const CancelToken token;
    Result<bool> applied = fail(std::string());
    {
      // The token must be in the slot before the hold is let go; the other way round, a dictation
      // could start in between and find no job to cancel.
      TitleJobSlot slot(*library.titles, token);
      // A dictation or recording start now finds the job in its slot and cancels it.
      held->held.reset();
      applied = title_one_meeting(services, candidate, token, *model);
    }
    // Comes before the result is looked at, so a cancelled job is neither reported nor marked as
    // attempted and a later pass can take it up.
    if (token.cancelled()) return result;
    if (applied) {
      // False means the meeting was left alone, so there is nothing new to publish.
      if (*applied) host.publish();
      continue;
    }
    if (is_transient_title_error(applied.error())) {
      result.retry = true;
      return result;
    }
    host.report("Automatic meeting title unavailable for " + candidate.id + ": " + applied.error(),
                "meeting-title-failed", *model);
    // Only lasting failures are recorded; the transient ones above stay open for the retry.
    loop.attempted.insert({candidate.id, candidate.fingerprint});
  }
  return result;
}

void run_automatic_title_loop(const std::stop_token& stop, const std::shared_ptr<TitleContext>& titles,
                              const TitlePassRunner& pass, TitleLoopTiming timing) {
  if (!timing.wait) {
    timing.wait = [&titles](const std::stop_token& token, std::optional<std::chrono::milliseconds> timeout) {
      if (timeout) return titles->wake.wait_for(token, *timeout);
      // Without a timeout the wait is renewed hour by hour, so it gives false only after a stop.
      while (!token.stop_requested()) {
        if (titles->wake.wait_for(token, std::chrono::hours(1))) return true;
      }
      return false;
    };
  }
  if (!timing.pause) timing.pause = [](const std::stop_token& token) { (void)pause(token, std::chrono::seconds(1)); };

  // A quit also stops a title generation in progress, not only the wait.
  const std::stop_callback cancel_on_stop(stop, [&titles] { cancel_automatic_title(*titles); });
  TitleLoopState state;
  std::optional<std::chrono::milliseconds> pending;
  std::chrono::milliseconds delay = kFirstTitleRetry;
  while (!stop.stop_requested()) {
    (void)timing.wait(stop, pending);
    if (stop.stop_requested()) break;
    // The wait has already taken its wake, so a save during this pause leaves a new one pending
    // and leads to a further pass.
    timing.pause(stop);
    if (stop.stop_requested()) break;
    std::optional<TitlePassResult> passed;
    try {
      passed = pass(std::move(state));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Automatic meeting titles stopped: %s\n", error.what());
      break;
    } catch (...) {
      std::fputs("Automatic meeting titles stopped: an unknown failure\n", stderr);
      break;
    }
    // The state was moved into the pass, so without a result there is nothing to carry on with.
    if (!passed) break;
    state = std::move(passed->state);
    if (passed->retry) {
      // Retries in a row wait 30, 60, 120, 240 and then 300 seconds. A wake cuts a wait short but
      // does not reset the delay; a pass without retry does.
      pending = delay;
      delay = std::min<std::chrono::milliseconds>(delay * 2, kLastTitleRetry);
    } else {
      pending.reset();
      delay = kFirstTitleRetry;
    }
  }
  // The stop callback does not run when the loop ends by a failure or a missing result, so the job
  // is cancelled here as well.
  cancel_automatic_title(*titles);
}

void run_automatic_title_loop(const std::stop_token& stop, const MeetingTextServices& services, TitleHost& host,
                              TitleLoopTiming timing) {
  run_automatic_title_loop(
      stop, services.library.titles,
      [&](TitleLoopState state) { return std::optional(run_automatic_title_pass(services, host, std::move(state))); },
      std::move(timing));
}

}  // namespace vx::meetings

/*
 * Builds the update state shown to the user and decides whether running work blocks a restart. A
 * probe installed from outside reports the busy work; restart_blocker calls it and turns the
 * answer into one sentence, which each built view includes. The installed probe is the only shared
 * state, guarded by its mutex.
 */
#include "app/update_view.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace vx::app {

namespace {

constexpr std::array<std::string_view, 6> kPhaseTexts = {"idle", "checking", "available", "downloading", "ready",
                                                         "error"};
// Checks only the count. The texts must also follow the order of the variant's alternatives,
// because update_phase_text looks them up by index.
static_assert(kPhaseTexts.size() == std::variant_size_v<UpdatePhase>);

// The probe is copied out before it is called, so a slow resource state never holds this lock.
std::mutex probe_mutex;
std::shared_ptr<const BusyWorkProbe> installed_probe;

}  // namespace

std::string_view update_phase_text(const UpdatePhase& phase) { return kPhaseTexts[phase.index()]; }

UpdateView build_update_view(const UpdateStatus& status, std::string_view current_version) {
  UpdateView view;
  view.status = status.phase;
  view.installing = status.installing;
  view.restartBlockedReason = restart_blocker();
  // Both versions must be present and equal, so dismissing 1.2 does not hide the notice for 1.3.
  view.noticeDismissed =
      status.offered_version && status.dismissed_version && *status.offered_version == *status.dismissed_version;
  view.currentVersion = std::string(current_version);
  return view;
}

// The first match wins: with one dictation and one meeting running, only the dictation sentence is
// returned.
std::optional<std::string> describe_busy_work(const BusyWork& work) {
  if (work.update_restart) return "Voxtane is restarting to install an update.";
  if (work.dictation != 0) return "Wait for dictation to finish.";
  if (work.meetings != 0) return "Wait for meeting recording or processing to finish.";
  if (work.ai_work != 0) return "Wait for AI work to finish.";
  if (work.model_installs != 0) return "Wait for model installation or removal to finish.";
  if (work.media != 0) return "Wait for media support or import work to finish.";
  if (work.speech_job_holds_inference || work.text_job_holds_inference) return "Wait for local model work to finish.";
  return std::nullopt;
}

void set_busy_work_probe(BusyWorkProbe probe) {
  // An empty function becomes a null pointer, which removes the installed probe.
  auto shared = probe ? std::make_shared<const BusyWorkProbe>(std::move(probe)) : nullptr;
  std::lock_guard lock(probe_mutex);
  installed_probe = std::move(shared);
}

std::optional<std::string> restart_blocker() {
  std::shared_ptr<const BusyWorkProbe> probe;
  {
    std::lock_guard lock(probe_mutex);
    // This copy keeps the probe alive during the call even if another thread replaces it.
    probe = installed_probe;
  }
  // No probe means nothing blocks the restart, whereas a probe that fails does block it.
  if (!probe) return std::nullopt;
  std::optional<BusyWork> work;
  try {
    work = (*probe)();
  } catch (...) {
    // A probe that fails is a resource state we cannot read.
    work.reset();
  }
  if (!work) return std::string(kCannotConfirmIdle);
  return describe_busy_work(*work);
}

}  // namespace vx::app

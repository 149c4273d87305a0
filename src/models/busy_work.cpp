#include "models/busy_work.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace vx::models {

namespace {

// The probe is copied out before it is called, so a slow resource state never holds this lock.
std::mutex probe_mutex;
std::shared_ptr<const BusyWorkProbe> installed_probe;

}  // namespace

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
  auto shared = probe ? std::make_shared<const BusyWorkProbe>(std::move(probe)) : nullptr;
  std::lock_guard lock(probe_mutex);
  installed_probe = std::move(shared);
}

std::optional<std::string> restart_blocker() {
  std::shared_ptr<const BusyWorkProbe> probe;
  {
    std::lock_guard lock(probe_mutex);
    probe = installed_probe;
  }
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

}  // namespace vx::models

#include "meetings/recovery.hpp"

#include <cmath>

namespace vx::meetings {

namespace {

enum class Recovered { unchanged, ready, interrupted };

Result<Recovered> recover_one(MeetingLibrary& library, const std::string& id) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  MeetingDetail& d = record.detail;
  if (!is_active_meeting_state(d.summary.status)) return Recovered::unchanged;

  std::optional<double> seconds;
  if (d.summary.status == status::kRecording || d.summary.status == status::kFinalizing) {
    VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(library.store, id));
    if (auto read = saved_audio_duration(paths.mixed); read && std::isfinite(*read) && *read > 0) seconds = *read;
  }
  Recovered outcome = Recovered::interrupted;
  if (seconds) {
    d.summary.status = std::string(status::kReady);
    d.summary.duration_seconds = *seconds;
    d.summary.has_audio = true;
    d.error.reset();
    d.recording_warnings.emplace_back(kRecoveredWarning);
    outcome = Recovered::ready;
  } else {
    d.summary.status = std::string(status::kInterrupted);
    d.error = std::string(kInterruptedError);
  }
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return outcome;
}

}  // namespace

MeetingRecovery recover_interrupted_meetings(MeetingLibrary& library) {
  MeetingRecovery report;
  // The record files are taken one by one, each under its own hold of the data-store lock, and a
  // meeting that cannot be recovered is reported by its id: it must not keep the later ones unfinished.
  auto ids = [&] {
    auto guard = store::lock_data_store(library.store.data_store_lock());
    if (!guard) return Result<std::vector<std::string>>(fail(guard.error()));
    return meeting_record_ids(library.store);
  }();
  if (!ids) {
    report.failures.push_back({"", std::move(ids).error()});
    return report;
  }
  for (const std::string& id : *ids) {
    auto recovered = recover_one(library, id);
    if (!recovered) {
      report.failures.push_back({id, std::move(recovered).error()});
      // A poisoned data-store lock refuses every later meeting the same way.
      if (library.store.data_store_lock().poisoned()) break;
      continue;
    }
    if (*recovered == Recovered::ready) ++report.recovered;
    if (*recovered == Recovered::interrupted) ++report.interrupted;
  }
  return report;
}

}  // namespace vx::meetings

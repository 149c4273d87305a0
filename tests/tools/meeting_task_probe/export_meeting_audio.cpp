// export_meeting_audio: the saved recording copied to the path; null on success.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/audio_export.hpp"

namespace {

vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  VX_RETURN_IF_ERROR(vx::meetings::run_meeting_audio_export(context.runtime->meetings(), arguments.get<std::string>("id"),
                                                            arguments.get<std::string>("path")));
  return vx::json::Value();
}

const vx::probe::ProbeTaskRegistration kExportMeetingAudio{"export_meeting_audio", run};

}  // namespace

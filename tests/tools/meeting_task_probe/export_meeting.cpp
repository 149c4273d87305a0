// export_meeting: the document or audio export of one meeting; null on success.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/export.hpp"

namespace {

// Copies the command's arguments into one export request and runs it against the runtime's
// meetings. An error is returned as it stands; success gives a null JSON value. An absent
// `transcriptVersion` stays an empty optional in the request.
vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  vx::meetings::ExportRequest request;
  request.id = arguments.get<std::string>("id");
  request.path = arguments.get<std::string>("path");
  request.format = arguments.get<std::string>("format");
  request.transcript_version = arguments.get<std::optional<std::string>>("transcriptVersion");
  VX_RETURN_IF_ERROR(vx::meetings::run_meeting_export(context.runtime->meetings(), request));
  return vx::json::Value();
}

const vx::probe::ProbeTaskRegistration kExportMeeting{"export_meeting", run};

}  // namespace

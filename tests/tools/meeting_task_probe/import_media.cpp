// import_media: a media file converted by FFmpeg into a new meeting; the meeting's detail.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/media_import.hpp"

namespace {

vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  const vx::meetings::MediaImportServices services{context.runtime->meetings(), [&context] { context.publish(); }};
  VX_ASSIGN_OR_RETURN(const vx::meetings::MeetingDetail detail,
                      vx::meetings::run_media_import(services, arguments.get<std::string>("path")));
  return vx::meetings::meeting_detail_to_value(detail);
}

const vx::probe::ProbeTaskRegistration kImportMedia{"import_media", run};

}  // namespace

// clean_meeting: the rule clean-up of one meeting's transcript; the meeting's detail.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/cleanup.hpp"

namespace {

// Runs the clean-up for the meeting named by the `id` argument and turns the resulting detail into
// JSON. The services carry a callback that publishes the application state. An error from the
// clean-up is returned unchanged, before any conversion.
vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  const vx::meetings::MeetingTextServices services{context.runtime->meetings(), context.runtime->models_dir(),
                                                   [&context] { context.publish(); }};
  VX_ASSIGN_OR_RETURN(const vx::meetings::MeetingDetail detail,
                      vx::meetings::run_meeting_cleanup(services, arguments.get<std::string>("id")));
  return vx::meetings::meeting_detail_to_value(detail);
}

const vx::probe::ProbeTaskRegistration kCleanMeeting{"clean_meeting", run};

}  // namespace

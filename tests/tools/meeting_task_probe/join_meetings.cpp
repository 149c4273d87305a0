// join_meetings: saved meetings joined end to end into a new meeting; the new meeting's detail.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/join.hpp"

namespace {

vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  const vx::meetings::MeetingJoinServices services{context.runtime->meetings(), [&context] { context.publish(); }};
  VX_ASSIGN_OR_RETURN(const vx::meetings::MeetingDetail detail,
                      vx::meetings::run_meeting_join(services, arguments.get<std::vector<std::string>>("ids"),
                                                     arguments.get<std::optional<std::string>>("title")));
  return vx::meetings::meeting_detail_to_value(detail);
}

const vx::probe::ProbeTaskRegistration kJoinMeetings{"join_meetings", run};

}  // namespace

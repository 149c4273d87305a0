// generate_notes: notes for one meeting from a preset on the local notes model or OpenRouter; the
// meeting's detail.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/notes.hpp"

namespace {

vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  const vx::meetings::MeetingTextServices services{context.runtime->meetings(), context.runtime->models_dir(),
                                                   [&context] { context.publish(); }};
  VX_ASSIGN_OR_RETURN(const vx::meetings::MeetingDetail detail,
                      vx::meetings::run_meeting_notes(services, arguments.get<std::string>("id"),
                                                      arguments.get<vx::meetings::NotesPreset>("preset"),
                                                      arguments.get<std::string>("instructions")));
  return vx::meetings::meeting_detail_to_value(detail);
}

const vx::probe::ProbeTaskRegistration kGenerateNotes{"generate_notes", run};

}  // namespace

#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "meetings/record.hpp"

namespace vx::commands {

std::vector<Row> meeting_rows(MeetingBodies bodies) {
  std::vector<Row> rows;
  if (!bodies.recording_host) return rows;
  rows.push_back({"start_meeting", [host = bodies.recording_host, tab = std::move(bodies.screen_tab)](
                                       const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail,
                                        meetings::start_meeting_recording(host(), args.get<std::string>("title"),
                                                                          args.get<std::string>("source"),
                                                                          audio::open_meeting_capture_source, tab));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  rows.push_back({"stop_meeting", [host = bodies.recording_host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail, meetings::stop_meeting_recording(host(), true));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  return rows;
}

}  // namespace vx::commands

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "meetings/record.hpp"

namespace vx::commands {

Result<meetings::MeetingDetail> start_meeting(const MeetingBodies& bodies, std::string_view title,
                                              std::string_view source) {
  std::optional<Result<meetings::MeetingDetail>> started;
  auto ran = task_pool().run_and_wait("start_meeting", [&](std::stop_token) {
    started.emplace(meetings::start_meeting_recording(bodies.recording_host(), title, source,
                                                      audio::open_meeting_capture_source, bodies.screen_tab));
  });
  if (!ran) return fail("Meeting recorder failed: " + ran.error());
  if (!started) return fail(std::string("Meeting recorder failed: the job ended without a result."));
  return std::move(*started);
}

std::vector<Row> meeting_rows(MeetingBodies bodies) {
  std::vector<Row> rows;
  if (!bodies.recording_host) return rows;
  auto shared = std::make_shared<const MeetingBodies>(bodies);
  rows.push_back({"start_meeting", [shared](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail,
                                        start_meeting(*shared, args.get<std::string>("title"),
                                                      args.get<std::string>("source")));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  rows.push_back({"stop_meeting", [host = bodies.recording_host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail, meetings::stop_meeting_recording(host(), true));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  return rows;
}

}  // namespace vx::commands

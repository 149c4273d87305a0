/*
 * Builds the command rows for stored meetings and for recording one. A handler reads its arguments
 * by name, calls the one function that does the work and turns the result into an Answer; a
 * failure leaves the handler as the command's own error. The handlers outlive the builder, so they
 * capture shared pointers or copies, not references. The library rows depend on the library host
 * and the two recording rows on the recording host, each tested once while the list is built.
 */
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/meeting_library.hpp"
#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "meetings/record.hpp"

namespace vx::commands {

// Runs the recorder's start as a pool job and blocks until it ends. The job writes to this
// function's local through a reference capture, so the function must not return while the job can
// still run.
Result<meetings::MeetingDetail> start_meeting(const MeetingBodies& bodies, std::string_view title,
                                              std::string_view source) {
  // Keeps three endings apart: empty when the job left no result, an error when the recorder
  // refused, a detail when recording began.
  std::optional<Result<meetings::MeetingDetail>> started;
  auto ran = task_pool().run_and_wait("start_meeting", [&](std::stop_token) {
    started.emplace(meetings::start_meeting_recording(bodies.recording_host(), title, source,
                                                      audio::open_meeting_capture_source, bodies.screen_tab));
  });
  // Only failures of the job itself get this prefix; an error from the recorder is returned below
  // with its own text.
  if (!ran) return fail("Meeting recorder failed: " + ran.error());
  // Guards the dereference below, which is undefined on an empty optional.
  if (!started) return fail(std::string("Meeting recorder failed: the job ended without a result."));
  return std::move(*started);
}

std::vector<Row> meeting_library_rows(std::shared_ptr<const MeetingLibraryHost> host) {
  std::vector<Row> rows;
  // The handlers dereference the host without testing it, so a null one must end here with no
  // rows.
  if (!host) return rows;
  rows.push_back({"list_meetings", [host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(auto summaries, list_meetings(*host));
                    return Answer(meetings::meeting_summaries_value(summaries));
                  }});
  rows.push_back({"get_meeting", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(auto detail, get_meeting(*host, args.get<std::string>("id")));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  rows.push_back({"cancel_meeting", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(cancel_meeting(*host, args.get<std::string>("id")));
                    return Answer::null();
                  }});
  rows.push_back({"delete_meeting", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(delete_meeting(*host, args.get<std::string>("id")));
                    return Answer::null();
                  }});
  // The cleaned transcript is read as an optional, so a request that leaves it out stays distinct
  // from one that sends an empty text.
  rows.push_back({"save_meeting", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(
                        auto detail,
                        save_meeting(*host, args.get<std::string>("id"), args.get<std::string>("title"),
                                     args.get<std::string>("transcript"), args.get<std::string>("notes"),
                                     args.get<std::optional<std::string>>("cleanedTranscript")));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  rows.push_back({"rename_meeting_speaker", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(auto detail,
                                        rename_meeting_speaker(*host, args.get<std::string>("id"),
                                                               args.get<std::string>("from"),
                                                               args.get<std::string>("to")));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  rows.push_back({"meeting_speakers", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(auto speakers, meeting_speakers(*host, args.get<std::string>("id")));
                    return Answer(meetings::meeting_speakers_value(speakers));
                  }});
  rows.push_back({"set_meeting_speaker_labels", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(auto detail,
                                        set_meeting_speaker_labels(*host, args.get<std::string>("id"),
                                                                   args.get<bool>("enabled"),
                                                                   args.get<bool>("confirmed")));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  return rows;
}

std::vector<Row> meeting_rows(MeetingBodies bodies) {
  // A null library gives an empty list here, and the recording rows can still be added to it.
  std::vector<Row> rows = meeting_library_rows(bodies.library);
  if (!bodies.recording_host) return rows;
  // One immutable copy serves the start handler, so copying the row does not copy the bodies.
  auto shared = std::make_shared<const MeetingBodies>(bodies);
  rows.push_back({"start_meeting", [shared](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail,
                                        start_meeting(*shared, args.get<std::string>("title"),
                                                      args.get<std::string>("source")));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  // Captures just the host function and calls it on each command, so the host is obtained at stop
  // time and not when the rows are built. Unlike the start, this runs directly on the calling
  // thread.
  rows.push_back({"stop_meeting", [host = bodies.recording_host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail, meetings::stop_meeting_recording(host(), true));
                    return Answer(meetings::meeting_detail_to_value(detail));
                  }});
  return rows;
}

}  // namespace vx::commands

/*
 * Turns the meeting job functions a caller supplies into command rows, leaving out the row of a
 * function that is not set. A handler reads its arguments and hands the job to await_meeting_job,
 * which runs it on the task pool and blocks until it has an outcome. That outcome is then answered
 * as a meeting detail or as null, and errors from the job or the pool pass through unchanged. The
 * handlers share one immutable set of functions, so they stay usable after meeting_job_rows has
 * returned.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "meetings/record.hpp"

namespace vx::commands {

namespace {

constexpr std::string_view kMeetingJobStopped = "The meeting job stopped unexpectedly.";

// Runs the job as one task on the pool and waits for it. A job that throws or ends without a
// result answers the one sentence for that; the pool's own refusal (shutting down) is kept.
template <typename T, typename Job>
Result<T> await_meeting_job(std::string_view name, Job&& job) {
  // Tells three endings apart: empty means the job gave no result, a held error is the job's own
  // refusal, and a held value is success.
  std::optional<Result<T>> outcome;
  // The task refers to locals of this call and, through the job, to locals of the handler, so the
  // wait must not end before the task does. The stop token is not handed on to the job.
  auto ran = task_pool().run_and_wait(std::string(name), [&](std::stop_token) {
    try {
      outcome.emplace(job());
    } catch (...) {
      // Catching here keeps the exception inside the task; the empty outcome is what the check
      // below turns into the stopped message.
      outcome.reset();
    }
  });
  // The pool's error is looked at first, because a refused task also leaves the outcome empty and
  // would otherwise read as a stopped job.
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!outcome) return fail(std::string(kMeetingJobStopped));
  return std::move(*outcome);
}

Result<Answer> detail_answer(Result<meetings::MeetingDetail> detail) {
  if (!detail) return std::unexpected(std::move(detail).error());
  return Answer(meetings::meeting_detail_to_value(*detail));
}

Result<Answer> null_answer(Result<> done) {
  if (!done) return std::unexpected(std::move(done).error());
  return Answer::null();
}

}  // namespace

std::vector<Row> meeting_job_rows(MeetingJobBodies bodies) {
  std::vector<Row> rows;
  auto b = std::make_shared<const MeetingJobBodies>(std::move(bodies));
  if (b->import_media) {
    rows.push_back({"import_media", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      // A reference is enough although the job runs on the pool, since the handler
                      // does not return before the job is done with it.
                      const std::string& path = args.get<std::string>("path");
                      return detail_answer(await_meeting_job<meetings::MeetingDetail>(
                          "import_media", [&] { return b->import_media(path); }));
                    }});
  }
  if (b->transcribe_meeting) {
    rows.push_back({"transcribe_meeting", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      const auto& model = args.get<std::optional<std::string>>("model");
                      return detail_answer(await_meeting_job<meetings::MeetingDetail>(
                          "transcribe_meeting", [&] { return b->transcribe_meeting(id, model); }));
                    }});
  }
  if (b->join_meetings) {
    rows.push_back({"join_meetings", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      const auto& ids = args.get<std::vector<std::string>>("ids");
                      const auto& title = args.get<std::optional<std::string>>("title");
                      return detail_answer(await_meeting_job<meetings::MeetingDetail>(
                          "join_meetings", [&] { return b->join_meetings(ids, title); }));
                    }});
  }
  if (b->clean_meeting) {
    rows.push_back({"clean_meeting", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      return detail_answer(await_meeting_job<meetings::MeetingDetail>(
                          "clean_meeting", [&] { return b->clean_meeting(id); }));
                    }});
  }
  if (b->generate_notes) {
    rows.push_back({"generate_notes", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      const auto preset = args.get<meetings::NotesPreset>("preset");
                      const std::string& instructions = args.get<std::string>("instructions");
                      return detail_answer(await_meeting_job<meetings::MeetingDetail>(
                          "generate_notes", [&] { return b->generate_notes(id, preset, instructions); }));
                    }});
  }
  if (b->export_meeting) {
    rows.push_back({"export_meeting", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      // The request is a local that the job reads by reference during the wait. An
                      // absent transcript version stays an empty optional and is passed on as
                      // such.
                      meetings::ExportRequest request;
                      request.id = args.get<std::string>("id");
                      request.path = args.get<std::string>("path");
                      request.format = args.get<std::string>("format");
                      request.transcript_version = args.get<std::optional<std::string>>("transcriptVersion");
                      // With void as the type there is no value to convert, so success is answered
                      // as null.
                      return null_answer(
                          await_meeting_job<void>("export_meeting", [&] { return b->export_meeting(request); }));
                    }});
  }
  if (b->export_meeting_audio) {
    rows.push_back({"export_meeting_audio", [b](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      const std::filesystem::path path = args.get<std::string>("path");
                      return null_answer(await_meeting_job<void>(
                          "export_meeting_audio", [&] { return b->export_meeting_audio(id, path); }));
                    }});
  }
  return rows;
}

}  // namespace vx::commands

// transcribe_meeting: one meeting's transcription on a local model or OpenRouter speech; the
// meeting's detail. The recognition, Granite and speaker-labelling workers are this build's
// application.
#include "meeting_task_probe/probe_task.hpp"
#include "meetings/transcription.hpp"
#include "vx_test_paths.h"

namespace {

// Transcribes one meeting with its speech workers started from the build's own application binary,
// then returns the meeting's detail as JSON. The worker paths must be set before
// transcribe_meeting receives the services.
vx::Result<vx::json::Value> run(const vx::probe::ProbeContext& context, const vx::commands::Arguments& arguments) {
  const std::filesystem::path application = VX_VOXTANE_BIN;
  vx::meetings::TranscriptionServices services(context.runtime->meetings(), context.runtime->models_dir(),
                                               [&context] { context.publish(); });
  services.owner = context.runtime;
  // The recognition settings are copied before the change, so the shared settings object keeps its
  // own way of finding the executable. Only this job's copy answers with the test build's path,
  // which the lambda holds by value.
  auto recognition = std::make_shared<vx::dictation::RecognitionWorkerSettings>(*vx::dictation::recognition_worker_settings());
  recognition->locate_executable = [application] { return vx::Result<std::filesystem::path>(application); };
  services.workers.recognition = std::move(recognition);
  services.workers.granite.executable = application;
  services.workers.labelling.executable = application;
  VX_ASSIGN_OR_RETURN(const vx::meetings::MeetingDetail detail,
                      vx::meetings::transcribe_meeting(services, arguments.get<std::string>("id"),
                                                       arguments.get<std::optional<std::string>>("model")));
  return vx::meetings::meeting_detail_to_value(detail);
}

const vx::probe::ProbeTaskRegistration kTranscribeMeeting{"transcribe_meeting", run};

}  // namespace

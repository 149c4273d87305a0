#pragma once

#include <memory>

#include "app/events.hpp"
#include "app/runtime.hpp"
#include "meetings/recording_host.hpp"

// The Runtime's side of a meeting recording: its sections, live state and publication, as the
// recording start, stop and finish use them.
namespace vx::app {

std::shared_ptr<meetings::RecordingHost> make_recording_host(std::shared_ptr<Runtime> runtime,
                                                            std::shared_ptr<EventBus> events);

// What a meeting transcription needs of the Runtime: its library and models folder, publication of
// the state, the process's resource manager and workers; the job holds the Runtime while it runs.
meetings::TranscriptionServices meeting_transcription_services(std::shared_ptr<Runtime> runtime,
                                                               std::shared_ptr<EventBus> events);

}  // namespace vx::app

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "meetings/library_state.hpp"
#include "meetings/transcription.hpp"
#include "store/settings.hpp"

// What starting, stopping and finishing a meeting recording need of the application: the
// sections they take (in the application's lock order: the active dictation, the recording
// slot, the recording-operation slot, the live state), the live settings and dictation state,
// the state's recording fields and publication. The application hands in its implementation.
namespace vx::meetings {

struct ActiveRecording;

class RecordingHost {
 public:
  virtual ~RecordingHost() = default;

  // The active-dictation section, held while `held` lives.
  struct DictationHold {
    std::shared_ptr<void> held;
    // A copy or delivery of dictated text is in progress.
    bool delivering = false;
    // The onboarding microphone check is running.
    bool microphone_check_running = false;
  };

  virtual MeetingLibrary& library() = 0;
  [[nodiscard]] virtual Result<DictationHold> hold_dictation() = 0;
  virtual Guarded<std::shared_ptr<ActiveRecording>>& active_recording() = 0;
  // The meeting-work token for the recording's lifetime.
  virtual Guarded<std::shared_ptr<void>>& recording_operation() = 0;

  // The settings of the live state.
  [[nodiscard]] virtual Result<store::Settings> settings() = 0;
  // The setup gate a meeting start passes: the terms, then a chosen setup profile.
  [[nodiscard]] virtual Result<> check_setup_complete(const store::Settings& settings) = 0;
  // Dictation is neither idle nor in error.
  [[nodiscard]] virtual Result<bool> dictation_busy() = 0;
  // The live state shows meeting `id` recording, the last dictation's notices and the shown
  // error cleared, the screen tab visible and expanded.
  [[nodiscard]] virtual Result<> show_recording(const std::string& id) = 0;
  // The live state shows no recording; with an unusable state lock nothing changes.
  virtual void clear_recording() = 0;

  // Asks a running vocabulary-suggestion job to stop; nothing when none runs.
  virtual void cancel_vocabulary_suggestions() = 0;

  // What the transcription that follows a recording stopped by command needs; its publication
  // and the owner it keeps alive are the application's.
  virtual TranscriptionServices transcription_services() = 0;

  // Publishes the live state; never fails.
  virtual void publish() = 0;
  // Sets the shown error and publishes.
  virtual void publish_error(std::string error) = 0;
};

}  // namespace vx::meetings

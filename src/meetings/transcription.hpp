#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dictation/recognition/worker_client.hpp"
#include "engines/granite_worker/client.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/cloud_speech.hpp"
#include "meetings/diarization/worker.hpp"
#include "meetings/library_state.hpp"
#include "meetings/local_transcription.hpp"
#include "meetings/record.hpp"
#include "meetings/speaker_turns.hpp"
#include "models/resource_manager.hpp"

// A saved meeting becomes its transcript: the job is prepared (checks, model and route, audio files,
// the operation "transcribing" begun), run on a local engine under the resource manager's admission
// or by OpenRouter speech, its speakers labelled in the labelling worker, and finished with a
// transcript history file and the record. A partial run never replaces an earlier transcript.
namespace vx::meetings {

inline constexpr std::string_view kChooseInstalledSpeechModel = "Choose an installed speech model.";
inline constexpr std::string_view kChooseOpenRouterSpeechModel =
    "Choose an OpenRouter speech model in Setup before transcribing.";
inline constexpr std::string_view kRecordingStillSaving = "Wait for the recording to finish saving before using its audio.";
inline constexpr std::string_view kNoSavedAudio = "This meeting has no saved audio for the selected source.";
inline constexpr std::string_view kModelReturnedNoText = "The model returned no text.";
inline constexpr std::string_view kCannotPreserveRecognition = "Cannot preserve raw recognition: ";
inline constexpr std::string_view kPreviousTranscriptKept = "; previous transcript kept";
// The model argument that sends the meeting to the OpenRouter speech model, and its label's beginning.
inline constexpr std::string_view kOpenRouterModelArgument = "openrouter";
inline constexpr std::string_view kOpenRouterLabelPrefix = "openrouter:";

// How the job's worker processes start; the application's own when left as they are.
struct TranscriptionWorkers {
  dictation::SharedRecognitionSettings recognition;  // recognition_worker_settings() when null
  engines::granite::GraniteClientOptions granite;
  diarization::SpeakerLabellingOptions labelling;
};

// What a transcription needs of the application; every job keeps its own copy.
struct TranscriptionServices {
  TranscriptionServices(MeetingLibrary& library, std::filesystem::path models_dir, std::function<void()> publish = {})
      : library(library), models_dir(std::move(models_dir)), publish(std::move(publish)) {}

  MeetingLibrary& library;
  // The models folder: speech models and the speaker-labelling model.
  std::filesystem::path models_dir;
  // Publishes the state snapshot with no lock held; nothing when empty.
  std::function<void()> publish;
  models::ResourceManager* resources = nullptr;  // resource_manager() when null
  // Keeps the owner of `library` alive while a job nobody awaits runs.
  std::shared_ptr<void> owner;
  TranscriptionWorkers workers;

  models::ResourceManager& resource_manager() const {
    return resources != nullptr ? *resources : models::resource_manager();
  }
  void publish_state() const {
    if (publish) publish();
  }
};

// The two per-source tracks of a meeting recorded from both sides.
struct SourceFiles {
  std::filesystem::path microphone;
  std::filesystem::path system;
};

// One prepared transcription, owned by the job that runs it: the meeting's operation is begun and
// registered under `token`; dropping the job releases its activity handle and wipes the key.
struct TranscriptionJob {
  std::string meeting_id;
  std::filesystem::path mixed_audio;
  // The local model id, or "openrouter:" and the OpenRouter speech model id.
  std::string model_label;
  std::optional<SourceFiles> per_source;
  // The OpenRouter speech model and the connection key, in memory only.
  std::optional<CloudSpeechSettings> cloud;
  // The models folder, when speakers are to be labelled.
  std::optional<std::filesystem::path> labelling_models;
  TranscriptionServices services;
  CancelToken token;
  models::ActivityHandle activity;
};

// One engine run's result with its rendered transcript.
using MeetingTranscription = MergedTranscription;

// Checks the request, chooses the model and the route, finds the audio files and begins the
// operation "transcribing". `model`, when given, is a speech model id or "openrouter". Refusals
// change nothing.
[[nodiscard]] Result<TranscriptionJob> prepare_meeting_transcription(const TranscriptionServices& services,
                                                                     std::string_view id,
                                                                     const std::optional<std::string>& model);

// Runs the prepared job to its end and stores the outcome (every failure after the operation began
// is recorded on the meeting); publishes the state at the end.
[[nodiscard]] Result<MeetingDetail> run_meeting_transcription(TranscriptionJob job);

// The transcribe_meeting task: prepare, then run.
[[nodiscard]] Result<MeetingDetail> transcribe_meeting(const TranscriptionServices& services, std::string_view id,
                                                       const std::optional<std::string>& model);

// The local route: both per-source tracks when each is audible (speakers of the system side
// labelled, the sides merged), else the mixed file with its speakers labelled. The engines are
// released before labelling. "AI operation cancelled." once the token is set.
[[nodiscard]] Result<MeetingTranscription> transcribe_meeting_locally(const TranscriptionJob& job,
                                                                      MeetingSpeechEngines& engines,
                                                                      const std::filesystem::path& data_dir);

// Whether any second of the file, brought to 16 kHz mono, carries more than silence.
[[nodiscard]] Result<bool> has_audible_audio(const std::filesystem::path& path, const CancelToken& token);

// Ends the operation `token` began with the run's result (or failure): a transcript history file,
// then the transcript, warnings, outages and state on the record, keeping an earlier transcript
// when the run was partial.
[[nodiscard]] Result<MeetingDetail> finish_meeting_transcription(MeetingLibrary& library, std::string_view id,
                                                                 const CancelToken& token,
                                                                 Result<MeetingTranscription> result,
                                                                 std::string_view model_label);

}  // namespace vx::meetings

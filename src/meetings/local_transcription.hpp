#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "engines/granite_worker/client.hpp"
#include "dictation/recognition/worker_client.hpp"
#include "engines/recognition_types.hpp"
#include "engines/speech_engine.hpp"

// Meeting files transcribed on this computer: with Granite Speech the audio is cut into
// speech-aligned sections of at most 20 s, each sent to the Granite worker, and the texts joined;
// every other local model hears the file through a recognition stream of the dictation engines.
namespace vx::meetings {

inline constexpr std::string_view kGraniteSpeechModel = "granite-speech-4.1-2b-nar-q8";

// The text of one section from the worker. A section the model finds too long for its context is
// sent again as two halves (down to 1 s), while the worker runs; any other failure shuts the
// worker down and is returned as it is.
[[nodiscard]] Result<std::string> request_granite_section(engines::granite::GraniteWorkerClient& client,
                                                          std::span<const float> samples,
                                                          const std::atomic<bool>& cancel);

// One saved WAV file through the Granite worker in `slot`, started for `models_dir` when the slot
// is empty (a stopped one is not restarted). Silent sections cost no request; no partial result.
[[nodiscard]] Result<engines::RecognitionResult> transcribe_file_with_granite(
    std::optional<engines::granite::GraniteWorkerClient>& slot, const std::filesystem::path& models_dir,
    const std::filesystem::path& wav, const std::atomic<bool>& cancel,
    const engines::granite::GraniteClientOptions& options = {});

// The engines of one transcription job: started at most once, kept for every file of the job,
// and released with it (the Granite worker ends, the engine is dropped).
class MeetingSpeechEngines {
 public:
  // `publish` publishes the application state; the settings reach the recognition worker.
  MeetingSpeechEngines(std::filesystem::path models_dir, std::function<void()> publish,
                       dictation::SharedRecognitionSettings recognition = dictation::recognition_worker_settings(),
                       engines::granite::GraniteClientOptions granite_options = {});
  MeetingSpeechEngines(const MeetingSpeechEngines&) = delete;
  MeetingSpeechEngines& operator=(const MeetingSpeechEngines&) = delete;
  ~MeetingSpeechEngines();

  const std::filesystem::path& models_dir() const { return models_dir_; }
  std::optional<engines::granite::GraniteWorkerClient>& granite() { return granite_; }
  std::optional<engines::SpeechEngine>& engine() { return engine_; }
  // Ends the Granite worker and drops the engine now; the next file starts them again.
  void release();

 private:
  friend Result<engines::RecognitionResult> transcribe_with_granite_worker(MeetingSpeechEngines&,
                                                                            const std::filesystem::path&,
                                                                            std::string_view,
                                                                            const std::atomic<bool>&);
  std::filesystem::path models_dir_;
  std::function<void()> publish_;
  dictation::SharedRecognitionSettings recognition_;
  engines::granite::GraniteClientOptions granite_options_;
  std::optional<engines::granite::GraniteWorkerClient> granite_;
  std::optional<engines::SpeechEngine> engine_;
};

// One saved meeting file with the local model `model_id`: Granite Speech in sections, any other
// model through a recognition stream fed at the file's own rate ("Transcription cancelled." on a
// cancel there). No partial result.
[[nodiscard]] Result<engines::RecognitionResult> transcribe_with_granite_worker(MeetingSpeechEngines& engines,
                                                                               const std::filesystem::path& wav,
                                                                               std::string_view model_id,
                                                                               const std::atomic<bool>& cancel);

}  // namespace vx::meetings

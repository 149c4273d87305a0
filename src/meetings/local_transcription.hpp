#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "engines/granite_worker/client.hpp"
#include "engines/recognition_types.hpp"

// Meeting files transcribed on this computer with Granite Speech: the audio cut into
// speech-aligned sections of at most 20 s, each sent to the Granite worker, the texts joined.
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

}  // namespace vx::meetings

#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "models/install_plan.hpp"
#include "models/speech_runtimes.hpp"

// The direct install of one locally runnable CPU speech model that setup waits for: a CPU Whisper
// model, or a CPU sherpa-onnx model into its folder below "optional". CUDA models have their own
// installer; every other id is refused. No install-state entry is kept and nothing cancels it.
namespace vx::engines {

inline constexpr std::string_view kChooseSpeechModel = "Choose a downloadable speech model.";
inline constexpr std::string_view kSpeechModelAlreadyInstalled = "This speech model is already installed.";

// The flag passed to the installers this install runs; nothing raises it.
const std::atomic<bool>& speech_install_cancel_flag();

// Installs or confirms `id` under the install-busy lock as a model installation, then asks the
// recognition side to release its loaded engine. `progress` may be empty.
[[nodiscard]] Result<> install_speech_model(const std::filesystem::path& models_dir, std::string_view id,
                                            const models::RuntimeProgress& progress,
                                            const models::ResolvedInstallSources& sources);

}  // namespace vx::engines

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/install_plan.hpp"

// The Qwen3-ASR models that run through a local llama-server: the decoder and its audio encoder
// in a folder of their own below "optional", after the shared CPU runtime that carries their
// speech detector. The llama-server builds themselves come with the app and are never fetched.
namespace vx::models {

inline constexpr std::string_view kChooseLlamaSpeechModel = "Choose a downloadable llama.cpp speech model.";
inline constexpr std::string_view kAppleSiliconSpeechModel = "This speech model requires an Apple Silicon Mac.";
inline constexpr std::string_view kLlamaRuntimeMissing =
    "The bundled llama.cpp {} runtime is missing. Restore the app's speech runtime before installing this model.";

// The progress an install shares with the install state: bytes done so far and the total, reported
// for `install_id`.
struct LlamaInstallProgress {
  std::string install_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Installs (or confirms) the model `id`; success means its folder is in place and verified.
[[nodiscard]] Result<> install_llama_speech_model(const std::filesystem::path& models_dir, std::string_view id,
                                                  const std::atomic<bool>& cancel, LlamaInstallProgress& progress,
                                                  const ResolvedInstallSources& sources);

// The model's files fetched into the created `staging` folder, each checked against its pin, and
// the folder moved into place as `target`.
[[nodiscard]] Result<> download_llama_speech_files(const std::filesystem::path& models_dir, std::string_view id,
                                                   const std::filesystem::path& staging,
                                                   const std::filesystem::path& target,
                                                   const std::atomic<bool>& cancel, LlamaInstallProgress& progress,
                                                   const ResolvedInstallSources& sources);

}  // namespace vx::models

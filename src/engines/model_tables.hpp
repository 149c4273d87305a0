#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "models/model_verification.hpp"
#include "models/models_folder.hpp"

// The five fixed tables of locally runnable speech models outside the Moonshine family, and the
// lookups every subsystem uses to tell which family a model id belongs to. Rows match by exact,
// case-sensitive equality of the whole id; ids of different tables never collide. Integrity values
// (digests and repository revisions) are not here: they are the pin tables' data.
namespace vx::engines {

// One file of a model: its path inside the publisher's repository, its name inside the model's
// folder (may hold a "/" sub-folder) and its size in bytes.
struct ModelFile {
  std::string_view remote_path;
  std::string_view local_name;
  std::uint64_t bytes = 0;
};

struct MetalWhisperModel {
  std::string_view id;
  std::string_view display_name;
  std::string_view file_name;
  std::uint64_t bytes = 0;
  std::uint64_t ram_min_bytes = 0;
  std::uint64_t ram_max_bytes = 0;
};

struct GpuSpeechModel {
  std::string_view id;
  std::string_view display_name;
  std::string_view family;    // "whisper", "parakeet" or "qwen"
  std::string_view language;  // "Multilingual" or "English"
  std::string_view repository;
  std::span<const ModelFile> files;
  std::string_view license_summary;
  std::string_view precision;  // "fp32" or "fp16"
  std::string_view runtime_description;
  std::string_view platform_note;
  std::string_view guidance_note;
  std::string_view measurement_note;
};

struct WhisperModel {
  std::string_view id;
  std::string_view size_name;
  std::string_view display_name;
  std::string_view family;  // always "whisper"
  std::string_view repository;
  std::span<const ModelFile> files;
  std::string_view license_summary;
  std::uint8_t english_only = 0;
  std::uint8_t older = 0;
};

struct SherpaCpuModel {
  std::string_view id;
  std::string_view display_name;
  std::string_view summary;
  std::string_view repository;
  std::span<const ModelFile> files;  // the same name remotely and locally
};

// Which llama-server build a row runs on: 0 CUDA, 1 CPU, 2 Metal.
using LlamaBackend = models::LlamaVariant;
// "cuda", "cpu" or "metal", as messages and logs name the backend.
std::string_view llama_backend_name(LlamaBackend backend);

struct GgufFile {
  std::string_view repository;
  std::string_view file_name;
  std::uint64_t bytes = 0;
};

struct LlamaSpeechModel {
  std::string_view id;
  std::string_view display_name;
  std::string_view summary;
  GgufFile decoder;
  GgufFile audio_encoder;
  std::string_view license_summary;
  std::string_view runtime_description;
  std::string_view quantization;
  std::string_view platform_note;
  std::string_view guidance_note;
  std::string_view measurement_note;
  LlamaBackend backend = LlamaBackend::Cpu;
};

std::span<const MetalWhisperModel> metal_whisper_models();
std::span<const GpuSpeechModel> gpu_speech_models();
std::span<const WhisperModel> cpu_whisper_models();
std::span<const SherpaCpuModel> sherpa_cpu_models();
std::span<const LlamaSpeechModel> llama_speech_models();

// The row whose id equals `id` exactly, or null.
const MetalWhisperModel* find_metal_whisper_model(std::string_view id);
const GpuSpeechModel* find_gpu_speech_model(std::string_view id);
const WhisperModel* find_cpu_whisper_model(std::string_view id);
const SherpaCpuModel* find_sherpa_cpu_model(std::string_view id);
const LlamaSpeechModel* find_llama_speech_model(std::string_view id);

// Every Qwen3-ASR model: a llama.cpp row, or the bare "qwen3-asr-1.7b" of the CPU sherpa table.
bool is_llama_speech_model(std::string_view id);

// The models folder's "optional/gpu-runtime-cuda13" (only built, never checked).
using models::gpu_runtime_dir;

// Ready only when the shared CUDA runtime and every pinned file of the CUDA row verify; Missing
// for an id that is not a CUDA model. `mode` 1 verifies in the foreground.
models::VerifyOutcome gpu_model_install_state(const std::filesystem::path& models_dir, std::string_view id,
                                              std::uint8_t mode);

}  // namespace vx::engines

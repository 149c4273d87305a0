#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "engines/local_speech_server.hpp"
#include "engines/model_tables.hpp"
#include "engines/native_strings.hpp"
#include "engines/sherpa_api.hpp"
#include "platform/dynamic_library.hpp"

// Loading the sherpa-onnx C API from a downloaded runtime folder and building the two sherpa
// engines: the CPU engine (Whisper, Parakeet, Qwen3-ASR, and the voice detector in front of a
// local speech server) and the CUDA engine.
namespace vx::engines {

// The entry points both runtimes resolve.
struct SherpaFunctions {
  sherpa::CreateOfflineRecognizerFn* create_offline_recognizer = nullptr;
  sherpa::DestroyOfflineRecognizerFn* destroy_offline_recognizer = nullptr;
  sherpa::CreateOfflineStreamFn* create_offline_stream = nullptr;
  sherpa::DestroyOfflineStreamFn* destroy_offline_stream = nullptr;
  sherpa::AcceptWaveformOfflineFn* accept_waveform_offline = nullptr;
  sherpa::DecodeOfflineStreamFn* decode_offline_stream = nullptr;
  sherpa::GetOfflineStreamResultFn* get_offline_stream_result = nullptr;
  sherpa::DestroyOfflineRecognizerResultFn* destroy_offline_recognizer_result = nullptr;
  sherpa::CreateVoiceActivityDetectorFn* create_voice_activity_detector = nullptr;
  sherpa::DestroyVoiceActivityDetectorFn* destroy_voice_activity_detector = nullptr;
  sherpa::VoiceActivityDetectorAcceptWaveformFn* voice_activity_detector_accept_waveform = nullptr;
  sherpa::VoiceActivityDetectorQueryFn* voice_activity_detector_empty = nullptr;
  sherpa::VoiceActivityDetectorActionFn* voice_activity_detector_pop = nullptr;
  sherpa::VoiceActivityDetectorFrontFn* voice_activity_detector_front = nullptr;
  sherpa::DestroySpeechSegmentFn* destroy_speech_segment = nullptr;
  sherpa::VoiceActivityDetectorActionFn* voice_activity_detector_flush = nullptr;
  sherpa::VoiceActivityDetectorActionFn* voice_activity_detector_reset = nullptr;
};

// The CPU runtime's table: the CUDA runtime's 17 entries and the detector's "detected" query.
struct SherpaCpuFunctions : SherpaFunctions {
  sherpa::VoiceActivityDetectorQueryFn* voice_activity_detector_detected = nullptr;
};

// The recognizer configuration of one model as plain values; fields left empty stay null in the
// native record. Paths are converted for the runtime when the record is filled.
struct RecognizerPlan {
  std::int32_t sample_rate = 16000;
  std::int32_t feature_dim = 128;
  std::int32_t num_threads = 2;
  std::string provider;
  std::string decoding_method = "greedy_search";
  std::optional<std::string> model_type;
  std::optional<std::filesystem::path> tokens;

  struct Transducer {
    std::filesystem::path encoder, decoder, joiner;
  };
  struct Whisper {
    std::filesystem::path encoder, decoder;
    std::string language;  // empty: detected automatically
    std::string task = "transcribe";
    std::int32_t tail_paddings = 0;
  };
  struct Qwen {
    std::filesystem::path conv_frontend, encoder, decoder, tokenizer;
    std::int32_t max_total_len = 0;
    std::int32_t max_new_tokens = 0;
    float temperature = 0.000001f;
    float top_p = 0.8f;
    std::int32_t seed = 42;
  };
  std::variant<Transducer, Whisper, Qwen> model;
};

// The Silero voice detector of an engine; it always runs on the CPU.
struct VadPlan {
  std::filesystem::path model;
  float threshold = 0.25f;
  float min_silence_duration = 0.5f;
  float min_speech_duration = 0.25f;
  std::int32_t window_size = 512;
  float max_speech_duration = 20.0f;
  std::int32_t sample_rate = 16000;
  std::int32_t num_threads = 1;
  std::string provider = "cpu";
  float buffer_seconds = 30.0f;
};

// The CPU plan of a CPU Whisper or CPU sherpa id; none for every other id (the llama.cpp ids have
// no recognizer: their server decodes).
std::optional<RecognizerPlan> cpu_recognizer_plan(std::string_view id, const std::filesystem::path& model_dir);
RecognizerPlan gpu_recognizer_plan(const GpuSpeechModel& row, const std::filesystem::path& model_dir);
// Threshold 0.5 for every Qwen3-ASR id, else 0.25.
VadPlan cpu_vad_plan(std::string_view id, const std::filesystem::path& runtime_dir);
VadPlan gpu_vad_plan(const std::filesystem::path& runtime_dir);

// The native records for a plan; every string lives in `strings`. A path that cannot be handed
// to the runtime fails with the conversion's sentence.
[[nodiscard]] Result<sherpa::OfflineRecognizerConfig> fill_recognizer_config(const RecognizerPlan& plan,
                                                                             NativeStrings& strings);
[[nodiscard]] Result<sherpa::VadModelConfig> fill_vad_config(const VadPlan& plan, NativeStrings& strings);

// The CPU engine. Dropping it destroys the detector, then the recognizer, unloads the C API and
// the libraries loaded ahead of it in their load order, and last ends a local speech server.
struct SherpaEngine {
  using OfflineRecognizer = const sherpa::OfflineRecognizer*;
  using Backend = std::variant<OfflineRecognizer, std::unique_ptr<LocalSpeechServer>>;

  SherpaEngine() = default;
  SherpaEngine(const SherpaEngine&) = delete;
  SherpaEngine& operator=(const SherpaEngine&) = delete;
  ~SherpaEngine();

  std::string model_id;
  std::vector<platform::DynamicLibrary> preloaded;
  platform::DynamicLibrary c_api;
  SherpaCpuFunctions api;
  Backend backend = OfflineRecognizer{nullptr};
  NativeStrings strings;
  const sherpa::VoiceActivityDetector* vad = nullptr;
};

// The CUDA engine. Dropping it destroys the detector and the recognizer; the libraries it loaded
// stay in the process until it exits.
struct GpuEngine {
  GpuEngine() = default;
  GpuEngine(const GpuEngine&) = delete;
  GpuEngine& operator=(const GpuEngine&) = delete;
  ~GpuEngine();

  std::string model_id;
  std::vector<platform::DynamicLibrary> preloaded;
  platform::DynamicLibrary c_api;
  SherpaFunctions api;
  NativeStrings strings;
  std::string provider = "cuda";
  const sherpa::OfflineRecognizer* recognizer = nullptr;
  const sherpa::VoiceActivityDetector* vad = nullptr;
};

// The CPU path for CPU Whisper, CPU sherpa and llama.cpp ids.
[[nodiscard]] Result<std::unique_ptr<SherpaEngine>> load_sherpa_runtime_engine(const std::filesystem::path& models_dir,
                                                                               std::string_view id);
// The CUDA path for a CUDA id whose install has been checked.
[[nodiscard]] Result<std::unique_ptr<GpuEngine>> load_gpu_speech_engine(const std::filesystem::path& models_dir,
                                                                        const GpuSpeechModel& row);

// The CUDA runtime's libraries in load order, each by its name in "optional/gpu-runtime-cuda13".
std::span<const std::string_view> cuda_preload_modules();

}  // namespace vx::engines

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/bundled_identities.hpp"
#include "models/models_folder.hpp"
#include "models/pin_table.hpp"
#include "models/pinned_file.hpp"

// The pinned identities that readiness checks compare files with, as plain data: the built-in
// tables come from the rows of the pin table (builtin_pins()), and a caller (a test) may check
// against tables of its own. Only files with a recorded digest can be ready; every other entry is
// listed by name (and by size where that is known) and is never taken as ready.
namespace vx::models {

// One model's own files, below optional/{id}.
struct ModelPins {
  std::string id;
  std::vector<PinnedFile> files;
  // False when this build does not record which files the model has.
  bool complete = true;
  bool operator==(const ModelPins&) const = default;
};

struct LlamaSpeechPins {
  ModelPins model;  // the decoder file, then the audio-encoder ("mmproj") file
  LlamaVariant variant = LlamaVariant::Cpu;
  bool operator==(const LlamaSpeechPins&) const = default;
};

struct PunctuationPins {
  std::string id;
  std::vector<PinnedFile> files;
  // The repository commit the files are published at; empty while none is recorded.
  std::string revision;
  bool operator==(const PunctuationPins&) const = default;
};

// Names the runtime downloads are staged as, which are rows of the runtime families but not
// files of the installed runtime folders.
inline constexpr std::string_view kCpuRuntimeArchive = "runtime.tar.bz2";
inline constexpr std::string_view kCudaRuntimeArchive = "cuda.tar.bz2";
inline constexpr std::string_view kCublasWheel = "cublas.whl";
inline constexpr std::string_view kCudnnWheel = "cudnn.whl";
inline constexpr std::string_view kVoiceDetectorFile = "silero_vad.onnx";
bool is_runtime_download(std::string_view local_name);

struct PinTables {
  std::vector<std::string> metal_whisper_ids;
  std::vector<LlamaSpeechPins> llama_speech;
  std::vector<ModelPins> cuda_speech;
  std::vector<ModelPins> cpu_whisper;  // by local file name
  std::vector<ModelPins> cpu_sherpa;

  // optional/sherpa-runtime: the sherpa-onnx C API, its ONNX Runtime and the voice detector.
  std::vector<PinnedFile> cpu_speech_runtime;
  // The other identity the CPU runtime's voice detector may have: the npm Silero weights that a
  // provisioned runtime carries, where the download brings the sherpa-onnx release's file.
  PinnedFile cpu_voice_detector_alternative;
  // The ONNX Runtime library of the CPU speech runtime, which the punctuation model also loads.
  PinnedFile onnx_runtime;
  // optional/gpu-runtime-cuda13: the libraries, then the voice detector.
  std::vector<PinnedFile> cuda_speech_runtime;
  PinnedFile cuda_voice_detector;
  // optional/speech-vad (the Apple edition's runtime; never installed here).
  std::vector<PinnedFile> speech_vad_runtime;
  PinnedFile speech_vad_voice_detector;

  std::vector<PinnedFile> diarization;
  std::vector<PinnedFile> moonshine_tiny;
  std::vector<PunctuationPins> punctuation;

  // The groups "moonshine-runtime", "moonshine-medium" and "moonshine-small"; null when none.
  const BundledIdentities* identities = nullptr;
  // Bytes to download for the CPU speech runtime when it is not installed.
  std::uint64_t cpu_runtime_download_bytes = 0;
  bool operator==(const PinTables&) const = default;
};

// The tables built from a pin table's rows; models and runtimes without rows keep the names (and
// sizes) this build knows, unpinned.
PinTables pin_tables_from(const PinTable& table);
// A runtime group's rows as the files of its installed folder: the staged downloads left out and
// the voice detector, when the rows name none, taken from `voice_detector`.
std::vector<PinnedFile> runtime_files_from(std::span<const PinnedFile> rows, const PinnedFile& voice_detector);

// pin_tables_from(production_pin_table()), once for the process.
const PinTables& builtin_pins();

// A file of an npm-packaged runtime as scripts/install-deps.sh unpacks it below third_party/.
struct NpmRuntimeFile {
  std::string_view package_dir;      // "sherpa-onnx-linux-x64"
  std::string_view path_in_package;  // "libsherpa-onnx-c-api.so"
  PinnedFile pin;
};
std::span<const NpmRuntimeFile> npm_runtime_files();

}  // namespace vx::models

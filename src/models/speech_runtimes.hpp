#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "models/downloads.hpp"
#include "models/pin_table.hpp"
#include "models/pins.hpp"

// The two shared speech runtimes, each built in a staging folder from pinned downloads: the CPU
// runtime (the sherpa-onnx C API, its ONNX Runtime and the voice detector) and the CUDA runtime
// (sixteen libraries from the sherpa-onnx CUDA archive and two NVIDIA wheels, and the voice
// detector). Archive contents are never trusted: paths are rebuilt from plain components, entries
// are counted and sized, links are refused or never created, and the folder is activated only
// when every file matches its pin. The caller removes the staging folder whatever the outcome.
namespace vx::models {

// (value, total).
using RuntimeProgress = std::function<void(std::uint64_t value, std::uint64_t total)>;

struct RuntimeInstall {
  const DownloadEndpoints& endpoints;
  // The downloads' rows.
  const PinTable& table;
  // The runtime's file list (the readiness tables built from the same rows).
  const PinTables& pins;
  // Already created and empty.
  std::filesystem::path staging;
  std::filesystem::path models_root;
  std::filesystem::path target;
  const std::atomic<bool>& cancel;
  RuntimeProgress progress;
};

// At most 32 entries and 64 MiB of files in the CPU runtime archive.
inline constexpr std::size_t kCpuRuntimeArchiveEntries = 32;
inline constexpr std::uint64_t kCpuRuntimeArchiveBytes = 67'108'864;
// At most 64 entries in the CUDA runtime archive, and 600,000,000 bytes per wheel member.
inline constexpr std::size_t kCudaRuntimeArchiveEntries = 64;
inline constexpr std::uint64_t kWheelMemberBytes = 600'000'000;

// Fills `staging` with the archive ("runtime.tar.bz2", rows cpu-speech-runtime/sherpa-runtime)
// and the voice detector (speech-detector/silero-vad), unpacks and checks the archive, copies its
// libraries into `runtime`, checks every file of the runtime's list and activates `runtime` as
// `target` ("shared CPU runtime"); progress against the sum of the two pins. "Install cancelled."
// and the sentences of the unpacking, copy, check, download and activation steps.
[[nodiscard]] Result<> install_cpu_speech_runtime(const RuntimeInstall& install);

// The same for the CUDA runtime: the archive ("cuda.tar.bz2"), the cuBLAS and cuDNN wheels and
// the voice detector (rows cuda-speech-runtime/gpu-runtime-cuda13), activated as "GPU speech
// runtime"; progress from (0, total), the total being the sum of the four pins. Cancel text
// "Transcription cancelled.".
[[nodiscard]] Result<> install_cuda_speech_runtime(const RuntimeInstall& install);

// The libraries of a wheel directly below `prefix` (a name containing ".so"), written flat into
// `staging`/"wheel-cudnn" when the prefix contains "cudnn", else into "wheel-cublas"; at most
// `max_bytes` of them in all ("The NVIDIA package unpacks to more than its pinned size allows.
// Nothing was installed." before anything past that is written).
[[nodiscard]] Result<> extract_nvidia_wheel(const std::filesystem::path& wheel, const std::filesystem::path& staging,
                                            std::string_view prefix, const std::atomic<bool>& cancel,
                                            std::uint64_t max_bytes = kWheelMemberBytes);

}  // namespace vx::models

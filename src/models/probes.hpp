#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_memory.hpp"

// What the machine has: physical memory, the NVIDIA GPU through nvidia-smi, processor counts, the
// devices the CUDA llama-server can use, and the switch that keeps the local text model on the CPU.
// No probe fails: a missing program, a time-out, a non-zero exit and malformed or oversized output
// all become an absent value or a failure record.
namespace vx::models {

struct SystemMemory {
  bool total_known = false;  // read and not 0
  std::uint64_t total_bytes = 0;
  bool available_known = false;
  std::uint64_t available_bytes = 0;
  std::optional<std::uint64_t> gpu_total_bytes;  // CUDA device 0, probed once per prober
};

struct GpuMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

struct GpuInfo {
  std::uint32_t index = 0;
  std::optional<std::uint64_t> total_memory_bytes;
  std::optional<std::string> name;
  std::optional<std::string> driver_version;
  std::optional<std::string> compute_capability;
  bool operator==(const GpuInfo&) const = default;
};

struct HardwareProbe {
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<GpuInfo> gpu;
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::uint32_t> logical_cores;
};

struct TextGpuCheck {
  std::string backend = "none";  // "cuda", "vulkan", "metal" or "none"
  std::vector<std::string> devices;
  std::string detail;
  bool available = false;
  bool operator==(const TextGpuCheck&) const = default;
};

inline constexpr std::string_view kTextGpuDetected =
    "Compatible GPU detected. The same downloaded text model can run on CPU or GPU; no second model download is "
    "needed.";
inline constexpr std::string_view kTextGpuNotInstalled =
    "GPU runtime is not installed. On Windows this app supports NVIDIA CUDA, not AMD graphics.";
inline constexpr std::string_view kTextGpuUndetected =
    "The GPU runtime could not detect a compatible device. Check its installation and graphics driver. Windows "
    "acceleration requires NVIDIA CUDA; AMD acceleration is not supported in this build.";
inline constexpr std::string_view kTextGpuNoneReported =
    "No compatible GPU was reported by the text runtime. Windows acceleration requires NVIDIA CUDA; AMD "
    "acceleration is not supported in this build.";
inline constexpr std::string_view kTextGpuCheckUnavailable = "Hardware check unavailable.";

// Parsers of the probes' output, exposed for tests.
// "index,memory.total,memory.free" lines → device 0; none for any malformed line.
std::optional<GpuMemory> parse_gpu_memory(std::string_view output);
// Descriptive lines (5 or 6 pieces) → device 0; none for any malformed line or no device 0.
std::optional<GpuInfo> parse_gpu_devices(std::string_view output);
// "8.6" → (8, 6); none for a missing or malformed piece.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_compute_capability(
    const std::optional<std::string>& text);
// `llama-server --list-devices` output → the check's answer.
TextGpuCheck parse_list_devices(std::string_view output);

// How the probes reach the machine; tests point them at stand-in programs and folders.
struct ProbeSources {
  std::filesystem::path nvidia_smi = "nvidia-smi";  // looked up on the PATH
  std::chrono::milliseconds nvidia_smi_limit{2000};
  std::chrono::milliseconds list_devices_limit{4000};
  std::function<platform::MemoryStatus()> memory = [] { return platform::read_memory_status(); };
  std::function<platform::CoreCounts()> cores = [] { return platform::read_core_counts(); };
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The probes with their caches; one per process serves the application (hardware_prober()).
class HardwareProber {
 public:
  explicit HardwareProber(ProbeSources sources = {});
  ~HardwareProber();
  HardwareProber(const HardwareProber&) = delete;
  HardwareProber& operator=(const HardwareProber&) = delete;

  // Runs nvidia-smi with "--query-gpu={fields}" and "--format=csv,noheader,nounits"; its output,
  // or none on a start failure, a time-out, a non-zero exit, over 64 KiB or invalid UTF-8.
  std::optional<std::string> run_nvidia_smi(std::string_view fields);
  // Total and free memory of CUDA device 0; runs nvidia-smi at every call.
  std::optional<GpuMemory> probe_gpu_memory();
  // Memory now; the GPU total is probed at the first call only.
  SystemMemory system_memory();
  // Machine facts (read once) and device 0 (cached for 30 seconds).
  HardwareProbe probe_nvidia_gpus();
  // The devices the CUDA llama-server of this models folder can use; cached for 300 seconds after a
  // success and 10 seconds after a failure, and re-checked at once when the executable changes.
  TextGpuCheck probe_text_runtime_gpu(const std::filesystem::path& models_dir);

 private:
  struct Caches;
  ProbeSources sources_;
  std::unique_ptr<Caches> caches_;
};

// The process-wide prober over the real machine.
HardwareProber& hardware_prober();

// hardware_prober()'s probes.
SystemMemory system_memory();
std::optional<GpuMemory> probe_gpu_memory();
HardwareProbe probe_nvidia_gpus();
TextGpuCheck probe_text_runtime_gpu(const std::filesystem::path& models_dir);

// True when the text-acceleration setting is "cpu", or VOXTANE_CLEANUP_CPU is exactly "1" (read at
// every call).
bool cleanup_cpu_forced();

}  // namespace vx::models

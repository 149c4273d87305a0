/*
 * Gathers the machine's memory, core and GPU facts and derives a speech, cleanup and notes model
 * for each profile. build_hardware_profile fills the facts first, because recommend_models reads
 * nothing else about the machine. The speech model is chosen by GPU, then by profile and CPU, and
 * is then exchanged for lighter ones while its memory estimate is over the allowed share of RAM.
 * Sentences are appended to `reasons` as decisions fall, so their order follows the order of the
 * steps.
 */
#include "setup/hardware_profile.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"

namespace vx::setup {

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 Wide;

constexpr std::string_view kNotesModel = "qwen3-4b-instruct-2507";

// `part` × 100 above `whole` × 45, computed without overflow.
bool over_share(std::uint64_t part, std::uint64_t whole) {
  // Multiplying both sides avoids the rounding of a division. For 17179869184 bytes of RAM the
  // limit is 7730941132.8, so 7730941132 passes and 7730941133 is over.
  return static_cast<Wide>(part) * 100 > static_cast<Wide>(whole) * kSelectionRamPercent;
}

// Unknown RAM counts as not strong. Logical cores are consulted only when the physical count is
// missing or zero, so 4 physical cores with 16 logical ones do not qualify.
bool strong_cpu(const HardwareFacts& h) {
  if (!h.totalRamBytes || *h.totalRamBytes < kStrongCpuRamBytes) return false;
  if (h.physicalCores && *h.physicalCores != 0) return *h.physicalCores >= kStrongCpuPhysicalCores;
  return h.logicalCores && *h.logicalCores >= kStrongCpuLogicalCores;
}

struct Replacement {
  std::string_view from;
  std::string_view text;
  std::string_view to;
};
// The rows form a chain: the `to` of one is the `from` of the next, and the last `to` has no row,
// which ends the loop in recommend_models. A row leading back to an earlier model could keep that
// loop running. The CUDA speech model has no row, so it is not exchanged.
constexpr std::array<Replacement, 3> kLighter = {{
    {"qwen3-asr-1.7b-q4-cpu", "Qwen 0.6B replaces Qwen 1.7B", "qwen3-asr-0.6b-q8-cpu"},
    {"qwen3-asr-0.6b-q8-cpu", "Parakeet replaces Qwen speech", "parakeet-tdt-0.6b-v2"},
    {"parakeet-tdt-0.6b-v2", "Moonshine replaces Parakeet", "moonshine-medium"},
}};

std::optional<ChoiceMemoryEstimate> estimate(const ModelRecommendation& r, RamMaximum ram_maximum) {
  return ram_maximum ? choice_memory_estimate(r, ram_maximum) : choice_memory_estimate(r);
}

// The memory word of the sentences below.
constexpr std::string_view kMemoryWord = "RAM";

}  // namespace

ModelRecommendation recommend_models(const HardwareFacts& h, store::SetupProfile profile, RamMaximum ram_maximum) {
  using store::SetupProfile;
  ModelRecommendation r;
  const auto add = [&r](std::string_view sentence) { r.reasons.emplace_back(sentence); };
  const bool gpu_found = h.gpuName || h.gpuDriverVersion;
  bool chosen = false;
  // Exactly kQwenGpuMemoryBytes is enough. Light and Custom take Moonshine Medium here without
  // looking at the CPU, and without a sentence about the GPU.
  if (h.cudaOk && h.totalVramBytes && *h.totalVramBytes >= kQwenGpuMemoryBytes) {
    if (profile == SetupProfile::Light || profile == SetupProfile::Custom) {
      r.asrModel = "moonshine-medium";
    } else {
      add("The NVIDIA GPU meets the memory and compatibility checks for Qwen speech.");
      r.asrModel = "qwen3-asr-1.7b-q8-cuda";
    }
    chosen = true;
  } else if (h.cudaOk && !h.totalVramBytes) {
    add("GPU memory is unknown; speech will use the CPU.");
  } else if (h.cudaOk) {
    add("Qwen GPU speech needs at least 6 GiB of GPU memory.");
  } else if (gpu_found) {
    add("CUDA 13.3 compatibility or its runtime could not be confirmed; speech will use the CPU.");
  }
  if (!chosen) {
    if (profile == SetupProfile::Accurate) {
      r.asrModel = "qwen3-asr-1.7b-q4-cpu";
      add(strong_cpu(h) ? "The CPU and RAM meet the recommendation for Qwen speech." : "Qwen speech is slower on this computer.");
    } else if (profile == SetupProfile::Balanced) {
      // Without a RAM figure Parakeet's memory need could not be checked below, so the lighter
      // model is taken.
      if (h.totalRamBytes) {
        add("Parakeet is nearly as accurate as Qwen on the CPU and finishes moments after you stop speaking.");
        r.asrModel = "parakeet-tdt-0.6b-v2";
      } else {
        r.asrModel = "moonshine-medium";
      }
    } else {
      r.asrModel = strong_cpu(h) ? "moonshine-medium" : "moonshine-small";
    }
  }
  r.cleanupModel = "local-rules";
  r.notesModel = std::string(kNotesModel);
  // Zero is treated like an unknown amount; otherwise any non-zero estimate would be over its
  // share.
  if (h.totalRamBytes && *h.totalRamBytes != 0) {
    const std::uint64_t ram = *h.totalRamBytes;
    // Each pass estimates the current model anew. If the 1.7B CPU model is over the share and the
    // 0.6B one is not, one exchange and one sentence result. A missing estimate ends the search
    // with the current model.
    for (;;) {
      const auto needed = estimate(r, ram_maximum);
      if (!needed || !over_share(needed->dictation_bytes, ram)) break;
      const auto step = std::find_if(kLighter.begin(), kLighter.end(),
                                     [&r](const Replacement& x) { return x.from == r.asrModel; });
      if (step == kLighter.end()) break;
      r.asrModel = std::string(step->to);
      add(std::string(step->text) + " because dictation memory would exceed 45% of " + std::string(kMemoryWord) + ".");
    }
    // Runs on the final selection. The notes model has no lighter replacement, so exceeding the
    // share with it gives only a warning.
    if (const auto needed = estimate(r, ram_maximum)) {
      if (over_share(needed->dictation_bytes, ram)) {
        add("Even this selection may use more than 45% of " + std::string(kMemoryWord) +
            " while dictating; close other apps.");
      }
      if (over_share(needed->notes_bytes, ram)) {
        add("Notes may use more than 45% of " + std::string(kMemoryWord) +
            " while it runs; close other apps before processing notes.");
      }
    }
  } else {
    add("RAM capacity is unknown; the memory estimate could not be checked.");
  }
  // Tested after the exchanges, so it also covers a Moonshine model that was reached through them.
  if (r.asrModel == "moonshine-small" || r.asrModel == "moonshine-medium") {
    add("Moonshine uses less memory and shows words while you speak.");
  }
  add("Qwen3 keeps meeting notes local under Apache-2.0.");
  return r;
}

HardwareProfile build_hardware_profile(models::HardwareProber& prober, const std::filesystem::path& models_dir) {
  const models::HardwareProbe probe = prober.probe_nvidia_gpus();
  HardwareProfile profile;
  HardwareFacts& h = profile.hardware;
  h.platform = std::string(platform::names::kPlatformName);
  h.appleSilicon = false;
  h.totalRamBytes = probe.total_ram_bytes;
  h.physicalCores = probe.physical_cores;
  h.logicalCores = probe.logical_cores;
  if (probe.gpu) {
    h.gpuName = probe.gpu->name;
    h.gpuDriverVersion = probe.gpu->driver_version;
    h.gpuComputeCapability = probe.gpu->compute_capability;
    h.totalVramBytes = probe.gpu->total_memory_bytes;
    const std::filesystem::path runtime = models::resolve_bundle_path(models_dir, models::kLlamaServerCudaExe);
    if (platform::file_metadata(runtime, true)) {
      const models::TextGpuCheck check = prober.probe_text_runtime_gpu(models_dir);
      // An available runtime that reports another backend does not count as CUDA.
      h.cudaOk = check.available && check.backend == "cuda";
    }
  }
  profile.accurate = recommend_models(h, store::SetupProfile::Accurate);
  profile.balanced = recommend_models(h, store::SetupProfile::Balanced);
  profile.light = recommend_models(h, store::SetupProfile::Light);
  return profile;
}

HardwareProfile build_hardware_profile(const std::filesystem::path& models_dir) {
  return build_hardware_profile(models::hardware_prober(), models_dir);
}

}  // namespace vx::setup

#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "models/command_records.hpp"
#include "models/probes.hpp"

// Which processor each local model uses: the local text runtime's GPU check, what the running text
// server reports, the provider and engine of the resident speech model, whether text is kept on
// the CPU, and one sentence on the installed speech packages, the resident models and the shared
// CUDA speech runtime. Never fails and never waits for hashing or for a job.
namespace vx::models {

class ModelReadiness;
class ResourceManager;

// What the report reads; an empty member takes the process's own.
struct AccelerationSources {
  const ModelReadiness* readiness = nullptr;
  ResourceManager* resources = nullptr;
  std::function<TextGpuCheck(const std::filesystem::path& models_dir)> text_gpu;
  std::function<bool()> cpu_forced;
};

// The description of a speech model id by the first family that knows it: "metal", "cuda" or "cpu".
std::string speech_provider(std::string_view id);
std::string speech_engine_text(std::string_view id);
std::string speech_compatibility_text(std::string_view id);

ModelAccelerationReport build_model_acceleration(const std::filesystem::path& models_dir,
                                                 const AccelerationSources& sources = {});

}  // namespace vx::models

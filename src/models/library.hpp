#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "models/command_records.hpp"
#include "models/model_verification.hpp"
#include "models/pin_table.hpp"
#include "models/probes.hpp"
#include "store/settings.hpp"

// The model library: every catalog model in its present state on this computer, with its sizes,
// memory figures, roles in the settings and whether it can be installed or removed, the machine's
// memory figures and the guidance sentence about the selected dictation setup. Built afresh for
// every request; it never hashes a file (readiness is asked in the background) and never waits
// for a job (the resource state is only ever tried once).
namespace vx::models {

class InstallTracker;
class ModelReadiness;
class ResourceManager;

// The last NVIDIA memory probe, found or not, reused while fewer than 5 whole seconds old.
class VramProbeCache {
 public:
  using Probe = std::function<std::optional<GpuMemory>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VramProbeCache(Probe probe = {}, Clock clock = {});

  // The cached or a fresh probe (run while the lock is held, so concurrent callers share it);
  // none when the lock is poisoned.
  std::optional<GpuMemory> memory();

 private:
  struct Cached {
    std::optional<std::chrono::steady_clock::time_point> at;
    std::optional<GpuMemory> result;
  };
  Probe probe_;
  Clock clock_;
  Guarded<Cached> cached_;
};

// The process's cache over probe_gpu_memory().
VramProbeCache& vram_probe_cache();

using ModelCheck = std::function<VerifyOutcome(const std::filesystem::path& models_dir, std::string_view id)>;

// What the library reads; an empty member takes the process's own.
struct LibrarySources {
  const ModelReadiness* readiness = nullptr;
  InstallTracker* installs = nullptr;
  ResourceManager* resources = nullptr;
  VramProbeCache* vram = nullptr;
  std::function<SystemMemory()> memory;
  std::function<std::optional<std::string>()> granite_problem;
  const PinTable* pins = nullptr;  // for the Granite package
  // The checks of the subsystems above this one, asked in the background; empty: Missing.
  ModelCheck text_engine_files;  // the llama-server executables and the model
  ModelCheck text_model_file;    // the model's pinned file in optional/{id}
  ModelCheck punctuation_state;
  // The sizes the installed package's manifest lists; none when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& models_dir, std::string_view id)>
      punctuation_manifest_bytes;
};

struct LibraryViewState {
  std::string state;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  bool operator==(const LibraryViewState&) const = default;
};

// The state an install entry, or else the resident models, give an id.
LibraryViewState install_view_state(InstallTracker& installs, ResourceManager& resources, std::string_view id,
                                    bool installed);
// install_view_state with installed = Ready; Checking shows as "checking" unless busy or installing.
LibraryViewState library_state_from_outcome(InstallTracker& installs, ResourceManager& resources, std::string_view id,
                                            VerifyOutcome outcome);

struct MemoryFigures {
  std::optional<std::uint64_t> ram_min, ram_max, vram_min, vram_max;
};
MemoryFigures model_memory_figures(std::string_view id);

// "asr", "cleanup", "notes", "meetingSpeech", in this order, for the settings that name the id.
std::vector<std::string> model_roles_in_settings(const store::Settings& settings, std::string_view id);

// The guidance sentence: the machine's RAM and the selected setup's estimate.
std::string library_guidance(const SystemMemory& memory, const store::Settings& settings, ResourceManager& resources);

// Whether a speech model can run on this computer: ready now, or installable here onto what it runs
// on (the Moonshine runtime and the llama-server builds are pre-provisioned only, the CUDA models
// need the CUDA runtime, and files without recorded identities cannot be installed). Never hashes.
bool speech_model_runs_here(const std::filesystem::path& models_dir, std::string_view id);

ModelLibrary build_model_library(const std::filesystem::path& models_dir, const store::Settings& settings,
                                 const LibrarySources& sources = {});

// Entries whose state is exactly "available" and whose id is queued become "queued".
void mark_queued_models(std::vector<LibraryEntry>& entries, std::span<const std::string> queued);

// The record as compact JSON, every key in its order.
std::string serialize_model_library(const ModelLibrary& library);

}  // namespace vx::models

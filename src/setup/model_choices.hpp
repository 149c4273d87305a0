#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "models/model_verification.hpp"

// The models setup offers, one row each with its installed state and size (the snapshot's
// `models` list), and the lock that orders changes of the chosen models.
namespace vx::setup {

inline constexpr std::string_view kLocalRulesChoice = "local-rules";
inline constexpr std::string_view kSelectionStateLockFailed = "Selection state lock failed.";
// Added to a CUDA model's description while the shared CUDA runtime is not ready.
inline constexpr std::string_view kCudaRuntimeNote =
    " First install adds the shared NVIDIA CUDA 13 runtime (~1.43 GiB, one-time).";

enum class ModelChoiceKind { Speech, Text };

struct ModelListEntry {
  std::string id;
  std::string name;
  ModelChoiceKind kind = ModelChoiceKind::Speech;
  bool ready = false;
  // "installed", "not-installed" or "checking".
  std::string state;
  std::string description;
  std::uint64_t sizeBytes = 0;
  bool installable = false;
  bool removable = false;
  friend bool operator==(const ModelListEntry&, const ModelListEntry&) = default;
};
using ModelChoice = ModelListEntry;

// What the list reads of the models folder; model_list_sources gives the real checks.
struct ModelListSources {
  using Check = std::function<models::VerifyOutcome(std::string_view id)>;
  // Moonshine with its runtime; the optional CPU, CPU Whisper, CUDA and llama.cpp speech models.
  Check moonshine, optional_cpu, whisper_cpu, cuda, llama_speech;
  // A local text model with its runtime, and its downloaded model file alone.
  Check text_engine, text_file;
  std::function<models::VerifyOutcome()> cuda_runtime;
  // The folder a Moonshine model loads from; a model's own folder under "optional".
  std::function<std::filesystem::path(std::string_view id)> moonshine_dir, optional_dir;
  // The recursive size of a folder (0 when there is nothing there).
  std::function<std::uint64_t(const std::filesystem::path& folder)> folder_size;
  // The size of the clean-up model file a located bundle provides, when it can be read.
  std::function<std::optional<std::uint64_t>()> located_cleanup_model_size;
};

// The checks of this build against `models_dir`, answered without hashing on the caller's thread.
ModelListSources model_list_sources(const std::filesystem::path& models_dir);

// Moonshine Medium and Small, the optional CPU, CPU Whisper, CUDA and llama.cpp speech models, the
// five local text models, then "local-rules"; never fails.
std::vector<ModelListEntry> build_model_list(const ModelListSources& sources);
// build_model_list over model_list_sources(models_dir).
std::vector<ModelListEntry> setup_speech_model_choices(const std::filesystem::path& models_dir);

bool is_speech_choice(std::span<const ModelChoice> choices, std::string_view id);
// "local-rules" qualifies.
bool is_text_choice(std::span<const ModelChoice> choices, std::string_view id);
// A text choice other than "local-rules".
bool is_local_notes_choice(std::span<const ModelChoice> choices, std::string_view id);

// The process's model-selection lock, or "Selection state lock failed." when a holder failed.
[[nodiscard]] Result<PoisonableLock::Guard> lock_selection_state();

}  // namespace vx::setup

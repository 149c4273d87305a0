#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"

// The models setup offers, by id and kind, and the lock that orders changes of the chosen models.
namespace vx::setup {

inline constexpr std::string_view kLocalRulesChoice = "local-rules";
inline constexpr std::string_view kSelectionStateLockFailed = "Selection state lock failed.";

enum class ModelChoiceKind { Speech, Text };

struct ModelChoice {
  std::string id;
  ModelChoiceKind kind = ModelChoiceKind::Speech;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The speech models (the two Moonshine streaming models, the optional CPU, CPU Whisper, CUDA and
// llama.cpp speech models), then the five local text models, then "local-rules"; installed or not.
std::vector<ModelChoice> setup_speech_model_choices(const std::filesystem::path& models_dir);

bool is_speech_choice(std::span<const ModelChoice> choices, std::string_view id);
// "local-rules" qualifies.
bool is_text_choice(std::span<const ModelChoice> choices, std::string_view id);
// A text choice other than "local-rules".
bool is_local_notes_choice(std::span<const ModelChoice> choices, std::string_view id);

// The process's model-selection lock, or "Selection state lock failed." when a holder failed.
[[nodiscard]] Result<PoisonableLock::Guard> lock_selection_state();

}  // namespace vx::setup

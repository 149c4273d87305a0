#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "store/settings.hpp"

// The snapshot's `models` list, read from the model library: the speech models this computer can
// run and every local text model with the local rules, each with its display name, readiness and
// install state. Rebuilt at start and after every install, removal and background check.
namespace vx::app {

class Runtime;
class EventBus;

std::vector<Model> snapshot_model_list(const std::filesystem::path& models_dir, const store::Settings& settings);

// Replaces the live list (under the main lock) with a fresh one for the live settings; publishing
// is the caller's.
[[nodiscard]] Result<> refresh_snapshot_models(Runtime& runtime);
// refresh_snapshot_models, then publish_app_state; failures are dropped.
void refresh_and_publish_models(Runtime& runtime, EventBus& events);

// The refusal of a dictation whose speech model cannot run on this computer, naming one that can;
// none when the model can run here.
std::optional<std::string> speech_model_refusal(const std::filesystem::path& models_dir, std::string_view id);

}  // namespace vx::app

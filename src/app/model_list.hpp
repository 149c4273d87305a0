#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "store/settings.hpp"

// The snapshot's `models` list kept current: rebuilt at start and after every install, removal,
// locate and background check; and the refusal of a speech model this computer cannot run.
namespace vx::app {

class Runtime;
class EventBus;

// The snapshot's model list rebuilt (refresh_model_list), then publish_app_state; failures are dropped.
void refresh_and_publish_models(Runtime& runtime, EventBus& events);

// The refusal of a dictation whose speech model cannot run on this computer, naming one that can;
// none when the model can run here.
std::optional<std::string> speech_model_refusal(const std::filesystem::path& models_dir, std::string_view id);

}  // namespace vx::app

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "store/settings.hpp"

// Removal of one downloaded model's folder, refused while the model could still be in use or is
// selected anywhere, with a busy install entry while it deletes.
namespace vx::models {

class InstallTracker;
class ResourceManager;

inline constexpr std::string_view kConfirmRemoval =
    "Confirm removal in Setup before deleting model files. Nothing was deleted.";
inline constexpr std::string_view kInstallBlocksRemoval =
    "A model is being installed. Cancel the install before removing it.";

// What a removal reads and stops; an empty member takes the process's own.
struct RemovalSources {
  InstallTracker* installs = nullptr;
  ResourceManager* resources = nullptr;
  // Live previews running now; empty: the process's count.
  std::function<std::uint64_t()> live_previews;
  // Lets the punctuation worker go when it is idle; empty: the resource manager's release.
  std::function<void()> release_punctuation_worker;
};

// The local text server shut down when the model it has loaded is `id`.
void stop_text_server_for_model(ResourceManager& resources, std::string_view id);

// The removal after the recording checks: confirmation, the install-busy lock, the stored settings
// (`load_settings`), the activity gate, the roles, the busy entry, the resource use and the
// family's own refusals, then the deletion; the busy entry is removed whatever the outcome.
[[nodiscard]] Result<> remove_model_files(const std::filesystem::path& models_dir, std::string_view id, bool confirmed,
                                          const std::function<Result<store::Settings>()>& load_settings,
                                          const RemovalSources& sources = {});

}  // namespace vx::models

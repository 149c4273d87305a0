#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "common/result.hpp"
#include "models/estimates.hpp"
#include "models/install_plan.hpp"

// The direct install of one local text model that setup and onboarding wait for: no install-state
// entry, no progress and no cancel but the end of its task ("Install cancelled." at quit); it
// refuses while another install, removal or direct install holds the install-busy lock.
namespace vx::models {

inline constexpr std::string_view kChooseTextModel = "Choose a downloadable text model.";
inline constexpr std::string_view kTextModelAlreadyInstalled = "This text model is already installed.";

// The model's file verified in place, or downloaded, checked and activated now. Counts as a model
// installation while it runs. The text file check is the sources' text_model_file (foreground).
[[nodiscard]] Result<> install_text_model_directly(const std::filesystem::path& models_dir, std::string_view id,
                                                   const ResolvedInstallSources& sources, std::stop_token stop = {});

// Downloads the row's file into the created `staging` folder, checks it against its pin and moves
// the folder into place as `model_folder`.
[[nodiscard]] Result<> install_text_model_file(const std::filesystem::path& staging, const LocalTextModel& row,
                                               const std::filesystem::path& model_folder,
                                               const std::filesystem::path& models_dir,
                                               const ResolvedInstallSources& sources, std::stop_token stop = {});

}  // namespace vx::models

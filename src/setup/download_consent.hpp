#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/command_records.hpp"
#include "store/settings.hpp"

// The publishers' licence terms a download needs acknowledged first: the embedded download licence
// document, the gate every download path passes, and the bodies of the two commands.
namespace vx::setup {

inline constexpr std::string_view kChooseTermsText = "Choose the license terms to acknowledge.";
inline constexpr std::string_view kTermsChangedText =
    "These license terms have changed. Review them again before downloading.";
inline constexpr std::string_view kOtherPlatformText = "These terms are for another platform.";

// The groups as the commands return them.
using LicenseComponent = models::LicenceComponent;
using LicenseLink = models::LicenceLink;
using LicenseGroup = models::LicenceGroup;

// One entry of the acknowledge command.
struct Acknowledgment {
  std::string id;
  std::string version;
};

// Reads a download licence document: every group field is required, unknown keys are skipped;
// "Cannot read download license information: {}" with the reader's message.
[[nodiscard]] Result<std::vector<LicenseGroup>> parse_download_licenses(std::string_view text);

// The embedded document's groups in document order, parsed on the first call; the outcome is kept.
[[nodiscard]] Result<std::span<const LicenseGroup>> download_license_groups();

// The groups, in document order, that apply on `platform`, cover one of `ids` and are not
// acknowledged in the settings at their current version.
std::vector<const LicenseGroup*> groups_needing_acknowledgment(std::span<const LicenseGroup> groups,
                                                               std::span<const std::string> ids,
                                                               std::string_view platform,
                                                               const store::Settings& settings);

// What the gate needs of the application: the models folder and the settings of a fresh snapshot.
struct ConsentContext {
  std::filesystem::path models_dir;
  std::function<Result<store::Settings>()> snapshot_settings;
};

// The download gate: the paused CUDA runtime for each id, then the terms of use, then the first
// group these ids still need ("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review {title} in Models before
// downloading.").
[[nodiscard]] Result<> ensure_download_licenses_acknowledged(const ConsentContext& context,
                                                             std::span<const std::string> ids);

// Copies of the groups the ids still need under these settings; no pause and no terms check.
[[nodiscard]] Result<std::vector<LicenseGroup>> download_requirements(const store::Settings& settings,
                                                                      std::span<const std::string> ids);

// The settings with every entry recorded, or the first entry's refusal and nothing recorded.
[[nodiscard]] Result<store::Settings> record_acknowledgments(store::Settings settings,
                                                             std::span<const Acknowledgment> entries);

// The command's entries out of their checked JSON list (objects with texts `id` and `version`).
std::vector<Acknowledgment> acknowledgments_from_value(const json::Value& list);

}  // namespace vx::setup

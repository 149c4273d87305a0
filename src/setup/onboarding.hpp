#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "store/settings.hpp"

// The first steps once the windows exist (the start-up punctuation recommendation, the queued
// downloads and the start page) and the end of onboarding.
namespace vx::setup {

inline constexpr std::string_view kConfirmProfileFirst = "Confirm a model profile before finishing setup.";

// What these steps need of the application.
struct OnboardingHost {
  std::filesystem::path data_dir;
  std::filesystem::path models_dir;
  // The lock every writer of the settings together with the progress file holds throughout.
  PoisonableLock* settings_change_lock = nullptr;
  // The settings of a fresh snapshot.
  std::function<Result<store::Settings>()> snapshot_settings;
  // Validated and written to "settings.json".
  std::function<Result<>(const store::Settings&)> store_settings;
  // Under the main-state lock: the settings held in memory replaced.
  std::function<Result<>(const store::Settings&)> replace_settings;
  std::function<void()> publish;
  std::function<void(std::string)> publish_error;
  std::function<void()> start_queued_downloads;
  // Whether the version-2 punctuation package has a published revision; empty: this build's pins.
  std::function<bool()> punctuation_v2_published;
};

// A revision counts as published when it is exactly 40 hexadecimal digits.
bool is_published_revision(std::string_view revision);
// This build's pinned revision of "voxtane-punct-v2" is published.
bool punctuation_v2_published();

// Under the settings-change lock: queues "voxtane-punct-v2" once when the start-up recommendation
// applies, then publishes (when the state changed) and starts the queued downloads; a failure is
// published instead and starts nothing. Then the page the main window opens at: "setup" while
// setup is needed, else "report" for a pending crash, else none under "--startup", else
// "dictation". Never fails.
std::optional<std::string> run_onboarding_start(const OnboardingHost& host, const std::function<bool()>& pending_crash,
                                                bool startup);

// Whether the pages show onboarding; creates {seen: false} when no profile is stored and there is
// no file yet.
[[nodiscard]] Result<bool> begin_onboarding(const OnboardingHost& host);
// After the terms: `seen` set in the file (made when absent), the settings unchanged.
[[nodiscard]] Result<> complete_setup(const OnboardingHost& host);
// After the terms and a confirmed profile: the file's profile stored in the settings, `seen` set
// and the state published. Nothing changes when setup is already finished.
[[nodiscard]] Result<> finish_onboarding(const OnboardingHost& host);

}  // namespace vx::setup

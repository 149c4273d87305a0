#pragma once

#include <memory>

#include "app/events.hpp"

namespace vx::setup {
struct OnboardingHost;
struct MicrophoneCheckHost;
struct QueuedDownloadHost;
struct ProfileApplyHost;
struct ProfileConfirmHost;
}

// The onboarding steps' view of the Runtime: its locks, settings, publication and the process's
// installs.
namespace vx::app {

class Runtime;

std::shared_ptr<const setup::OnboardingHost> onboarding_host(const std::shared_ptr<Runtime>& runtime,
                                                             const std::shared_ptr<EventBus>& events);
std::shared_ptr<const setup::MicrophoneCheckHost> microphone_check_host(const std::shared_ptr<Runtime>& runtime);
std::shared_ptr<const setup::QueuedDownloadHost> queued_download_host(const std::shared_ptr<Runtime>& runtime,
                                                                      const std::shared_ptr<EventBus>& events);

std::shared_ptr<const setup::ProfileApplyHost> profile_apply_host(const std::shared_ptr<Runtime>& runtime,
                                                                  const std::shared_ptr<EventBus>& events);

std::shared_ptr<const setup::ProfileConfirmHost> profile_confirm_host(const std::shared_ptr<Runtime>& runtime,
                                                                      const std::shared_ptr<EventBus>& events);

// Whether the user still has setup to do, from a fresh snapshot and the progress file.
bool setup_needed(Runtime& runtime);

// Starts the queued setup downloads unless they run or the terms are not accepted.
void start_queued_setup_downloads(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events);

}  // namespace vx::app

#pragma once

// The dictation engine every engine-level test starts from: one engine over a models folder whose
// job and event channels the test reads itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "dictation/engine.hpp"

namespace vx::dictation::test_support {

// The engine over `models` with `options`; the receiving ends of its two channels go to `jobs`
// and `events`. The rig that owns what `options` points to calls it once those exist.
inline std::unique_ptr<DictationEngine> open_test_engine(const std::filesystem::path& models, EngineOptions options,
                                                         std::optional<JobChannel::Receiver>& jobs,
                                                         std::optional<EventChannel::Receiver>& events) {
  auto [job_sender, job_receiver] = JobChannel::create();
  auto [event_sender, event_receiver] = EventChannel::create();
  jobs.emplace(std::move(job_receiver));
  events.emplace(std::move(event_receiver));
  return std::make_unique<DictationEngine>(std::move(job_sender), std::move(event_sender), models, std::move(options));
}

}  // namespace vx::dictation::test_support

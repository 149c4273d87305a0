#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "cleanup/generation_control.hpp"
#include "cleanup/text_engine.hpp"
#include "meetings/library_state.hpp"
#include "models/resource_manager.hpp"

// What the meeting jobs on text (clean-up, notes, titles) reach besides their meeting: the
// library, the models folder, the state publication and the local text engine. The defaults are
// the application's; tests hand in their own.
namespace vx::meetings {

inline constexpr std::uint64_t kLocalTextWaitSeconds = 30;

struct MeetingTextServices {
  MeetingTextServices(MeetingLibrary& library, std::filesystem::path models_dir, std::function<void()> publish = {})
      : library(library), models_dir(std::move(models_dir)), publish(std::move(publish)) {}

  MeetingLibrary& library;
  std::filesystem::path models_dir;
  // Publishes the state snapshot; nothing when empty.
  std::function<void()> publish;
  models::ResourceManager* resources = nullptr;       // resource_manager() when null
  cleanup::LocalTextEngine* engine = nullptr;         // local_text_engine() when null
  const cleanup::GenerationClock* clock = nullptr;    // the monotonic clock when null
  std::uint64_t local_wait_seconds = kLocalTextWaitSeconds;

  models::ResourceManager& resource_manager() const {
    return resources != nullptr ? *resources : models::resource_manager();
  }
  cleanup::LocalTextEngine& text_engine() const { return engine != nullptr ? *engine : cleanup::local_text_engine(); }
  const cleanup::GenerationClock& generation_clock() const {
    return clock != nullptr ? *clock : cleanup::system_generation_clock();
  }
  void publish_state() const {
    if (publish) publish();
  }
};

}  // namespace vx::meetings

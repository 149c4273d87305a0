#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "common/guarded.hpp"
#include "dictation/engine.hpp"
#include "dictation/events.hpp"
#include "dictation/recognition/thread.hpp"

// The two long-lived threads of the dictation pipeline and the engine that reaches them:
// "dictation-recognition" takes commands from its channel, "dictation-events" applies what the
// pipeline reports to the application's live state.
namespace vx::dictation {

// Where "dictation-events" finds the application's publication and delivery; empty until the
// application has set them.
using EventServicesSlot = Guarded<std::shared_ptr<const EventServices>>;

// Applies one event to the application's live state; false once that state is gone. It holds
// the state only while it applies the event.
using EventApplier = std::function<bool(const EventServices& services, const EngineEvent& event)>;

// Body of "dictation-events": runs until its channel is gone or the applier reports the state
// gone.
void dictation_events_main(EventApplier apply, EventChannel::Receiver events,
                           std::shared_ptr<EventServicesSlot> services) noexcept;

// The receiving ends, for a test that plays both threads itself.
struct DictationReceivers {
  JobChannel::Receiver commands;
  EventChannel::Receiver events;
};

// The engine with its pair of threads.
class DictationThreads {
 public:
  DictationThreads(DictationThreads&&) noexcept = default;
  DictationThreads& operator=(DictationThreads&&) = delete;
  ~DictationThreads() { stop(); }

  // Creates the channels and the engine and starts "dictation-recognition".
  [[nodiscard]] static Result<DictationThreads> start_recognition(std::filesystem::path models_dir,
                                                                  EngineOptions options = {});
  // The same with neither thread: the caller takes the receiving ends.
  static DictationThreads without_threads(std::filesystem::path models_dir, EngineOptions options = {});

  // Starts "dictation-events" with its applier; the error is the system's reason. Nothing to do
  // when the receiving ends were made for the caller.
  [[nodiscard]] Result<> start_events(EventApplier apply);
  // The receiving ends of a set made without threads, once.
  std::optional<DictationReceivers> take_receivers();

  DictationEngine& engine() const { return *engine_; }
  // What "dictation-events" calls from now on.
  void set_event_services(EventServices services);
  const std::shared_ptr<EventServicesSlot>& event_services() const { return services_; }

  // Shuts the engine down (at most the acknowledgement limit, only while "dictation-recognition"
  // runs), then disconnects and joins "dictation-events". Idempotent. False when
  // "dictation-recognition" did not acknowledge in time.
  bool stop() noexcept;

 private:
  DictationThreads(std::shared_ptr<DictationEngine> engine, std::optional<JobChannel::Receiver> commands,
                   std::optional<EventChannel::Receiver> events, bool threads)
      : engine_(std::move(engine)), command_receiver_(std::move(commands)), event_receiver_(std::move(events)),
        threads_(threads) {}

  std::shared_ptr<DictationEngine> engine_;
  std::shared_ptr<EventServicesSlot> services_ =
      std::make_shared<EventServicesSlot>(std::string(kDictationStateLockFailed));
  std::optional<JobChannel::Receiver> command_receiver_;
  std::optional<EventChannel::Receiver> event_receiver_;
  bool threads_ = true;
  bool stopped_ = false;
  std::jthread recognition_;
  std::jthread events_;
};

}  // namespace vx::dictation

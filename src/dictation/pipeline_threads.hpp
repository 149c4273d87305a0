#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "common/result.hpp"
#include "dictation/channel.hpp"

namespace vx::app {
class Runtime;
}

// The two long-lived threads of the dictation pipeline: "dictation-recognition" takes jobs from
// its channel, "dictation-events" applies what the pipeline reports to the Runtime.
namespace vx::dictation {

// Asks "dictation-recognition" to end; it answers through the promise before it returns.
struct ShutdownRequest {
  std::shared_ptr<std::promise<void>> acknowledged;
};
using RecognitionJob = std::variant<ShutdownRequest>;

// The engine's active session was cancelled.
struct EngineCancelled {};
using DictationEvent = std::variant<EngineCancelled>;

using JobChannel = Channel<RecognitionJob>;
using EventChannel = Channel<DictationEvent>;

// Between jobs the recognition thread wakes this often to see whether an idle model must go.
inline constexpr std::chrono::milliseconds kIdleCheckInterval{500};
// How long a shutdown waits for the recognition thread to acknowledge.
inline constexpr std::chrono::seconds kShutdownAcknowledgeLimit{5};

// The engine state that the two threads and the dictation commands share.
struct DictationShared {
  explicit DictationShared(EventChannel::Sender event_sender) : events(std::move(event_sender)) {}
  // Raised once the dictation engine is shutting down; no new work starts after it.
  std::atomic<bool> shutdown = false;
  // Where cancels are reported to "dictation-events".
  EventChannel::Sender events;
};

// Body of "dictation-recognition": runs until a shutdown request or until its channel is gone.
void recognition_thread_main(JobChannel::Receiver jobs, EventChannel::Sender events,
                             std::shared_ptr<DictationShared> shared) noexcept;

// Body of "dictation-events": runs until its channel is gone or the Runtime is; it holds the
// Runtime only while it applies one event.
void dictation_events_main(std::weak_ptr<app::Runtime> runtime, EventChannel::Receiver events) noexcept;

// The running pair of threads and the ends that reach them.
class DictationThreads {
 public:
  DictationThreads(DictationThreads&&) noexcept = default;
  DictationThreads& operator=(DictationThreads&&) = delete;
  ~DictationThreads() { stop(); }

  // Creates the channels and the shared state and starts "dictation-recognition".
  [[nodiscard]] static Result<DictationThreads> start_recognition();
  // Starts "dictation-events" for the Runtime; the error is the system's reason.
  [[nodiscard]] Result<> start_events(std::weak_ptr<app::Runtime> runtime);

  const JobChannel::Sender& jobs() const { return jobs_; }
  const std::shared_ptr<DictationShared>& shared() const { return shared_; }

  // Raises the shutdown flag, asks "dictation-recognition" to end and waits for it (at most the
  // acknowledgement limit), then disconnects and joins "dictation-events". Idempotent. False when
  // "dictation-recognition" did not acknowledge in time.
  bool stop() noexcept;

 private:
  DictationThreads(JobChannel::Sender jobs, std::optional<EventChannel::Receiver> events,
                   std::shared_ptr<DictationShared> shared)
      : jobs_(std::move(jobs)), event_receiver_(std::move(events)), shared_(std::move(shared)) {}

  JobChannel::Sender jobs_;
  std::optional<EventChannel::Receiver> event_receiver_;
  std::shared_ptr<DictationShared> shared_;
  std::jthread recognition_;
  std::jthread events_;
};

}  // namespace vx::dictation

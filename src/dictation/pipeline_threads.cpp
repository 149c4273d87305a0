#include "dictation/pipeline_threads.hpp"

#include <utility>

#include "common/threads.hpp"
#include "dictation/session.hpp"

namespace vx::dictation {

namespace {

template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

// What "dictation-events" does with one event while it holds the Runtime.
void apply_dictation_event(app::Runtime& /*runtime*/, const EngineEvent& /*event*/) {
  // The table of what each event changes comes with the publication of results; until then the
  // events are received and dropped.
}

// Until recognition is built, a job ends at once: its session leaves the slot and the job is
// dropped, which releases the capture, the spool and the prewarm.
void end_unrecognised_job(DictationJob& job, ActiveSessionSlot& slot, const EventChannel::Sender& events) {
  const std::uint64_t id = job.session.session_id;
  if (auto held = slot.lock(); held && **held && (**held)->session_id == id) (*held)->reset();
  events.send(engine_event::Failed{id, std::string(kRecognitionUnavailable)});
}

}  // namespace

void recognition_thread_main(JobChannel::Receiver commands, std::shared_ptr<ActiveSessionSlot> slot,
                             EventChannel::Sender events, std::shared_ptr<ShutdownAcknowledgment> shutdown) noexcept {
  // However the thread ends, a shutdown waiting for it is answered.
  struct Acknowledge {
    ShutdownAcknowledgment& shutdown;
    ~Acknowledge() { shutdown.acknowledge(); }
  } acknowledge{*shutdown};
  try {
    for (;;) {
      auto command = commands.receive_for(kIdleCheckInterval);
      if (!command) {
        if (command.error() == ReceiveError::disconnected) return;
        // An idle wake-up: no model is held by this thread yet, so there is nothing to release.
        continue;
      }
      bool stop = false;
      std::visit(Overloaded{
                     [&](recognition_command::Job& job) { end_unrecognised_job(job.job, *slot, events); },
                     [](recognition_command::Prewarm&) {},
                     [&](recognition_command::Shutdown&) { stop = true; },
                 },
                 *command);
      if (stop) return;
    }
  } catch (...) {
    // The thread's work ends here.
  }
}

void dictation_events_main(std::weak_ptr<app::Runtime> runtime, EventChannel::Receiver events) noexcept {
  try {
    while (auto event = events.receive()) {
      auto held = runtime.lock();
      if (!held) return;
      apply_dictation_event(*held, *event);
    }
  } catch (...) {
    // The thread's work ends here.
  }
}

Result<DictationThreads> DictationThreads::start_recognition(std::filesystem::path models_dir, EngineOptions options) {
  auto [command_sender, command_receiver] = JobChannel::create();
  auto [event_sender, event_receiver] = EventChannel::create();
  auto engine = std::make_shared<DictationEngine>(std::move(command_sender), event_sender, std::move(models_dir),
                                                  std::move(options));
  DictationThreads threads(engine, std::nullopt, std::move(event_receiver), true);
  auto started = start_named_thread(
      thread_names::kDictationRecognition,
      [commands = std::move(command_receiver), slot = engine->slot, events = std::move(event_sender),
       shutdown = engine->shutdown]() mutable {
        recognition_thread_main(std::move(commands), std::move(slot), std::move(events), std::move(shutdown));
      });
  if (!started) return fail(started.error());
  threads.recognition_ = std::move(*started);
  return threads;
}

DictationThreads DictationThreads::without_threads(std::filesystem::path models_dir, EngineOptions options) {
  auto [command_sender, command_receiver] = JobChannel::create();
  auto [event_sender, event_receiver] = EventChannel::create();
  auto engine = std::make_shared<DictationEngine>(std::move(command_sender), std::move(event_sender),
                                                  std::move(models_dir), std::move(options));
  return DictationThreads(std::move(engine), std::move(command_receiver), std::move(event_receiver), false);
}

Result<> DictationThreads::start_events(std::weak_ptr<app::Runtime> runtime) {
  if (!threads_) return {};
  if (!event_receiver_) return fail("the event thread was started already");
  auto started = start_named_thread(thread_names::kDictationEvents,
                                    [runtime = std::move(runtime), events = std::move(*event_receiver_)]() mutable {
                                      dictation_events_main(std::move(runtime), std::move(events));
                                    });
  event_receiver_.reset();
  if (!started) return fail(started.error());
  events_ = std::move(*started);
  return {};
}

std::optional<DictationReceivers> DictationThreads::take_receivers() {
  if (threads_ || !command_receiver_ || !event_receiver_) return std::nullopt;
  DictationReceivers receivers{std::move(*command_receiver_), std::move(*event_receiver_)};
  command_receiver_.reset();
  event_receiver_.reset();
  return receivers;
}

bool DictationThreads::stop() noexcept {
  if (!engine_ || stopped_) return true;
  stopped_ = true;
  bool answered = true;
  try {
    if (recognition_.joinable()) {
      answered = shut_down_dictation_engine(*engine_);
      // A thread that never answers is left behind rather than blocking the end for good.
      if (answered) {
        recognition_.join();
      } else {
        recognition_.detach();
      }
    } else {
      engine_->shutting_down.store(true);
      cancel_dictation_engine(*engine_);
    }
  } catch (...) {
    answered = false;
  }
  engine_->events.close();
  if (events_.joinable()) {
    // The last holder of the Runtime may be the event thread itself, which cannot join itself.
    if (events_.get_id() == std::this_thread::get_id()) {
      events_.detach();
    } else {
      events_.join();
    }
  }
  return answered;
}

}  // namespace vx::dictation

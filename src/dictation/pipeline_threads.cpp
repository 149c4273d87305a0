#include "dictation/pipeline_threads.hpp"

#include "common/threads.hpp"

namespace vx::dictation {

namespace {

template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

// What "dictation-events" does with one event while it holds the Runtime.
void apply_dictation_event(app::Runtime& /*runtime*/, const DictationEvent& event) {
  std::visit(Overloaded{
                 // The pipeline starts no engine sessions yet, so a cancel has no session to end.
                 [](const EngineCancelled&) {},
             },
             event);
}

}  // namespace

void recognition_thread_main(JobChannel::Receiver jobs, EventChannel::Sender /*events*/,
                             std::shared_ptr<DictationShared> /*shared*/) noexcept {
  try {
    for (;;) {
      auto job = jobs.receive_for(kIdleCheckInterval);
      if (!job) {
        if (job.error() == ReceiveError::disconnected) return;
        // An idle wake-up: no model is held by this thread yet, so there is nothing to release.
        continue;
      }
      bool stop = false;
      std::visit(Overloaded{
                     [&](ShutdownRequest& request) {
                       if (request.acknowledged) request.acknowledged->set_value();
                       stop = true;
                     },
                 },
                 *job);
      if (stop) return;
    }
  } catch (...) {
    // The thread's work ends here; a shutdown that was waiting for it times out.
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

Result<DictationThreads> DictationThreads::start_recognition() {
  auto [job_sender, job_receiver] = JobChannel::create();
  auto [event_sender, event_receiver] = EventChannel::create();
  auto shared = std::make_shared<DictationShared>(event_sender);
  DictationThreads threads(std::move(job_sender), std::move(event_receiver), shared);
  auto started = start_named_thread(
      thread_names::kDictationRecognition,
      [jobs = std::move(job_receiver), events = std::move(event_sender), shared]() mutable {
        recognition_thread_main(std::move(jobs), std::move(events), std::move(shared));
      });
  if (!started) return fail(started.error());
  threads.recognition_ = std::move(*started);
  return threads;
}

Result<> DictationThreads::start_events(std::weak_ptr<app::Runtime> runtime) {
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

bool DictationThreads::stop() noexcept {
  if (!shared_) return true;
  shared_->shutdown = true;
  bool answered = true;
  if (recognition_.joinable()) {
    auto acknowledged = std::make_shared<std::promise<void>>();
    auto answer = acknowledged->get_future();
    const bool sent = jobs_.send(ShutdownRequest{std::move(acknowledged)});
    // A thread that never answers is left behind rather than blocking the shutdown for good.
    if (!sent || answer.wait_for(kShutdownAcknowledgeLimit) == std::future_status::ready) {
      recognition_.join();
    } else {
      recognition_.detach();
      answered = false;
    }
  }
  shared_->events.close();
  if (events_.joinable()) {
    // The last holder of the Runtime may be the event thread itself, which cannot join itself.
    if (events_.get_id() == std::this_thread::get_id()) {
      events_.detach();
    } else {
      events_.join();
    }
  }
  shared_.reset();
  return answered;
}

}  // namespace vx::dictation

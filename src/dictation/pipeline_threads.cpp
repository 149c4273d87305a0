/*
 * Sets up the dictation pipeline's two threads and takes them down in a fixed order. Starting
 * recognition creates both channels and the engine, hands the command receiver to the recognition
 * thread and keeps the event receiver until start_events moves it into the second thread. The
 * event services sit in a shared slot, so they can be set or replaced while events are being
 * applied. Stopping deals with recognition first, then closes the event channel, then joins the
 * event thread.
 */
#include "dictation/pipeline_threads.hpp"

#include <utility>

#include "common/threads.hpp"
#include "dictation/session.hpp"

namespace vx::dictation {

void dictation_events_main(EventApplier apply, EventChannel::Receiver events,
                           std::shared_ptr<EventServicesSlot> services) noexcept {
  static const EventServices kNone;
  try {
    while (auto event = events.receive()) {
      // The pointer is copied and the slot's lock let go before the event is applied, so a slow
      // applier does not hold up set_event_services, and a set replaced meanwhile lives until this
      // event is done.
      std::shared_ptr<const EventServices> current;
      if (auto slot = services->lock()) current = **slot;
      try {
        if (!apply(current ? *current : kNone, *event)) return;
      } catch (...) {
        // One event that could not be applied does not end the thread: later events still come.
      }
    }
  } catch (...) {
    // The thread's work ends here.
  }
}

void DictationThreads::set_event_services(EventServices services) {
  if (auto slot = services_->lock()) **slot = std::make_shared<const EventServices>(std::move(services));
}

Result<DictationThreads> DictationThreads::start_recognition(std::filesystem::path models_dir, EngineOptions options) {
  auto [command_sender, command_receiver] = JobChannel::create();
  auto [event_sender, event_receiver] = EventChannel::create();
  auto engine = std::make_shared<DictationEngine>(std::move(command_sender), event_sender, std::move(models_dir),
                                                  std::move(options));
  DictationThreads threads(engine, std::nullopt, std::move(event_receiver), true);
  auto started = start_named_thread(
      thread_names::kDictationRecognition,
      [context = RecognitionThreadContext{std::move(command_receiver), engine->models_dir, engine->release_request,
                                          std::move(event_sender), engine->slot, engine->shutdown, &engine->resources,
                                          engine->recognition, engine->record_capture_completion, {}}]() mutable {
        recognition_thread_main(std::move(context));
      });
  // Returning here destroys `threads`, whose stop() finds no joinable recognition thread and only
  // flags and cancels the engine.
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

Result<> DictationThreads::start_events(EventApplier apply) {
  if (!threads_) return {};
  if (!event_receiver_) return fail("the event thread was started already");
  auto started = start_named_thread(thread_names::kDictationEvents,
                                    [apply = std::move(apply), events = std::move(*event_receiver_),
                                     services = services_]() mutable {
                                      dictation_events_main(std::move(apply), std::move(events), std::move(services));
                                    });
  // The receiver was moved into the closure, so it is given up even when the start failed; another
  // call then reports that the thread was started already.
  event_receiver_.reset();
  if (!started) return fail(started.error());
  events_ = std::move(*started);
  return {};
}

std::optional<DictationReceivers> DictationThreads::take_receivers() {
  // Moving out of an optional leaves it engaged, so both are reset below; that is what makes a
  // second call return nothing.
  if (threads_ || !command_receiver_ || !event_receiver_) return std::nullopt;
  DictationReceivers receivers{std::move(*command_receiver_), std::move(*event_receiver_)};
  command_receiver_.reset();
  event_receiver_.reset();
  return receivers;
}

bool DictationThreads::stop() noexcept {
  // A moved-from object has no engine, so its destructor does nothing here. A repeated call
  // returns true, whatever the first one returned.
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
  // Closing has to come before the join: the event thread may be blocked in receive() on an empty
  // channel.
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

/*
 * Runs speech engine work on a single thread, so the engine slot needs no lock of its own.
 * recognition_thread_main takes commands from the channel and hands them to a RecognitionThread,
 * whose slot carries the loaded engine from one command to the next. For a dictation, run_job does
 * the work from admission to the text stages, while job wraps it with the progress reporter, the
 * closing of the stream and the delivery of the result. Loads and unloads are also told to the
 * resource manager, whose picture has to match the slot.
 */
#include "dictation/recognition/thread.hpp"

#include <unistd.h>

#include <utility>

#include "dictation/session.hpp"

namespace vx::dictation {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMemoryRefusalMinBytes = 19;

// Merges several lambdas into one callable, so std::visit picks the one that matches the command's
// type. A command type without a lambda fails to compile.
template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t ms_since(Instant since) {
  // The cast drops fractions, so 1.9 ms counts as 1. A start that lies ahead of now is reported as
  // 0, because -3 converted to unsigned would read as 18446744073709551613.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::unexpected<JobFailure> failure(std::string message, FailureStage stage) {
  return std::unexpected(JobFailure{std::move(message), stage});
}

// The thread's own state besides its context.
struct RecognitionThread {
  RecognitionThreadContext& context;
  models::ResourceManager& resources;
  // Empty means that no engine is loaded. It outlives single commands, which is what lets a later
  // dictation reuse the engine.
  EngineSlot slot;

  // Tears the engine down when one is loaded and tells the resource state.
  void unload() {
    if (slot) {
      engines::drop_speech_engine(std::move(slot->engine));
      slot.reset();
    }
    // Told even when the slot was already empty, so calling unload twice in a row does no more
    // than repeat the note.
    resources.note_speech_model_unloaded();
  }

  void idle_check() {
    // The exchange takes the request and clears it in one step, so one request causes one unload
    // and a request set afterwards is kept for the next check.
    if (context.release_request->exchange(false)) unload();
    if (resources.release_pending()) unload();
  }

  void prewarm(const std::string& model_id);
  void job(DictationJob job);
  JobResult<DictationOutcome> run_job(DictationJob& job, bool& text_job_held,
                                      std::optional<RecognitionStream>& stream);
};

void RecognitionThread::prewarm(const std::string& model_id) {
  if (slot && slot->model_id == model_id) {
    resources.note_speech_model_resident(model_id);
  } else {
    unload();
    if (resources.admit_speech_inference(model_id, "startup prewarm")) {
      // The null cancel flag means that no session can interrupt a prewarm; only the time limits
      // of the load end it early.
      auto loaded = load_recognition_model(context.models_dir, model_id, nullptr, context.recognition);
      if (loaded) {
        std::string diagnostic(loaded->model_id());
        slot.emplace(LoadedEngine{std::move(*loaded), model_id, std::move(diagnostic)});
        resources.note_speech_model_resident(model_id);
      } else {
        // A failed prewarm stays silent: the first dictation loads again.
        resources.note_speech_load_abandoned();
      }
    }
  }
  // Reached from every branch above, also when the engine was already resident or admission was
  // refused.
  resources.end_speech_job();
}

JobResult<DictationOutcome> RecognitionThread::run_job(DictationJob& job, bool& text_job_held,
                                                       std::optional<RecognitionStream>& stream) {
  const ActiveSession& session = job.session;
  const std::string& model_id = job.config.asrModel;
  const std::atomic<bool>& cancel = *session.cancel;

  // An engine that is dead or holds another model goes before admission is asked, so the answer is
  // not based on an engine this job cannot use.
  bool found_dead = drop_unusable_engine(slot, model_id, session.session_id, resources, session.record_event);
  resources.mark_model_busy(false);
  if (auto admitted = resources.admit_speech_inference(model_id, "dictation"); !admitted) {
    // Only a refusal that is long enough and begins with the memory text counts as Memory; any
    // other refusal is reported as Admission.
    const bool memory =
        admitted.error().size() >= kMemoryRefusalMinBytes && admitted.error().starts_with(models::kMemoryUnavailable);
    return failure(std::move(admitted.error()), memory ? FailureStage::Memory : FailureStage::Admission);
  }
  // Every failure after admission leaves through here, because from then on the job holds the
  // speech job and perhaps the local inference for the text stages. The flag is cleared before the
  // release, so the same hold is not given back twice.
  const auto after_admission = [&](JobFailure fault) {
    if (text_job_held) {
      text_job_held = false;
      resources.release_local_inference();
    }
    resources.end_speech_job();
    return std::unexpected(std::move(fault));
  };
  text_job_held = start_cleanup_prewarm(job.config, resources);

  // The worker may have exited since the first check, during admission or the cleanup prewarm.
  // found_dead keeps a true value from either check, so a later load or stream failure is put down
  // to the dead engine.
  if (drop_unusable_engine(slot, model_id, session.session_id, resources, session.record_event)) found_dead = true;
  if (slot) {
    resources.note_speech_model_resident(model_id);
  } else {
    resources.note_speech_model_unloaded();
    auto loaded = load_recognition_model(context.models_dir, model_id, &cancel, context.recognition);
    if (!loaded) {
      resources.note_speech_load_abandoned();
      // A load that was cancelled, or failed without a text, is reported with the common cancel
      // message instead of an empty one.
      std::string message = cancel.load() || loaded.error().empty() ? std::string(kDictationCancelled)
                                                                    : std::move(loaded.error());
      return after_admission({std::move(message), found_dead ? FailureStage::DeadEngine : FailureStage::Load});
    }
    std::string diagnostic(loaded->model_id());
    slot.emplace(LoadedEngine{std::move(*loaded), model_id, std::move(diagnostic)});
    resources.note_speech_model_resident(model_id);
  }
  if (cancel.load()) return after_admission({std::string(kDictationCancelled), FailureStage::Stream});

  auto begun = begin_recognition_stream(slot->engine, &cancel);
  if (!begun) {
    return after_admission({std::move(begun.error()), found_dead ? FailureStage::DeadEngine : FailureStage::Stream});
  }
  // The stream moves into the caller's optional, so job can close it whichever way this method
  // returns.
  stream.emplace(std::move(*begun));

  // Lives until the method returns because the feeding job holds just a pointer to it. Without a
  // record there is no preview and the pointer is null.
  std::optional<LivePreviewLink> preview;
  if (job.preview && job.preview->record) preview = LivePreviewLink{job.preview->record, job.preview->sink};
  const FeedingJob feeding{&job.backlog,
                           session,
                           model_id,
                           job.config.autoStopSeconds,
                           context.events,
                           preview ? &*preview : nullptr,
                           context.record_capture_completion};
  auto result = feed_and_finish(feeding, stream);
  if (!result) return after_admission(std::move(result.error()));

  // May empty the slot, so nothing below may use the engine.
  finish_speech_stage(slot, resources);
  const TextStageJob text_job{context.models_dir, job.config, cancel,    *session.stop_cleanup,
                              context.events,     session.session_id,   resources, context.text_hooks};
  auto outcome = run_text_stages(text_job, *result, text_job_held);
  if (!outcome) return after_admission({std::move(outcome.error()), FailureStage::TextStages});
  return std::move(*outcome);
}

void RecognitionThread::job(DictationJob job) {
  const ActiveSession session = job.session;
  // A session cancelled before it was taken leaves no trace.
  if (session.cancel->load()) return;

  if (context.release_request->exchange(false)) unload();
  // A pending release spares the engine when it was loaded for the model this job needs; unloading
  // it would force an immediate reload.
  if (resources.release_pending() && slot && slot->model_id != job.config.asrModel) unload();

  // The callback holds its own copies of the sender and the session id. The reporter belongs to
  // this thread, so it has to be installed here and removed again before the next command.
  install_recognition_progress_reporter(
      [events = context.events, id = session.session_id](std::string_view stage, std::uint64_t ms) {
        events.send(engine_event::Progress{id, std::string(stage), ms});
      });
  report_recognition_stage("loading");

  bool text_job_held = false;
  std::optional<RecognitionStream> stream;
  JobResult<DictationOutcome> outcome = run_job(job, text_job_held, stream);
  // The stream is closed while its session's work is ending and before the unload checks below can
  // take the engine away.
  if (stream) {
    close_recognition_stream(std::move(*stream));
    stream.reset();
  }

  remove_recognition_progress_reporter();
  if (slot && !recognition_engine_alive(slot->engine)) unload();
  // Recognition has ended: the capture stops now if it has not already.
  signal_capture_stop(session);
  const bool incomplete = outcome && outcome->incomplete;
  // An engine is kept for the next dictation only after a complete outcome without a cancel;
  // otherwise the next one starts with a fresh load.
  if (session.cancel->load() || !outcome || incomplete) unload();

  {
    // The result is delivered only if this session still owns the active slot. When the slot is
    // empty or holds a newer session, the method ends without an event and leaves the slot alone.
    // The lock is released before any event is sent.
    auto active = context.slot->lock();
    if (!active || !**active || (**active)->session_id != session.session_id) return;
    (*active)->reset();
  }
  // A cancelled session has given up its slot by now but gets neither Completed nor Failed.
  if (session.cancel->load()) return;
  if (!outcome) {
    if (session.record_event) {
      session.record_event("dictation-failure", job.config.asrModel, own_pid(), session.session_id,
                           ms_since(session.session_start), static_cast<std::uint64_t>(outcome.error().stage));
    }
    context.events.send(engine_event::Failed{session.session_id, std::move(outcome.error().message)});
  } else {
    context.events.send(engine_event::Completed{session.session_id, std::move(*outcome)});
  }
}

}  // namespace

// A failed exchange in write_recognition_request takes the process handle away, so the engine
// counts as dead from then on, even though the connection may still be set.
bool recognition_engine_alive(engines::SpeechEngine& engine) {
  if (engine.kind() != engines::SpeechEngine::Kind::Worker) return true;
  WorkerRecognizer* recognizer = worker_recognizer(engine);
  if (recognizer == nullptr || !recognizer->worker) return false;
  RecognitionWorker& worker = *recognizer->worker;
  return worker.connection && worker.process && !recognition_worker_exit(worker);
}

bool drop_unusable_engine(EngineSlot& slot, std::string_view model_id, std::uint64_t session,
                          models::ResourceManager& resources, const DiagnosticsRecorder& record_event) {
  if (!slot) return false;
  const bool alive = recognition_engine_alive(slot->engine);
  // An alive engine for another model is dropped as well, but the final result is then false,
  // since nothing had died.
  if (alive && slot->model_id == model_id) return false;
  if (!alive) {
    WorkerRecognizer* recognizer = worker_recognizer(slot->engine);
    // The exit is recorded before the teardown, while the worker's pid and exit code can still be
    // read.
    if (recognizer != nullptr && recognizer->worker && record_event) {
      if (auto code = recognition_worker_exit(*recognizer->worker)) {
        record_event("asr-worker-exited", slot->diagnostic_model, recognizer->worker->pid, session, 0, *code);
      }
    }
  }
  engines::drop_speech_engine(std::move(slot->engine));
  slot.reset();
  resources.note_speech_model_unloaded();
  return !alive;
}

void finish_speech_stage(EngineSlot& slot, models::ResourceManager& resources) {
  // Stays true when the resource state cannot be read, so the engine's memory is freed in case of
  // doubt.
  bool unload = true;
  if (auto state = resources.resource_state()) unload = (*state)->one_stage && (*state)->speech_loaded.has_value();
  if (unload) {
    if (slot) {
      engines::drop_speech_engine(std::move(slot->engine));
      slot.reset();
    }
    resources.end_speech_job();
    resources.note_speech_model_unloaded();
  } else {
    resources.end_speech_job();
  }
}

void recognition_thread_main(RecognitionThreadContext context) noexcept {
  // However the thread ends, a shutdown waiting for it is answered.
  struct Acknowledge {
    ShutdownAcknowledgment& shutdown;
    ~Acknowledge() { shutdown.acknowledge(); }
  } acknowledge{*context.shutdown};
  try {
    // Created inside the try block, so it is gone before the acknowledgement is sent. The context
    // is a parameter and outlives both.
    RecognitionThread thread{context,
                             context.resources != nullptr ? *context.resources : models::resource_manager(), {}};
    for (;;) {
      auto command = context.commands.receive_for(kIdleCheckInterval);
      if (!command) {
        if (command.error() == ReceiveError::disconnected) break;
        thread.idle_check();
        continue;
      }
      bool stop = false;
      // Commands run to their end on this thread, so a Shutdown sent during a dictation is seen
      // after that job returns.
      std::visit(Overloaded{
                     [&](recognition_command::Job& job) { thread.job(std::move(job.job)); },
                     [&](recognition_command::Prewarm& prewarm) { thread.prewarm(prewarm.model_id); },
                     [&](recognition_command::Shutdown&) { stop = true; },
                 },
                 *command);
      if (stop) break;
    }
    thread.unload();
    { JobChannel::Receiver closed = std::move(context.commands); }
  } catch (...) {
    // The thread's work ends here; the acknowledgement still answers the shutdown.
  }
}

}  // namespace vx::dictation

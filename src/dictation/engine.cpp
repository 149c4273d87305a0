/*
 * Assembles a dictation session from a microphone capture, its helper threads and a job for the
 * recognition thread, and takes the engine down at quit. start_dictation_engine gathers the pieces
 * in local objects, so that an early return releases what was already started, and moves them into
 * one DictationJob at the end. The destructors here fix the order in which that job lets go. The
 * threads are steered by shared atomic flags, while the lock of the engine's slot settles a race
 * between a start and a shutdown. build_session_config supplies the configuration a start
 * consumes.
 */
#include "dictation/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dictation/live_preview.hpp"
#include "dictation/session.hpp"
#include "store/diagnostics.hpp"

namespace vx::dictation {

namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1. A `since` that lies ahead of
// now gives 0, because a negative count cast to unsigned would become a huge number.
std::uint64_t elapsed_ms(Instant since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The references point into the thread's own lambda, so they stay valid for as long as this runs.
// An exception that left the thread would end the process, hence the catch around the whole body.
void level_ticker_main(const std::shared_ptr<std::atomic<bool>>& capture_stop, const EventChannel::Sender& events,
                       const std::shared_ptr<std::atomic<float>>& level, std::uint64_t session_id) noexcept {
  try {
    // The flag is looked at only between sleeps, so the thread can outlast the stop by about one
    // kLevelInterval.
    while (!capture_stop->load()) {
      events.send(engine_event::Level{session_id, level->load()});
      std::this_thread::sleep_for(kLevelInterval);
    }
    // Without this closing zero the last loudness sent would remain the session's final level.
    events.send(engine_event::Level{session_id, 0.0f});
  } catch (...) {
    // A meter that fails only stops showing the level.
  }
}

// Steps 1 to 3 of the shutdown: returns when acknowledged or when the limit since `began` passed;
// none when the acknowledgement's lock is unusable.
std::optional<bool> shut_down(DictationEngine& engine, Instant began) {
  {
    // Raised under the slot's lock, so that a start either sees it or has its session cancelled.
    auto slot = engine.slot->lock();
    // Raised even when the lock could not be had, since its result is not examined: a failed
    // holder must not keep the engine open for starts.
    engine.shutting_down.store(true);
  }
  // The slot's lock was released with the block above, so the cancel and the wait below run
  // without holding it.
  cancel_dictation_engine(engine);
  (void)engine.jobs.send(recognition_command::Shutdown{});
  auto acknowledged = engine.shutdown->acknowledged.lock();
  if (!acknowledged) return std::nullopt;
  // Counted from `began`, not from here: if the cancel took 2 s, 3 s of the 5 are left to wait.
  const Instant deadline = began + kShutdownAcknowledgeLimit;
  // The flag is read again after every wake, because a condition variable can wake without a
  // notification. An acknowledgement that arrived before this point is seen at once and costs no
  // wait.
  while (!**acknowledged) {
    const Instant now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    acknowledged->wait_for(engine.shutdown->changed, deadline - now);
  }
  return **acknowledged;
}

}  // namespace

// The generic lambda is compiled for every alternative of EngineEvent, so a new event type must
// have a `session` member too.
std::uint64_t event_session(const EngineEvent& event) {
  return std::visit([](const auto& e) { return e.session; }, event);
}

void ShutdownAcknowledgment::acknowledge() {
  {
    // Taken even after another holder failed, so that the acknowledgement is still recorded.
    auto guard = acknowledged.lock_even_if_poisoned();
    *guard = true;
  }
  // Notified after the lock is released, so that a woken waiter can take it straight away.
  changed.notify_all();
}

// Keeps only the manager's address, so the manager must outlive the handle.
PunctuationPrewarmHandle::PunctuationPrewarmHandle(punctuation::PunctuationPrewarm prewarm,
                                                   models::ResourceManager& resources)
    : resources_(&resources) {
  prewarm_.emplace(std::move(prewarm));
}

// The prewarm is moved to a local first because end_punctuation_prewarm takes it by value; the
// retention mirror is read at this moment, not when the prewarm began.
PunctuationPrewarmHandle::~PunctuationPrewarmHandle() {
  if (!prewarm_) return;
  punctuation::PunctuationPrewarm prewarm = std::move(*prewarm_);
  prewarm_.reset();
  punctuation::end_punctuation_prewarm(std::move(prewarm), resources_->retention_mirror());
}

DictationJob::DictationJob(audio::MicrophoneCapture capture_handle, DictationSessionConfig session_config,
                           ActiveSession active, audio::BacklogWorker backlog_worker, models::ActivityHandle handle,
                           std::optional<PunctuationPrewarmHandle> prewarm_handle,
                           std::optional<LivePreviewHandle> preview_handle)
    : capture(std::move(capture_handle)), config(std::move(session_config)), session(std::move(active)),
      backlog(std::move(backlog_worker)), activity(std::move(handle)), prewarm(std::move(prewarm_handle)),
      preview(std::move(preview_handle)) {}

DictationJob::~DictationJob() {
  // The prewarm ends before the capture's release raises the cancel flag it reads.
  prewarm.reset();
  // Reset by hand to put the preview's stop mark ahead of the capture's release. The remaining
  // members end after this body, in reverse order of declaration.
  preview.reset();
  capture.release();
}

LivePreviewHandle::LivePreviewHandle(std::shared_ptr<LivePreviewRecord> preview_record,
                                     EventChannel::Sender preview_sink, std::optional<std::thread> preview_thread,
                                     std::uint64_t session)
    : record(std::move(preview_record)), sink(std::move(preview_sink)), thread(std::move(preview_thread)),
      session_id(session) {}

// Detaches instead of joining, so dropping a job does not wait for the preview. Destroying a
// thread object that is still joinable would terminate the process. A moved-from handle has a null
// record and a thread that is not joinable, so its destructor does nothing.
LivePreviewHandle::~LivePreviewHandle() {
  if (record) record->stop.store(true);
  if (thread && thread->joinable()) thread->detach();
}

// A null pointer or an empty record_event is replaced here by the process-wide default; the seams,
// the recognition settings and the completion recorder are kept as given, empty or not. The two
// services are held by reference and must outlive the engine.
DictationEngine::DictationEngine(JobChannel::Sender job_sender, EventChannel::Sender event_sender,
                                 std::filesystem::path models, EngineOptions options)
    : jobs(std::move(job_sender)), models_dir(std::move(models)), events(std::move(event_sender)),
      resources(options.resources != nullptr ? *options.resources : models::resource_manager()),
      punctuation(options.punctuation != nullptr ? *options.punctuation : punctuation::punctuation_workers()),
      record_event(options.record_event ? std::move(options.record_event)
                                        : DiagnosticsRecorder(store::record_recognition_event)),
      spool_place(std::move(options.spool_place)), seams(std::move(options.seams)),
      recognition(std::move(options.recognition)),
      record_capture_completion(std::move(options.record_capture_completion)) {}

DictationSessionConfig build_session_config(store::Settings settings, std::vector<cleanup::VocabularyTerm> phrase_rules,
                                            std::vector<cleanup::DictationVocabularyRecord> scoped_rules,
                                            store::StoreContext store, models::ResourceManager& resources) {
  resources.apply_resource_settings(settings);
  // Worked out before the initializer below moves proofreaderModel away; afterwards the search
  // would compare a moved-from string.
  const bool training_model =
      std::find(settings.proofreaderTrainingModels.begin(), settings.proofreaderTrainingModels.end(),
                settings.proofreaderModel) != settings.proofreaderTrainingModels.end();
  // Each configuration gets an app-class cell of its own, so a late write for one session cannot
  // show up in the next.
  DictationSessionConfig config{
      .asrModel = std::move(settings.asrModel),
      .cleanupModel = std::move(settings.cleanupModel),
      .proofreaderModel = std::move(settings.proofreaderModel),
      .proofreader = settings.proofreader,
      .proofreaderTrainingModel = training_model,
      .notesModel = std::move(settings.notesModel),
      .phrase_rules = std::move(phrase_rules),
      .scoped_rules = std::move(scoped_rules),
      .microphone = std::move(settings.microphone),
      .cleanup_policy = cleanup::conservative_policy(),
      .app_class = std::make_shared<AppClassCell>(),
      .autoStopSeconds = settings.autoStopSeconds,
      .store = std::move(store),
      .smartLayout = settings.smartLayout,
      .smartLayoutAppHint = settings.smartLayoutAppHint,
      .writtenForm = settings.writtenForm,
      .livePreview = settings.livePreview,
      .doNotSaveDictations = settings.doNotSaveDictations,
      .cleanupMode = settings.cleanupMode,
  };
  return config;
}

Result<> start_level_ticker(std::shared_ptr<std::atomic<bool>> capture_stop, EventChannel::Sender events,
                            std::shared_ptr<std::atomic<float>> level, std::uint64_t session_id) {
  try {
    // The thread owns its shares of the flag, the level and the sender, so it needs neither the
    // caller nor the job to stay alive. Nobody joins it: setting `capture_stop` is what ends it.
    std::thread([capture_stop = std::move(capture_stop), events = std::move(events), level = std::move(level),
                 session_id] { level_ticker_main(capture_stop, events, level, session_id); })
        .detach();
  } catch (const std::exception& error) {
    // std::thread throws when the system cannot give it a thread; callers get that as an ordinary
    // failure.
    return fail(error.what());
  }
  return {};
}

Result<std::uint64_t> start_dictation_engine(DictationEngine& engine, DictationSessionConfig config) {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity,
                      engine.resources.begin_tracked_operation(models::ActivityKind::Dictation));
  // Held until the function returns. A shutdown that begins meanwhile waits to raise its flag and
  // then cancels the session it finds; one that came first is caught by the next check.
  VX_ASSIGN_OR_RETURN(auto slot, engine.slot->lock());
  if (engine.shutting_down.load()) return fail(std::string(kEngineShuttingDown));
  if (*slot) return fail(std::string(kDictationAlreadyActive));

  const Instant opened_at = std::chrono::steady_clock::now();
  // One flag shared by the microphone, the backlog, the level ticker and the session, so a single
  // store reaches them all.
  auto capture_stop = std::make_shared<std::atomic<bool>>(false);
  VX_ASSIGN_OR_RETURN(audio::MicrophoneCapture capture,
                      audio::open_microphone(config.microphone, opened_at, false, capture_stop));
  VX_ASSIGN_OR_RETURN(audio::CaptureReceiver receiver, capture.take_receiver());

  // Mostly shared pointers, so the copies in the slot and the job act on the same flags. `cancel`
  // points at the capture state's `abort` member but shares ownership of the whole state, which
  // therefore lives as long as any holder of the flag.
  ActiveSession session;
  // fetch_add returns the value before the addition, so the first session is 1. A start that fails
  // further down has used up its number: if 4 fails, the next is 5.
  session.session_id = engine.session_counter.fetch_add(1);
  session.session_start = std::chrono::steady_clock::now();
  session.capture_state = capture.state();
  session.capture_error = capture.error_code();
  session.capture_stop = capture_stop;
  session.capture_start = capture.start();
  session.stop_record = std::make_shared<Guarded<std::optional<Instant>>>(std::string(kDictationStateLockFailed));
  session.stop = std::make_shared<std::atomic<bool>>(false);
  // The capture's own cancel flag, shared with everything that watches the capture.
  session.cancel = std::shared_ptr<std::atomic<bool>>(session.capture_state, &session.capture_state->abort);
  session.stop_cleanup = std::make_shared<std::atomic<bool>>(false);
  session.record_event = engine.record_event;

  // A preview that cannot run leaves the session without one; it never fails the start.
  const bool admitted = live_preview_admission(engine.models_dir, config.livePreview, config.asrModel,
                                               {.preview_files = {}, .resources = &engine.resources, .memory = {}});
  std::optional<StartedPreview> preview =
      start_live_preview(admitted, engine, session.session_id, session.capture_state, session.cancel);
  audio::PreviewOffer preview_offer;
  std::optional<LivePreviewHandle> preview_handle;
  // The two halves part here: the offer goes to the backlog, the handle to the job. If a later
  // step fails, the handle's destructor sets the preview's stop mark.
  if (preview) {
    preview_offer = std::move(preview->offer);
    preview_handle.emplace(std::move(preview->handle));
    preview.reset();
  }

  if (engine.seams.before_backlog) engine.seams.before_backlog(session);
  // The slot is still empty here, so a failure needs no more than the locals' destructors.
  VX_ASSIGN_OR_RETURN(audio::BacklogWorker backlog,
                      audio::start_audio_backlog(std::move(receiver), std::move(preview_offer), 0, capture_stop,
                                                 session.cancel, engine.spool_place));

  std::optional<PunctuationPrewarmHandle> prewarm;
  if (config.cleanupMode != store::CleanupMode::Original) {
    // A prewarm that cannot start only leaves the proposal stage to start the worker itself.
    if (auto started = punctuation::prewarm_punctuation(engine.punctuation, engine.models_dir, session.cancel)) {
      prewarm.emplace(std::move(*started), engine.resources);
    }
  }

  *slot = session;
  // The slot is filled by now, so each failure below has to empty it again. Loading is sent before
  // the ticker starts and thus ahead of the session's first Level.
  engine.record_event("capture-start", config.asrModel, own_pid(), session.session_id, 0, 0);
  engine.events.send(engine_event::Loading{session.session_id});

  Result<> ticker;
  if (engine.seams.refuse_level_ticker) {
    if (auto refusal = engine.seams.refuse_level_ticker()) ticker = fail(std::move(*refusal));
  }
  // Skipped after a refusal from the seam, which then takes the same failure path as a thread that
  // could not start.
  if (ticker) ticker = start_level_ticker(capture_stop, engine.events, capture.level_cell(), session.session_id);
  if (!ticker) {
    // Without its meter the session would show no level at all: it ends here like any failed start.
    slot->reset();
    return fail(fmt::format("Dictation input level could not start its worker: {}", ticker.error()));
  }

  DictationJob job(std::move(capture), std::move(config), session, std::move(backlog), std::move(activity),
                   std::move(prewarm), std::move(preview_handle));
  // The session was copied into the job and the rest moved. When the send fails, the unsent job's
  // destructor releases the capture and its companions, and only the slot is left to clear.
  if (!engine.jobs.send(recognition_command::Job{std::move(job)})) {
    slot->reset();
    return fail(std::string(kDictationWorkerUnavailable));
  }
  return session.session_id;
}

// When the acknowledgement's lock is unusable the result is false and nothing is recorded, as
// neither outcome is known. The record carries session 0, which no session has because ids start
// at 1.
bool run_dictation_shutdown(DictationEngine& engine) {
  const Instant began = std::chrono::steady_clock::now();
  const std::optional<bool> acknowledged = shut_down(engine, began);
  if (!acknowledged) return false;
  engine.record_event(*acknowledged ? "shutdown-complete" : "shutdown-timeout", "", own_pid(), 0, elapsed_ms(began), 0);
  return *acknowledged;
}

// A timeout and an unusable lock both come out as false here.
bool shut_down_dictation_engine(DictationEngine& engine) {
  return shut_down(engine, std::chrono::steady_clock::now()).value_or(false);
}

}  // namespace vx::dictation

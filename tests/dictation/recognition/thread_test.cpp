#include "dictation/recognition/thread.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "audio/capture_helpers.hpp"
#include "dictation/engine_rig.hpp"
#include "platform/audio.hpp"
#include "dictation/recognition/standin_speech.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "dictation/session.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "tools/moonshine_standin/standin_transcriber.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using test::recognition::Environment;
using test::recognition::EventLog;
using test::recognition::moonshine_models;
using test::recognition::process_gone;
using test::recognition::record_into;
using test::recognition::RecordedEvent;
using test::recognition::speech_like;
using test::recognition::Stretch;
using test::recognition::TestWorkers;
using test_support::open_test_engine;

// The wavs are written at this rate and the in-process transcriber is told the same one, so a
// sample index means the same moment in both: index 16000 is one second in.
constexpr std::uint32_t kRate = 16000;
constexpr char kSmall[] = "moonshine-small";
constexpr char kMedium[] = "moonshine-medium";

std::string standin_text(const std::vector<float>& samples) {
  test::moonshine_standin::StandinTranscriber transcriber;
  transcriber.add(samples.data(), samples.size(), static_cast<std::int32_t>(kRate));
  transcriber.finish();
  return transcriber.text();
}

// Replaces the memory probes so that the machine running the tests has no say in whether a model
// is admitted. Without an argument the reading keeps its default-built state; with one, both
// totals are marked as known and the given number of bytes counts as available.
models::ResourceManagerOptions quiet_resources(std::optional<std::uint64_t> available = std::nullopt) {
  models::ResourceManagerOptions options;
  options.probes.system_memory = [available] {
    models::SystemMemory memory;
    if (available) {
      memory.total_known = true;
      // This is 16 GiB. The 64-bit operand matters, as the shift would overflow a 32-bit integer.
      memory.total_bytes = std::uint64_t{16} << 30;
      memory.available_known = true;
      memory.available_bytes = *available;
    }
    return memory;
  };
  options.probes.gpu_memory = [] { return std::optional<models::GpuMemory>(); };
  options.advisory_sink = [](const std::string&) {};
  options.release_wait = 0ms;
  return options;
}

struct RigOptions {
  std::optional<std::uint64_t> available_memory;
  Environment worker_environment;
  // Each RigOptions makes its own flag, and copies share it through the pointer. The rig and the
  // launch hook therefore see one value, which a test can flip while the rig is running.
  std::shared_ptr<std::atomic<bool>> fail_loads = std::make_shared<std::atomic<bool>>(false);
  bool start_thread = true;
};

// The dictation engine with a test-file microphone, the real backlog, and "dictation-recognition"
// on the real recognition worker with the stand-in Moonshine runtime; the test reads the event
// channel and the diagnostics records, both kept in order.
class ThreadRig {
 public:
  // The initializers follow the declaration order of the members: the environment variables are
  // set first, then the resources and workers are built, and the engine is opened last in the body
  // because its options point at them.
  ThreadRig(const std::filesystem::path& wav, RigOptions options = {})
      : audio_(audio::kTestAudioVariable, wav.string()),
        punct_dir_("VOXTANE_PUNCT_MODEL_DIR", std::nullopt),
        resources(quiet_resources(options.available_memory)),
        workers(options.worker_environment,
                [fail = options.fail_loads](platform::ProcessCommand& command, int) {
                  // The flag is read when a worker command is prepared, not when the rig is built.
                  // Setting it later makes the next launched worker fail its load, while one
                  // already running is unaffected.
                  if (fail->load()) command.set_env("VOXTANE_MOONSHINE_STANDIN_LOAD_ERROR", "-3");
                }),
        fail_loads(options.fail_loads) {
    EngineOptions engine_options;
    engine_options.resources = &resources;
    engine_options.punctuation = &punctuation;
    engine_options.record_event = record_into(workers.log);
    engine_options.spool_place.folder = dir_.path();
    engine_options.recognition = workers.settings;
    // The callback may run on a thread other than the test's, so the list is written under the
    // mutex and completions() copies it under the same mutex.
    engine_options.record_capture_completion = [this](std::string_view, std::uint32_t, std::uint64_t,
                                                      const audio::CaptureMetadata& metadata) {
      std::lock_guard lock(mutex_);
      completions_.push_back(metadata);
    };
    engine = open_test_engine(moonshine_models().path(), std::move(engine_options), commands_, events_);
    if (options.start_thread) start_thread();
  }
  // The thread uses the resource manager through a plain pointer, so it must be joined before any
  // member is destroyed. A test that has sent Shutdown itself still takes this path, because a
  // finished thread stays joinable until it is joined. A rig whose thread was not started skips
  // it.
  ~ThreadRig() {
    if (thread_.joinable()) {
      shut_down_dictation_engine(*engine);
      thread_.join();
    }
  }

  // Hands the command receiver over to the thread, so it can be called once per rig. Jobs sent
  // before the call wait in the channel, which lets a test change a session before the thread sees
  // it.
  void start_thread() {
    RecognitionThreadContext context{std::move(*commands_), engine->models_dir,   engine->release_request,
                                     engine->events,        engine->slot,         engine->shutdown,
                                     &resources,            engine->recognition,  engine->record_capture_completion,
                                     {}};
    // Moving out of the optional's value leaves the optional engaged, so it is emptied explicitly
    // to show that the receiver is gone.
    commands_.reset();
    // The lambda is mutable because a captured context would otherwise be const and could not be
    // moved into the thread's main function.
    thread_ = std::thread([context = std::move(context)]() mutable { recognition_thread_main(std::move(context)); });
  }

  // The defaults suit the short recordings: a stop after one second of silence, no rewriting of
  // the text, and the memory mode that keeps the speech engine loaded between dictations.
  DictationSessionConfig config(std::string model = kSmall, std::uint32_t auto_stop = 1,
                                store::MemoryMode memory = store::MemoryMode::Overlap) {
    store::Settings settings = store::default_settings();
    settings.memoryMode = memory;
    settings.asrModel = std::move(model);
    settings.autoStopSeconds = auto_stop;
    settings.cleanupMode = store::CleanupMode::Original;
    return build_session_config(settings, {}, {}, store::StoreContext::create(dir_.path()), resources);
  }
  // A start that fails is recorded as a test failure and yields 0 instead of ending the test,
  // since a fatal assertion cannot be used in a function that returns a value.
  std::uint64_t start(DictationSessionConfig session_config) {
    auto started = start_dictation_engine(*engine, std::move(session_config));
    EXPECT_TRUE(started) << started.error();
    return started.value_or(0);
  }

  // Events until one satisfies `last` (included), within the limit.
  template <typename Pred>
  std::vector<EngineEvent> events_until(Pred last, std::chrono::milliseconds limit = 30s) {
    std::vector<EngineEvent> out;
    // One deadline covers the whole wait. A steady stream of events that do not match, such as
    // levels, cannot extend it, because each receive gets just the time that remains.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto event = events_->receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (!event) break;
      out.push_back(std::move(*event));
      if (last(out.back())) return out;
    }
    // Running out of time marks the test as failed but still returns what had arrived, so the
    // caller's own checks can show how far the session got.
    ADD_FAILURE() << "the awaited event did not come";
    return out;
  }
  // The events of one session up to its result.
  std::vector<EngineEvent> until_result(std::uint64_t session) {
    // The session filter applies to the end condition alone: events of other sessions received on
    // the way are returned as well. A cancelled session does not end this wait, which is why the
    // cancel tests drain the channel instead.
    return events_until([session](const EngineEvent& event) {
      return event_session(event) == session && (std::holds_alternative<engine_event::Completed>(event) ||
                                                 std::holds_alternative<engine_event::Failed>(event));
    });
  }
  // Takes what is queued now without waiting. The result is complete only when nothing more is
  // being sent, so callers first wait for the shutdown to be acknowledged.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto event = events_->receive_for(0ms)) out.push_back(std::move(*event));
    return out;
  }
  bool acknowledged() {
    auto held = engine->shutdown->acknowledged.lock();
    return held && **held;
  }
  std::size_t count(std::string_view event) const { return workers.log->named(event).size(); }
  // The process of the worker that loaded last.
  std::uint32_t last_worker() const {
    // Returns 0 when no load has completed, a value that must not be passed on to kill.
    auto loaded = workers.log->named("load-complete");
    return loaded.empty() ? 0 : loaded.back().pid;
  }
  std::vector<audio::CaptureMetadata> completions() {
    std::lock_guard lock(mutex_);
    return completions_;
  }

 private:
  // Destruction runs in reverse order, so the engine goes before the workers and resources it
  // points to, and before the mutex and list its completion callback writes to.
  test::TempDir dir_;
  test::ScopedEnv audio_, punct_dir_;
  std::mutex mutex_;
  std::vector<audio::CaptureMetadata> completions_;
  std::optional<JobChannel::Receiver> commands_;
  std::optional<EventChannel::Receiver> events_;
  std::thread thread_;

 public:
  models::ResourceManager resources;
  punctuation::PunctuationWorkers punctuation;
  TestWorkers workers;
  std::shared_ptr<std::atomic<bool>> fail_loads;
  std::unique_ptr<DictationEngine> engine;
};

// Picks the events holding one alternative of the variant and keeps their order, so front() and
// back() of the result are the first and last of that kind.
template <typename T>
std::vector<T> all_of(const std::vector<EngineEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events) {
    if (const auto* found = std::get_if<T>(&event)) out.push_back(*found);
  }
  return out;
}

// Kills a worker of this process and waits until its exit can be collected: its main thread
// shows as a zombie before the last of its threads has gone.
bool kill_and_wait(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
  return test::wait_until(
      [pid] {
        // With WNOHANG, waitid also returns 0 when the child has not exited yet, and si_pid then
        // stays 0, hence the zeroed struct and the pid comparison. WNOWAIT leaves the exit status
        // in place, so the code that owns the worker can still collect it.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == static_cast<pid_t>(pid);
      },
      10s);
}

class RecognitionThread : public ::testing::Test {
 protected:
  // Speech the stand-in hears as words, then enough quiet for a one-second silence stop.
  std::filesystem::path speech_wav(std::initializer_list<Stretch> stretches, const std::string& name = "speech.wav") {
    // The samples are kept so a test can work out the expected text from what was written. Storing
    // them as float32 loses no precision, and a second call replaces the earlier ones.
    samples_ = speech_like(kRate, stretches);
    const auto path = dir_ / name;
    audio::capture_test::write_wav(path, kRate, 1, audio::capture_test::WavKind::float32, samples_);
    return path;
  }
  std::filesystem::path short_wav() { return speech_wav({{0.2, false}, {0.4, true}, {0.3, false}}, "short.wav"); }
  const std::vector<float>& samples() const { return samples_; }

  test::TempDir dir_;
  std::vector<float> samples_;
};

TEST_F(RecognitionThread, ADictationRunsFromLoadingToItsText) {
  ThreadRig rig(speech_wav({{0.3, false}, {1.0, true}, {0.3, false}, {0.6, true}, {0.2, false}}));
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t session = rig.start(rig.config());
  const auto events = rig.until_result(session);
  const auto took = std::chrono::steady_clock::now() - began;

  const auto progress = all_of<engine_event::Progress>(events);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().stage, "loading");
  EXPECT_EQ(progress.front().elapsed_ms, 0u);
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const auto& p) { return p.stage == "transcribing"; }));
  const auto interims = all_of<engine_event::Interim>(events);
  // A worker that loaded quickly is fed while the user still speaks, and its text shows meanwhile;
  // on a machine too busy for that the audio is fed at once after the load.
  const auto loaded = rig.workers.log->named("load-complete");
  ASSERT_EQ(loaded.size(), 1u);
  if (loaded[0].ms < 800) {
    EXPECT_FALSE(interims.empty());
  }
  // Interim texts are rate limited: the bound allows one for each full 650 ms plus one. A run of
  // 3.4 s gives 3400 / 650 = 5 after truncation, so at most 6.
  EXPECT_LE(interims.size(), static_cast<std::size_t>(took / 650ms) + 1);
  for (std::size_t i = 1; i < interims.size(); ++i) EXPECT_NE(interims[i].text, interims[i - 1].text);
  for (const auto& interim : interims) EXPECT_FALSE(interim.text.empty());
  EXPECT_EQ(all_of<engine_event::Finishing>(events).size(), 1u) << "the silence stop";

  const auto completed = all_of<engine_event::Completed>(events);
  ASSERT_EQ(completed.size(), 1u);
  const std::string expected = standin_text(samples());
  // Without this check, two empty texts would match and the comparisons below would prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(completed[0].outcome.raw, expected);
  EXPECT_EQ(completed[0].outcome.published, expected);
  EXPECT_EQ(completed[0].outcome.cleanup_status, "original");
  EXPECT_FALSE(completed[0].outcome.incomplete);
  EXPECT_EQ(all_of<engine_event::Level>(events).back().level, 0.0f);

  // A count of exactly one catches both a missing record and one written twice.
  for (const char* record : {"capture-start", "stop-requested", "audio-consumed-ms", "backlog-released",
                             "finish-complete", "capture-first-result", "stop-to-result"}) {
    EXPECT_EQ(rig.count(record), 1u) << record;
  }
  EXPECT_EQ(rig.count("dictation-failure"), 0u);
  EXPECT_EQ(rig.completions().size(), 1u);
  // The guard is declared after the rig and so is released first, before the rig's destructor
  // shuts the engine down.
  auto slot = rig.engine->slot->lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot) << "the finished session left the slot";
}

TEST_F(RecognitionThread, TheEngineIsKeptForItsModelAndReplacedForAnother) {
  ThreadRig rig(short_wav());
  for (const char* model : {kSmall, kSmall, kMedium}) {
    SCOPED_TRACE(model);
    const std::uint64_t session = rig.start(rig.config(model));
    EXPECT_EQ(all_of<engine_event::Completed>(rig.until_result(session)).size(), 1u);
  }
  const auto loads = rig.workers.log->named("load-start");
  // Three jobs ran with the models small, small and medium, so loads are expected for the first
  // and third only.
  ASSERT_EQ(loads.size(), 2u) << "the second job reused the first one's engine";
  EXPECT_EQ(loads[0].model, kSmall);
  EXPECT_EQ(loads[1].model, kMedium);
  EXPECT_EQ(rig.count("drop-complete"), 1u) << "the small model went before the medium one loaded";

  // A prewarm of the loaded model loads nothing; one of another model replaces it.
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Prewarm{kMedium}));
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Prewarm{kSmall}));
  ASSERT_TRUE(rig.workers.log->wait_for("load-complete", 20s));
  // Two load-complete records were in the log before the prewarms, so the test waits for the count
  // to reach three. The medium prewarm adds none and the small one adds the third, along with the
  // second drop.
  ASSERT_TRUE(test::wait_until([&] { return rig.count("load-complete") == 3; }, 20s));
  EXPECT_EQ(rig.count("load-start"), 3u);
  EXPECT_EQ(rig.count("drop-complete"), 2u);
  EXPECT_EQ(rig.workers.log->named("load-start").back().model, kSmall);
  EXPECT_EQ((*rig.resources.resource_state())->speech_loaded, std::optional<std::string>(kSmall));
}

TEST_F(RecognitionThread, AWorkerThatDiedBetweenDictationsIsRecordedAndReplaced) {
  ThreadRig rig(short_wav());
  std::uint64_t session = rig.start(rig.config());
  ASSERT_EQ(all_of<engine_event::Completed>(rig.until_result(session)).size(), 1u);
  std::uint32_t worker = rig.last_worker();
  // Signalling pid 0 would reach the whole process group of the test itself, so a missing worker
  // must stop the test here.
  ASSERT_NE(worker, 0u);
  ASSERT_TRUE(kill_and_wait(worker));

  session = rig.start(rig.config());
  ASSERT_EQ(all_of<engine_event::Completed>(rig.until_result(session)).size(), 1u);
  auto exited = rig.workers.log->named("asr-worker-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].pid, worker);
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(exited[0].value, 128u + SIGKILL);
  // By now the variable holds the second session's id: the death is recorded under the dictation
  // that came after it, not the one the worker had served.
  EXPECT_EQ(exited[0].session, session);
  EXPECT_EQ(exited[0].model, kSmall);
  EXPECT_EQ(rig.count("load-start"), 2u);

  // The next load after a dead worker fails: stage 1.
  worker = rig.last_worker();
  ASSERT_TRUE(kill_and_wait(worker));
  // Set after the second worker is dead, so the load that fails is the one for its replacement.
  rig.fail_loads->store(true);
  session = rig.start(rig.config());
  const auto failed = all_of<engine_event::Failed>(rig.until_result(session));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].message.empty());
  const auto failure = rig.workers.log->named("dictation-failure");
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].value, 1u);
  EXPECT_EQ(failure[0].session, session);
  EXPECT_EQ(rig.count("asr-worker-exited"), 2u);
}

TEST_F(RecognitionThread, AMemoryRefusalFailsWithItsOwnStage) {
  RigOptions options;
  // This leaves 1 MiB available out of the 16 GiB total, too little for the model, so the job is
  // refused before a load starts.
  options.available_memory = 1u << 20;
  ThreadRig rig(short_wav(), options);
  const std::uint64_t session = rig.start(rig.config());
  const auto failed = all_of<engine_event::Failed>(rig.until_result(session));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].message.starts_with("Memory unavailable:")) << failed[0].message;
  const auto failure = rig.workers.log->named("dictation-failure");
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].value, 3u);
  EXPECT_EQ(rig.count("load-start"), 0u);
  EXPECT_FALSE((*rig.resources.resource_state())->speech_job) << "a refused admission leaves nothing to end";
}

TEST_F(RecognitionThread, AJobCancelledBeforeItIsTakenSendsNothing) {
  RigOptions options;
  // Holding the thread back makes the order certain: the job is queued, then cancelled, and only
  // then can the thread take it.
  options.start_thread = false;
  ThreadRig rig(short_wav(), options);
  const std::uint64_t session = rig.start(rig.config());
  cancel_dictation_engine(*rig.engine);
  rig.start_thread();
  // Queued behind the cancelled job, so its acknowledgement shows that the thread has passed that
  // job and the drained events are all there are.
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Shutdown{}));
  ASSERT_TRUE(test::wait_until([&] { return rig.acknowledged(); }, 10s));
  for (const auto& event : rig.drain()) {
    EXPECT_TRUE(std::holds_alternative<engine_event::Loading>(event) ||
                std::holds_alternative<engine_event::Level>(event) ||
                std::holds_alternative<engine_event::Cancelled>(event))
        << "event " << event.index() << " of session " << session;
  }
  EXPECT_EQ(rig.count("load-start"), 0u);
  EXPECT_EQ(rig.count("dictation-failure"), 0u);
}

TEST_F(RecognitionThread, AReplacedSessionsResultIsDropped) {
  ThreadRig rig(short_wav());
  const std::uint64_t session = rig.start(rig.config());
  {
    // The lock is held in its own block so that the recognition thread can reach the slot
    // afterwards. Changing the id makes the running job's session differ from the one in the slot,
    // as if a newer dictation had taken its place.
    auto slot = rig.engine->slot->lock();
    ASSERT_TRUE(slot && **slot);
    (**slot)->session_id = session + 100;
  }
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Shutdown{}));
  ASSERT_TRUE(test::wait_until([&] { return rig.acknowledged(); }, 30s));
  const auto events = rig.drain();
  EXPECT_TRUE(all_of<engine_event::Completed>(events).empty());
  EXPECT_TRUE(all_of<engine_event::Failed>(events).empty());
  EXPECT_EQ(rig.count("finish-complete"), 1u) << "the job ran to its end";
  auto slot = rig.engine->slot->lock();
  ASSERT_TRUE(slot && **slot);
  EXPECT_EQ((**slot)->session_id, session + 100) << "the newer session stays";
}

TEST_F(RecognitionThread, NoWorkerIsLeftAfterACancelOrAnIncompleteResult) {
  {
    SCOPED_TRACE("cancelled while transcribing");
    ThreadRig rig(speech_wav({{0.2, false}, {3.0, true}, {0.5, false}}, "long.wav"));
    const std::uint64_t session = rig.start(rig.config());
    // Called for the wait alone. It also consumes the events up to this point, so the later drain
    // holds just what came after the job began transcribing.
    rig.events_until([](const EngineEvent& event) {
      const auto* progress = std::get_if<engine_event::Progress>(&event);
      return progress != nullptr && progress->stage == "transcribing";
    });
    // The pid is read before the cancel, while the three seconds of speech keep the job busy.
    const std::uint32_t worker = rig.last_worker();
    cancel_dictation_engine(*rig.engine);
    EXPECT_TRUE(process_gone(worker, 10s));
    ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Shutdown{}));
    ASSERT_TRUE(test::wait_until([&] { return rig.acknowledged(); }, 10s));
    const auto events = rig.drain();
    EXPECT_TRUE(all_of<engine_event::Completed>(events).empty()) << session;
    EXPECT_TRUE(all_of<engine_event::Failed>(events).empty());
  }
  {
    SCOPED_TRACE("recognition interrupted twice");
    RigOptions options;
    // The setting belongs to the rig and not to one worker, so the replacement launched after the
    // first crash crashes too. The session must then end as Completed with the incomplete mark,
    // not as Failed.
    options.worker_environment = {{"VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER", "0.3"}};
    ThreadRig rig(speech_wav({{0.2, false}, {0.8, true}, {0.3, false}}, "crash.wav"), options);
    const std::uint64_t session = rig.start(rig.config());
    const auto completed = all_of<engine_event::Completed>(rig.until_result(session));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0].outcome.incomplete);
    EXPECT_EQ(completed[0].outcome.cleanup_status, "original");
    const std::uint32_t worker = rig.last_worker();
    EXPECT_TRUE(process_gone(worker, 10s));
    EXPECT_FALSE((*rig.resources.resource_state())->speech_loaded);
  }
}

TEST_F(RecognitionThread, AReleaseRequestUnloadsWithinHalfASecond) {
  ThreadRig rig(short_wav());
  const std::uint64_t session = rig.start(rig.config());
  ASSERT_EQ(all_of<engine_event::Completed>(rig.until_result(session)).size(), 1u);
  ASSERT_EQ(rig.count("drop-complete"), 0u) << "the engine stays for the next dictation";

  const auto asked = std::chrono::steady_clock::now();
  // No job accompanies the request, so the idle thread has to notice the flag by itself. It also
  // clears the flag, as checked below.
  rig.engine->release_request->store(true);
  ASSERT_TRUE(test::wait_until([&] { return rig.count("drop-complete") == 1; }, 5s));
  // The limit leaves a second of slack over the half second in the test's name, for a busy
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_FALSE(rig.engine->release_request->load());
  // The resource state hears of the unload just after the engine's own record of it.
  EXPECT_TRUE(test::wait_until([&] { return !(*rig.resources.resource_state())->speech_loaded; }, 5s));

  // The resource manager's own release mark works the same way.
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Prewarm{kSmall}));
  ASSERT_TRUE(test::wait_until([&] { return rig.resources.speech_model_loaded(); }, 20s));
  rig.resources.request_speech_release();
  ASSERT_TRUE(test::wait_until([&] { return rig.count("drop-complete") == 2; }, 5s));
  EXPECT_TRUE(test::wait_until([&] { return !rig.resources.release_pending(); }, 5s));
}

TEST_F(RecognitionThread, OneStageMemoryUnloadsTheEngineBeforeTheTextStages) {
  ThreadRig rig(short_wav());
  const std::uint64_t session = rig.start(rig.config(kSmall, 1, store::MemoryMode::Sequential));
  ASSERT_EQ(all_of<engine_event::Completed>(rig.until_result(session)).size(), 1u);
  // No wait is needed: in this mode the unload comes before the result, so the record is already
  // there when Completed arrives. In the default mode the count would still be 0.
  EXPECT_EQ(rig.count("drop-complete"), 1u);
  const auto state = rig.resources.resource_state();
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->speech_loaded);
  EXPECT_FALSE((*state)->speech_job);
}

TEST_F(RecognitionThread, ShutdownWhileIdleIsAcknowledgedAtOnce) {
  ThreadRig rig(short_wav());
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Prewarm{kSmall}));
  // Waiting for the load ensures that the shutdown meets an idle thread holding a live worker, not
  // one in the middle of loading.
  ASSERT_TRUE(test::wait_until([&] { return rig.resources.speech_model_loaded(); }, 20s));
  const std::uint32_t worker = rig.last_worker();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.engine->jobs.send(recognition_command::Shutdown{}));
  ASSERT_TRUE(test::wait_until([&] { return rig.acknowledged(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(rig.count("drop-complete"), 1u);
  EXPECT_TRUE(process_gone(worker, 5s));
}

// The real start cue played on a PulseAudio sink while a test-file capture runs: its frames reach
// the worker as zeros and are counted.
TEST(AudioDictationCue, TheStartCueIsMutedOnTheWayToTheWorker) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  // A null sink left idle renders ahead in large steps; a listener keeps it in small ones.
  std::atomic<std::size_t> heard_bytes = 0;
  // The callback refers to the byte counter, which is declared first and therefore outlives the
  // stream.
  auto listener = platform::AudioStream::open_capture(
      test::PulseDaemon::speaker_monitor(), platform::AudioFormat{platform::AudioSampleType::float32, 2, 44100},
      [&heard_bytes](std::span<const std::byte> bytes, const platform::CaptureTiming&) { heard_bytes += bytes.size(); },
      [](const std::string&) {});
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(listener->start());
  // A frame is 2 channels of 4 bytes, so a second is 44100 * 8 = 352,800 bytes and the threshold
  // of 35,280 is a tenth of a second. Passing it shows that the sink is really running before the
  // cue is played.
  ASSERT_TRUE(test::wait_until([&] { return heard_bytes.load() > 44100 * 8 / 10; }, 20s));

  test::TempDir dir;
  const std::vector<float> samples = speech_like(kRate, {{2.5, true}, {1.2, false}});
  audio::capture_test::write_wav(dir / "tone.wav", kRate, 1, audio::capture_test::WavKind::float32, samples);
  ThreadRig rig(dir / "tone.wav");
  const std::uint64_t session = rig.start(rig.config());
  play_start_cue(*rig.engine->slot, session);
  const auto completed = all_of<engine_event::Completed>(rig.until_result(session));
  ASSERT_EQ(completed.size(), 1u);

  const auto completions = rig.completions();
  ASSERT_EQ(completions.size(), 1u);
  const audio::CaptureMetadata& capture = completions[0];
  ASSERT_TRUE(capture.cue_start && capture.cue_end) << "the cue was heard on the capture's timeline";
  // At 16 kHz, 2480 samples last 155 ms. The muted count must equal this length, so the whole cue
  // was silenced and no frame beyond it.
  EXPECT_EQ(*capture.cue_end - *capture.cue_start, 2480u);
  EXPECT_EQ(capture.cue_muted_samples, 2480u);
  std::vector<float> heard = samples;
  // The cue may end after the last sample of the file, which has 3.7 s * 16000 = 59,200 of them. A
  // cue ending at 60,000 would add 800 zeros, keeping the fill below within the vector; max
  // prevents a shorter cue from cutting the recording.
  heard.resize(std::max<std::size_t>(heard.size(), *capture.cue_end), 0.0f);
  std::fill(heard.begin() + static_cast<std::ptrdiff_t>(*capture.cue_start),
            heard.begin() + static_cast<std::ptrdiff_t>(*capture.cue_end), 0.0f);
  EXPECT_EQ(completed[0].outcome.raw, standin_text(heard));
  // Inside the tone the muted frames split its run of voiced frames: other words than unmuted.
  if (*capture.cue_start > 640 && *capture.cue_end + 640 < 40'000) {
    // Checked only when the cue lies at least 640 samples, or 40 ms, inside the tone, which ends
    // at 2.5 s * 16000 = 40,000. Muting a stretch that is already quiet would leave the words
    // unchanged.
    EXPECT_NE(completed[0].outcome.raw, standin_text(samples));
  }
}

}  // namespace
}  // namespace vx::dictation

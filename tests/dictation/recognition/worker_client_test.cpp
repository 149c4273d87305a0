/*
 * Starts real worker processes through the client and checks what comes back: replies, error
 * texts, elapsed time, recorded events and whether the process is gone. A test takes its settings
 * from TestWorkers, which carries the environment, the limits and the event log into the client.
 * It then either starts a worker and sends requests by hand, or loads an engine and reaches into
 * the recognizer behind it. The log spans the workers started with the same settings, so its order
 * shows retries too. Process ids are copied before a worker is moved or dropped, because the check
 * for a leftover process comes after that.
 */
#include "dictation/recognition/worker_client.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "dictation/recognition/standin_speech.hpp"
#include "dictation/recognition/streams.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "dictation/recognition/worker_side.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using test::recognition::Clock;
using test::recognition::Environment;
using test::recognition::kModel;
using test::recognition::moonshine_models;
using test::recognition::process_gone;
using test::recognition::proc_file;
using test::recognition::recognizer_of;
using test::recognition::speech_like;
using test::recognition::TestWorkers;

// Plays the worker's part in the handshake tests; VX_TOKEN_PEER in its environment picks what it
// does, for example "token:31" or "wrong:32".
const std::filesystem::path kTokenPeer = std::filesystem::path(VX_TOOLS_DIR) / "recognition_token_peer";

// Only the program is set here. The client adds the flag, the address and the token variable
// itself, and they are already in the command when prepare_command sees it.
platform::ProcessCommand worker_command(const std::filesystem::path& program = VX_VOXTANE_BIN) {
  platform::ProcessCommand command;
  command.program = program;
  return command;
}

// The model loaded over a started worker's own connection.
void expect_loads(RecognitionWorker& worker) {
  // A load belongs to no stream, so it goes out as session 0; the null pointer means there is no
  // cancel flag to watch.
  const auto loaded = write_recognition_request(
      worker, 0, Operation{Operation::Load{moonshine_models().path().string(), kModel}}, nullptr, 20s);
  // A fatal assertion leaves only this helper. The calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->body, Reply{Reply::Loaded{kModel}});
}

TEST(RecognitionWorkerClient, TokenReachesTheWorkerOnlyThroughItsEnvironment) {
  TestWorkers workers;
  std::string token;
  // The settings are copied so that the new callback can wrap the old one. The wrapper holds its
  // own copy of the old callback, so replacing the member does not make it call itself.
  auto settings = std::make_shared<RecognitionWorkerSettings>(*workers.settings);
  settings->prepare_command = [prepare = workers.settings->prepare_command, &token](platform::ProcessCommand& command) {
    prepare(command);
    // The lookup gives a pointer to an optional, so both layers are tested before the double
    // dereference. If the assertion fails it leaves only the callback, and the empty token then
    // fails the length check below.
    const auto* value = command.find_env(kRecognitionTokenVariable);
    ASSERT_TRUE(value && *value);
    token = **value;
  };
  auto worker = start_recognition_worker(worker_command(), nullptr, settings);
  ASSERT_TRUE(worker) << worker.error();
  // The UUID is written without dashes. Its version digit follows 8 + 4 digits and so has index
  // 12; the variant digit follows 8 + 4 + 4 and has index 16.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(token[12], '4') << "a version-4 UUID";
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos) << "of the RFC 4122 variant";

  // The kernel separates arguments with NUL bytes here, so a match with the NUL inside shows that
  // the flag and the address are two neighbouring arguments.
  const std::string cmdline = proc_file(worker->pid, "cmdline");
  EXPECT_NE(cmdline.find(std::string("--recognition-worker") + '\0' + "127.0.0.1:"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  // This /proc file shows the memory of the environment the process was started with. Removing the
  // variable with unsetenv would leave the bytes readable there; they have to be overwritten.
  EXPECT_EQ(proc_file(worker->pid, "environ").find(token), std::string::npos) << "the worker wiped it once read";
  // The token handshake is not counted as a request: the counter is still 0 here, and the load
  // below makes it 1.
  EXPECT_EQ(worker->counter, 0u);
  EXPECT_EQ(worker->model, "");

  expect_loads(*worker);
  EXPECT_EQ(worker->model, kModel);
  EXPECT_EQ(worker->counter, 1u);
  // Copied now because the worker is moved into the close on the next line.
  const auto pid = worker->pid;
  close_recognition_worker(std::move(*worker));
  EXPECT_TRUE(process_gone(pid));
}

// Runs one start per peer behaviour. A start can end in three ways here: the full token arrives,
// the process exits, or the deadline passes.
TEST(RecognitionWorkerClient, TokenHandshakeEndsTheStartAsItsPeerBehaves) {
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::string peer;  // VX_TOKEN_PEER
    std::optional<std::string_view> error;
  };
  // With 31 bytes the client is still waiting for the last one, so the deadline error is reported.
  // With 32 wrong bytes the token is complete and refused, yet the start still waits out its time,
  // since another connection could bring the right one.
  const Case cases[] = {
      {"a worker that never connects", kTokenPeer, "silent", "Recognition worker deadline exceeded."},
      {"a worker that exits at once", "/bin/true", "", "Recognition worker exited during startup."},
      {"31 bytes of the token, then nothing", kTokenPeer, "token:31", "Recognition worker deadline exceeded."},
      {"32 wrong bytes and no worker after them", kTokenPeer, "wrong:32", "Recognition worker authentication failed."},
      {"the 32 bytes of the token", kTokenPeer, "token:32", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers({{"VX_TOKEN_PEER", c.peer}});
    // Short enough to keep the waiting cases quick, and it is the lower bound that the elapsed
    // time is compared with below.
    workers.settings->limits.start = 700ms;
    std::uint32_t pid = 0;
    auto settings = std::make_shared<RecognitionWorkerSettings>(*workers.settings);
    const auto started = Clock::now();
    auto worker = start_recognition_worker(worker_command(c.program), nullptr, settings);
    const auto took = Clock::now() - started;
    if (!c.error) {
      ASSERT_TRUE(worker) << worker.error();
      pid = worker->pid;
      close_recognition_worker(std::move(*worker));
    } else {
      ASSERT_FALSE(worker);
      EXPECT_EQ(worker.error(), *c.error);
      // A process that has exited can end the start early, so that case has no lower bound on its
      // time.
      if (*c.error != "Recognition worker exited during startup.") {
        EXPECT_GE(took, 700ms) << "only the deadline ends the wait";
      }
      // Leaves room for starting and ending a process on a slow machine, while still catching a
      // start that ignores its limit.
      EXPECT_LT(took, 5s);
    }
    // A failed start hands back no worker, so there is no id to check and pid is still 0.
    if (pid != 0) {
      EXPECT_TRUE(process_gone(pid));
    }
  }
}

// Puts a stranger first in the listener's queue and expects the start to succeed with the real
// worker behind it.
TEST(RecognitionWorkerClient, TokenOfAWrongPeerThatCameFirstOnlyClosesItsConnection) {
  // The peer is started from the command's last change, so it is connected and has sent its
  // bytes before the worker itself starts.
  std::optional<platform::ChildProcess> peer;
  TestWorkers workers({}, [&peer](platform::ProcessCommand& command, int) {
    platform::ProcessCommand intruder;
    intruder.program = kTokenPeer;
    // The same flag and address as the worker's, so the stranger connects to the very listener the
    // client is waiting on.
    intruder.arguments = {command.arguments.at(0), command.arguments.at(1)};
    intruder.set_env("VX_TOKEN_PEER", "wrong:32");
    intruder.set_env(std::string(kRecognitionTokenVariable), **command.find_env(kRecognitionTokenVariable));
    intruder.stdout_mode = platform::Stdio::pipe;
    auto started = platform::start_process(intruder);
    ASSERT_TRUE(started) << started.error().message;
    // This blocking read is what fixes the order: the callback cannot return, and the worker
    // cannot start, before the peer has reported that its bytes are out. The report is five bytes
    // long, and the first four are compared.
    std::array<char, 5> sent{};
    ASSERT_EQ(::read(started->stdout_pipe().get(), sent.data(), sent.size()), 5);
    EXPECT_EQ(std::string_view(sent.data(), 4), "sent");
    // Moved out of the callback so that its process id is still there for the comparison below.
    peer.emplace(std::move(*started));
  });
  auto worker = start_recognition_worker(worker_command(), nullptr, workers.settings);
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_TRUE(peer);
  // Shows that the worker handed back belongs to the second process and not to whichever connected
  // first.
  EXPECT_NE(worker->pid, static_cast<std::uint32_t>(peer->pid()));
  expect_loads(*worker);
  close_recognition_worker(std::move(*worker));
}

TEST(RecognitionWorkerClient, ACancelDuringALongLoadEndsItAtOnceWithoutARetry) {
  test::TempDir dir;
  const auto loads = dir / "loads.log";
  // The load would take 20 s, so a return within a fraction of a second of the flag can only come
  // from the cancel.
  TestWorkers workers({{"VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS", "20000"},
                       {"VOXTANE_MOONSHINE_STANDIN_LOG", loads.string()}});
  std::atomic<bool> cancel{false};
  // Written by the other thread and read here only after the join, which makes the plain variable
  // sound without a lock.
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Once the runtime is inside its load, the exchange is waiting for "Loaded".
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until && !std::filesystem::exists(loads)) std::this_thread::sleep_for(5ms);
    // Taken before the flag is set, so the measured time covers the whole reaction. The loop above
    // gives up after 20 s, so the join cannot hang on a log file that never appears.
    cancelled_at = Clock::now();
    cancel.store(true);
  });
  auto engine = load_recognition_model(moonshine_models().path(), kModel, &cancel, workers.settings);
  // Taken before the join, so that time spent waiting for the thread is not counted.
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "Recognition cancelled.");
  EXPECT_LT(returned - cancelled_at, 250ms) << "the exchange looks at the flag every 10 ms";

  // There is no "load-retry" in the list: a cancelled load does not use up the second attempt, it
  // simply fails.
  EXPECT_EQ(workers.log->names(), (std::vector<std::string>{"load-start", "cancel", "load-failed"}));
  const auto cancel_event = workers.log->named("cancel").at(0);
  EXPECT_EQ(cancel_event.model, kModel);
  EXPECT_EQ(cancel_event.session, 0u);
  EXPECT_EQ(cancel_event.value, 0u) << "the worker still ran";
  // With a time-out of 0 ms the process is looked at just once, so it must already be gone when
  // the load returns.
  EXPECT_TRUE(process_gone(cancel_event.pid, 0ms)) << "no worker is left";
}

// Checks that a failed load gets exactly one more attempt in a new worker, whatever made the first
// fail, and that a failed attempt leaves no process behind.
TEST(RecognitionWorkerClient, ALoadIsRetriedOnceAtOnce) {
  struct Case {
    std::string name;
    int failing_starts;  // the first starts whose runtime refuses its load
    std::chrono::milliseconds delay;
    std::chrono::milliseconds load_limit;
    std::optional<std::string_view> error;
    std::vector<std::string> events;
  };
  // Starts count from 0, and a start below failing_starts refuses its load. With 1, start 0 fails
  // and start 1 succeeds; with 2, both fail. The last case refuses nothing, but a delay of 5000 ms
  // outlasts the limit of 300 ms both times.
  const Case cases[] = {
      {"a first load answered Error", 1, 0ms, 20s, std::nullopt,
       {"load-start", "load-failed", "load-retry", "load-start", "load-complete"}},
      {"both loads answered Error", 2, 0ms, 20s, "The selected recognition model could not be loaded in its worker.",
       {"load-start", "load-failed", "load-retry", "load-start", "load-failed"}},
      {"both loads past their deadline", 0, 5000ms, 300ms, "Recognition worker deadline exceeded.",
       {"load-start", "deadline", "load-failed", "load-retry", "load-start", "deadline", "load-failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers({{"VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS", std::to_string(c.delay.count())}},
                        [failing = c.failing_starts](platform::ProcessCommand& command, int start) {
                          if (start < failing) command.set_env("VOXTANE_MOONSHINE_STANDIN_LOAD_ERROR", "-3");
                        });
    workers.settings->limits.load = c.load_limit;
    auto engine = load_recognition_model(moonshine_models().path(), kModel, nullptr, workers.settings);
    EXPECT_EQ(workers.log->names(), c.events);
    const auto retry = workers.log->named("load-retry").at(0);
    // The retry is recorded between two workers, so it carries no process id; its value is the
    // number of the retry.
    EXPECT_EQ(retry.pid, 0u);
    EXPECT_EQ(retry.value, 1u);
    // Both cases without a deadline event pass through here with an empty list.
    for (const auto& event : workers.log->named("deadline")) EXPECT_GE(event.ms, 300u);
    for (const auto& start : workers.log->named("load-start")) {
      // After a success the last started worker belongs to the engine and must still be running.
      // After a failure no worker is exempt.
      if (!c.error && start.pid == workers.log->named("load-start").back().pid) continue;
      EXPECT_TRUE(process_gone(start.pid)) << "a failed load leaves no worker";
    }
    if (c.error) {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(engine->kind(), engines::SpeechEngine::Kind::Worker);
    EXPECT_EQ(engine->model_id(), kModel);
    WorkerRecognizer& recognizer = recognizer_of(*engine);
    // The load leaves this mark on the recognizer, and the first stream takes it over, as the
    // check after the stream's start shows.
    EXPECT_TRUE(recognizer.retried);
    ASSERT_TRUE(recognizer.worker);
    const auto pid = recognizer.worker->pid;
    // The engine works: one stream through it.
    auto stream = begin_recognition_stream(*engine);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_FALSE(recognizer.retried) << "the stream took the mark";
    // 0.3 s of speech and 0.5 s of quiet at 16 kHz are 12,800 samples; the quiet ends the run of
    // speech before the stream is finished.
    ASSERT_TRUE(feed_recognition_audio(*stream, speech_like(16'000, {{0.3, true}, {0.5, false}}), 16'000));
    const auto result = finish_recognition_stream(std::move(*stream));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "hotel");
    engines::drop_speech_engine(std::move(*engine));
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST(RecognitionWorkerClient, AWorkerThatEndsInsideAnExchangeIsReportedWithItsExitCode) {
  struct Case {
    std::string name;
    Environment environment;
    Operation::Audio audio;
    // An ordinary exit is recorded with its own code. Death by a signal is recorded as 128 plus
    // the signal's number, so SIGABRT, 6 on Linux, gives 134.
    std::uint64_t exit_value;
  };
  // The crash case sends 16,000 samples at 16 kHz, one second of audio, which passes the runtime's
  // crash point of 0.5 s within a single exchange.
  const Case cases[] = {
      // 16,385 samples break the protocol: the worker ends with code 70.
      {"a protocol error", {}, {std::vector<float>(16'385, 0.0f), 16'000}, 70},
      // The runtime aborts inside the exchange.
      {"a native crash", {{"VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER", "0.5"}}, {std::vector<float>(16'000, 0.0f), 16'000},
       128 + SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(c.environment);
    auto engine = load_recognition_model(moonshine_models().path(), kModel, nullptr, workers.settings);
    ASSERT_TRUE(engine) << engine.error();
    // The client leaves this object in place after the failure, so its pid can still be read at
    // the end.
    RecognitionWorker& worker = *recognizer_of(*engine).worker;
    const auto begun = write_recognition_request(worker, 7, Operation{Operation::Begin{}}, nullptr, 20s);
    ASSERT_TRUE(begun) << begun.error();
    const auto audio = write_recognition_request(worker, 7, Operation{c.audio}, nullptr, 20s);
    ASSERT_FALSE(audio);
    // The caller gets the same text for both endings; only the recorded value tells them apart.
    EXPECT_EQ(audio.error(), "Recognition worker disconnected.");
    const auto events = workers.log->named("ipc-or-exit");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].model, kModel);
    EXPECT_EQ(events[0].pid, worker.pid);
    EXPECT_EQ(events[0].session, 7u);
    EXPECT_EQ(events[0].value, c.exit_value);
    EXPECT_TRUE(process_gone(worker.pid, 0ms)) << "terminated and waited for";
  }
}

TEST(RecognitionWorkerClient, DroppingAWorkerAsksItToShutDown) {
  struct Case {
    std::string name;
    bool killed_first;
    std::vector<std::string> events;
    // The value of "drop-complete": 1 when the worker acknowledged the shutdown, 0 when no
    // acknowledgement came.
    std::uint64_t acknowledged;
  };
  const Case cases[] = {
      {"a running worker", false, {"drop-start", "drop-complete"}, 1},
      {"a worker that already died", true, {"drop-start", "ipc-or-exit", "drop-complete"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers;
    auto engine = load_recognition_model(moonshine_models().path(), kModel, nullptr, workers.settings);
    ASSERT_TRUE(engine) << engine.error();
    WorkerRecognizer& recognizer = recognizer_of(*engine);
    const std::uint32_t pid = recognizer.worker->pid;
    if (c.killed_first) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
      // The drop must meet a worker that is already dead. Without this wait it could still find
      // one that is just ending, and the expected events would depend on timing.
      ASSERT_TRUE(process_gone(pid));
    }
    // The load has already recorded events; only those after this index belong to the drop.
    const auto before = workers.log->all().size();
    drop_recognition_worker(recognizer);
    EXPECT_FALSE(recognizer.worker);
    EXPECT_EQ(recognizer.model, "");
    EXPECT_EQ(recognizer.root, "");
    const auto all = workers.log->all();
    std::vector<std::string> names;
    for (std::size_t i = before; i < all.size(); ++i) {
      names.push_back(all[i].event);
      EXPECT_EQ(all[i].pid, pid);
      EXPECT_EQ(all[i].model, kModel);
      EXPECT_EQ(all[i].session, 0u);
    }
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(workers.log->named("drop-complete").at(0).value, c.acknowledged);
    if (c.killed_first) {
      // SIGKILL is 9, so the recorded value is 137.
      EXPECT_EQ(workers.log->named("ipc-or-exit").at(0).value, 128u + SIGKILL);
    }
    EXPECT_TRUE(process_gone(pid, 0ms));
    // The engine's own teardown finds nothing more to do.
    engines::drop_speech_engine(std::move(*engine));
    // The explicit drop emptied the recognizer, so a second teardown must not add a single event.
    EXPECT_EQ(workers.log->all().size(), all.size());
  }
}

TEST(RecognitionWorkerClient, ALowImpactWorkerRunsNiceOnTheTwoHighestProcessors) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);
  }
  // With just two processors, the two highest would be the whole set, and the comparison could not
  // tell a restricted worker from an ordinary one.
  if (allowed.size() < 3) GTEST_SKIP() << "this machine lets the test use fewer than three processors";

  TestWorkers workers;
  WorkerRecognizer recognizer(moonshine_models().path(), kModel, workers.settings);
  // Set before the load, because the load is what starts the worker.
  recognizer.low_impact = true;
  ASSERT_TRUE(load_model_in_worker(recognizer, nullptr));
  ASSERT_TRUE(recognizer.worker);
  const std::uint32_t pid = recognizer.worker->pid;

  // The nice value is the 19th field of /proc/<pid>/stat, counted after the command's parentheses.
  const std::string stat = proc_file(pid, "stat");
  // The command name may itself hold spaces or parentheses, so reading starts after the last
  // closing one; the 2 skips it and the space behind it. The first value is then field 3, which
  // puts field 19 at index 16.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  ASSERT_GT(values.size(), 16u);
  EXPECT_EQ(values[16], "10");

  cpu_set_t worker_set;
  CPU_ZERO(&worker_set);
  ASSERT_EQ(::sched_getaffinity(static_cast<pid_t>(pid), sizeof worker_set, &worker_set), 0);
  std::vector<int> worker_cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &worker_set)) worker_cpus.push_back(cpu);
  }
  // The list was filled in rising order, so its last two entries are the highest: 6 and 7 when 0
  // to 7 are allowed.
  EXPECT_EQ(worker_cpus, (std::vector<int>(allowed.end() - 2, allowed.end())));
  // The trailing NUL pins the value to exactly 1, since a longer value such as 10 would not match.
  EXPECT_NE(proc_file(pid, "environ").find(std::string("MOONSHINE_ORT_SINGLE_THREAD=1") + '\0'), std::string::npos);
  drop_recognition_worker(recognizer);
}

TEST(RecognitionWorkerClient, StagesAreReportedPerThreadWithAHeartbeatWhileWaiting) {
  std::vector<std::pair<std::string, std::uint64_t>> reports;
  // The heartbeat is 30 ms. The callback writes to a local vector by reference, so it must be
  // removed before the test ends.
  install_recognition_progress_reporter(
      [&](std::string_view stage, std::uint64_t ms) { reports.emplace_back(std::string(stage), ms); }, 30ms);
  report_recognition_stage("loading");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::pair<std::string, std::uint64_t>{"loading", 0}));

  // Waiting on a worker repeats the stage at most once per heartbeat, with its time so far.
  const auto until = Clock::now() + 5s;
  while (reports.size() < 3 && Clock::now() < until) ASSERT_TRUE(check_recognition_deadline(until, nullptr));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].first, "loading");
  // The first report came at 0 ms and two heartbeats of 30 ms have passed since, hence at least
  // 60.
  EXPECT_GE(reports[2].second, 60u);
  // The same stage keeps its start; another one starts again.
  report_recognition_stage("loading");
  EXPECT_GE(reports.back().second, 60u);
  report_recognition_stage("transcribing");
  EXPECT_EQ(reports.back(), (std::pair<std::string, std::uint64_t>{"transcribing", 0}));

  // Another thread has no reporter of its own.
  std::thread([] {
    report_recognition_stage("recovering");
    EXPECT_TRUE(check_recognition_deadline(Clock::now() + 1s, nullptr));
  }).join();
  EXPECT_EQ(reports.back().first, "transcribing");
  remove_recognition_progress_reporter();
  report_recognition_stage("loading");
  EXPECT_EQ(reports.back().first, "transcribing");

  std::atomic<bool> cancel{true};
  // A set flag ends the wait although a whole second is left; the next check has no flag and a
  // deadline already 1 ms past.
  EXPECT_EQ(check_recognition_deadline(Clock::now() + 1s, &cancel).error(), "Recognition cancelled.");
  EXPECT_EQ(check_recognition_deadline(Clock::now() - 1ms, nullptr).error(), "Recognition worker deadline exceeded.");
  cancel.store(false);
  // A flag that is present but not set changes nothing.
  EXPECT_TRUE(check_recognition_deadline(Clock::now() + 1s, &cancel));
}

}  // namespace
}  // namespace vx::dictation

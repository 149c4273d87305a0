#include "dictation/recognition/worker_stream.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <limits>

#include "dictation/recognition/standin_speech.hpp"
#include "dictation/recognition/streams.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "tools/tool_wav.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using test::recognition::Environment;
using test::recognition::EventLog;
using test::recognition::kModel;
using test::recognition::moonshine_models;
using test::recognition::process_gone;
using test::recognition::recognizer_of;
using test::recognition::speech_like;
using test::recognition::TestWorkers;

// Two spoken sentences, about four seconds at 22,050 Hz.
const test::MonoAudio& speech() {
  // Synthesised on the first call and shared by the tests after that. The heap object is never
  // deleted, so the returned reference stays valid until the process ends.
  static const test::MonoAudio* audio = [] {
    static test::TempDir dir;
    const auto wav = test::engines::espeak_wav(dir / "speech.wav", test::engines::kTwoSentences);
    auto read = test::read_mono_wav(wav);
    EXPECT_TRUE(read) << read.error();
    return new test::MonoAudio(std::move(*read));
  }();
  return *audio;
}

engines::SpeechEngine load(const TestWorkers& workers) {
  auto engine = load_recognition_model(moonshine_models().path(), kModel, nullptr, workers.settings);
  EXPECT_TRUE(engine) << engine.error();
  return std::move(*engine);
}

// One dictation's stream: the speech fed in blocks of `block_seconds` until the stream is
// interrupted, then finished. Keeps the text after every block.
struct StreamRun {
  // Holds a placeholder failure until the run ends; each return path of run_stream replaces it.
  Result<RecognitionResult> result = fail(std::string("not run"));
  std::vector<std::string> partials;
  // Set only when a feed leaves the stream marked interrupted. A run whose worker crashed but was
  // repaired by a replay keeps false.
  bool interrupted = false;
};

// Errors from begin and feed end up in `run.result` instead of failing the test here, so a caller
// must check `result` before reading its text.
StreamRun run_stream(engines::SpeechEngine& engine, double block_seconds = 0.5, const std::atomic<bool>* cancel = nullptr) {
  StreamRun run;
  auto stream = begin_recognition_stream(engine, cancel);
  if (!stream) {
    run.result = std::unexpected(stream.error());
    return run;
  }
  const auto& audio = speech();
  // Half a second at 22,050 Hz is 11,025 samples. The block must come to at least one sample,
  // because `at` advances by it and the loop would otherwise never end.
  const auto block = static_cast<std::size_t>(block_seconds * audio.rate);
  for (std::size_t at = 0; at < audio.samples.size(); at += block) {
    const auto piece = std::span(audio.samples).subspan(at, std::min(block, audio.samples.size() - at));
    if (auto fed = feed_recognition_audio(*stream, piece, audio.rate); !fed) {
      run.result = std::unexpected(fed.error());
      // The failed stream is closed here, not finished, so the feed's own error remains the
      // result.
      close_recognition_stream(std::move(*stream));
      return run;
    }
    // Stored before the interruption check, so the last entry also covers the block during which
    // the stream was interrupted.
    run.partials.push_back(*partial_recognition_text(*stream));
    // The recognition thread stops the dictation here.
    if (stream->worker()->interrupted) {
      run.interrupted = true;
      break;
    }
  }
  // An interrupted stream is finished too: that call turns the text so far into a result marked
  // incomplete.
  run.result = finish_recognition_stream(std::move(*stream));
  return run;
}

// The text of the speech through a worker that never fails.
const std::string& uninterrupted_text() {
  // Recognised once per process and then reused as the reference that repaired and spool-less runs
  // must match exactly.
  static const std::string text = [] {
    TestWorkers workers;
    auto engine = load(workers);
    const StreamRun run = run_stream(engine);
    EXPECT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->completeness, RecognitionCompleteness::complete);
    engines::drop_speech_engine(std::move(engine));
    return run.result ? run.result->text : std::string();
  }();
  return text;
}

std::size_t count(const EventLog& log, std::string_view name) { return log.named(name).size(); }

// The setting goes to each worker the test starts, so a fresh worker crashes at the same mark as
// the first unless the crash-once variable is set as well.
Environment crash_after(const std::string& seconds) { return {{"VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER", seconds}}; }

TEST(WorkerStreamReplay, OneWorkerCrashIsRepairedByReplayingTheStreamIntoAFreshWorker) {
  ASSERT_NE(uninterrupted_text(), "");
  test::TempDir dir;
  Environment environment = crash_after("2.0");
  // The marker file limits the crash to one worker: the first leaves it behind, and the
  // replacement runs to the end. The test later checks that the file exists, to prove that a crash
  // took place at all.
  environment.emplace_back("VOXTANE_MOONSHINE_STANDIN_CRASH_ONCE", (dir / "crashed").string());
  TestWorkers workers(environment);
  auto engine = load(workers);
  const StreamRun run = run_stream(engine);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_FALSE(run.interrupted);
  // Equal text shows that the replay neither lost nor doubled audio around the crash.
  EXPECT_EQ(run.result->text, uninterrupted_text());
  EXPECT_EQ(run.result->completeness, RecognitionCompleteness::complete);
  EXPECT_TRUE(run.result->warnings.empty());

  EXPECT_TRUE(std::filesystem::exists(dir / "crashed")) << "the first worker did crash";
  const auto retries = workers.log->named("retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].value, 1u);
  const auto loads = workers.log->named("load-start");
  ASSERT_EQ(loads.size(), 2u) << "one fresh worker";
  EXPECT_NE(loads[0].pid, loads[1].pid);
  // A process ended by a signal is reported as 128 plus the signal number. SIGABRT is 6 on Linux,
  // so the value is 134.
  EXPECT_EQ(workers.log->named("ipc-or-exit").at(0).value, 128u + SIGABRT);
  EXPECT_EQ(count(*workers.log, "review-required"), 0u);
  EXPECT_EQ(workers.log->named("finish-result").at(0).value, 1u);
  // With a wait of 0 ms the crashed process must already be gone; one that lingers fails the
  // check.
  EXPECT_TRUE(process_gone(loads[0].pid, 0ms));
  engines::drop_speech_engine(std::move(engine));
}

TEST(WorkerStreamReplay, ASecondCrashKeepsTheTextSoFarForReview) {
  // No crash-once marker here, so the replacement worker crashes too while the stream is replayed
  // into it.
  TestWorkers workers(crash_after("2.0"));
  auto engine = load(workers);
  // The reference points into the recognizer that the engine owns, which lets the test look at the
  // worker until the engine is dropped at the end.
  WorkerRecognizer& recognizer = recognizer_of(engine);
  auto stream = begin_recognition_stream(engine);
  ASSERT_TRUE(stream) << stream.error();
  const auto& audio = speech();
  // Quarter-second blocks, 5,512 samples at 22,050 Hz, keep `last_text` close to the moment of the
  // crash.
  const auto block = audio.rate / 4;
  std::string last_text;
  std::size_t at = 0;
  // `at` moves on before the interrupted mark is tested, so after the loop it points at the first
  // sample that was never fed. The feed after the review starts there.
  for (; at < audio.samples.size() && !stream->worker()->interrupted; at += block) {
    const auto piece = std::span(audio.samples).subspan(at, std::min<std::size_t>(block, audio.samples.size() - at));
    ASSERT_TRUE(feed_recognition_audio(*stream, piece, audio.rate)) << "worker failures are never returned";
    last_text = *partial_recognition_text(*stream);
  }
  ASSERT_TRUE(stream->worker()->interrupted);
  EXPECT_NE(last_text, "") << "text had come before the crash";
  EXPECT_FALSE(recognizer.worker) << "the review closed the worker";

  // Audio after the review is taken and goes nowhere.
  const auto recorded = workers.log->all().size();
  // Some audio must be left over, or the next feed would be empty and prove nothing about audio
  // that arrives after the review.
  ASSERT_LT(at, audio.samples.size());
  EXPECT_TRUE(feed_recognition_audio(*stream, std::span(audio.samples).subspan(at), audio.rate));
  EXPECT_EQ(workers.log->all().size(), recorded) << "no request, no fresh worker";

  const auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result) << result.error();
  // Finishing adds nothing to the text: the worker is closed by now, so the last partial text is
  // all there is.
  EXPECT_EQ(result->text, last_text);
  EXPECT_EQ(result->completeness, RecognitionCompleteness::incomplete);
  EXPECT_EQ(result->warnings, std::vector<std::string>{std::string("Recognition was interrupted. Available raw text is incomplete and requires review; unrecognized audio may remain.")});
  EXPECT_TRUE(result->segments.empty());

  // The second worker gives no first result, and its exit leads to the review with no second
  // retry. The log ends at finish-start because no worker is left to answer the finish.
  EXPECT_EQ(workers.log->milestones(),
            (std::vector<std::string>{"load-start", "load-complete", "first-result", "ipc-or-exit", "retry",
                                      "load-start", "load-complete", "ipc-or-exit", "review-required", "finish-start"}));
  const auto review = workers.log->named("review-required").at(0);
  EXPECT_GT(review.ms, 0u);
  // Retry and review carry the same session id, so replacing the worker does not give the stream a
  // new one.
  EXPECT_EQ(review.session, workers.log->named("retry").at(0).session);
  for (const auto& start : workers.log->named("load-start")) EXPECT_TRUE(process_gone(start.pid, 0ms));
  engines::drop_speech_engine(std::move(engine));
}

// Runs each case in which a replay is ruled out. A crash must then lead to review without a fresh
// worker, while a stream that does not crash must still give the full text.
TEST(WorkerStreamReplay, WithoutItsSpoolAStreamGoesStraightToReviewAndOtherwiseOn) {
  enum class Mark { retried, low_impact, spool_cap, free_space_low, free_space_unknown };
  struct Case {
    std::string name;
    Mark mark;
    bool crash;
    std::size_t unavailable;  // "replay-unavailable" records
  };
  // The first two rows expect no replay-unavailable record although they cannot retry. The other
  // four expect exactly one, logged when the spool is given up, whether or not a crash follows.
  const Case cases[] = {
      {"a stream begun on a retried load", Mark::retried, true, 0},
      {"a stream on a low-impact worker", Mark::low_impact, true, 0},
      {"a spool past its cap, then a crash", Mark::spool_cap, true, 1},
      {"a spool past its cap, no crash", Mark::spool_cap, false, 1},
      {"too little free room beside the spool", Mark::free_space_low, false, 1},
      {"free room that cannot be read", Mark::free_space_unknown, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(c.crash ? crash_after("2.0") : Environment{});
    // The frames are spooled as JSON text, so the cap fills quickly: 44,100 samples, two seconds
    // at 22,050 Hz, reach 220,500 bytes at five characters each.
    if (c.mark == Mark::spool_cap) workers.settings->replay.spool_bytes = 200'000;
    if (c.mark == Mark::free_space_low) {
      // 536,870,912 bytes are 512 MiB, so this reports 100,000 bytes more than that, and the row
      // still expects the spool to be given up.
      workers.settings->spool_place.free_bytes = [] { return Result<std::uint64_t>(536'870'912 + 100'000); };
    }
    if (c.mark == Mark::free_space_unknown) {
      // A failed query must count as too little room, not as unlimited room.
      workers.settings->spool_place.free_bytes = [] { return Result<std::uint64_t>(fail(std::string("no statvfs"))); };
    }
    // Built by hand because the two marks belong at different moments: `low_impact` has to be set
    // when the worker loads, `retried` on the recognizer once it is loaded.
    auto standalone = std::make_unique<WorkerRecognizer>(moonshine_models().path(), kModel, workers.settings);
    standalone->low_impact = c.mark == Mark::low_impact;
    ASSERT_TRUE(load_model_in_worker(*standalone, nullptr));
    standalone->retried = c.mark == Mark::retried;
    // Taken before ownership moves into the engine; it stays usable until the engine is dropped at
    // the end of the pass.
    WorkerRecognizer* recognizer = standalone.get();
    engines::SpeechEngine engine(std::make_unique<engines::WorkerEngine>(std::move(standalone)));

    const StreamRun run = run_stream(engine);
    // Beginning the stream clears the mark, so a retried load costs only the first stream its
    // retry.
    EXPECT_FALSE(recognizer->retried) << "the stream took the mark";
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(count(*workers.log, "replay-unavailable"), c.unavailable);
    EXPECT_EQ(count(*workers.log, "retry"), 0u);
    EXPECT_EQ(count(*workers.log, "load-start"), 1u) << "no fresh worker";
    if (c.crash) {
      EXPECT_TRUE(run.interrupted);
      EXPECT_EQ(count(*workers.log, "review-required"), 1u);
      EXPECT_EQ(run.result->completeness, RecognitionCompleteness::incomplete);
    } else {
      EXPECT_FALSE(run.interrupted);
      EXPECT_EQ(run.result->text, uninterrupted_text()) << "the dictation went on";
      EXPECT_EQ(run.result->completeness, RecognitionCompleteness::complete);
    }
    engines::drop_speech_engine(std::move(engine));
  }
}

TEST(WorkerStreamCancel, ACancelDuringAFeedEndsTheStreamWithoutReview) {
  TestWorkers workers;
  std::atomic<bool> cancel{false};
  // A copy of the settings, so the wrapped recorder applies to this load alone. The wrapper keeps
  // the earlier recorder by value and still passes each event on to the shared log.
  auto settings = std::make_shared<RecognitionWorkerSettings>(*workers.settings);
  settings->record_event = [record = workers.settings->record_event, &cancel](
                               std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t session,
                               std::uint64_t ms, std::uint64_t value) {
    record(event, model, pid, session, ms, value);
    // The first text arrives in the middle of the feed.
    if (event == "first-result") cancel.store(true);
  };
  auto loaded = load_recognition_model(moonshine_models().path(), kModel, nullptr, settings);
  ASSERT_TRUE(loaded) << loaded.error();
  WorkerRecognizer& recognizer = recognizer_of(*loaded);
  const std::uint32_t pid = recognizer.worker->pid;
  auto stream = begin_recognition_stream(*loaded, &cancel);
  ASSERT_TRUE(stream);
  const auto& audio = speech();
  // All the speech goes in with one call, which is split into frames of at most 16,384 samples.
  // The first text raises the flag between frames, so the call itself must notice it and return
  // the error.
  const auto fed = feed_recognition_audio(*stream, audio.samples, audio.rate);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "Recognition cancelled.");
  EXPECT_FALSE(stream->worker()->interrupted);
  // The cancellation sticks: the partial text and the finish report it as well, and no text so far
  // is handed out.
  EXPECT_EQ(partial_recognition_text(*stream).error(), "Recognition cancelled.");
  EXPECT_EQ(finish_recognition_stream(std::move(*stream)).error(), "Recognition cancelled.");
  EXPECT_EQ(count(*workers.log, "review-required"), 0u);
  EXPECT_EQ(count(*workers.log, "retry"), 0u);
  EXPECT_FALSE(recognizer.worker) << "a cancelled stream leaves its worker mid-stream, so it is closed";
  EXPECT_TRUE(process_gone(pid, 0ms));
  engines::drop_speech_engine(std::move(*loaded));
}

TEST(WorkerStreamClose, ClosingAnUnfinishedStreamEndsItsWorkerAndAFinishedOneKeepsIt) {
  TestWorkers workers;
  auto engine = load(workers);
  WorkerRecognizer& recognizer = recognizer_of(engine);
  const std::uint32_t first = recognizer.worker->pid;
  auto stream = begin_recognition_stream(engine);
  ASSERT_TRUE(stream);
  // Copied now because closing consumes the stream; later sessions are compared with it.
  const std::uint64_t first_session = stream->worker()->session;
  ASSERT_TRUE(feed_recognition_audio(*stream, speech_like(16'000, {{0.3, true}}), 16'000));
  close_recognition_stream(std::move(*stream));
  EXPECT_FALSE(recognizer.worker);
  EXPECT_TRUE(process_gone(first, 0ms));

  // The next stream starts a fresh worker; a finished stream leaves it for the one after.
  for (int round = 0; round < 2; ++round) {
    // In the first round the recognizer has no worker, so begin has to load one. In the second
    // round it finds the worker that the finished stream left.
    auto next = begin_recognition_stream(engine);
    ASSERT_TRUE(next) << next.error();
    EXPECT_GT(next->worker()->session, first_session);
    ASSERT_TRUE(feed_recognition_audio(*next, speech_like(16'000, {{0.3, true}, {0.5, false}}), 16'000));
    const auto result = finish_recognition_stream(std::move(*next));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "hotel");
    ASSERT_TRUE(recognizer.worker);
    EXPECT_NE(recognizer.worker->pid, first);
  }
  // One load by the test and one by the first round; a third would mean that the finished stream
  // had not kept its worker.
  EXPECT_EQ(count(*workers.log, "load-start"), 2u);
  engines::drop_speech_engine(std::move(engine));
}

TEST(WorkerStreamBegin, ABeginThatFailsGetsOneFreshWorkerUnlessTheLoadWasRetried) {
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "after a retried load" : "after a first load");
    TestWorkers workers;
    auto engine = load(workers);
    WorkerRecognizer& recognizer = recognizer_of(engine);
    const std::uint32_t dead = recognizer.worker->pid;
    // Killed from outside, so the recognizer still holds a worker that looks usable and begin is
    // the first to find it dead.
    ASSERT_EQ(::kill(static_cast<pid_t>(dead), SIGKILL), 0);
    // Waits for the process to go, since a begin sent too early might still reach it.
    ASSERT_TRUE(process_gone(dead));
    recognizer.retried = retried;
    auto stream = begin_recognition_stream(engine);
    if (retried) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error(), "Recognition retry exhausted before the stream began.");
      EXPECT_FALSE(recognizer.worker);
      EXPECT_EQ(count(*workers.log, "load-start"), 1u);
    } else {
      ASSERT_TRUE(stream) << stream.error();
      EXPECT_TRUE(stream->worker()->retry_used);
      EXPECT_FALSE(stream->worker()->spool) << "the fresh worker was its one retry";
      EXPECT_EQ(count(*workers.log, "load-start"), 2u);
      ASSERT_TRUE(feed_recognition_audio(*stream, speech_like(16'000, {{0.3, true}, {0.5, false}}), 16'000));
      EXPECT_EQ(finish_recognition_stream(std::move(*stream))->text, "hotel");
    }
    // Both passes log the dead worker once; they differ only in whether a fresh one may follow.
    EXPECT_EQ(count(*workers.log, "ipc-or-exit"), 1u);
    engines::drop_speech_engine(std::move(engine));
  }
}

TEST(WorkerStreamFeed, SamplesAreCleanedSplitAndCheckedForTheirRate) {
  TestWorkers workers;
  auto engine = load(workers);
  WorkerRecognizer& recognizer = recognizer_of(engine);
  auto stream = begin_recognition_stream(engine);
  ASSERT_TRUE(stream);
  WorkerStream& worker_stream = *stream->worker();
  ASSERT_TRUE(worker_stream.spool);

  // The worker ends on any sample it cannot take; these reach it cleaned.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // One sample for each cleaning rule: the NaN and both infinities become 0, 1.5 and -3 are
  // clamped to 1 and -1, and 0.25 passes unchanged. The JSON body checked below shows the result.
  const std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1.5f, -3.0f, 0.25f};
  // The counter goes up by one per request, which makes the splitting visible: one request for six
  // samples, three more for 40,000.
  const std::uint64_t before = recognizer.worker->counter;
  ASSERT_TRUE(feed_recognition_audio(*stream, odd, 16'000));
  EXPECT_EQ(recognizer.worker->counter, before + 1);
  // 40,000 samples go as 16,384 + 16,384 + 7,232.
  ASSERT_TRUE(feed_recognition_audio(*stream, std::vector<float>(40'000, 0.0f), 384'000));
  EXPECT_EQ(recognizer.worker->counter, before + 4);
  EXPECT_FALSE(worker_stream.interrupted);
  EXPECT_EQ(count(*workers.log, "ipc-or-exit"), 0u);

  // The spool holds exactly the cleaned frames, replayable as sent.
  const platform::File& file = *worker_stream.spool->file.file;
  // A spooled frame is a four-byte length followed by that many bytes of JSON. The first audio
  // frame lies at offset 0, so the Begin request is not in the spool.
  std::array<std::byte, 4> header{};
  ASSERT_TRUE(file.read_exact_at(0, header));
  const auto length = read_recognition_frame_length(header);
  ASSERT_TRUE(length);
  std::string body(*length, '\0');
  ASSERT_TRUE(file.read_exact_at(4, std::as_writable_bytes(std::span(body))));
  EXPECT_EQ(body, R"({"op":"Audio","samples":[0,0,0,1,-1,0.25],"rate":16000})");

  // The values just outside the accepted range of 1 to 384,000; the upper limit itself was
  // accepted above.
  for (const std::uint32_t rate : {0u, 384'001u}) {
    EXPECT_EQ(feed_recognition_audio(*stream, odd, rate).error(), "Invalid input sample rate.") << rate;
  }
  // An acknowledgement carries no text, so it is refused where a text reply is due.
  EXPECT_EQ(apply_worker_text_reply(worker_stream, Reply{Reply::Ack{}}).error(), "Unexpected recognition response.");
  close_recognition_stream(std::move(*stream));
  // Closing the unfinished stream took the worker away. A bare request then fails; only begin
  // loads a fresh worker.
  EXPECT_EQ(send_worker_request(recognizer, 1, Operation{Operation::Begin{}}, nullptr).error(),
            "Recognition worker is unavailable.");
  engines::drop_speech_engine(std::move(engine));
}

// The counter is shared by the whole process, so the test has to put it back for the tests that
// run after it.
TEST(WorkerStreamSessions, SessionIdsComeFromOneCounterUntilItIsExhausted) {
  const auto first = take_recognition_session_id();
  ASSERT_TRUE(first);
  EXPECT_EQ(*take_recognition_session_id(), *first + 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  set_recognition_session_counter(kMax - 1);
  // The largest value itself is never handed out: the counter stops there and keeps failing
  // instead of wrapping round to ids already used.
  EXPECT_EQ(*take_recognition_session_id(), kMax - 1);
  EXPECT_EQ(take_recognition_session_id().error(), "Recognition session ID exhausted.");
  EXPECT_EQ(take_recognition_session_id().error(), "Recognition session ID exhausted.");
  // `first` and `first + 1` were handed out above, so the count resumes at the next unused id.
  set_recognition_session_counter(*first + 2);
}

}  // namespace
}  // namespace vx::dictation

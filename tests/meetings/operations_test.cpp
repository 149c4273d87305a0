/*
 * Checks the life of a meeting operation. A begin saves the busy status and registers the meeting
 * with a CancelToken; a cancel sets that token and saves "cancelled" but keeps the registration,
 * so new work stays blocked until the job itself calls finish. The finish takes the registered
 * token, stores the notes or the failure unless the operation was cancelled, and removes the
 * registration. Tables cover the status rules, threads cover the races, and a poisoned lock stands
 * for a registry that cannot be used. The last tests cover the wait for a speech model to be
 * unloaded.
 */
#include "meetings/operations.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/task_pool.hpp"
#include "meetings/library_fixture.hpp"
#include "models/resource_support.hpp"

namespace vx::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A begin is refused with the first message while an operation runs or the stored status says so,
// and with the second once that operation is cancelled but its job has not finished.
constexpr std::string_view kActive = "This meeting already has an active operation.";
constexpr std::string_view kStillStopping = "The previous meeting operation is still stopping.";
constexpr std::string_view kCancelled = "Meeting operation cancelled.";
constexpr std::string_view kNotCurrent = "The meeting operation is no longer current.";
constexpr std::string_view kLockFailed = "Meeting operation lock failed.";

// Marks a lock poisoned the way a failing holder does.
template <typename Lock>
void poison(Lock& lock) {
  // The guard needs a name: a temporary would be released before the throw, and the lock would not
  // see the exception pass. Catching it here lets the test go on with the lock still poisoned.
  try {
    auto guard = lock.lock();
    throw 1;
  } catch (int) {
  }
}

class MeetingOperationsTest : public test::LibraryFixture {
 protected:
  // A record on disk, with its mixed audio so that its display status without text is "ready".
  MeetingRecord stored(std::string id, std::string_view status = "ready", std::string transcript = "") {
    MeetingRecord r = record(std::move(id));
    r.detail.summary.status = std::string(status);
    r.detail.transcript = std::move(transcript);
    // Blank text such as two spaces counts as present here, although a failed transcription treats
    // it as no transcript.
    r.detail.summary.has_transcript = !r.detail.transcript.empty();
    write_record(r);
    write_wav(meetings() / (r.detail.summary.id + ".wav"), 1'600);
    return r;
  }
  std::string file(std::string_view id) { return test::read_text_file(meetings() / (std::string(id) + ".json")); }
  MeetingDetail load(std::string_view id) {
    auto loaded = load_meeting_locked(library(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : MeetingDetail{};
  }
  bool registered(std::string_view id) {
    auto operations = library().operations.lock();
    // A poisoned registry also answers false, so this cannot show whether a meeting is registered
    // once the lock has failed.
    return operations && (*operations)->contains(std::string(id));
  }
  // Turns success into a plain word, so tables and threads can compare one string for both
  // outcomes.
  static std::string outcome(const Result<BegunOperation>& begun) { return begun ? "begun" : begun.error(); }
};

TEST_F(MeetingOperationsTest, BeginChecksTheStoredStateAndRecognition) {
  // A busy status refuses new work, with one exception: "importing" may begin "importing" again. A
  // cancelled meeting takes a transcription but no import. Incomplete recognition blocks notes and
  // titles, not a new transcription, and the warnings decide further: a section reported as
  // omitted lets notes begin, while a failed speaker labeling does not.
  const struct {
    std::string_view stored_status;
    RecognitionCompleteness completeness;
    std::vector<std::string> warnings;
    std::string_view new_state;
    std::string_view expected;
  } cases[] = {
      {"ready", RecognitionCompleteness::complete, {}, "transcribing", "begun"},
      {"transcribing", RecognitionCompleteness::complete, {}, "transcribing", kActive},
      {"recording", RecognitionCompleteness::complete, {}, "processingNotes", kActive},
      {"generatingTitle", RecognitionCompleteness::complete, {}, "transcribing", kActive},
      {"importing", RecognitionCompleteness::complete, {}, "importing", "begun"},
      {"importing", RecognitionCompleteness::complete, {}, "transcribing", kActive},
      {"cancelled", RecognitionCompleteness::complete, {}, "importing", "Media import cancelled."},
      {"cancelled", RecognitionCompleteness::complete, {}, "transcribing", "begun"},
      {"ready", RecognitionCompleteness::incomplete, {}, "processingNotes",
       "Recognition is incomplete. Retry transcription before generating notes or a title."},
      {"ready", RecognitionCompleteness::incomplete, {"This section was omitted"}, "processingNotes", "begun"},
      {"ready", RecognitionCompleteness::incomplete, {"Speaker labeling failed: the worker ended."}, "processingNotes",
       "Recognition is incomplete. Retry transcription before generating notes or a title."},
      {"ready", RecognitionCompleteness::incomplete, {}, "generatingTitle",
       "Recognition is incomplete. Retry transcription before generating notes or a title."},
      {"ready", RecognitionCompleteness::incomplete, {}, "transcribing", "begun"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case means that nothing is registered for it, so kActive in this table
    // comes from the stored status alone.
    const std::string id = "m" + std::to_string(n++);
    MeetingRecord r = record(id);
    r.detail.summary.status = std::string(c.stored_status);
    r.detail.recognition_completeness = c.completeness;
    r.detail.recognition_warnings = c.warnings;
    // A begin that succeeds must clear this error; a refused one must keep it, which the
    // comparison of the whole file covers.
    r.detail.error = "An earlier failure.";
    write_record(r);
    const std::string before = file(id);
    const std::uint64_t revision = library().revision.load();

    auto begun = begin_meeting_operation(library(), id, c.new_state);
    EXPECT_EQ(outcome(begun), c.expected) << id;
    if (begun) {
      EXPECT_EQ(begun->record.detail.summary.status, c.new_state) << id;
      EXPECT_EQ(load(id).summary.status, c.new_state) << id;
      EXPECT_EQ(load(id).error, std::nullopt) << id;
      EXPECT_FALSE(begun->token.cancelled());
      EXPECT_TRUE(registered(id)) << id;
      EXPECT_EQ(library().revision.load(), revision + 1) << id;
    } else {
      EXPECT_EQ(file(id), before) << id;
      EXPECT_FALSE(registered(id)) << id;
    }
  }
}

TEST_F(MeetingOperationsTest, AFailedSaveRegistersNothing) {
  // A record that loads but cannot be saved: its title is blank.
  MeetingRecord r = record("m1");
  r.detail.summary.title = "   ";
  write_record(r);
  const std::string before = file("m1");
  EXPECT_EQ(outcome(begin_meeting_operation(library(), "m1", "transcribing")),
            "Meeting titles must contain 1–1,024 bytes without control characters.");
  // A registration left behind would block the meeting for good, because no job would hold the
  // token needed to finish it.
  EXPECT_FALSE(registered("m1"));
  EXPECT_EQ(file("m1"), before);
}

TEST_F(MeetingOperationsTest, BeginCancelsTheAutomaticTitleFirst) {
  stored("m1");
  // Copies of a token share one flag, so the test can watch its own copy while the begin cancels
  // the stored one.
  CancelToken title;
  **library().titles->title_job.lock() = title;
  ASSERT_TRUE(begin_meeting_operation(library(), "m1", "transcribing"));
  EXPECT_TRUE(title.cancelled());
}

TEST_F(MeetingOperationsTest, ACancelledJobStillStopsNewWorkUntilItFinishes) {
  stored("m1", "ready", "Hello there.");
  auto begun = begin_meeting_operation(library(), "m1", "transcribing");
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(outcome(begin_meeting_operation(library(), "m1", "transcribing")), kActive);

  // The job polls its token on a thread of its own while this thread cancels.
  std::promise<void> seen;
  // The token is captured by value and still sees the cancel through the shared flag. The thread
  // is declared after the promise, so it is joined before the promise is destroyed. The deadline
  // keeps a missed cancel from hanging the test.
  std::jthread job([&, token = begun->token] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!token.cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    seen.set_value();
  });
  ASSERT_TRUE(cancel_meeting_operation(library(), "m1"));
  // The promise is also fulfilled when the deadline passes, so this shows just that the loop
  // ended; the next check shows that the token was set.
  ASSERT_EQ(seen.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(begun->token.cancelled());
  const MeetingDetail cancelled = load("m1");
  EXPECT_EQ(cancelled.summary.status, "cancelled");
  EXPECT_EQ(cancelled.error, "Operation cancelled. Saved audio and completed text were preserved.");
  EXPECT_EQ(cancelled.transcript, "Hello there.");
  // Taken after the cancel and compared after the job's finish, which must not write to the record
  // again.
  const std::string after_cancel = file("m1");

  // The stored "cancelled" alone would allow a transcription to begin; the registration is what
  // still refuses it.
  EXPECT_EQ(outcome(begin_meeting_operation(library(), "m1", "transcribing")), kStillStopping);
  // Another token is not this operation's: refused, and the registration stays.
  EXPECT_EQ(finish_meeting_operation(library(), "m1", CancelToken{}, std::string("Notes"), OperationKind::notes).error(),
            kNotCurrent);
  EXPECT_TRUE(registered("m1"));
  // The job's own finish drops even a result in hand.
  EXPECT_EQ(
      finish_meeting_operation(library(), "m1", begun->token, std::string("Notes"), OperationKind::notes).error(),
      kCancelled);
  EXPECT_EQ(file("m1"), after_cancel);
  EXPECT_FALSE(registered("m1"));
  // The same token is refused the second time, because the first finish removed the registration
  // it belonged to.
  EXPECT_EQ(finish_meeting_operation(library(), "m1", begun->token, fail("late"), OperationKind::transcript).error(),
            kNotCurrent);
  EXPECT_EQ(outcome(begin_meeting_operation(library(), "m1", "transcribing")), "begun");
}

TEST_F(MeetingOperationsTest, CancelSetsTheTokenEvenWhenTheRecordNoLongerLoads) {
  stored("m1");
  auto begun = begin_meeting_operation(library(), "m1", "transcribing");
  ASSERT_TRUE(begun) << begun.error();
  // The text is 20 bytes long and breaks off after the comma, so the parser fails at column 21.
  // The cancel reports that, yet the token is set all the same, and a running job can stop.
  test::write_text_file(meetings() / "m1.json", "{\"schemaVersion\": 1,");
  EXPECT_EQ(cancel_meeting_operation(library(), "m1").error(),
            "Invalid data in m1.json at line 1, column 21. The original file was preserved.");
  EXPECT_TRUE(begun->token.cancelled());
}

TEST_F(MeetingOperationsTest, CancelRefusesRecordingsAndLeavesIdleMeetingsAlone) {
  // Nothing is registered for these meetings, so each answer comes from the id and the record. A
  // recording has to finish saving first, and a meeting with no work to stop succeeds without a
  // rewrite. "../m1" is refused as an identifier, while "gone" passes that check and fails when
  // its file is read.
  const struct {
    std::string id;
    std::string_view status;  // empty: no record
    std::string expected;     // empty: success
  } cases[] = {
      {"rec", "recording", "Wait for the recording to finish saving before cancelling or deleting it."},
      {"fin", "finalizing", "Wait for the recording to finish saving before cancelling or deleting it."},
      {"idle", "transcribed", ""},
      {"done", "cancelled", ""},
      {"../m1", "", "Invalid record identifier."},
      {"gone", "", "Cannot read " + (meetings() / "gone.json").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    if (!c.status.empty()) stored(c.id, c.status, "Text.");
    const std::string before = c.status.empty() ? "" : file(c.id);
    auto cancelled = cancel_meeting_operation(library(), c.id);
    EXPECT_EQ(cancelled ? "" : cancelled.error(), c.expected) << c.id;
    if (!c.status.empty()) {
      EXPECT_EQ(file(c.id), before) << c.id;
    }
  }
}

TEST_F(MeetingOperationsTest, FinishStoresTheOutcome) {
  // Each "ü" takes two bytes, so the text has 10,000. The caller gets all of it, but the record
  // keeps 2 x 2,048 = 4,096 bytes, which is 2,048 whole characters.
  const std::string long_failure = [] {
    std::string text;
    for (int i = 0; i < 5'000; ++i) text += "ü";
    return text;
  }();
  // After a failure the status falls back to what the meeting still has: "transcribed" with a
  // transcript and "ready" for failed notes without one. A failed transcription without usable
  // text gives "failed" instead. The oversized notes are one byte above 2 MiB, and the NUL case
  // passes its length of 3 because the string would otherwise end after the "a".
  const struct {
    std::string_view name;
    std::string transcript;
    OperationOutcome outcome;
    OperationKind kind;
    std::string answer;  // the error, or "saved"
    std::string_view status;
    std::optional<std::string> error;
    std::string notes;
  } cases[] = {
      {"notes", "Hello.", std::string("- Decide the date"), OperationKind::notes, "saved", "processed", std::nullopt,
       "- Decide the date"},
      {"blank notes", "Hello.", std::string(" \n\t"), OperationKind::notes, "The model returned no text.", "transcribed",
       "The model returned no text.", ""},
      {"oversized notes", "Hello.", std::string(2 * 1024 * 1024 + 1, 'n'), OperationKind::notes,
       "Notes exceeds the 2 MiB text limit or contains a null character.", "transcribed",
       "Notes exceeds the 2 MiB text limit or contains a null character.", ""},
      {"notes with NUL", "Hello.", std::string("a\0b", 3), OperationKind::notes,
       "Notes exceeds the 2 MiB text limit or contains a null character.", "transcribed",
       "Notes exceeds the 2 MiB text limit or contains a null character.", ""},
      {"failed notes", "", fail("The model is unavailable."), OperationKind::notes, "The model is unavailable.", "ready",
       "The model is unavailable.", ""},
      {"transcript failure with transcript", "Hello.", fail("The engine stopped."), OperationKind::transcript,
       "The engine stopped.", "transcribed", "The engine stopped.", ""},
      {"transcript failure without transcript", "  ", fail("The engine stopped."), OperationKind::transcript,
       "The engine stopped.", "failed", "The engine stopped.", ""},
      {"long failure", "Hello.", fail(long_failure), OperationKind::transcript, long_failure, "transcribed",
       long_failure.substr(0, 2 * 2'048), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    stored(id, "ready", c.transcript);
    auto begun = begin_meeting_operation(library(), id, c.kind == OperationKind::notes ? "processingNotes" : "transcribing");
    ASSERT_TRUE(begun) << begun.error();
    auto finished = finish_meeting_operation(library(), id, begun->token, c.outcome, c.kind);
    // The finish returns an error both for a job that failed and for a result that cannot be
    // stored, so a finish that saved the failure still reads as failed here.
    EXPECT_EQ(finished ? "saved" : finished.error(), c.answer) << c.name;
    const MeetingDetail d = load(id);
    EXPECT_EQ(d.summary.status, c.status) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(d.notes, c.notes) << c.name;
    EXPECT_EQ(d.transcript, c.transcript) << c.name;
    if (finished) {
      EXPECT_EQ(*finished, d) << c.name;
    }
    // The registration goes even when the outcome was an error; otherwise the meeting could not be
    // tried again.
    EXPECT_FALSE(registered(id)) << c.name;
  }
}

TEST_F(MeetingOperationsTest, OneOfSixteenConcurrentBeginsWins) {
  stored("m1");
  constexpr int kThreads = 16;
  // No thread passes the latch until all 16 have arrived, so the begins really compete instead of
  // following the creation of the threads.
  std::latch start(kThreads);
  // Sized in advance, so each thread writes to its own element and no lock is needed.
  std::vector<std::string> outcomes(kThreads);
  {
    // The inner block ends by joining the threads, so the outcomes are complete before they are
    // counted.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = outcome(begin_meeting_operation(library(), "m1", "transcribing"));
      });
    }
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "begun"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), std::string(kActive)), kThreads - 1);
}

TEST_F(MeetingOperationsTest, BeginCancelAndFinishLoopsLeaveOnlyAllowedStates) {
  const std::vector<std::string> ids = {"m1", "m2"};
  for (const std::string& id : ids) stored(id, "ready", "Hello.");
  // Two meetings with two note jobs and one canceller each make six tasks, within the pool's 8.
  TaskPool pool(8);
  constexpr int kRounds = 100;
  std::atomic<int> unexpected = 0;
  std::mutex seen_mutex;
  std::set<std::string> seen;
  // Texts outside the allowed list are counted and kept once each for the failure message. The
  // mutex guards the set alone, since the counter is atomic.
  const auto note = [&](const std::string& text, std::initializer_list<std::string_view> allowed) {
    if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
      ++unexpected;
      std::lock_guard lock(seen_mutex);
      seen.insert(text);
    }
  };
  std::vector<std::future<void>> done;
  for (const std::string& id : ids) {
    for (int worker = 0; worker < 2; ++worker) {
      // A promise cannot be copied; the shared pointer lets the lambda be copied and keeps the
      // promise alive until the task has fulfilled it.
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      // The id, the worker number and the promise are captured by value because the loops move on.
      // The rest is captured by reference, so the test must wait for all tasks before its locals
      // go.
      ASSERT_TRUE(pool.submit("notes job", [&, id, worker, finished] {
        for (int round = 0; round < kRounds; ++round) {
          auto begun = begin_meeting_operation(library(), id, "processingNotes");
          if (!begun) {
            note(begun.error(), {kActive, kStillStopping});
            continue;
          }
          // Worker 0 fails in rounds 0, 3, 6 and so on, worker 1 in rounds 2, 5, 8, so the two do
          // not fail in the same round. Each begin that succeeds is followed by a finish, or the
          // meeting would stay blocked for the remaining rounds.
          OperationOutcome result = (round + worker) % 3 == 0 ? OperationOutcome(fail("The model is unavailable."))
                                                               : OperationOutcome(std::string("Notes."));
          auto ended = finish_meeting_operation(library(), id, begun->token, result, OperationKind::notes);
          note(ended ? std::string("saved") : ended.error(), {"saved", kCancelled, "The model is unavailable."});
        }
        finished->set_value();
      }));
    }
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    ASSERT_TRUE(pool.submit("cancel", [&, id, finished] {
      for (int round = 0; round < kRounds; ++round) {
        auto cancelled = cancel_meeting_operation(library(), id);
        // A cancel has to succeed at any moment, whether a job is running, still stopping or
        // already finished.
        note(cancelled ? std::string("ok") : cancelled.error(), {"ok"});
      }
      finished->set_value();
    }));
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(120s), std::future_status::ready) << "a loop did not end";
  EXPECT_EQ(unexpected.load(), 0) << [&] {
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    return all;
  }();
  for (const std::string& id : ids) {
    EXPECT_FALSE(registered(id)) << id;
    const std::string status = load(id).summary.status;
    // Which status is last depends on the timing: "cancelled" after an effective cancel,
    // "processed" once notes were saved, "transcribed" when a run failed with no notes stored.
    EXPECT_TRUE(status == "cancelled" || status == "processed" || status == "transcribed") << status;
    // Every job has finished: the meeting takes a new operation.
    EXPECT_EQ(outcome(begin_meeting_operation(library(), id, "processingNotes")), "begun") << id;
  }
}

TEST_F(MeetingOperationsTest, APoisonedRegistryRefusesBeginFinishAndCancel) {
  stored("m1");
  auto begun = begin_meeting_operation(library(), "m1", "transcribing");
  ASSERT_TRUE(begun) << begun.error();
  // The first meeting is begun before the lock is poisoned, so finish and cancel have a real
  // operation to refuse; the second is idle and tests the begin.
  stored("m2");
  const std::string before = file("m2");
  poison(library().operations);
  EXPECT_EQ(outcome(begin_meeting_operation(library(), "m2", "transcribing")), kLockFailed);
  EXPECT_EQ(file("m2"), before);
  EXPECT_EQ(cancel_meeting_operation(library(), "m1").error(), kLockFailed);
  EXPECT_EQ(finish_meeting_operation(library(), "m1", begun->token, fail("x"), OperationKind::transcript).error(),
            kLockFailed);
  // The refused cancel and finish stopped before the record, which keeps the status saved by the
  // begin.
  EXPECT_EQ(load("m1").summary.status, "transcribing");
  library().operations.cancel_all();  // skipped, never ends the process
}

TEST_F(MeetingOperationsTest, CancelAllSetsEveryRegisteredToken) {
  stored("a");
  stored("b");
  auto first = begin_meeting_operation(library(), "a", "transcribing");
  auto second = begin_meeting_operation(library(), "b", "transcribing");
  ASSERT_TRUE(first && second);
  library().operations.cancel_all();
  // The tokens in hand share their flags with the registered ones, so they show what cancel_all
  // did.
  EXPECT_TRUE(first->token.cancelled());
  EXPECT_TRUE(second->token.cancelled());
}

TEST(MeetingOperationsToken, CopiesShareOneFlagSetOnce) {
  CancelToken token;
  const CancelToken copy = token;
  EXPECT_EQ(token, copy);
  // Equality asks whether two tokens share a flag, not whether the flags have the same value: both
  // are unset here, yet they differ.
  EXPECT_NE(token, CancelToken{});
  EXPECT_FALSE(copy.cancelled());
  // cancel() can be called on a const token and returns true for the call that sets the flag. The
  // later call through the other copy finds it set and returns false.
  EXPECT_TRUE(copy.cancel());
  EXPECT_FALSE(token.cancel());
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(token.flag().load());
}

class MeetingOperationsSpeechRelease : public ::testing::Test {
 protected:
  // The model is admitted before it is noted as resident. A failed ASSERT returns from this helper
  // alone, not from the test.
  void resident() {
    ASSERT_TRUE(manager.admit_speech_inference("moonshine-small", "meeting transcription"));
    manager.note_speech_model_resident("moonshine-small");
    ASSERT_TRUE(manager.speech_model_loaded());
  }
  models::test::Machine machine;
  models::test::ManualClock clock;
  // Must stay below machine and clock, from which its options are built.
  models::ResourceManager manager{models::test::options_for(machine, clock)};
};

TEST_F(MeetingOperationsSpeechRelease, AModelThatStaysLoadedIsRefusedAtTheLimit) {
  resident();
  // Taken before the call, so the measured time includes the whole wait and cannot come out
  // shorter than the 150 ms limit.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_speech_model_release(CancelToken{}, manager, 150ms).error(),
            "The speech model is still loaded. Wait for idle release, then try again.");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
}

TEST_F(MeetingOperationsSpeechRelease, ASetTokenIsCheckedBeforeTheFirstPoll) {
  // Nothing is loaded, so a first poll would succeed.
  CancelToken token;
  token.cancel();
  // With no model loaded the wait would otherwise succeed, so this error shows that the token is
  // looked at first. The same call with an unset token then does succeed.
  EXPECT_EQ(wait_for_speech_model_release(token, manager).error(), kCancelled);
  EXPECT_TRUE(wait_for_speech_model_release(CancelToken{}, manager));
}

TEST_F(MeetingOperationsSpeechRelease, AnUnloadMidwayEndsTheWait) {
  resident();
  std::atomic<bool> started = false;
  auto waited = std::async(std::launch::async, [&] {
    // Set just before the wait, so the 50 ms check below does not merely measure a thread that is
    // slow to start.
    started = true;
    return wait_for_speech_model_release(CancelToken{}, manager, 60s, 20ms);
  });
  ASSERT_TRUE(models::test::eventually([&] { return started.load(); }));
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  const auto unloaded = std::chrono::steady_clock::now();
  manager.note_speech_model_unloaded();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  // Ten seconds is far below the 60-second limit, so the wait ended because of the unload and not
  // because its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - unloaded, 10s);
}

TEST_F(MeetingOperationsSpeechRelease, ACancelMidwayEndsTheWait) {
  resident();
  CancelToken token;
  auto waited = std::async(std::launch::async, [&] { return wait_for_speech_model_release(token, manager, 60s); });
  // The cancel may land before the wait starts or in the middle of it; both must end in the same
  // error. The 30 seconds allowed below are half the wait's own limit, so a timeout cannot pass
  // for a cancel.
  token.cancel();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waited.get().error(), kCancelled);
}

}  // namespace
}  // namespace vx::meetings

/*
 * Runs the clean-up of a stored meeting transcript from end to end against a library on disk. The
 * job cuts the transcript into pieces, passes the non-blank ones through a cleaner that the test
 * supplies, joins the results and saves them beside the untouched original. The tests then read
 * the meeting back after a success, a failure, a refusal before work begins, and a cancel midway.
 * Where a job ran, they also check that the meeting is no longer registered as busy and that no AI
 * work is still counted.
 */
#include "meetings/cleanup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/operations.hpp"
#include "meetings/transcript.hpp"
#include "models/resource_support.hpp"

namespace vx::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the waits of the cancel test, so a lost signal fails the test instead of hanging it.
constexpr auto kDeadline = 30s;

// A library over a data folder with an empty models folder and one vocabulary entry, and the
// real rule pipeline behind a seam that counts (and may replace) the pieces it is given.
class MeetingCleanupRun : public test::LibraryFixture {
 protected:
  MeetingCleanupRun() {
    fs::create_directories(models_);
    // This entry turns "van tore" into "Vantor", which the first clean-up case depends on.
    test::write_text_file(library().store.data_dir() / "vocabulary.json",
                          R"({"schemaVersion": 1, "entries": [)"
                          R"({"id": "v1", "heard": "van tore", "written": "Vantor", "enabled": true,)"
                          R"( "scope": "AI model discussion"}]})");
  }

  MeetingTextServices services() {
    MeetingTextServices made{library(), models_};
    made.publish = [this] { ++published_; };
    made.resources = &resources_;
    return made;
  }

  // The real pipeline, counting its calls and keeping the pieces it was handed.
  PieceCleaner counting() {
    return [this](const cleanup::MeetingCleanupContext& context, std::string_view piece) {
      // Stored as a copy, since a view need not stay valid after the call.
      sent_.emplace_back(piece);
      return cleanup::clean_meeting_transcript(context, piece);
    };
  }

  // Puts a finished transcript on disk and returns the record, so a test can change further fields
  // and write it again.
  MeetingRecord stored(std::string id, std::string transcript) {
    MeetingRecord r = record(std::move(id));
    r.detail.transcript = std::move(transcript);
    r.detail.summary.has_transcript = true;
    r.detail.summary.status = "transcribed";
    r.title_user_edited = true;
    write_record(r);
    return r;
  }
  MeetingDetail load(std::string_view id) {
    auto loaded = load_meeting_locked(library(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    // An empty detail lets the caller's comparisons go on after the failure is recorded.
    return loaded ? *loaded : MeetingDetail{};
  }
  std::string file(std::string_view id) { return test::read_text_file(meetings() / (std::string(id) + ".json")); }
  bool registered(std::string_view id) {
    auto operations = library().operations.lock();
    return operations && (*operations)->contains(std::string(id));
  }
  std::uint64_t ai_work() {
    return models::test::snapshot(resources_).activity_count(models::ActivityKind::AiWork);
  }

  fs::path models_ = temp_ / "models";
  // machine_ and clock_ have to come before resources_, whose options are built from them.
  models::test::Machine machine_;
  models::test::ManualClock clock_;
  models::ResourceManager resources_{models::test::options_for(machine_, clock_)};
  std::atomic<int> published_ = 0;
  std::vector<std::string> sent_;
};

TEST_F(MeetingCleanupRun, BlocksComeBackAsLinesAndProseKeepsItsBreaks) {
  struct Case {
    const char* what;
    std::string transcript;
    std::string cleaned;
    std::vector<std::string> sent;
    std::optional<double> stopped_at = std::nullopt;
    std::string notes = "";
    std::string_view status = "transcribed";
  };
  // The blank JSON segment keeps its line but is not sent, so three segments give two pieces; 72.5
  // seconds become 1:12. In prose the breaks are put back exactly, blank paragraph included, and
  // again two pieces are sent. Notes alone give the status processed, while a stop time of 12.0
  // outranks them and gives interrupted.
  const Case cases[] = {
      {"the line form",
       "[0:05] You: um we chose the van tore model\n\n[0:09] Speaker 2: hi",
       "[0:05] You: We chose the Vantor model.\n\n[0:09] Speaker 2: Hi.",
       {"um we chose the van tore model", "hi"}},
      {"a JSON document of segments, a blank one among them",
       R"([{"speaker": "Speaker 1", "timecode": "0:05", "text": "um hello there"},)"
       R"( {"speaker": "Speaker 2", "startSeconds": 9, "text": "  "},)"
       R"( {"speaker": "Speaker 2", "startSeconds": 72.5, "text": "twenty users"}])",
       "[0:05] Speaker 1: Hello there.\n\n[0:09] Speaker 2:   \n\n[1:12] Speaker 2: 20 users.",
       {"um hello there", "twenty users"}},
      {"prose with empty and blank paragraphs and a trailing break",
       "um we met at noon\n\n\n\n  \t\n\nand chose the plan\n\n",
       "We met at noon.\n\n\n\n  \t\n\nAnd chose the plan.\n\n",
       {"um we met at noon", "and chose the plan"}},
      {"notes make the meeting processed", "hello", "Hello.", {"hello"}, std::nullopt, "# Notes", "processed"},
      {"a stopped transcription stays interrupted", "hello", "Hello.", {"hello"}, 12.0, "# Notes", "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    MeetingRecord r = stored("m1", c.transcript);
    r.detail.notes = c.notes;
    r.detail.transcription_stopped_at_seconds = c.stopped_at;
    // Planted so that the later check for no error proves that a successful run clears it.
    r.detail.error = "An earlier failure.";
    write_record(r);
    // The counter runs on across the cases, so each one compares the difference.
    const int published_before = published_;

    auto cleaned = run_meeting_cleanup(services(), "m1", counting());
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(cleaned->cleaned_transcript, c.cleaned);
    EXPECT_EQ(sent_, c.sent);
    const MeetingDetail saved = load("m1");
    EXPECT_EQ(saved, *cleaned);
    EXPECT_EQ(saved.transcript, c.transcript) << "the recognised transcript is never changed";
    EXPECT_EQ(saved.summary.status, c.status);
    EXPECT_EQ(saved.error, std::nullopt);
    EXPECT_FALSE(registered("m1"));
    EXPECT_EQ(published_ - published_before, 2) << "once busy, once at the end";
  }
  EXPECT_EQ(ai_work(), 0u);
}

TEST_F(MeetingCleanupRun, AFailureIsStoredCutAndKeepsTheEarlierCleanedText) {
  // One code point more than the 2,048 kept in the record.
  const std::string long_error(2'049, 'x');
  // The same number of characters in 4,098 bytes, so a limit counted in bytes would store a
  // shorter text.
  std::string accented;
  for (int i = 0; i < 2'049; ++i) accented += "\xC3\xA9";  // é, two bytes each
  struct Case {
    const char* what;
    PieceCleaner clean;
    std::string error;
    std::size_t calls;
  };
  // The cleaners below capture this counter by reference; it is reset before each run.
  std::size_t calls = 0;
  // The transcript has three parts. Blank results and the NUL are refused after all three were
  // sent, hence 3 calls; a failing part ends the run at once, hence 2 and 1.
  const Case cases[] = {
      {"every part comes back blank",
       [&](const cleanup::MeetingCleanupContext&, std::string_view) -> Result<std::string> {
         ++calls;
         return std::string(" \n ");
       },
       "Cleanup returned no text. The original was preserved.", 3},
      {"the second part fails: the third is never sent",
       [&](const cleanup::MeetingCleanupContext&, std::string_view piece) -> Result<std::string> {
         ++calls;
         if (calls == 2) return fail(accented);
         return std::string(piece);
       },
       accented, 2},
      {"a cleaned text with a NUL character",
       [&](const cleanup::MeetingCleanupContext&, std::string_view piece) -> Result<std::string> {
         ++calls;
         // Built from a count and a character, because a string literal holding just a NUL would
         // append nothing.
         return std::string(piece) + std::string(1, '\0');
       },
       "Cleaned transcript exceeds the 2 MiB text limit or contains a null character.", 3},
      {"a long failure in ASCII",
       [&](const cleanup::MeetingCleanupContext&, std::string_view) -> Result<std::string> {
         ++calls;
         return fail(long_error);
       },
       long_error, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls = 0;
    MeetingRecord r = stored("m1", "one\n\ntwo\n\nthree");
    r.detail.cleaned_transcript = "Earlier cleaned text.";
    write_record(r);

    auto cleaned = run_meeting_cleanup(services(), "m1", c.clean);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), c.error) << "the whole text is returned";
    EXPECT_EQ(calls, c.calls);
    const MeetingDetail saved = load("m1");
    EXPECT_EQ(saved.cleaned_transcript, "Earlier cleaned text.");
    EXPECT_EQ(saved.transcript, "one\n\ntwo\n\nthree");
    EXPECT_EQ(saved.summary.status, "transcribed");
    ASSERT_TRUE(saved.error);
    // The stored message is cut by code points: 2,049 becomes 2,048, and the shorter messages are
    // kept whole.
    EXPECT_EQ(text::count_code_points(*saved.error), std::min<std::size_t>(2'048, text::count_code_points(c.error)));
    EXPECT_TRUE(c.error.starts_with(*saved.error));
    EXPECT_FALSE(registered("m1"));
  }
  EXPECT_EQ(ai_work(), 0u);
}

TEST_F(MeetingCleanupRun, RefusalsBeforeTheOperationChangeNothing) {
  struct Case {
    const char* what;
    std::string transcript;
    RecognitionCompleteness completeness;
    std::string_view status;
    std::string error;
  };
  // Each case breaks one condition and leaves the others met. In the last one the stored status is
  // enough for a refusal, as this test starts no transcription.
  const Case cases[] = {
      {"a blank transcript", " \n\t ", RecognitionCompleteness::complete, "transcribed",
       "Transcribe this meeting before cleaning it."},
      {"incomplete recognition", "hello", RecognitionCompleteness::incomplete, "transcribed",
       "Recognition is incomplete. Retry transcription before generating notes or a title."},
      {"another operation", "hello", RecognitionCompleteness::complete, "transcribing",
       "This meeting already has an active operation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeetingRecord r = stored("m1", c.transcript);
    r.detail.recognition_completeness = c.completeness;
    r.detail.summary.status = std::string(c.status);
    write_record(r);
    // The whole file is compared, so even an error note added to the record would fail the test.
    const std::string before = file("m1");
    sent_.clear();

    auto cleaned = run_meeting_cleanup(services(), "m1", counting());
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), c.error);
    EXPECT_EQ(file("m1"), before);
    EXPECT_TRUE(sent_.empty());
  }
  auto missing = run_meeting_cleanup(services(), "no-such-meeting", counting());
  ASSERT_FALSE(missing);
  EXPECT_EQ(ai_work(), 0u);
}

TEST_F(MeetingCleanupRun, ACancelFromAnotherThreadStopsALongCleanUpAndANewOneCanStart) {
  std::string transcript;
  for (int i = 0; i < 2'000; ++i) {
    if (i > 0) transcript += "\n\n";
    // Blocks lie 3 seconds apart and alternate between Speaker 1 and Speaker 2, in the same line
    // form that the clean-up writes, so the second run's result can be compared with the input.
    transcript += "[" + format_clock_time(i * 3.0) + "] Speaker " + std::to_string(i % 2 + 1) + ": um we met at noon";
  }
  MeetingRecord r = stored("m1", transcript);
  r.detail.cleaned_transcript = "Earlier cleaned text.";
  write_record(r);

  // The mutex guards halfway and cancelled, which carry a handshake in both directions: the job
  // reports that it is halfway, and the user thread reports that the cancel is done.
  std::mutex mutex;
  std::condition_variable changed;
  bool halfway = false;
  bool cancelled = false;
  std::size_t calls = 0;
  const PieceCleaner clean = [&](const cleanup::MeetingCleanupContext& context, std::string_view piece) {
    if (++calls == 1'000) {
      // The job waits here until the user's cancel, made on another thread, has gone through.
      std::unique_lock lock(mutex);
      halfway = true;
      changed.notify_all();
      // Waiting releases the mutex, which the user thread needs to go on.
      EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return cancelled; }));
    }
    return cleanup::clean_meeting_transcript(context, piece);
  };
  std::jthread user([&] {
    std::unique_lock lock(mutex);
    // The predicate also covers a job that got halfway before this thread began to wait.
    ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return halfway; }));
    EXPECT_EQ(load("m1").summary.status, "processingNotes");
    EXPECT_TRUE(cancel_meeting_operation(library(), "m1"));
    // Set under the mutex after the cancel call has returned, so piece 1,000 resumes with the
    // cancel in place.
    cancelled = true;
    changed.notify_all();
  });

  auto cleaned = run_meeting_cleanup(services(), "m1", clean);
  // Joined first, so the user thread's own checks are over before the record is read.
  user.join();
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "Meeting cleanup cancelled.");
  EXPECT_EQ(calls, 1'000u) << "nothing after the cancel reaches the pipeline";
  const MeetingDetail saved = load("m1");
  EXPECT_EQ(saved.summary.status, "cancelled");
  EXPECT_EQ(saved.error, "Operation cancelled. Saved audio and completed text were preserved.");
  EXPECT_EQ(saved.cleaned_transcript, "Earlier cleaned text.");
  EXPECT_FALSE(registered("m1"));
  EXPECT_EQ(ai_work(), 0u);

  // The meeting is free again: a new clean-up runs over every block.
  calls = 0;
  // Returns each piece as it came, so the joined result must equal the transcript exactly.
  const PieceCleaner keep = [&](const cleanup::MeetingCleanupContext&, std::string_view piece) -> Result<std::string> {
    ++calls;
    return std::string(piece);
  };
  auto again = run_meeting_cleanup(services(), "m1", keep);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(calls, 2'000u);
  EXPECT_EQ(again->cleaned_transcript, transcript);
  EXPECT_EQ(again->summary.status, "transcribed");
}

}  // namespace
}  // namespace vx::meetings

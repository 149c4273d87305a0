/*
 * Stores meeting records, some with a WAV named after the meeting id, runs
 * recover_interrupted_meetings over them, and then checks both the returned report and what is on
 * disk. The files have to be written before the call, because recovery works from the library
 * folder. Reloading through load_meeting_locked shows that the outcome was saved and not just
 * reported. Records that need no recovery, or cannot be read, must keep their exact bytes.
 */
#include "meetings/recovery.hpp"

#include <gtest/gtest.h>

#include "meetings/library_fixture.hpp"

namespace vx::meetings {
namespace {

using MeetingRecoveryTest = test::LibraryFixture;

constexpr std::string_view kInterrupted =
    "The previous operation was interrupted. Saved audio and completed text were preserved; retry to continue.";

TEST_F(MeetingRecoveryTest, EachUnfinishedMeetingEndsReadyOrInterrupted) {
  const struct {
    std::string id;
    std::string status;
    // The length is in samples at 16,000 per second, so 90 * 16'000 must come back as 90.0
    // seconds. Zero writes a WAV without audio, which is a different case from no file.
    std::optional<std::uint64_t> mixed_samples;  // none: no mixed file
    bool zero_byte_file = false;
  } cases[] = {
      {"rec-90s", "recording", 90 * 16'000},
      {"rec-missing", "recording", std::nullopt},
      {"rec-empty", "finalizing", 0},
      {"rec-zero-bytes", "recording", std::nullopt, true},
      {"transcribing", "transcribing", 16'000},
      {"notes", "processingNotes", std::nullopt},
  };
  for (const auto& c : cases) {
    MeetingRecord r = record(c.id);
    r.detail.summary.status = c.status;
    // The old error must go: the ready meeting ends with none and the others with kInterrupted.
    // The warning, by contrast, must survive in both outcomes.
    r.detail.error = "stale";
    r.detail.recording_warnings = {"Microphone was quiet."};
    write_record(r);
    if (c.mixed_samples) write_wav(meetings() / (c.id + ".wav"), *c.mixed_samples);
    // A file of no bytes lacks even a WAV header. It must leave the meeting interrupted and must
    // not appear among the failures.
    if (c.zero_byte_file) test::write_text_file(meetings() / (c.id + ".wav"), "");
  }
  write_record(record("finished"));
  const std::string finished = test::read_text_file(meetings() / "finished.json");

  const MeetingRecovery report = recover_interrupted_meetings(library());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.recovered, 1U);
  EXPECT_EQ(report.interrupted, 5U);
  // One step for each record changed: 1 recovered + 5 interrupted = 6. The finished meeting adds
  // nothing.
  EXPECT_EQ(library().revision.load(), 6U);

  auto ready = load_meeting_locked(library(), "rec-90s");
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(ready->summary.status, "ready");
  EXPECT_EQ(ready->summary.duration_seconds, 90.0);
  EXPECT_TRUE(ready->summary.has_audio);
  EXPECT_EQ(ready->error, std::nullopt);
  EXPECT_EQ(ready->recording_warnings,
            (std::vector<std::string>{"Microphone was quiet.", "Recording was interrupted; saved audio was recovered."}));

  // "transcribing" is here although it has one second of audio: having a WAV does not make a
  // meeting ready in that status, and its duration stays 0.
  for (std::string id : {"rec-missing", "rec-empty", "rec-zero-bytes", "transcribing", "notes"}) {
    auto loaded = load_meeting_locked(library(), id);
    ASSERT_TRUE(loaded.has_value()) << id << ": " << loaded.error();
    EXPECT_EQ(loaded->summary.status, "interrupted") << id;
    EXPECT_EQ(loaded->error, kInterrupted) << id;
    EXPECT_EQ(loaded->summary.duration_seconds, 0.0) << id;
    EXPECT_EQ(loaded->recording_warnings, std::vector<std::string>{"Microphone was quiet."}) << id;
  }
  EXPECT_EQ(test::read_text_file(meetings() / "finished.json"), finished);
}

TEST_F(MeetingRecoveryTest, ABrokenRecordDoesNotStopLaterMeetings) {
  test::write_text_file(meetings() / "a-broken.json", "{ not json");
  MeetingRecord mismatched = record("b-other");
  // The record inside says "b-other" while the file is named b-mismatched. The failure is reported
  // under the file's name.
  test::write_text_file(meetings() / "b-mismatched.json", *write_meeting_record(mismatched));
  MeetingRecord later = record("c-later");
  later.detail.summary.status = "recording";
  write_record(later);
  write_wav(meetings() / "c-later.wav", 3 * 16'000);

  const MeetingRecovery report = recover_interrupted_meetings(library());
  ASSERT_EQ(report.failures.size(), 2U);
  // The order of the failures is part of the check: a-broken comes before b-mismatched.
  EXPECT_EQ(report.failures[0].meeting_id, "a-broken");
  EXPECT_EQ(report.failures[0].error,
            "Invalid data in a-broken.json at line 1, column 3. The original file was preserved.");
  EXPECT_EQ(report.failures[1].meeting_id, "b-mismatched");
  EXPECT_EQ(report.failures[1].error, "The meeting record has an unsupported schema or mismatched identifier.");
  EXPECT_EQ(report.recovered, 1U);

  auto recovered = load_meeting_locked(library(), "c-later");
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(recovered->summary.status, "ready");
  EXPECT_EQ(recovered->summary.duration_seconds, 3.0);
  EXPECT_EQ(test::read_text_file(meetings() / "a-broken.json"), "{ not json");
}

TEST_F(MeetingRecoveryTest, AnUnreadableLibraryIsOneFailure) {
  // Without the folder the listing itself fails, which must come back as a single entry in the
  // report.
  std::filesystem::remove_all(meetings());
  const MeetingRecovery report = recover_interrupted_meetings(library());
  ASSERT_EQ(report.failures.size(), 1U);
  EXPECT_EQ(report.failures[0].meeting_id, "");
  EXPECT_EQ(report.failures[0].error, "Cannot list meetings: No such file or directory");
}

}  // namespace
}  // namespace vx::meetings

/*
 * Tests how capture problems become issue records, warnings and status texts. The log tests build
 * records directly and check how neighbours merge, how old ones fold together and which ones are
 * listed as outages. The supervision tests feed a source events with made-up times and look at the
 * placed chunks, the log and the status texts. The last test opens real devices but still passes
 * its own times, so it checks the retry schedule without waiting it out.
 */
#include "audio/capture_supervision.hpp"

#include <gtest/gtest.h>

#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a finished record whose loss is its whole span. The default note serves where the log
// writes its own or the test does not read it.
IssueRecord closed(IssueSource source, IssueKind kind, double start, double end, std::string note = "n",
                   std::uint64_t count = 1) {
  IssueRecord record;
  record.state = IssueState::closed;
  record.source = source;
  record.kind = kind;
  record.start = start;
  record.end = end;
  record.lost = end - start;
  record.count = count;
  record.note = std::move(note);
  return record;
}

TEST(CaptureIssueLog, ShortDisconnectsCloseTogetherMergeIntoOneWarning) {
  IssueLog log;
  log.push(closed(IssueSource::microphone, IssueKind::disconnected, 1.0, 1.5));
  log.push(closed(IssueSource::microphone, IssueKind::disconnected, 3.0, 3.5));
  log.push(closed(IssueSource::microphone, IssueKind::disconnected, 5.0, 5.5));
  // Another source or kind is never merged.
  log.push(closed(IssueSource::system, IssueKind::disconnected, 6.0, 6.5, "system one"));
  const auto records = log.collect();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].note,
            "Microphone disconnects: 3 occurrences, 1.500 seconds of audio lost from 0:01 to 0:05; recording continued.");
  EXPECT_EQ(records[0].count, 3u);
  EXPECT_EQ(records[1].note, "system one");
  // The merged record runs from 1.0 to 5.5 seconds, yet it is no outage entry. The missing time
  // adds up what was lost, 1.5 and 0.5 seconds, and not the spans.
  EXPECT_TRUE(summarize_capture_issues(records, 60).outages.empty());
  EXPECT_DOUBLE_EQ(summarize_capture_issues(records, 60).missing_seconds, 2.0);
}

TEST(CaptureIssueLog, LongOutagesStandApartAndBecomeEntries) {
  struct Case {
    double lost;
    bool entry;
  };
  // Four lost seconds give an outage entry and two do not; the record itself stays in the log
  // either way.
  for (const Case c : {Case{4.0, true}, Case{2.0, false}}) {
    IssueLog log;
    log.push(closed(IssueSource::microphone, IssueKind::disconnected, 10.0, 10.0 + c.lost, "warning"));
    const auto records = log.collect();
    ASSERT_EQ(records.size(), 1u) << c.lost;
    const auto summary = summarize_capture_issues(records, 60);
    ASSERT_EQ(summary.outages.size(), c.entry ? 1u : 0u) << c.lost;
    if (c.entry) {
      EXPECT_EQ(summary.outages[0], (OutageEntry{"microphone", 10.0, 14.0, "Microphone disconnected"}));
    }
  }
}

TEST(CaptureIssueLog, RecordsPushedOutFoldIntoOneEarlierSummary) {
  IssueLog log;
  // Gaps far apart, so none merge.
  for (int i = 0; i < 53; ++i) {
    log.push(closed(IssueSource::system, IssueKind::audio_gap, i * 10.0, i * 10.0 + 0.1));
  }
  const auto records = log.collect();
  // Of 53 records the newest 50 stay. The three oldest, from 0, 10 and 20 seconds, become one
  // summary in front, so the first one kept starts at 30.
  ASSERT_EQ(records.size(), 51u);
  EXPECT_EQ(records[0].note,
            "Earlier System audio gaps: 3 occurrences, 0.300 seconds of audio lost from 0:00 to 0:20; recording "
            "continued.");
  EXPECT_EQ(records[1].start, 30.0);
}

TEST(CaptureIssueLog, OpenRecordsDidNotRecoverAndTheMissingTimeIsCapped) {
  IssueRecord open;
  open.state = IssueState::open;
  open.source = IssueSource::system;
  open.kind = IssueKind::disconnected;
  open.start = 50;
  open.count = 1;
  // The closed record sticks out at both ends of the 60-second recording and is cut to 0 to 60;
  // the open one has no end yet and runs to 60. Their lengths add up to 70 seconds, but the
  // missing time cannot pass the recording's length.
  const std::vector<IssueRecord> records = {closed(IssueSource::microphone, IssueKind::queue_overflowed, -2, 70), open};
  const auto summary = summarize_capture_issues(records, 60);
  ASSERT_EQ(summary.outages.size(), 2u);
  EXPECT_EQ(summary.outages[0], (OutageEntry{"microphone", 0, 60, "Microphone capture queue overflowed"}));
  EXPECT_EQ(summary.outages[1],
            (OutageEntry{"system", 50, 60, "System audio disconnected and did not recover before recording ended"}));
  EXPECT_DOUBLE_EQ(summary.missing_seconds, 60);

  struct Warning {
    std::string source;
  };
  const auto kept = filter_recording_warnings(std::vector<Warning>{{"recording"}, {"microphone"}, {"recording"}});
  EXPECT_EQ(kept.size(), 2u);
  // Fractions are cut off, not rounded, and times below zero show as 0:00.
  EXPECT_EQ(format_mss(125.9), "2:05");
  EXPECT_EQ(format_mss(-3), "0:00");
}

// Records what the supervision places, as the recorder's timeline would see it.
struct Placements final : SourcePlacement {
  std::vector<std::pair<CaptureDuration, bool>> placed;  // chunk start, new stream
  bool refuse = false;
  Result<> place(IssueSource, const CaptureAudio& audio, bool new_stream) override {
    // A refused chunk is not listed, so the vector holds only what was accepted.
    if (refuse) return fail("refused");
    placed.emplace_back(audio.start, new_stream);
    return {};
  }
  void reset_stream(IssueSource) override {}
  void apply_late_audio() override {}
};

// At 48 kHz the default 480 frames last 10 ms, so such a chunk ends 10 ms after its start.
CaptureAudio chunk_at(CaptureDuration start, std::size_t frames = 480, std::uint64_t dropped = 0) {
  return CaptureAudio{std::vector<float>(frames, 0.1f), start, dropped, 48000, false};
}

struct Supervised {
  CaptureInstant start = Clock::now();
  std::shared_ptr<RecorderStatus> status = std::make_shared<RecorderStatus>();
  IssueLog log;
  // Members are set up in the order declared, and this one takes the start, the status and the log
  // in its constructor, so it has to stay below them.
  SupervisedSource source;
  Placements placements;
  explicit Supervised(IssueSource which) : source(which, true, std::nullopt, start, status, log) {}
  // The event carries its own capture time, while the second argument says when it is handled.
  // Tests that leave that at zero show that issue times come from the event.
  bool feed(CaptureEvent event, CaptureDuration at = 0ms) {
    return source.handle(std::move(event), start + at, at, placements, false);
  }
  std::vector<std::string> texts() {
    auto guard = status->texts.lock();
    return current_status_texts(**guard, Clock::now());
  }
};

TEST(CaptureSupervision, MicrophoneGapsBeyondTwentyMillisecondsAreOutages) {
  Supervised s(IssueSource::microphone);
  s.feed(chunk_at(0ms));                 // 0 to 10 ms
  s.feed(chunk_at(25ms));                // 15 ms after the end: no gap
  EXPECT_TRUE(s.log.collect().empty());
  s.feed(chunk_at(60ms));                // 25 ms after the end: a 25 ms gap, opened and closed at once
  const auto records = s.log.collect();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, IssueKind::audio_gap);
  EXPECT_NEAR(records[0].lost, 0.025, 1e-9);
  EXPECT_EQ(records[0].note, "Microphone had an audio gap at 0:00; recording continued. Microphone resumed at 0:00.");
  ASSERT_EQ(s.placements.placed.size(), 3u);
  EXPECT_FALSE(s.placements.placed[1].second);
  EXPECT_TRUE(s.placements.placed[2].second);  // a new resampler stream after the gap
  EXPECT_EQ(s.texts(), std::vector<std::string>{"Microphone reconnected"});
}

TEST(CaptureSupervision, DroppedSamplesAndLossReportsAreOverflows) {
  Supervised s(IssueSource::system);
  s.feed(chunk_at(0ms));
  // A loss report brings no samples, so the outage text stays up until the next chunk arrives.
  s.feed(LossSpan{2s, 3s, 1s, 40, 1});
  EXPECT_EQ(s.texts(), std::vector<std::string>{"System audio has an audio gap. Recording continues."});
  s.feed(chunk_at(3s));
  EXPECT_EQ(s.texts(), std::vector<std::string>{"System audio reconnected"});
  s.feed(chunk_at(10s, 480, 4800));  // 100 ms dropped just before
  // A count of 1 gets the plain wording, and the end at 21.5 seconds is shown as 0:21.
  s.feed(LossSpan{20s, 21500ms, 1500ms, 1, 1});
  const auto records = s.log.collect();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].note,
            "System audio queue overflowed at 0:20 to 0:21; 1.500 seconds of audio lost; recording continued.");
  // A loss of many packets is filed under the summary form.
  EXPECT_EQ(records[0].note,
            "System audio queue overflows: 40 occurrences, 1.000 seconds of audio lost from 0:02 to 0:03; recording "
            "continued.");
  EXPECT_EQ(records[0].count, 40u);
  EXPECT_EQ(records[1].kind, IssueKind::queue_overflowed);
  // The 4800 dropped samples are 100 ms at 48 kHz, counted back from the chunk at 10 seconds, so
  // the overflow starts at 9.9.
  EXPECT_NEAR(records[1].start, 9.9, 1e-9);
}

TEST(CaptureSupervision, RefusedChunksAndLostDevicesOpenOutages) {
  Supervised s(IssueSource::system);
  s.feed(chunk_at(0ms));
  s.feed(CaptureAudio{std::vector<float>(10), 20ms, 0, 4000, false});  // rate out of range
  s.feed(chunk_at(1s));
  // The second way to an invalid buffer: the chunk's rate is in range, but the placement turns it
  // down.
  s.placements.refuse = true;
  s.feed(chunk_at(2s));
  s.placements.refuse = false;
  s.feed(chunk_at(3s));
  auto records = s.log.collect();
  ASSERT_EQ(records.size(), 1u);  // the two close together merged
  EXPECT_EQ(records[0].kind, IssueKind::invalid_buffer);
  EXPECT_EQ(records[0].count, 2u);

  // A device that stops on its own: lost from its time, reopened a second later.
  EXPECT_FALSE(s.feed(CaptureStopped{4s}, 4100ms));
  EXPECT_EQ(s.texts(), std::vector<std::string>{"System audio lost — reconnecting…"});
  EXPECT_EQ(s.status->texts.lock().value()->system_audio, kSystemAudioLostCode);
  // The retry is counted from the stop at 4 seconds, not from its handling at 4.1.
  EXPECT_EQ(s.source.next_attempt(), 5s);
  // The first chunk after the loss clears the status code and files the record with both times.
  s.feed(chunk_at(6s), 6s);
  EXPECT_EQ(s.status->texts.lock().value()->system_audio, kSystemAudioNoCode);
  records = s.log.collect();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].note, "System audio disconnected at 0:04; recording continued. Reconnected to System audio at 0:06.");
}

// Opens sources with synthetic times, so the schedule is exact while the devices are real.
TEST(AudioCaptureSupervision, AMissingChosenMicrophoneFallsBackToTheDefaultAfterFiveSeconds) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  test::ScopedEnv no_file(kTestAudioVariable, std::nullopt);
  const CaptureInstant start = Clock::now();
  auto status = std::make_shared<RecorderStatus>();
  IssueLog log;
  SupervisedSource mic(IssueSource::microphone, true, std::string("no-such-microphone"), start, status, log);

  // Starts an attempt at a made-up time, then calls again with that same time until the opening,
  // which takes real time, is done. The first check accepts a device as well, because the opening
  // may already have finished.
  const auto attempt_at = [&](CaptureDuration at) {
    mic.supervise(start + at);
    EXPECT_TRUE(mic.attempt_pending() || mic.has_device()) << at.count();
    ASSERT_TRUE(test::wait_until([&] {
      mic.supervise(start + at);
      return !mic.attempt_pending();
    }, 10s));
  };
  // Each failure plans the next try: 1.5 seconds later, then 2 seconds, while the third is held to
  // the 5-second mark, when the default microphone gets its turn.
  const std::pair<CaptureDuration, CaptureDuration> schedule[] = {
      {0s, 1500ms}, {1500ms, 3500ms}, {3500ms, 5000ms}};  // the third is pulled in to the five seconds
  for (const auto& [at, next] : schedule) {
    attempt_at(at);
    EXPECT_FALSE(mic.has_device());
    EXPECT_EQ(mic.next_attempt(), next) << at.count();
  }
  mic.supervise(start + 4999ms);
  EXPECT_FALSE(mic.attempt_pending());
  attempt_at(5s);
  EXPECT_TRUE(mic.fell_back());
  EXPECT_TRUE(mic.has_device());
  // The test feeds no chunk, so the outage is still open although a device is there; this call
  // files it so that the log has a record to check.
  mic.file_open_outage(6.0, Clock::now());
  const auto records = log.collect();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].note,
            "Microphone disconnected at 0:00; recording continued. Trying the current default microphone.");
}

}  // namespace
}  // namespace vx::audio

/*
 * Tests how captured audio gets from the spool into a recognition stream and which events, records
 * and failures come of it. FeedRig writes spool records by hand with chosen levels and capture
 * times, so minutes of dictation time need no real waiting, and then runs the real feeding over
 * them. The stream belongs to a real worker whose engine is loaded once for the whole suite and
 * shared by its tests. The usual order is to append records, mark the backlog as ended, run, and
 * then look at the events, the log and the session flags.
 */
#include "dictation/recognition/feeding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dictation/recognition/standin_speech.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "tools/moonshine_standin/standin_transcriber.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using test::recognition::EventLog;
using test::recognition::kModel;
using test::recognition::moonshine_models;
using test::recognition::speech_like;
using test::recognition::TestWorkers;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlock = 1600;  // 100 ms

// The text the stand-in runtime gives for the samples as one stream.
std::string standin_text(const std::vector<float>& samples) {
  // Computed in this process without the feeding, so it gives the text to expect from a worker
  // that received exactly these samples.
  test::moonshine_standin::StandinTranscriber transcriber;
  transcriber.add(samples.data(), samples.size(), static_cast<std::int32_t>(kRate));
  transcriber.finish();
  return transcriber.text();
}

// A job's session and a spool written by hand: records with chosen levels and capture times
// behind the real backlog, read by the real feeding into a real worker stream.
class FeedRig {
 public:
  FeedRig() {
    session.capture_state = std::make_shared<audio::CaptureState>();
    session.capture_stop = std::make_shared<std::atomic<bool>>(false);
    session.capture_start = std::chrono::steady_clock::now();
    session.session_id = 41;
    // The string is what a failed lock of this record reports.
    session.stop_record = std::make_shared<Guarded<std::optional<Instant>>>(std::string("lock failed"));
    session.stop = std::make_shared<std::atomic<bool>>(false);
    session.cancel = std::make_shared<std::atomic<bool>>(false);
    session.stop_cleanup = std::make_shared<std::atomic<bool>>(false);
    session.session_start = std::chrono::steady_clock::now();
    session.record_event = test::recognition::record_into(log);
    audio::SpoolPlace place;
    place.folder = dir_.path();
    // Reports 1 TiB free, so the space on the test machine's disk has no part in the result.
    place.free_bytes = [] { return Result<std::uint64_t>(std::uint64_t{1} << 40); };
    auto backlog = std::make_shared<audio::AudioBacklog>(std::make_shared<std::atomic<bool>>(false), session.cancel,
                                                         place);
    auto segment = audio::create_spool_file(dir_.path());
    EXPECT_TRUE(segment) << segment.error();
    {
      auto guard = audio::lock_backlog_state(*backlog);
      guard->segments.emplace();
      guard->segments->push_back(std::move(*segment));
    }
    // The empty thread means that nobody writes to the backlog; the rig's own methods take the
    // writer's place.
    worker.emplace(std::move(backlog), std::thread());
    auto [sender, receiver] = EventChannel::create();
    events.emplace(std::move(sender));
    received.emplace(std::move(receiver));
    // Holds a pointer to this rig, so the rig must stay where it was built.
    completion = [this](std::string_view, std::uint32_t, std::uint64_t, const audio::CaptureMetadata& metadata) {
      completions.push_back(metadata);
    };
  }

  // One record of `samples` (zeros when empty: `count` of them) at capture time `seconds`.
  void append(double seconds, float level, std::vector<float> samples = {}, std::size_t count = kBlock) {
    if (samples.empty()) samples.assign(count, 0.0f);
    audio::CaptureChunk chunk;
    chunk.samples = std::move(samples);
    chunk.sample_rate = kRate;
    chunk.level = level;
    chunk.timestamp = std::chrono::duration_cast<audio::CaptureDuration>(std::chrono::duration<double>(seconds));
    auto guard = audio::lock_backlog_state(*worker->backlog());
    audio::SpoolSegment& segment = guard->segments->back();
    ASSERT_TRUE(audio::write_spool_record(segment, chunk));
    // The size has to be moved on by hand: a header plus 4 bytes a sample, so 6400 bytes of
    // samples for a full block. append_bytes() writes at this position and cut() takes from it.
    segment.size += audio::kSpoolHeaderBytes + 4 * chunk.samples.size();
  }
  // Raw bytes after the last record, counted as written.
  void append_bytes(std::size_t count) {
    auto guard = audio::lock_backlog_state(*worker->backlog());
    audio::SpoolSegment& segment = guard->segments->back();
    const std::vector<std::byte> bytes(count, std::byte{1});
    ASSERT_TRUE(segment.file->write_all_at(segment.size, bytes));
    segment.size += count;
  }
  void cut(std::size_t bytes) {
    // Lowers the counted size alone; the bytes stay in the file but lie beyond what is recorded as
    // written.
    auto guard = audio::lock_backlog_state(*worker->backlog());
    guard->segments->back().size -= bytes;
  }
  void end() {
    // Tells the feeding that no more records will follow. Without it an intact spool looks like a
    // capture still in progress.
    auto guard = audio::lock_backlog_state(*worker->backlog());
    guard->status.phase = audio::BacklogPhase::Ended;
  }

  JobResult<engines::RecognitionResult> run(engines::SpeechEngine& engine, std::uint32_t auto_stop) {
    auto begun = begin_recognition_stream(engine);
    if (!begun) return std::unexpected(JobFailure{begun.error(), FailureStage::Stream});
    // Passed on as an optional so that the feeding can use the stream up. If it is still there
    // afterwards, as may happen on a failure, it is closed here and the shared engine is free for
    // the next test.
    std::optional<RecognitionStream> stream(std::move(*begun));
    const FeedingJob job{&*worker, session, kModel, auto_stop, *events, nullptr, completion};
    auto result = feed_and_finish(job, stream);
    if (stream) close_recognition_stream(std::move(*stream));
    return result;
  }

  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto event = received->receive_for(0ms)) out.push_back(std::move(*event));
    return out;
  }
  // The newest record of that name. An event that was not recorded gives nullopt, which differs
  // from a recorded 0.
  std::optional<std::uint64_t> value_of(std::string_view event) const {
    auto found = log->named(event);
    if (found.empty()) return std::nullopt;
    return found.back().value;
  }

 private:
  // Declared before the other members so that it is destroyed last, after the worker that holds
  // the spool file inside it.
  test::TempDir dir_;

 public:
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  ActiveSession session;
  std::optional<audio::BacklogWorker> worker;
  std::optional<EventChannel::Sender> events;
  std::optional<EventChannel::Receiver> received;
  CaptureCompletionRecorder completion;
  std::vector<audio::CaptureMetadata> completions;
};

class DictationFeeding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workers_ = new TestWorkers();
    auto loaded = load_recognition_model(moonshine_models().path(), kModel, nullptr, workers_->settings);
    ASSERT_TRUE(loaded) << loaded.error();
    engine_ = new engines::SpeechEngine(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    // The engine goes before the workers it was loaded with. It is null when the load in
    // SetUpTestSuite() failed.
    if (engine_ != nullptr) engines::drop_speech_engine(std::move(*engine_));
    delete engine_;
    delete workers_;
    engine_ = nullptr;
    workers_ = nullptr;
  }
  engines::SpeechEngine& engine() { return *engine_; }

  static inline TestWorkers* workers_ = nullptr;
  static inline engines::SpeechEngine* engine_ = nullptr;
};

TEST_F(DictationFeeding, SilenceStopsAfterTheConfiguredCaptureTime) {
  struct Case {
    std::string label;
    std::uint32_t auto_stop;
    double voiced_until;  // blocks before this capture time carry `voiced_level`
    float voiced_level;
    double last_block;  // capture time of the last block; blocks every 100 ms from 0
    bool stops;
  };
  // In the last two rows the loud blocks end at 0.9 s. At 0.008 they count as voice, so at 5.5 s
  // there have been 4.6 s of silence and nothing stops; at 0.0079 the silence runs from 0 and the
  // 5 s are reached.
  const std::vector<Case> cases = {
      {"4.9 s of silence with a 5 s stop", 5, 0.0, 0.0f, 4.9, false},
      {"the block 5 s after the start stops", 5, 0.0, 0.0f, 5.0, true},
      {"a stop of 0 never stops", 0, 0.0, 0.0f, 10.0, false},
      {"a level of exactly 0.008 is voiced", 5, 1.0, 0.008f, 5.5, false},
      {"a level just below is silence", 5, 1.0, 0.0079f, 5.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FeedRig rig;
    std::size_t blocks = 0;
    std::size_t voiced = 0;
    // The half block of 0.05 s keeps rounding from dropping or adding a block: a last block at 4.9
    // s gives 50 blocks. In the same way a voiced limit of 1.0 s below gives the ten blocks 0.0 to
    // 0.9.
    for (; static_cast<double>(blocks) / 10.0 < c.last_block + 0.05; ++blocks) {
      const double t = static_cast<double>(blocks) / 10.0;
      const bool loud = t < c.voiced_until - 0.05;
      voiced += loud ? 1 : 0;
      rig.append(t, loud ? c.voiced_level : 0.0f);
    }
    rig.end();
    auto result = rig.run(engine(), c.auto_stop);
    ASSERT_TRUE(result) << result.error().message;
    const auto events = rig.drain();
    std::size_t finishing = 0;
    for (const auto& event : events) finishing += std::holds_alternative<engine_event::Finishing>(event) ? 1 : 0;
    EXPECT_EQ(finishing, c.stops ? 1u : 0u);
    EXPECT_EQ(rig.session.stop->load(), c.stops);
    EXPECT_EQ(rig.session.capture_stop->load(), c.stops);
    EXPECT_EQ(rig.log->named("stop-requested").size(), c.stops ? 1u : 0u);
    EXPECT_EQ(rig.log->named("stop-to-result").size(), c.stops ? 1u : 0u);
    // Blocks behind the automatic stop are consumed too. In the last row the stop is due at 5.0 s,
    // yet all 56 blocks up to 5.5 s count, 5600 ms.
    EXPECT_EQ(rig.value_of("audio-consumed-ms"), blocks * 100);
    // The meter threshold is the same 0.008 as the one for silence, and a level equal to it counts
    // as above.
    const bool counted = c.voiced_level >= 0.008f;
    EXPECT_EQ(rig.value_of("audio-above-meter-threshold-ms"), counted ? voiced * 100 : 0u);
    // The last event is the meter's rest.
    ASSERT_FALSE(events.empty());
    const auto* level = std::get_if<engine_event::Level>(&events.back());
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->level, 0.0f);
    EXPECT_EQ(rig.completions.size(), 1u);
    EXPECT_EQ(rig.log->named("finish-complete").size(), 1u);
  }
}

TEST_F(DictationFeeding, PeakLevelIsWrittenInMillionths) {
  FeedRig rig;
  rig.append(0.0, 0.25f);
  rig.append(0.1, 0.5f);
  // A NaN level must neither become the peak nor wipe out the 0.5 before it, which is recorded as
  // 500000.
  rig.append(0.2, std::numeric_limits<float>::quiet_NaN());
  rig.end();
  ASSERT_TRUE(rig.run(engine(), 0));
  EXPECT_EQ(rig.value_of("audio-peak-rms-ppm"), 500000u);
  EXPECT_EQ(diagnostics_value(-3.0), 0u);
  EXPECT_EQ(diagnostics_value(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(diagnostics_value(2.9), 2u);
  // Values beyond 64 bits stop at the maximum, fractions are cut off, and negative or NaN input
  // gives 0.
  EXPECT_EQ(diagnostics_value(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DictationFeeding, ATruncatedRecordFailsWithTheBacklogText) {
  struct Case {
    std::string label;
    std::function<void(FeedRig&)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"fewer than 24 bytes after the last record", [](FeedRig& rig) { rig.append_bytes(10); },
       "partial audio header"},
      {"samples cut short", [](FeedRig& rig) {
         rig.append(0.1, 0.0f);
         // Takes away one 4-byte sample, so the header announces more samples than the segment
         // holds.
         rig.cut(4);
       },
       "invalid or partial audio record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FeedRig rig;
    rig.append(0.0, 0.0f);
    c.damage(rig);
    // end() was not called, so the failure must come from the damaged record and not from the
    // capture being over.
    auto result = rig.run(engine(), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Dictation audio backlog could not read captured audio: " + c.reason + "; this recording is incomplete.");
    EXPECT_EQ(result.error().stage, FailureStage::Spool);
  }
}

TEST_F(DictationFeeding, TheCueWindowReachesTheWorkerAsSilence) {
  // Voiced audio with the cue heard from 0.1 s for 155 ms: muted, the one long run of the tone
  // becomes two shorter ones, which the stand-in hears as other words.
  const std::vector<float> audio = speech_like(kRate, {{1.2, true}, {0.8, false}});
  std::vector<float> muted = audio;
  std::fill(muted.begin() + 1600, muted.begin() + 1600 + 2480, 0.0f);
  // If both versions gave the same text, the comparison at the end could not show whether the
  // muting took place.
  ASSERT_NE(standin_text(audio), standin_text(muted));

  FeedRig rig;
  {
    auto clock = rig.session.capture_state->clock.lock();
    ASSERT_TRUE(clock);
    (*clock)->cue_marked = true;
    (*clock)->cue_start_sample = 1600;
    (*clock)->cue_end_sample = 1600 + 2480;
  }
  // The cue covers samples 1600 to 4080 and the second block ends at 3200, so the muting has to
  // carry over from one block into the next.
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, audio.size() - at);
    rig.append(static_cast<double>(at) / kRate, 0.2f,
               std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                  audio.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  rig.end();
  auto result = rig.run(engine(), 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, standin_text(muted));
  ASSERT_EQ(rig.completions.size(), 1u);
  EXPECT_EQ(rig.completions[0].cue_muted_samples, 2480u);
  EXPECT_EQ(rig.completions[0].cue_start, 1600u);
}

TEST_F(DictationFeeding, NothingIsFedWithoutABacklogOrAfterACancel) {
  FeedRig rig;
  std::optional<RecognitionStream> stream;
  // The stream is empty as well, so the missing backlog has to be noticed before the stream is
  // used.
  const FeedingJob no_backlog{nullptr, rig.session, kModel, 0, *rig.events, nullptr, rig.completion};
  auto result = feed_and_finish(no_backlog, stream);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Audio backlog is unavailable.");
  EXPECT_EQ(result.error().stage, FailureStage::Stream);

  rig.append(0.0, 0.0f);
  // A record is waiting and the backlog has not ended, so the cancel must win over both feeding
  // and waiting.
  rig.session.cancel->store(true);
  result = rig.run(engine(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Dictation cancelled.");
}

TEST(DictationFeedingRecords, CaptureCompletionCarriesTheCaptureMember) {
  audio::CaptureMetadata metadata;
  metadata.sample_rate = 48000;
  metadata.post_roll_samples = 9600;
  metadata.post_roll_ms = 200.0;
  // Differs from the 200 ms of audio (9600 samples at 48 kHz) on purpose: "ms" must carry the time
  // waited, 230, while "value" carries the samples.
  metadata.post_roll_wall_ms = 230;
  metadata.post_roll_reason = "quiet";
  metadata.cue_start = 4800;
  metadata.cue_end = 12240;
  metadata.cue_muted_samples = 7440;
  const std::string line = format_capture_completion_line("moonshine-small", 12, 3, metadata);
  ASSERT_EQ(line.back(), '\n');
  const auto json = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(json["event"], "capture-completion");
  EXPECT_EQ(json["ms"], 230);
  EXPECT_EQ(json["value"], 9600);
  EXPECT_EQ(json["session"], 3);
  // Compared as text, so the order of the members and the form of the numbers are fixed too.
  EXPECT_EQ(json["capture"].dump(),
            R"({"sample_rate":48000,"post_roll_frames":9600,"post_roll_ms":200.0,"post_roll_wait_ms":230,)"
            R"("post_roll_reason":"quiet","cue_start_frame":4800,"cue_end_frame":12240,"cue_suppressed_frames":7440})");
  // Missing cue positions must stay in the record as null and not be left out.
  metadata.cue_start.reset();
  metadata.cue_end.reset();
  const auto without = nlohmann::ordered_json::parse(format_capture_completion_line("m", 1, 1, metadata));
  EXPECT_TRUE(without["capture"]["cue_start_frame"].is_null());
  EXPECT_TRUE(without["capture"]["cue_end_frame"].is_null());
}

}  // namespace
}  // namespace vx::dictation

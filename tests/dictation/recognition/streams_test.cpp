#include "dictation/recognition/streams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dictation/recognition/standin_speech.hpp"
#include "engines/engine_fixtures.hpp"
#include "engines/segment_fixtures.hpp"
#include "tools/moonshine_standin/standin_transcriber.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
namespace moonshine = engines::moonshine;
using test::engines::ModelsFolder;
using test::recognition::speech_like;

// The ordering test uses this with both signs, as the sign of a NaN decides whether it sorts first
// or last.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RecognitionStreamSegments, TimeOrderThenIdAndNoSeparatorForEmptyTexts) {
  SegmentMap segments;
  // Covers the starts that a plain less-than cannot order: NaN compares false with everything, and
  // -0.0 equals 0.0. Four segments share the start 1.0 or sit beside it in arrival order, so the
  // ids have to break the tie.
  const Segment list[] = {
      {5, 1.0f, {}, {}, "c", true},  {2, 1.0f, {}, {}, "b", true},     {9, 0.5f, {}, {}, "a", true},
      {3, 1.0f, {}, {}, "", true},   {4, 2.0f, {}, {}, "d", true},     {6, kInf, {}, {}, "e", true},
      {7, -kNaN, {}, {}, "first", true}, {8, kNaN, {}, {}, "last", true}, {1, -0.0f, {}, {}, "z", true},
      {10, 0.0f, {}, {}, "y", true},
  };
  for (const Segment& s : list) segments.emplace(s.id, s);
  std::vector<std::uint64_t> order;
  for (const Segment& s : collect_segments(segments)) order.push_back(s.id);
  // Negative NaN comes first, then -0.0 before 0.0, the finite times, infinity and positive NaN
  // last. At 1.0 the ids run 2, 3, 5 although 5 was inserted first.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 1, 10, 9, 2, 3, 5, 4, 6, 8}));
  // Segment 3 has no text and lies between b and c, which are still joined by a single space.
  EXPECT_EQ(collect_final_segments(segments), "first z y a b c d e last");
  EXPECT_EQ(collect_final_segments({}), "");
}

TEST(RecognitionStreamSegments, MutedRangesAndPendingSamples) {
  struct Case {
    // Ranges are half-open and count frames from the start of the stream; first is the frame
    // number of the block's first sample.
    std::uint64_t start, end, first;
    std::size_t muted;
    std::vector<float> after;
  };
  // The block covers frames 10 to 14. The range 12 to 14 therefore silences indexes 2 and 3, while
  // 0 to 10 ends just before the block and silences none. The returned count is the number of
  // samples inside the overlap, not the length of the range: 13 to 100 gives 2.
  const Case cases[] = {
      {12, 14, 10, 2, {1, 1, 0, 0, 1}},   // inside the block
      {0, 12, 10, 2, {0, 0, 1, 1, 1}},    // began before the block
      {13, 100, 10, 2, {1, 1, 1, 0, 0}},  // ends after it
      {0, 10, 10, 0, {1, 1, 1, 1, 1}},    // ended at its first frame
      {15, 20, 10, 0, {1, 1, 1, 1, 1}},   // begins after it
      {14, 12, 10, 0, {1, 1, 1, 1, 1}},   // an end before the start
  };
  for (const Case& c : cases) {
    std::vector<float> block(5, 1.0f);
    EXPECT_EQ(mute_sample_range(c.start, c.end, block, c.first), c.muted) << c.start << "-" << c.end;
    EXPECT_EQ(block, c.after) << c.start << "-" << c.end;
  }
  // Samples leave from the front in order. Asking for 9 when 3 are left returns those 3 and
  // empties the buffer instead of failing.
  std::vector<float> pending = {1, 2, 3, 4, 5};
  EXPECT_EQ(take_pending_samples(pending, 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(pending, (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(take_pending_samples(pending, 9), (std::vector<float>{3, 4, 5}));
  EXPECT_TRUE(pending.empty());
}

// ---- streams on the stand-in Moonshine runtime ----

// What the stand-in recognises in the whole of `samples`, as one finished stream.
std::string standin_text(const std::vector<float>& samples, std::uint32_t rate) {
  // Bypasses the stream code altogether, so the expected text does not depend on how a stream cuts
  // its audio into pieces.
  test::moonshine_standin::StandinTranscriber transcriber;
  transcriber.add(samples.data(), samples.size(), static_cast<std::int32_t>(rate));
  transcriber.finish();
  return transcriber.text();
}

// Watches the calls a stream makes into the real runtime: the engine's table points here, and
// every call goes on to the runtime's own entry.
struct RuntimeCalls {
  struct Piece {
    std::uint64_t count;
    std::int32_t rate;
    // Lets whole lists of pieces be compared with one EXPECT_EQ.
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  std::vector<Piece> pieces;
  std::vector<std::uint32_t> transcript_reads;  // the flags of each read
  // When set, stopping reports success without reaching the runtime, so the last line stays open.
  bool keep_last_line_open = false;
  // A copy of the engine's table taken before the redirection; the wrappers forward through it.
  engines::MoonshineFunctions real;
};
// Global because the table holds plain function pointers, which cannot carry a test object along.
// SetUp resets it, so counts do not leak from one test into the next.
RuntimeCalls g_calls;

std::int32_t watched_add(std::int32_t transcriber, std::int32_t stream, const float* samples, std::uint64_t count,
                         std::int32_t rate, std::uint32_t flags) {
  // Recorded before the call goes on, so a piece the runtime refuses is listed as well.
  g_calls.pieces.push_back({count, rate});
  return g_calls.real.transcribe_add_audio_to_stream(transcriber, stream, samples, count, rate, flags);
}

std::int32_t watched_transcribe(std::int32_t transcriber, std::int32_t stream, std::uint32_t flags,
                                moonshine::Transcript** out) {
  // The flags tell the two uses apart: 0 for reads during feeding and 1 for the read after the
  // stop.
  g_calls.transcript_reads.push_back(flags);
  return g_calls.real.transcribe_stream(transcriber, stream, flags, out);
}

// A runtime whose stop leaves the line being spoken unfinished.
std::int32_t stop_keeping_line_open(std::int32_t transcriber, std::int32_t stream) {
  // Returning 0 tells the stream that the stop succeeded, so it carries on to its final read.
  return g_calls.keep_last_line_open ? 0 : g_calls.real.stop_stream(transcriber, stream);
}

// The models folder is shared by the whole suite, while each test gets an engine of its own,
// because tests alter the engine's function table and handles.
class RecognitionStreamMoonshine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { models_ = new ModelsFolder({"moonshine"}); }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  // A Moonshine engine of the folder, built as the worker's engine construction builds it, with the
  // runtime's calls watched.
  void SetUp() override {
    auto built = engines::create_moonshine_engine(models_->path(), *engines::find_moonshine_model("moonshine-small"));
    ASSERT_TRUE(built) << built.error();
    engine_.emplace(std::move(*built));
    // The order matters. Resetting g_calls after real is stored would wipe the saved table, and
    // saving the table after the assignments below would make each wrapper call itself without
    // end.
    g_calls = RuntimeCalls{};
    // A reference into the engine, so that the assignments redirect the engine's own calls and not
    // those of a copy.
    engines::MoonshineFunctions& table = engine_->moonshine()->runtime.functions;
    g_calls.real = table;
    table.transcribe_add_audio_to_stream = watched_add;
    table.transcribe_stream = watched_transcribe;
    table.stop_stream = stop_keeping_line_open;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, in which case there is no engine to
    // drop.
    if (engine_) engines::drop_speech_engine(std::move(*engine_));
  }

  // Uses EXPECT because the fatal ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  RecognitionStream begin() {
    auto stream = begin_recognition_stream(*engine_);
    EXPECT_TRUE(stream) << stream.error();
    return std::move(*stream);
  }

  static inline ModelsFolder* models_ = nullptr;
  std::optional<engines::SpeechEngine> engine_;
};

TEST_F(RecognitionStreamMoonshine, AudioGoesOnAtItsOwnRateInPiecesOfOneSecond) {
  // The stretches add up to 2.5 s. The gap of 0.1 s stays within a line and the gap of 0.7 s ends
  // it, so the words of the first two voiced stretches share a line and the third gets its own.
  const std::vector<float> audio = speech_like(48'000, {{0.3, false}, {0.14, true}, {0.1, false}, {0.2, true},
                                                        {0.7, false}, {0.1, true}, {0.96, false}});
  ASSERT_EQ(audio.size(), 120'000u);
  RecognitionStream stream = begin();
  EXPECT_EQ(stream.kind(), RecognitionStream::Kind::Moonshine);
  // 2.5 s in one block: two whole seconds, each followed by a transcript read, and half a second.
  ASSERT_TRUE(feed_recognition_audio(stream, audio, 48'000));
  using Piece = RuntimeCalls::Piece;
  // The rate is passed on unchanged, which shows that the stream leaves resampling to the runtime.
  // The last half second goes out at once instead of waiting for a full second.
  EXPECT_EQ(g_calls.pieces, (std::vector<Piece>{{48'000, 48'000}, {48'000, 48'000}, {24'000, 48'000}}));
  EXPECT_EQ(g_calls.transcript_reads, (std::vector<std::uint32_t>{0, 0}));
  ASSERT_NE(stream.segments(), nullptr);
  // The second read happens with 2.0 s added, and the second line starts at 1.44 s, so both lines
  // are already known before the finish.
  EXPECT_EQ(stream.segments()->size(), 2u) << "the lines read so far";

  const std::string text = standin_text(audio, 48'000);
  EXPECT_EQ(text, "hotel charlie foxtrot") << "the stand-in hears three words in two lines";
  auto result = finish_recognition_stream(std::move(stream));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(g_calls.transcript_reads, (std::vector<std::uint32_t>{0, 0, 1})) << "the final read after the stop";
  EXPECT_EQ(result->text, text);
  EXPECT_EQ(result->completeness, RecognitionCompleteness::complete);
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_EQ(result->original_text, std::nullopt);
  ASSERT_EQ(result->segments.size(), 2u);
  // Times are those of the audio's own rate: the first line starts after 0.3 s of quiet.
  EXPECT_NEAR(result->segments[0].start_seconds, 0.3, 1e-4);
  // The end of the second voiced stretch: 0.3 + 0.14 + 0.1 + 0.2 = 0.74 s. The next line starts
  // after another 0.7 s of silence, at 1.44 s.
  EXPECT_NEAR(*result->segments[0].end_seconds, 0.74, 1e-4);
  EXPECT_EQ(result->segments[0].text, "hotel charlie");
  EXPECT_NEAR(result->segments[1].start_seconds, 1.44, 1e-4);
  EXPECT_TRUE(result->segments[1].complete);
}

TEST_F(RecognitionStreamMoonshine, InterimTextAndProgressFollowTheTranscript) {
  RecognitionStream stream = begin();
  EXPECT_EQ(partial_recognition_text(stream), "");
  EXPECT_EQ(stream_progress_marker(stream), std::nullopt) << "no segment yet";
  // Drops reads made by the queries above, so that the count below belongs to the feed alone.
  g_calls.transcript_reads.clear();
  // Small blocks: the transcript is read by the feed only once a whole second has been added.
  const std::vector<float> audio = speech_like(16'000, {{0.2, true}, {0.8, false}});
  // Four blocks of 0.25 s. The audio is 16'000 samples long, an exact multiple of the block, so no
  // subspan runs past the end.
  for (std::size_t at = 0; at < audio.size(); at += 4'000) {
    ASSERT_TRUE(feed_recognition_audio(stream, std::span(audio).subspan(at, 4'000), 16'000));
  }
  // Counted before the interim text is asked for, since that query goes to the runtime too and
  // could add a read of its own.
  EXPECT_EQ(g_calls.transcript_reads.size(), 1u);
  EXPECT_EQ(g_calls.pieces.size(), 4u);
  EXPECT_EQ(partial_recognition_text(stream), "charlie");
  ASSERT_TRUE(stream_progress_marker(stream));
  // Progress is the end of the recognised speech at 0.2 s, not the full second of audio that was
  // fed.
  EXPECT_NEAR(*stream_progress_marker(stream), 0.2, 1e-6);
  EXPECT_EQ(stream_original_text(stream), std::nullopt);
  EXPECT_TRUE(stream_warnings(stream).empty());
  // Gives the stream up without a result, before TearDown drops the engine it was begun on.
  close_recognition_stream(std::move(stream));
}

TEST_F(RecognitionStreamMoonshine, AnUnfinishedLastLineMakesTheResultIncomplete) {
  // The runtime leaves the line being spoken open at the stop.
  g_calls.keep_last_line_open = true;
  RecognitionStream stream = begin();
  // The silence of 0.6 s closes the first line, but the last 0.1 s is too short to close the
  // second, so only the stop could complete it.
  const std::vector<float> audio = speech_like(16'000, {{0.2, true}, {0.6, false}, {0.3, true}, {0.1, false}});
  ASSERT_TRUE(feed_recognition_audio(stream, audio, 16'000));
  auto result = finish_recognition_stream(std::move(stream));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->completeness, RecognitionCompleteness::incomplete);
  EXPECT_EQ(result->warnings, std::vector<std::string>{std::string("Recognition returned an unfinished final segment; available text was retained for review.")});
  // An open line lowers the completeness and adds a warning, yet its words remain in the text and
  // its segment in the list.
  EXPECT_EQ(result->text, "charlie hotel") << "the unfinished line's text is kept for review";
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_TRUE(result->segments[0].complete);
  EXPECT_FALSE(result->segments[1].complete);
}

TEST_F(RecognitionStreamMoonshine, RefusalsOfTheRuntimeAndOfTheStream) {
  RecognitionStream stream = begin();
  // The values just outside the accepted range, which runs from 1 to 384'000; the upper bound
  // itself is accepted below.
  for (const std::uint32_t rate : {0u, 384'001u}) {
    EXPECT_EQ(feed_recognition_audio(stream, std::vector<float>(10, 0.0f), rate).error(), "Invalid input sample rate.");
  }
  EXPECT_TRUE(g_calls.pieces.empty());
  EXPECT_TRUE(feed_recognition_audio(stream, std::vector<float>(10, 0.0f), 384'000)) << "the stream is still usable";
  EXPECT_TRUE(feed_recognition_audio(stream, {}, 16'000)) << "an empty block";
  // Only the block at 384'000 reached the runtime; the empty one succeeded without a call.
  EXPECT_EQ(g_calls.pieces.size(), 1u);

  // A stopped stream refuses audio before it looks at the rate.
  stream.moonshine()->stopped = true;
  EXPECT_EQ(feed_recognition_audio(stream, std::vector<float>(10, 0.0f), 0).error(), "Recognition stream is already stopped.");
  // Cleared again, or the calls below would stop at this flag and not reach the runtime.
  stream.moonshine()->stopped = false;

  // The runtime's own sentence for a stream it no longer knows.
  MoonshineStream& native = *stream.moonshine();
  // Frees the native stream behind the stream object's back, through the real entry. The object
  // still holds the old handle, so feeding, interim text and finishing each get the runtime's
  // refusal.
  ASSERT_EQ(g_calls.real.free_stream(native.transcriber, native.stream), 0);
  EXPECT_EQ(feed_recognition_audio(stream, std::vector<float>(10, 0.0f), 16'000).error(), "Moonshine: Invalid handle");
  EXPECT_EQ(partial_recognition_text(stream).error(), "Moonshine: Invalid handle");
  EXPECT_EQ(finish_recognition_stream(std::move(stream)).error(), "Moonshine: Invalid handle");

  engines::MoonshineEngine& engine = *engine_->moonshine();
  // Swaps in a handle the runtime does not know, so that beginning a stream fails.
  const std::int32_t transcriber = std::exchange(engine.transcriber, 999);
  EXPECT_EQ(begin_recognition_stream(*engine_).error(), "Moonshine: Invalid handle");
  // The real handle goes back in place before TearDown drops the engine.
  engine.transcriber = transcriber;
}

// The least a worker-backed recognizer has to implement. It offers nothing to stream to, which is
// what the test below needs.
class NoWorker final : public engines::WorkerBackedRecognizer {
 public:
  std::string_view model_id() const override { return "moonshine-small"; }
  void drop() noexcept override {}
};

TEST(RecognitionStreamKinds, AWorkerEngineWithoutARecognitionWorkerHasNoStream) {
  // Building the engine succeeds; the refusal comes when a stream is asked for.
  engines::SpeechEngine engine(std::make_unique<engines::WorkerEngine>(std::make_unique<NoWorker>()));
  EXPECT_EQ(begin_recognition_stream(engine).error(), "Recognition worker is unavailable.");
  engines::drop_speech_engine(std::move(engine));
}

// ---- the two sherpa-onnx kinds on the real library and the tiny TDT model ----

TEST(RecognitionStreamSherpa, CaptureBlocksGiveTheStartsOfTheWholeAudioAfterTenMinutes) {
  const ModelsFolder models({"parakeet-cuda"});
  // 44.1 kHz capture in the recognition thread's blocks, each resampled by the stream itself.
  const std::vector<double> starts = {1.0, 600.0, 604.0};
  // The last sentence lies beyond ten minutes, where a small timing error per block has had time
  // to add up.
  const std::vector<float> audio = test::engines::sentences_at(starts, 608.0);
  using Kind = RecognitionStream::Kind;
  for (const Kind kind : {Kind::Window, Kind::Offline}) {
    SCOPED_TRACE(kind == Kind::Window ? "CPU sherpa engine" : "CUDA engine");
    // The CPU engine borrows the CUDA runtime's library, which stays loaded until the engine is gone.
    test::engines::CpuEngineOnGpuRuntime runtime;
    // Declared after runtime and so destroyed before it, even if an assertion leaves the loop
    // early; the CPU engine must not outlive the library it borrows.
    std::optional<engines::SpeechEngine> engine;
    if (kind == Kind::Window) {
      runtime = test::engines::cpu_engine(test::engines::tiny_gpu_engine(models), "parakeet-tdt-0.6b-v2");
      ASSERT_NE(runtime.cpu, nullptr);
      // Moves only the engine out; runtime keeps what holds the library loaded.
      engine.emplace(std::move(runtime.cpu));
    } else {
      std::unique_ptr<engines::GpuEngine> gpu = test::engines::tiny_gpu_engine(models);
      ASSERT_NE(gpu, nullptr);
      engine.emplace(std::move(gpu));
    }
    // On failure it records the error and returns an empty result, because a lambda that returns a
    // value cannot use ASSERT. The segment count below then stops the test.
    auto run = [&](std::size_t block) {
      auto stream = begin_recognition_stream(*engine);
      EXPECT_TRUE(stream) << (stream ? "" : stream.error());
      if (!stream) return RecognitionResult{};
      EXPECT_EQ(stream->kind(), kind);
      for (std::size_t at = 0; at < audio.size(); at += block) {
        // The last block may be shorter than the others, and a subspan reaching past the end would
        // be undefined behaviour.
        const auto part = std::span(audio).subspan(at, std::min(block, audio.size() - at));
        EXPECT_TRUE(feed_recognition_audio(*stream, part, 44100));
      }
      auto result = finish_recognition_stream(std::move(*stream));
      EXPECT_TRUE(result) << (result ? "" : result.error());
      return result ? *result : RecognitionResult{};
    };
    const RecognitionResult blocks = run(16384);
    const RecognitionResult whole = run(audio.size());
    // Fatal, because the loop below uses the segment index to look up the three expected starts.
    ASSERT_EQ(blocks.segments.size(), 3u);
    std::vector<float> block_starts, whole_starts;
    for (std::size_t i = 0; i < blocks.segments.size(); ++i) {
      const Segment& segment = blocks.segments[i];
      EXPECT_EQ(segment.text, "voxtane test sentence");
      EXPECT_TRUE(segment.complete);
      EXPECT_NEAR(segment.start_seconds, starts[i], 0.5);
      block_starts.push_back(segment.start_seconds);
    }
    for (const Segment& segment : whole.segments) whole_starts.push_back(segment.start_seconds);
    // Compared exactly, since the tolerance of 0.5 s above is too wide to show drift. Losing one
    // sample in each of the roughly 1'615 blocks before 600 s would shift that start by only about
    // 0.04 s.
    EXPECT_EQ(block_starts, whole_starts);
    EXPECT_EQ(blocks.text, "voxtane test sentence voxtane test sentence voxtane test sentence");
    EXPECT_EQ(blocks.completeness, RecognitionCompleteness::complete);
    EXPECT_TRUE(blocks.warnings.empty());
    // Dropped inside the loop, while the runtime it may borrow from is still alive.
    engines::drop_speech_engine(std::move(*engine));
  }
}

// ---- transcripts as the runtime may hand them out ----

// One scripted answer of moonshine_transcribe_stream.
struct ScriptedTranscript {
  // The cases below fill this struct by position, so the order of its fields matters to them.
  std::int32_t status = 0;
  bool null_transcript = false;
  std::vector<moonshine::TranscriptLine> lines;
  std::optional<std::uint64_t> claimed_count;  // a count that differs from the lines given
  bool null_lines = false;
};
// The caller receives pointers into these two globals, so the lines stay valid until g_script is
// assigned again.
ScriptedTranscript g_script;
moonshine::Transcript g_transcript;

std::int32_t scripted_transcribe(std::int32_t, std::int32_t, std::uint32_t, moonshine::Transcript** out) {
  // A failing read leaves the output pointer untouched, so the reader has to look at the status
  // first.
  if (g_script.status != 0) return g_script.status;
  g_transcript.lines = g_script.null_lines ? nullptr : g_script.lines.data();
  // Without a claimed count it is the true number of lines; with one, the count and the array can
  // be made to disagree.
  g_transcript.line_count = g_script.claimed_count.value_or(g_script.lines.size());
  *out = g_script.null_transcript ? nullptr : &g_transcript;
  return 0;
}
// Status -7 has a text with a byte that is not UTF-8, and any other status has none, which covers
// both ways of building an error message.
const char* scripted_error_text(std::int32_t status) { return status == -7 ? "Out of \xff cheese" : nullptr; }
// The handles in these tests are made up, so releasing them must not reach a real runtime.
std::int32_t scripted_free(std::int32_t, std::int32_t) { return 0; }

// Stores the text pointer without copying it, so callers pass string literals. Fields not named
// here are zero.
moonshine::TranscriptLine line(const char* text, float start, float duration, std::uint64_t id, bool complete) {
  moonshine::TranscriptLine native{};
  native.text = text;
  native.start = start;
  native.duration = duration;
  native.id = id;
  native.is_complete = complete ? 1 : 0;
  return native;
}

TEST(RecognitionStreamTranscript, LinesBecomeSegmentsByIdAndBadTranscriptsAreRefused) {
  engines::MoonshineFunctions table;
  table.transcribe_stream = scripted_transcribe;
  table.error_to_string = scripted_error_text;
  table.free_stream = scripted_free;
  MoonshineStream stream(table, 1, 1);
  const float kNaNf = std::numeric_limits<float>::quiet_NaN();

  g_script = {};
  g_script.lines = {line("two", 1.5f, 0.5f, 2, true), line("one", 1.5f, -0.25f, 1, true),
                    line(nullptr, 0.5f, kNaNf, 3, false), line("caf\xc3\xa9", 3.0f, 1.0f, 4, false)};
  // Some value other than zero, so that the reset by a successful read can be seen.
  stream.seconds_added = 0.7;
  ASSERT_TRUE(read_moonshine_transcript(stream, 0));
  EXPECT_EQ(stream.seconds_added, 0.0);
  ASSERT_EQ(stream.segments.size(), 4u);
  EXPECT_EQ(stream.segments.at(1).end_seconds, 1.5f) << "a negative duration ends the line at its start";
  EXPECT_EQ(stream.segments.at(3).end_seconds, 0.5f) << "so does a NaN duration";
  EXPECT_EQ(stream.segments.at(3).text, "") << "a null text is empty";
  EXPECT_EQ(stream.segments.at(2).end_seconds, 2.0f);
  EXPECT_EQ(stream.segments.at(2).speaker, std::nullopt);
  EXPECT_FALSE(stream.segments.at(4).complete);
  // Equal starts in id order; the empty text adds no separator.
  EXPECT_EQ(collect_final_segments(stream.segments), "one two caf\xc3\xa9");
  RecognitionStream whole(std::move(stream));
  EXPECT_EQ(stream_progress_marker(whole), 4.0);

  // A later read replaces line 2 and leaves the others.
  MoonshineStream& again = *whole.moonshine();
  g_script.lines = {line("deux", 1.5f, 0.5f, 2, true)};
  ASSERT_TRUE(read_moonshine_transcript(again, 1));
  // Reading merges by id: a line the runtime no longer lists stays in the map instead of being
  // removed.
  EXPECT_EQ(again.segments.size(), 4u);
  EXPECT_EQ(again.segments.at(2).text, "deux");

  struct Case {
    std::string name;
    ScriptedTranscript script;
    std::optional<std::string> error;
  };
  // A null transcript and an empty one are both accepted as nothing new. A null array with a count
  // of 2 and an impossibly large count must be refused before any line is touched. The bad byte in
  // the runtime's error text becomes U+FFFD (EF BF BD), whereas bad bytes in a line refuse the
  // whole read. An error without text shows its number.
  const Case cases[] = {
      {"no transcript", {0, true, {}, {}, false}, std::nullopt},
      {"zero lines", {0, false, {}, {}, false}, std::nullopt},
      {"lines missing", {0, false, {}, 2, true}, "Moonshine returned an invalid transcript."},
      {"too many lines",
       {0, false, {line("x", 0, 0, 9, true)}, std::numeric_limits<std::int64_t>::max() / 88 + 1, false},
       "Moonshine returned an invalid transcript."},
      {"text that is not UTF-8",
       {0, false, {line("\xff", 0, 0, 9, true)}, {}, false},
       "Moonshine returned invalid UTF-8 text."},
      {"a failing read", {-7, false, {}, {}, false}, "Moonshine: Out of \xef\xbf\xbd cheese"},
      {"a failing read without text", {-8, false, {}, {}, false}, "Moonshine: -8"},
  };
  for (const Case& c : cases) {
    g_script = c.script;
    again.seconds_added = 0.5;
    const auto read = read_moonshine_transcript(again, 0);
    if (c.error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(read) << c.name;
      EXPECT_EQ(again.seconds_added, 0.0) << c.name << ": the counter is reset all the same";
    }
    // The scripted lines use id 9, which is not in the map, so a line kept from a refused
    // transcript would raise the count to five.
    EXPECT_EQ(again.segments.size(), 4u) << c.name << ": nothing is added";
  }
}

TEST(RecognitionStreamTranscript, ProgressIsTheFurthestFiniteSegmentEnd) {
  struct Case {
    std::vector<Segment> segments;
    std::optional<double> marker;
  };
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  // A segment without an end counts with its start, as 0.5 does in the third case. An end that is
  // present but infinite or NaN is skipped and the start does not replace it: in the last case 3.0
  // is ignored and 0.75 wins. The second case takes 1.25, since the other segment ends at 1.0
  // although it starts at 2.0.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{1, 0.5f, 1.25f, {}, "a", true}, {2, 2.0f, 1.0f, {}, "b", true}}, 1.25},
      {{{1, 0.5f, std::nullopt, {}, "a", false}}, 0.5},
      {{{1, 0.5f, kInfF, {}, "a", true}, {2, kInfF, std::nullopt, {}, "b", true}}, std::nullopt},
      {{{1, 3.0f, std::numeric_limits<float>::quiet_NaN(), {}, "a", true}, {2, 0.25f, 0.75f, {}, "b", true}}, 0.75},
  };
  for (const Case& c : cases) {
    engines::MoonshineFunctions table;
    MoonshineStream native(table, 1, -1);
    // The segments are put in directly and the function table is left as constructed, because the
    // marker is worked out from the segments without asking the runtime.
    for (const Segment& s : c.segments) native.segments.emplace(s.id, s);
    const RecognitionStream stream(std::move(native));
    EXPECT_EQ(stream_progress_marker(stream), c.marker) << c.segments.size();
  }
}

}  // namespace
}  // namespace vx::dictation

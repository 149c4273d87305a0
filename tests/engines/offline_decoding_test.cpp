/*
 * Checks how decoded speech becomes stored segments, from the small rules up to whole streams. The
 * first tests call single steps directly: merging warnings, confirming speech, retrying a doubtful
 * Qwen decode, and committing a piece to a record and a store. The stream tests then feed audio
 * through the real voice detector, where full windows are consumed at once, the remainder waits in
 * the feed, and the finish call pads and flushes it. The review tests keep the detector but script
 * the recognizer, so the same retry rules are seen through both the CUDA stream and the CPU window
 * stream.
 */
#include "engines/offline_decoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "audio/resample.hpp"
#include "engines/qwen_windows.hpp"
#include "engines/segment_fixtures.hpp"

namespace vx::engines {
namespace {

using test::engines::RecordingStore;

TEST(OfflineDecodingWarnings, DistinctWarningsUpToTheNotice) {
  std::vector<std::string> list;
  std::vector<std::string> added;
  // Indexes 0 to 62 make 63 warnings, one short of the limit of 64.
  for (int i = 0; i < 63; ++i) added.push_back("warning " + std::to_string(i));
  merge_recognition_warnings(list, added);
  // Both texts are in the list already, so the size stays at 63.
  merge_recognition_warnings(list, {"warning 5", "warning 62"});
  ASSERT_EQ(list.size(), 63u);
  // "warning 63" would be the 64th entry, but that last place goes to the notice. Nothing is added
  // after it, neither "warning 64" here nor "warning 65" below.
  merge_recognition_warnings(list, {"warning 63", "warning 64", "warning 0"});
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.back(), "Additional recognition warnings occurred; review the recording before using its text.");
  merge_recognition_warnings(list, {"warning 65"});
  EXPECT_EQ(list.size(), 64u);
  EXPECT_EQ(list[62], "warning 62");
}

TEST(OfflineDecodingSpeech, ConfirmationOfSegmentSpeech) {
  const std::vector<float> sentence =
      audio::resample_to_16k(test::engines::spoken_sentence().samples, test::engines::spoken_sentence().rate);
  // Not exactly zero: the magnitudes reach one millionth, on the negative side too, and must still
  // count as silence.
  std::vector<float> whisper(16000, 0.0000009f);
  whisper[100] = -0.000001f;
  std::vector<float> click(16000, 0.0f);
  // A single sample near full scale is loud but is not speech, so the peak level alone cannot
  // decide the answer.
  click[8000] = 0.9f;
  std::vector<float> with_nan(sentence);
  with_nan[10] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> nan_in_silence(16000, 0.0f);
  // Comparisons with NaN are false, so a plain test for samples above a threshold would take this
  // buffer for silence. It has to be reported as an error instead.
  nan_in_silence[3] = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    const char* name;
    const std::vector<float>* samples;
    std::optional<bool> detected;  // none: an error
  };
  const std::vector<float> empty;
  for (const Case& c : {Case{"speech", &sentence, true}, Case{"digital silence", &whisper, false},
                        Case{"empty", &empty, false}, Case{"one click", &click, false},
                        Case{"a NaN in speech", &with_nan, std::nullopt},
                        Case{"a NaN is not silence", &nan_in_silence, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto detected = confirm_segment_speech(*c.samples);
    if (c.detected) {
      ASSERT_TRUE(detected) << detected.error();
      EXPECT_EQ(*detected, *c.detected);
    } else {
      EXPECT_FALSE(detected);
    }
  }
}

// The Qwen handling over a scripted run of attempts; each element answers one decode.
struct Attempt {
  std::optional<std::string> text;  // none: the decode fails with "decode failed N"
  std::string finish = "stop";
};

// Plays the script back to the retry logic and reports through calls how many decodes were asked
// for. The count is reset first, so one variable can serve several runs.
QwenDecodeOutcome run_attempts(const std::vector<Attempt>& script, int& calls, double seconds = 2.0) {
  calls = 0;
  const QwenAttempt attempt = [&]() -> Result<QwenSectionResult> {
    // at() throws when the logic asks for more decodes than were scripted, so an unexpected extra
    // retry cannot pass unnoticed.
    const Attempt& a = script.at(static_cast<std::size_t>(calls++));
    // The counter has already moved on, so the numbers start at 1: a failure of the second decode
    // reads "decode failed 2".
    if (!a.text) return fail("decode failed " + std::to_string(calls));
    QwenSectionResult section;
    section.text = *a.text;
    section.finish_reason = a.finish;
    return section;
  };
  return decode_qwen_piece(attempt, seconds);
}

TEST(OfflineDecodingQwen, RetryAndReview) {
  const std::string clean = "language English<asr_text>voxtane test sentence";
  // Begins like the <asr_text> marker but never closes, so it could be a broken header or words
  // really spoken. That doubt is what triggers the retry.
  const std::string ambiguous = "<asr_te voxtane";
  // A header with nothing behind it is a complete answer meaning no speech. As a first result it
  // is accepted without a retry, but as a retry it does not replace ambiguous text.
  const std::string none = "language None<asr_text>";
  const std::string loop = "language English<asr_text>go go go go go go go go go go";
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    std::string status;
    std::string text;
    bool incomplete;
    std::vector<std::string> warnings;
  };
  // At most one retry is made, and what triggered it decides the status: decode_retry_ok follows a
  // failure, review_retry_ok an ambiguous output. When the second try does not help, the last
  // non-blank text is kept and the piece is marked incomplete. Reaching the token limit is not
  // retried, as those scripts hold a single attempt. There the text is kept with a warning, unless
  // it is a repeating loop, which is dropped.
  const Case cases[] = {
      {"accepted at once", {{clean}}, "header_stripped", "voxtane test sentence", false, {}},
      {"header language None and nothing else", {{none}}, "header_stripped", "", false, {}},
      {"failed first decode, clean second", {{std::nullopt}, {clean}}, "decode_retry_ok", "voxtane test sentence",
       false, {}},
      {"both decodes fail",
       {{std::nullopt}, {std::nullopt}},
       "review_required",
       "",
       true,
       {"qwen3-asr-1.7b segment decode failed (decode failed 1); one retry did not recover complete speech "
        "(decode failed 2). Available segments were retained for review."}},
      {"failed first decode, ambiguous second",
       {{std::nullopt}, {ambiguous}},
       "review_required",
       ambiguous,
       true,
       {"qwen3-asr-1.7b segment decode failed (decode failed 1); one retry did not recover complete speech "
        "(empty or ambiguous output). Available segments were retained for review."}},
      {"ambiguous then clean", {{ambiguous}, {clean}}, "review_retry_ok", "voxtane test sentence", false, {}},
      {"still ambiguous",
       {{ambiguous}, {ambiguous + " again"}},
       "review_required",
       ambiguous + " again",
       true,
       {"qwen3-asr-1.7b output still needs review after one fresh-stream retry (unterminated angle-prefixed output "
        "is indistinguishable from literal speech); available text was retained."}},
      {"blank retry keeps the first",
       {{ambiguous}, {none}},
       "review_required",
       ambiguous,
       true,
       {"qwen3-asr-1.7b output still needs review after one fresh-stream retry (fresh-stream retry returned no "
        "speech after ambiguous output); available text was retained."}},
      {"failed retry keeps the first",
       {{ambiguous}, {std::nullopt}},
       "review_required",
       ambiguous,
       true,
       {"qwen3-asr-1.7b review retry failed (decode failed 2); available text was retained."}},
      {"token limit without loops",
       {{clean, "length"}},
       "review_required",
       "voxtane test sentence",
       true,
       {"Qwen3-ASR reached its output token limit. Available text was retained; review the recording for missing "
        "speech."}},
      {"token limit with a loop drops the text",
       {{loop, "length"}},
       "review_required",
       "",
       true,
       {"Qwen3-ASR returned a repeating loop. This section was omitted; review the recording for missing speech.",
        "Qwen3-ASR reached its output token limit. Review the recording for missing speech."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const QwenDecodeOutcome outcome = run_attempts(c.script, calls);
    // An exact match shows both that no needed retry was skipped and that none was made without
    // cause.
    EXPECT_EQ(calls, static_cast<int>(c.script.size()));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.parse.parsed_text, c.text);
    EXPECT_EQ(outcome.incomplete, c.incomplete);
    EXPECT_EQ(outcome.warnings, c.warnings);
  }
}

TEST(OfflineDecodingQwen, TheGuardKeepsTheDroppedTextAsOriginal) {
  int calls = 0;
  const QwenDecodeOutcome outcome =
      run_attempts({{"language English<asr_text>go go go go go go go go go go", "length"}}, calls);
  EXPECT_EQ(outcome.parse.action, "drop");
  EXPECT_EQ(outcome.parse.reason, "repetition_at_token_limit");
  EXPECT_EQ(outcome.parse.original_text, "go go go go go go go go go go");

  // Committed, the piece adds no segment but starts the stream's original text.
  SegmentedStreamRecord record;
  RecordingStore store;
  commit_decoded_segment(record, store, {"first words", std::nullopt, {}, false}, 0, 16000);
  // This piece has no text to store but still carries its original text, its two warnings and the
  // incomplete mark into the record.
  commit_decoded_segment(record, store, qwen_outcome_piece(outcome), 32000, 16000);
  commit_decoded_segment(record, store, {"last words", std::nullopt, {}, false}, 64000, 16000);
  EXPECT_EQ(store.segments.size(), 2u);
  // The original text is started by the second piece, yet it opens with the first one's words:
  // what was committed earlier is filled in, and later pieces are appended.
  EXPECT_EQ(record.original_text, "first words go go go go go go go go go go last words");
  EXPECT_TRUE(record.incomplete);
  // Ids start at 1, and the dropped piece used none, so after two stored segments the next is 3.
  EXPECT_EQ(record.next_segment_id, 3u);
  EXPECT_EQ(record.warnings.size(), 2u);
}

TEST(OfflineDecodingCommit, TimesCountFromTheBaseOffset) {
  SegmentedStreamRecord record;
  // 320,000 samples at 16 kHz are 20 seconds, which is added to the times of the segments below.
  record.base_offset = 320'000;
  record.since_segment = 900;
  RecordingStore store;
  // A negative start is clamped to 0, giving 20.0 seconds, and 8,000 samples of length end the
  // segment at 20.5. The text is trimmed.
  commit_decoded_segment(record, store, {"  one  ", std::nullopt, {}, false}, -40, 8000);
  // The start of 16,000 samples gives 21.0 seconds. The negative length is clamped to 0, so the
  // segment ends where it starts.
  commit_decoded_segment(record, store, {"two", std::nullopt, {"w"}, true}, 16000, -5);
  ASSERT_EQ(store.segments.size(), 2u);
  EXPECT_EQ(store.segments[1].start, 20.0f);
  EXPECT_EQ(store.segments[1].end, 20.5f);
  EXPECT_EQ(store.segments[1].text, "one");
  EXPECT_TRUE(store.segments[1].complete);
  EXPECT_EQ(store.segments[2].start, 21.0f);
  EXPECT_EQ(store.segments[2].end, 21.0f);
  EXPECT_FALSE(store.segments[2].complete);
  // Committing a segment restarts the count of samples since the last one, which was 900.
  EXPECT_EQ(record.since_segment, 0u);
  // No piece brought an original text that differs from what was stored, so none is recorded.
  EXPECT_FALSE(record.original_text);
}

// --- the CUDA stream on the real library and the tiny TDT model ---------------------------------

class OfflineDecodingStream : public ::testing::Test {
 protected:
  // The folder is prepared once for the suite, while SetUp opens a new engine on it for each test.
  // The engine is a fixture member and is destroyed with it, before the folder is deleted.
  static void SetUpTestSuite() { models_ = new test::engines::ModelsFolder({"parakeet-cuda"}); }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void SetUp() override {
    engine_ = test::engines::tiny_gpu_engine(*models_);
    // A fatal failure in SetUp skips the test body, which uses the engine without checking it.
    ASSERT_NE(engine_, nullptr);
  }

  // Feeds 44.1 kHz audio in blocks (0: whole) as the stream does and finishes.
  RecordingStore run(const std::vector<float>& audio, std::size_t block) {
    // Two runs in one test share the engine, and detector state left by the first would shift the
    // segments of the second.
    engine_->api.voice_activity_detector_reset(engine_->vad);
    OfflineFeed feed;
    RecordingStore store;
    // One resampler serves all the blocks, so it can carry its state across their borders. A new
    // one per block would treat each border as the start of a recording.
    audio::StreamResampler resampler;
    for (std::size_t at = 0; at < audio.size();) {
      // With a block of 0 the whole audio is taken and the loop runs once. Otherwise the last
      // block is cut to what remains.
      const std::size_t n = block == 0 ? audio.size() : std::min(block, audio.size() - at);
      const std::span<const float> part = std::span(audio).subspan(at, n);
      const std::vector<float> converted = resampler.push(part, 44100);
      feed.pending.insert(feed.pending.end(), converted.begin(), converted.end());
      EXPECT_TRUE(feed_offline_audio(*engine_, feed, store, false));
      at += n;
    }
    // The finish call brings no new audio; it handles what is still pending and closes speech that
    // is still open.
    EXPECT_TRUE(feed_offline_audio(*engine_, feed, store, true));
    // The store is the return value, so the record is left in the fixture. After several runs it
    // describes the last one.
    last_record_ = feed.record;
    return store;
  }

  static inline test::engines::ModelsFolder* models_ = nullptr;
  std::unique_ptr<GpuEngine> engine_;
  SegmentedStreamRecord last_record_;
};

TEST_F(OfflineDecodingStream, BlocksGiveTheStartsOfTheWholeAudioAfterTenMinutes) {
  const std::vector<double> starts = {1.0, 600.0, 604.0};
  const std::vector<float> audio = test::engines::sentences_at(starts, 608.0);
  // A block of 16,384 samples at 44.1 kHz becomes about 5,944 at 16 kHz, or 11.6 detector windows,
  // so a remainder has to carry over between calls.
  const RecordingStore blocks = run(audio, 16384);
  const RecordingStore whole = run(audio, 0);
  ASSERT_EQ(blocks.segments.size(), 3u);
  for (const auto& [id, segment] : blocks.segments) {
    SCOPED_TRACE(id);
    EXPECT_EQ(segment.text, "voxtane test sentence");
    EXPECT_TRUE(segment.complete);
    // Ids count from 1 and the vector from 0.
    EXPECT_NEAR(segment.start, starts[id - 1], 0.5);
  }
  // Compared exactly, without a tolerance: the size of the blocks must not move a segment's start.
  EXPECT_EQ(blocks.starts(), whole.starts());
  // Three segments with 3 as the highest id: the numbering has no gap.
  EXPECT_EQ(blocks.segments.rbegin()->first, 3u);
  // Refers to the run over the whole audio, the later of the two.
  EXPECT_TRUE(last_record_.warnings.empty());
}

TEST_F(OfflineDecodingStream, PendingSamplesAndTheFinishPadding) {
  engine_->api.voice_activity_detector_reset(engine_->vad);
  OfflineFeed feed;
  RecordingStore store;
  // One full window of 512 samples is consumed and 188 stay pending, since the detector takes
  // whole windows until the finish.
  feed.pending.assign(700, 0.0f);
  ASSERT_TRUE(feed_offline_audio(*engine_, feed, store, false));
  EXPECT_EQ(feed.pending.size(), 188u);
  EXPECT_EQ(feed.record.total_fed, 512u);
  ASSERT_TRUE(feed_offline_audio(*engine_, feed, store, true));
  EXPECT_TRUE(feed.pending.empty());
  EXPECT_TRUE(store.segments.empty());

  // Speech that runs to the end of the stream: the finish's flush closes its segment 0.5 s before
  // the last window the detector was given, so the segment's end shows how much audio went in.
  auto finished = [&](std::size_t length) {
    engine_->api.voice_activity_detector_reset(engine_->vad);
    OfflineFeed speech;
    speech.pending.assign(16000, 0.0f);
    const std::vector<float> sentence = audio::resample_to_16k(test::engines::spoken_sentence().samples, 22050);
    speech.pending.insert(speech.pending.end(), sentence.begin(), sentence.end());
    // Sets the exact length of the stream, cutting what is longer and filling what is shorter with
    // zeros.
    speech.pending.resize(length, 0.0f);
    RecordingStore segments;
    EXPECT_TRUE(feed_offline_audio(*engine_, speech, segments, false));
    // Read between the two calls, because the finish empties the pending samples.
    const std::size_t pending = speech.pending.size();
    EXPECT_TRUE(feed_offline_audio(*engine_, speech, segments, true));
    EXPECT_EQ(segments.segments.size(), 1u);
    // An empty segment stands in when none was stored, so the test reports the failed count above
    // instead of throwing from at().
    return std::pair(pending, segments.segments.empty() ? test::engines::StoredSegment{} : segments.segments.at(1));
  };
  // 62 windows and 188 samples make 31,932. Adding 324 gives 32,256, exactly 63 windows, and
  // taking away 188 gives 31,744, exactly 62, so these two lengths leave nothing pending.
  const std::size_t length = 62 * 512 + 188;  // the sentence's first second, still speaking
  const auto [pending, padded] = finished(length);
  const auto [none_pending, given_zeros] = finished(length + 324);
  const auto [cut_pending, last_full_window] = finished(length - 188);
  EXPECT_EQ(pending, 188u);
  EXPECT_EQ(none_pending, 0u);
  EXPECT_EQ(cut_pending, 0u);
  EXPECT_EQ(padded.text, "voxtane test sentence");
  // The 188 pending samples reach the detector as one window padded with 324 zeros: exactly what
  // the stream gives when those zeros were fed, and one window more than without the 188.
  EXPECT_EQ(padded.start, given_zeros.start);
  EXPECT_EQ(padded.end, given_zeros.end);
  EXPECT_EQ(padded.start, last_full_window.start);
  // One window is 512 / 16000 = 0.032 seconds. The times are floats, so their difference is
  // compared with a small tolerance.
  EXPECT_NEAR(padded.end - last_full_window.end, 512.0 / 16000, 1e-5);
}

TEST_F(OfflineDecodingStream, TwentySecondsWithoutASegmentFlushAndReset) {
  engine_->api.voice_activity_detector_reset(engine_->vad);
  OfflineFeed feed;
  RecordingStore store;
  // 320,000 samples are 20 seconds and exactly 625 windows. The extra 1,000 hold one more full
  // window and leave 488 samples pending.
  feed.pending.assign(320'000 + 1000, 0.0f);
  ASSERT_TRUE(feed_offline_audio(*engine_, feed, store, false));
  EXPECT_EQ(feed.record.total_fed, 320'000u + 512u);
  // The reset moves the base to the 20-second mark, and the window fed after it is the 512 counted
  // since.
  EXPECT_EQ(feed.record.base_offset, 320'000u);
  EXPECT_EQ(feed.record.since_segment, 512u);
  // Speech after the reset is timed from the stream's start.
  const std::vector<float> sentence = audio::resample_to_16k(test::engines::spoken_sentence().samples, 22050);
  // Added behind the 488 pending zeros, so the sentence begins at sample 321,000, which is 20.0625
  // seconds and the source of the 20.06 below.
  feed.pending.insert(feed.pending.end(), sentence.begin(), sentence.end());
  feed.pending.resize(feed.pending.size() + 16000, 0.0f);
  ASSERT_TRUE(feed_offline_audio(*engine_, feed, store, true));
  ASSERT_EQ(store.segments.size(), 1u);
  EXPECT_EQ(store.segments[1].text, "voxtane test sentence");
  EXPECT_NEAR(store.segments[1].start, 20.06, 0.4);
}


// --- Qwen3-ASR review through the scripted recognizer, on the real detector ----------------------

class OfflineDecodingReview : public ::testing::Test {
 protected:
  // The recognizer shim is installed into this suite's own folder, so the stream tests above keep
  // the real library in theirs.
  static void SetUpTestSuite() {
    models_ = new test::engines::ModelsFolder({"parakeet-cuda"});
    test::engines::install_scripted_shim(*models_);
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  static inline test::engines::ModelsFolder* models_ = nullptr;
};

TEST_F(OfflineDecodingReview, RetryAndReviewOnBothQwenRecognizers) {
  const std::string clean = "language English<asr_text>voxtane test sentence";
  const std::string ambiguous = "<asr_te voxtane";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    // Counts the decodes the recognizer recorded. A "!fail" entry leaves no record, so a script of
    // two entries with one failure expects 1.
    std::size_t decodes;
    std::string text;
    bool incomplete;
    std::string warning;  // "{}" stands for the recognizer's failure text
  };
  const Case cases[] = {
      {"clean at once", {clean}, 1, "voxtane test sentence", false, ""},
      {"failed first decode", {"!fail", clean}, 1, "voxtane test sentence", false, ""},
      {"ambiguous then clean", {ambiguous, clean}, 2, "voxtane test sentence", false, ""},
      {"still ambiguous", {ambiguous, ambiguous + " two"}, 2, ambiguous + " two", true,
       "qwen3-asr-1.7b output still needs review after one fresh-stream retry (unterminated angle-prefixed output "
       "is indistinguishable from literal speech); available text was retained."},
      {"blank retry", {ambiguous, "language None<asr_text>"}, 2, ambiguous, true,
       "qwen3-asr-1.7b output still needs review after one fresh-stream retry (fresh-stream retry returned no "
       "speech after ambiguous output); available text was retained."},
      {"failed retry", {ambiguous, "!fail"}, 1, ambiguous, true,
       "qwen3-asr-1.7b review retry failed ({}); available text was retained."},
  };
  const std::vector<float> audio = test::engines::sentences_at({1.0}, 4.0);
  for (const std::string id : {"qwen3-asr-1.7b-fp16-cuda", "qwen3-asr-1.7b"}) {
    const bool cuda = id.ends_with("cuda");
    // The same scripted failure surfaces with a different text on each path, so the expected
    // warning is completed per recognizer.
    const std::string failure = cuda ? "Cannot start GPU recognition." : "Cannot start optional-model recognition.";
    for (const Case& c : cases) {
      SCOPED_TRACE(id + ": " + c.name);
      // Written before the engine is created and again for each case, so no entries are left over
      // from the case before.
      test::engines::script_recognizer(*models_, c.script);
      // Opened for the CPU id as well, because the CPU engine below is built on top of this one
      // and takes it over.
      auto gpu = test::engines::tiny_gpu_engine(*models_, "qwen3-asr-1.7b-fp16-cuda");
      ASSERT_NE(gpu, nullptr);
      RecordingStore store;
      SegmentedStreamRecord record;
      audio::StreamResampler resampler;
      const std::vector<float> converted = resampler.push(audio, 44100);
      test::engines::CpuEngineOnGpuRuntime cpu;
      if (cuda) {
        OfflineFeed feed;
        // Audio and finish go in with one call here. The window path takes the audio first and
        // needs a separate final push.
        feed.pending = converted;
        ASSERT_TRUE(feed_offline_audio(*gpu, feed, store, true));
        record = feed.record;
      } else {
        // The GPU engine is moved away here, so gpu must not be used after this line.
        cpu = test::engines::cpu_engine(std::move(gpu), id);
        ASSERT_NE(cpu.cpu, nullptr);
        WindowStreamState stream = begin_window_stream(*cpu.cpu);
        ASSERT_TRUE(stream.planner);
        ASSERT_TRUE(feed_window_audio(stream, store, converted));
        ASSERT_TRUE(push_qwen_window_audio(stream, store, true));
        record = stream.record;
      }
      EXPECT_EQ(test::engines::recognizer_calls(*models_).size(), c.decodes);
      // The CUDA stream keeps no segment for a blank text; a window always has its segment.
      std::vector<std::string> texts;
      for (const auto& [segment_id, segment] : store.segments) {
        texts.push_back(segment.text);
        // Completeness is kept per segment and for the stream as a whole, and with a single
        // sentence the two must agree.
        EXPECT_EQ(segment.complete, !c.incomplete);
      }
      EXPECT_EQ(texts, std::vector<std::string>{c.text});
      EXPECT_EQ(record.incomplete, c.incomplete);
      std::vector<std::string> warnings;
      if (!std::string(c.warning).empty()) {
        std::string warning = c.warning;
        // The 2 is the length of the placeholder. Warnings without one are compared as they stand.
        if (const auto at = warning.find("{}"); at != std::string::npos) warning.replace(at, 2, failure);
        warnings.push_back(warning);
      }
      EXPECT_EQ(record.warnings, warnings);
    }
  }
}

TEST_F(OfflineDecodingReview, FailedDecodesOfOtherModelsBecomeWarnings) {
  // Here the decode runs but yields no result, unlike "!fail", where it cannot start.
  test::engines::script_recognizer(*models_, {"!null"});
  auto gpu = test::engines::tiny_gpu_engine(*models_, "whisper-small-fp32-cuda");
  ASSERT_NE(gpu, nullptr);
  RecordingStore store;
  OfflineFeed feed;
  audio::StreamResampler resampler;
  feed.pending = resampler.push(test::engines::sentences_at({1.0}, 4.0), 44100);
  ASSERT_TRUE(feed_offline_audio(*gpu, feed, store, true));
  EXPECT_TRUE(store.segments.empty());
  // The lost segment leaves nothing in the store, so the incomplete mark and the warning are the
  // signs that speech was there.
  EXPECT_TRUE(feed.record.incomplete);
  EXPECT_EQ(feed.record.warnings,
            std::vector<std::string>{"whisper-small-fp32-cuda GPU segment decode failed (GPU recognition returned no "
                                     "result.); available text was retained for review."});
}

}  // namespace
}  // namespace vx::engines

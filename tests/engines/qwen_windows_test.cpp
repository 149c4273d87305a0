#include "engines/qwen_windows.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/resample.hpp"
#include "engines/segment_fixtures.hpp"
#include "engines/qwen_section.hpp"
#include "engines/speech_server_site.hpp"
#include "support/dictation_desktop.hpp"

namespace vx::engines {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A planner whose track holds `samples` samples valued by their index (companions negated).
QwenWindowPlanner planner_with(std::uint64_t samples, std::uint64_t retention = kWindowRetention) {
  QwenWindowPlanner planner;
  planner.track.retention_limit = retention;
  std::vector<float> audio(static_cast<std::size_t>(samples));
  std::iota(audio.begin(), audio.end(), 0.0f);
  std::vector<float> companion(audio);
  for (float& value : companion) value = -value;
  EXPECT_TRUE(audio::check_gate_alignment(planner.track, audio, companion));
  return planner;
}

TEST(QwenWindowsGateTrack, SourceAndFilteredStayInStep) {
  SpeechFilterState filter;
  std::vector<float> input(5000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
  std::vector<float> source, filtered;
  for (std::size_t at = 0; at < input.size(); at += 700) {
    const std::size_t n = std::min<std::size_t>(700, input.size() - at);
    GateTrackBlock block = compute_speech_gate_track(filter, std::span(input).subspan(at, n), false);
    ASSERT_EQ(block.source.size(), block.filtered.size());
    source.insert(source.end(), block.source.begin(), block.source.end());
    filtered.insert(filtered.end(), block.filtered.begin(), block.filtered.end());
    // The filter's latency is held back until the stop.
    EXPECT_EQ(source.size(), at + n > 352 ? at + n - 352 : 0);
  }
  GateTrackBlock last = compute_speech_gate_track(filter, {}, true);
  source.insert(source.end(), last.source.begin(), last.source.end());
  filtered.insert(filtered.end(), last.filtered.begin(), last.filtered.end());
  EXPECT_EQ(source, input);
  EXPECT_EQ(filtered.size(), input.size());
  EXPECT_EQ(filter.skip, 0u);
}

TEST(QwenWindowsPlanner, PausesInsideAWindow) {
  struct Case {
    const char* name;
    std::uint64_t second_start;
    Ranges ranges;
  };
  // Spans of 0.8 s starting at 1 s and 1.0 or 2.0 s later; the window ends 0.2 s after the last.
  const Case cases[] = {
      {"1.0 s apart: one piece", 32'000, {{14'400, 48'000}}},
      {"2.0 s apart: two pieces padded by 0.3 s", 48'000, {{14'400, 33'600}, {43'200, 64'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QwenWindowPlanner planner = planner_with(200'000);
    ASSERT_TRUE(add_speech_span(planner, 16'000, 28'800, false));
    ASSERT_TRUE(add_speech_span(planner, c.second_start, c.second_start + 12'800, false));
    plan_qwen_windows(planner, "stop", false, 0);
    ASSERT_EQ(planner.planned_windows.size(), 1u);
    const AudioWindow& window = planner.planned_windows[0];
    EXPECT_EQ(window.ranges, c.ranges);
    EXPECT_EQ(window.label, "stop");
    EXPECT_EQ(window.start, 14'400u);
    EXPECT_EQ(window.end, c.ranges.back().second);
    std::size_t length = 0;
    for (const auto& [from, to] : c.ranges) length += to - from;
    ASSERT_EQ(window.audio.size(), length);
    EXPECT_EQ(window.audio.front(), 14'400.0f);
    EXPECT_EQ(window.audio.back(), static_cast<float>(c.ranges.back().second - 1));
    EXPECT_EQ(window.companion.back(), -window.audio.back());
    EXPECT_EQ(planner.window_cursor, window.end);
    EXPECT_TRUE(planner.speech_spans.empty());
  }
}

TEST(QwenWindowsPlanner, AGapOfMoreThanOneAndAHalfSecondsClosesTheWindow) {
  QwenWindowPlanner planner = planner_with(200'000);
  ASSERT_TRUE(add_speech_span(planner, 16'000, 32'000, false));
  ASSERT_TRUE(add_speech_span(planner, 32'000 + 23'999, 60'000, false));
  EXPECT_TRUE(planner.planned_windows.empty());
  ASSERT_TRUE(add_speech_span(planner, 60'000 + 24'000, 100'000, false));
  ASSERT_EQ(planner.planned_windows.size(), 1u);
  EXPECT_EQ(planner.planned_windows[0].label, "gap");
  EXPECT_EQ(planner.planned_windows[0].end, 63'200u);
  EXPECT_EQ(planner.speech_spans, (Ranges{{84'000, 100'000}}));
}

TEST(QwenWindowsPlanner, NoWindowReachesFurtherThanTheHardCap) {
  QwenWindowPlanner planner = planner_with(340'000);
  // Speech from 0.5 s to the end: the window starts at the pre-roll and is cut 20 s later.
  ASSERT_TRUE(add_speech_span(planner, 8'000, 400'000, false));
  ASSERT_EQ(planner.planned_windows.size(), 1u);
  const AudioWindow& window = planner.planned_windows[0];
  EXPECT_EQ(window.label, "hard_cap");
  EXPECT_EQ(window.start, 6'400u);
  EXPECT_EQ(window.end, 6'400u + 320'000u);
  // What continues starts the next window at the cut.
  EXPECT_EQ(planner.speech_spans, (Ranges{{326'400, 340'000}}));
  EXPECT_EQ(planner.furthest_speech_end, 340'000u);
}

TEST(QwenWindowsPlanner, SpansBehindTheRetainedAudioFail) {
  QwenWindowPlanner planner = planner_with(400'000);
  ASSERT_EQ(planner.track.retained_start, 48'000u);
  auto added = add_speech_span(planner, 47'999, 60'000, false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Qwen detector exceeded retained audio.");
  // A span that ends before the cursor or past the track adds nothing beyond the track.
  ASSERT_TRUE(add_speech_span(planner, 390'000, 500'000, false));
  EXPECT_EQ(planner.speech_spans, (Ranges{{390'000, 400'000}}));
}


// --- the stream on the real detector and noise filter, with fake_llama_server answering ----------

using nlohmann::json;
using test::engines::RecordingStore;

class QwenWindowsStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    detector_models_ = new test::engines::ModelsFolder({"parakeet-cuda"});
    site_ = new test::engines::SpeechServerSite(false);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete detector_models_;
  }

  // The CPU engine with the real detector, as for the q4 model.
  void SetUp() override {
    engines_ = test::engines::cpu_engine(test::engines::tiny_gpu_engine(*detector_models_), site_->id());
    engine_ = engines_.cpu.get();
    ASSERT_NE(engine_, nullptr);
    auto* recognizer = std::get_if<SherpaEngine::OfflineRecognizer>(&engine_->backend);
    ASSERT_NE(recognizer, nullptr);
    engine_->api.destroy_offline_recognizer(*recognizer);
    engine_->backend = SherpaEngine::OfflineRecognizer{nullptr};
  }

  // A fresh fake server in front of the detector, answering chat requests with `replies` in turn.
  void serve(const std::vector<json>& replies) {
    site_->script({{"routes", {{"POST /v1/chat/completions", replies}}}});
    engine_->backend = SherpaEngine::OfflineRecognizer{nullptr};
    auto server = site_->start();
    ASSERT_TRUE(server) << server.error();
    engine_->backend = std::move(*server);
    site_->clear_calls();
  }

  // 16 kHz audio through a fresh stream in blocks of 16,384 samples, without the finish.
  Result<> feed(const std::vector<float>& audio, WindowStreamState& stream, RecordingStore& store) {
    engine_->api.voice_activity_detector_reset(engine_->vad);
    stream = begin_window_stream(*engine_);
    for (std::size_t at = 0; at < audio.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, audio.size() - at);
      VX_RETURN_IF_ERROR(feed_window_audio(stream, store, std::span(audio).subspan(at, n)));
    }
    return {};
  }
  // The same, then the finish.
  Result<> run(const std::vector<float>& audio, WindowStreamState& stream, RecordingStore& store) {
    VX_RETURN_IF_ERROR(feed(audio, stream, store));
    return push_qwen_window_audio(stream, store, true);
  }

  std::vector<int> sent_lengths() const {
    std::vector<int> lengths;
    for (const json& chat : site_->requests("/v1/chat/completions")) {
      lengths.push_back(chat.at("audio").at(0).at("sampleCount").get<int>());
    }
    return lengths;
  }

  static std::vector<float> sentence16k() {
    return audio::resample_to_16k(test::engines::spoken_sentence().samples, test::engines::spoken_sentence().rate);
  }
  // Silence with the sentence at each start (seconds), at 16 kHz.
  static std::vector<float> speech_at(const std::vector<double>& starts, double total) {
    const std::vector<float> sentence = sentence16k();
    std::vector<float> audio(static_cast<std::size_t>(total * 16000), 0.0f);
    for (const double at : starts) place(audio, sentence, at);
    return audio;
  }
  static double sentence_seconds() { return static_cast<double>(sentence16k().size()) / 16000; }
  // `words` as espeak-ng speaks them, at 16 kHz.
  static std::vector<float> spoken16k(const std::string& words) {
    const test::TempDir dir;
    auto spoken = test::read_mono_wav(test::engines::espeak_wav(dir / "words.wav", "<speak>" + words + "</speak>"));
    EXPECT_TRUE(spoken) << (spoken ? "" : spoken.error());
    return spoken ? audio::resample_to_16k(spoken->samples, spoken->rate) : std::vector<float>{};
  }
  // `samples` written into `audio` from `at` seconds on (as far as the audio reaches).
  static void place(std::vector<float>& audio, const std::vector<float>& samples, double at) {
    const auto from = static_cast<std::size_t>(at * 16000);
    for (std::size_t i = 0; i < samples.size() && from + i < audio.size(); ++i) audio[from + i] = samples[i];
  }

  static inline test::engines::ModelsFolder* detector_models_ = nullptr;
  static inline test::engines::SpeechServerSite* site_ = nullptr;
  test::engines::CpuEngineOnGpuRuntime engines_;
  SherpaEngine* engine_ = nullptr;
};

const json kClean = {{"content", "language English<asr_text>voxtane test sentence"}};

TEST_F(QwenWindowsStream, ShortPausesShareAWindowAndLongOnesCloseIt) {
  struct Case {
    const char* name;
    double pause;
    std::size_t windows;
  };
  for (const Case c : {Case{"0.3 s pause", 0.3, 1}, Case{"2.5 s pause", 2.5, 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(serve({kClean}));
    const double second = 1.0 + sentence_seconds() + c.pause;
    const std::vector<float> audio = speech_at({1.0, second}, second + sentence_seconds() + 1.0);
    WindowStreamState stream;
    RecordingStore store;
    ASSERT_TRUE(run(audio, stream, store));
    EXPECT_EQ(store.segments.size(), c.windows);
    EXPECT_EQ(sent_lengths().size(), c.windows);
    for (const auto& [id, segment] : store.segments) {
      EXPECT_EQ(segment.text, "voxtane test sentence");
      EXPECT_TRUE(segment.complete);
      EXPECT_LE(segment.end - segment.start, 20.0f);
    }
    EXPECT_NEAR(store.segments.begin()->second.start, 0.9, 0.35);
    EXPECT_EQ(stream.window_results.size(), c.windows);
    EXPECT_EQ(stream.window_results[0].detected_language, "english");
    EXPECT_FALSE(stream.record.original_text);
    // Everything fed reached the track in step, the filter's latency included.
    EXPECT_EQ(stream.planner->track.end, audio.size());
    EXPECT_EQ(stream.planner->track.audio.size(), stream.planner->track.companion.size());
  }
}

TEST_F(QwenWindowsStream, SegmentsOneSecondApartShareARangeAndTwoSecondsApartArePaddedPieces) {
  // "Apart" runs from one detector segment's start to the next one's: a pause of 1.0 s would
  // already be cut (above 0.6 s). The detector ends a segment only after 0.5 s of silence and
  // widens each by about 0.06 s before the sound and 0.14 s after it, so segments 1.0 s apart are
  // short words; 2.0 s apart they last about a second, or the silence after the first would reach
  // 1.5 s and close the window ("gap") before the detector finds the second.
  struct Case {
    const char* name;
    const char* words;
    double apart;
    std::size_t ranges;
  };
  for (const Case c : {Case{"1.0 s apart: one range", "yes", 1.0, 1},
                       Case{"2.0 s apart: two ranges padded by 0.3 s", "voxtane test", 2.0, 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(serve({kClean}));
    const std::vector<float> words = spoken16k(c.words);
    std::vector<float> audio(static_cast<std::size_t>((1.0 + c.apart + 1.6) * 16000), 0.0f);
    place(audio, words, 1.0);
    place(audio, words, 1.0 + c.apart);
    WindowStreamState stream;
    RecordingStore store;
    ASSERT_TRUE(feed(audio, stream, store));
    // Both detector segments are in and the window is still open.
    const Ranges spans = stream.planner->speech_spans;
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_NEAR(static_cast<double>(spans[1].first - spans[0].first) / 16000, c.apart, 0.25);
    const std::uint64_t pause = spans[1].first - spans[0].second;
    EXPECT_EQ(pause > kQwenCutPause, c.ranges == 2) << pause;
    EXPECT_LT(pause, kQwenClosingPause);
    EXPECT_TRUE(sent_lengths().empty());

    ASSERT_TRUE(push_qwen_window_audio(stream, store, true));
    const std::uint64_t start = spans[0].first - kQwenPreRoll;
    const std::uint64_t end = spans[1].second + kQwenTailAfterSpeech;
    const Ranges ranges = c.ranges == 1 ? Ranges{{start, end}}
                                        : Ranges{{start, spans[0].second + kQwenCutKeep},
                                                 {spans[1].first - kQwenCutKeep, end}};
    std::uint64_t length = 0;
    for (const auto& [from, to] : ranges) length += to - from;
    // One "stop" window over both, holding the audio of its ranges only.
    EXPECT_EQ(sent_lengths(), std::vector<int>{static_cast<int>(length)});
    ASSERT_EQ(store.segments.size(), 1u);
    EXPECT_EQ(store.segments[1].start, static_cast<float>(static_cast<double>(start) / 16000));
    EXPECT_EQ(store.segments[1].end, static_cast<float>(static_cast<double>(end) / 16000));
    EXPECT_EQ(store.segments[1].text, "voxtane test sentence");
    EXPECT_EQ(stream.planner->window_cursor, end);
  }
}

TEST_F(QwenWindowsStream, TheFinalTailFindsSpeechTheDetectorNeverReported) {
  // The first quarter second of the sentence at the very end is too short for the detector, even
  // at the stop's flush; hiss there is no speech at all.
  const std::vector<float> sentence = sentence16k();
  const std::vector<float> word(sentence.begin(), sentence.begin() + 4'000);
  std::vector<float> hiss(4'800);
  std::uint32_t seed = 12345;
  for (float& value : hiss) {
    seed = seed * 1664525u + 1013904223u;
    value = 0.02f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  struct Case {
    const char* name;
    bool sentence_first;
    const std::vector<float>* tail;
    std::size_t windows;
    bool reaches_the_end;
  };
  const Case cases[] = {
      {"a word cut off after a sentence", true, &word, 1, true},
      {"only a word cut off", false, &word, 1, true},
      {"hiss after a sentence", true, &hiss, 1, false},
      {"only hiss", false, &hiss, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(serve({kClean}));
    // The sentence at 1.0 s, its sound ends 1.4 s later; the tail comes 0.8 s after that.
    const double tail_at = 1.0 + 1.4 + 0.8;
    std::vector<float> audio(static_cast<std::size_t>(tail_at * 16000) + c.tail->size(), 0.0f);
    if (c.sentence_first) place(audio, sentence, 1.0);
    place(audio, *c.tail, tail_at);
    WindowStreamState stream;
    RecordingStore store;
    ASSERT_TRUE(feed(audio, stream, store));
    const Ranges reported = stream.planner->speech_spans;
    ASSERT_EQ(reported.size(), c.sentence_first ? 1u : 0u);
    const std::uint64_t tail_start = static_cast<std::uint64_t>(tail_at * 16000);
    EXPECT_LT(stream.planner->furthest_speech_end, tail_start);

    ASSERT_TRUE(push_qwen_window_audio(stream, store, true));
    ASSERT_EQ(store.segments.size(), c.windows);
    const std::vector<int> sent = sent_lengths();
    ASSERT_EQ(sent.size(), c.windows);
    EXPECT_EQ(stream.planner->track.end, audio.size());
    if (c.windows == 0) continue;
    const test::engines::StoredSegment& segment = store.segments[1];
    const auto sent_samples = static_cast<std::uint64_t>(sent[0]);
    if (c.reaches_the_end) {
      // The rescued span lies in the tail, and the "stop" window runs 0.2 s past it to the end.
      EXPECT_GT(stream.planner->furthest_speech_end, tail_start);
      EXPECT_EQ(segment.end, static_cast<float>(static_cast<double>(audio.size()) / 16000));
      if (c.sentence_first) {
        // The pause before the word is cut: the second range starts 0.3 s before the word.
        const std::uint64_t start = reported[0].first - kQwenPreRoll;
        const std::uint64_t first_range = reported[0].second + kQwenCutKeep - start;
        ASSERT_LT(sent_samples, audio.size() - start);
        const std::uint64_t word_start = audio.size() - (sent_samples - first_range) + kQwenCutKeep;
        EXPECT_NEAR(static_cast<double>(word_start), static_cast<double>(tail_start), 1'024.0);
        EXPECT_EQ(segment.start, static_cast<float>(static_cast<double>(start) / 16000));
      } else {
        EXPECT_EQ(sent_samples, audio.size() - static_cast<std::uint64_t>(std::lround(segment.start * 16000)));
        EXPECT_NEAR(segment.start, tail_at - 0.1, 0.07);
      }
    } else {
      // Only the sentence: its window ends 0.2 s after the detector's segment.
      EXPECT_EQ(segment.end, static_cast<float>(static_cast<double>(reported[0].second + kQwenTailAfterSpeech) / 16000));
      EXPECT_EQ(stream.planner->furthest_speech_end, reported[0].second);
    }
  }
}

// The target follows the model id alone (the server behind it stays the fake): 8 s for the q4 CPU
// model, 15 s for every other Qwen model, between the window start and 0.2 s after the last span.
TEST_F(QwenWindowsStream, LongSpeechIsCutAtTheModelsTargetAndNeverPastTheHardCap) {
  struct Case {
    const char* model_id;
    float target;
    double seconds;
    std::size_t at_least;
  };
  for (const Case c : {Case{"qwen3-asr-1.7b-q4-cpu", 8.0f, 30.0, 3}, Case{"qwen3-asr-0.6b-q8-cpu", 15.0f, 45.0, 2}}) {
    SCOPED_TRACE(c.model_id);
    engine_->model_id = c.model_id;
    ASSERT_NO_FATAL_FAILURE(serve({kClean}));
    // Sentences with 0.6 s pauses: the detector ends a segment at every pause.
    std::vector<double> starts;
    for (double at = 0.5; at < c.seconds - 1.0; at += sentence_seconds() + 0.6) starts.push_back(at);
    const std::vector<float> audio = speech_at(starts, c.seconds);
    WindowStreamState stream;
    RecordingStore store;
    ASSERT_TRUE(run(audio, stream, store));
    ASSERT_GE(store.segments.size(), c.at_least);
    const auto& first = store.segments.begin()->second;
    EXPECT_GE(first.end - first.start, c.target - 0.01f);
    EXPECT_LT(first.end - first.start, c.target + static_cast<float>(sentence_seconds()) + 1.0f);
    for (const int length : sent_lengths()) EXPECT_LE(length, 320'000);
    float previous_end = 0;
    for (const auto& [id, segment] : store.segments) {
      EXPECT_GE(segment.start, previous_end);
      previous_end = segment.end;
    }
  }
}

TEST_F(QwenWindowsStream, RepliesAtTheTokenLimit) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"length keeps the text", "language English<asr_text>voxtane test sentence", "voxtane test sentence",
       {"Qwen3-ASR reached its output token limit. Available text was retained; review the recording for missing "
        "speech."}},
      {"length with loops drops it", "language English<asr_text>test test test test test test test test", "",
       {"Qwen3-ASR returned a repeating loop. This section was omitted; review the recording for missing speech.",
        "Qwen3-ASR reached its output token limit. Review the recording for missing speech."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(serve({{{"content", c.content}, {"finishReason", "length"}}}));
    WindowStreamState stream;
    RecordingStore store;
    ASSERT_TRUE(run(speech_at({1.0}, 3.5), stream, store));
    ASSERT_EQ(store.segments.size(), 1u);
    EXPECT_EQ(store.segments.begin()->second.text, c.text);
    EXPECT_FALSE(store.segments.begin()->second.complete);
    EXPECT_TRUE(stream.record.incomplete);
    EXPECT_EQ(stream.record.warnings, c.warnings);
  }
}

TEST_F(QwenWindowsStream, SilentWindowsAndFragmentVerdicts) {
  std::vector<json> replies(10, {{"content", "language English<asr_text>we met at the station"}});
  replies.push_back({{"content", "language Chinese<asr_text>\u4F60\u597D"}});
  ASSERT_NO_FATAL_FAILURE(serve(replies));
  WindowStreamState stream = begin_window_stream(*engine_);
  RecordingStore store;
  AudioWindow silent;
  silent.audio.assign(16000, 0.0f);
  silent.companion.assign(16000, 0.0f);
  ASSERT_TRUE(transcribe_qwen_windows(stream, store, silent));
  EXPECT_TRUE(store.segments.empty());
  EXPECT_TRUE(stream.window_results.empty());
  EXPECT_TRUE(sent_lengths().empty());

  const std::vector<float> speech = sentence16k();
  for (int i = 0; i < 11; ++i) {
    AudioWindow window;
    window.audio = speech;
    window.companion = speech;
    window.start = static_cast<std::uint64_t>(i) * 40'000;
    window.end = window.start + speech.size();
    ASSERT_TRUE(transcribe_qwen_windows(stream, store, window));
  }
  ASSERT_EQ(store.segments.size(), 11u);
  EXPECT_EQ(store.segments[11].text, "");
  EXPECT_EQ(store.segments[10].text, "we met at the station");
  std::string all;
  for (int i = 0; i < 10; ++i) all += "we met at the station ";
  EXPECT_EQ(stream.record.original_text, all + "\u4F60\u597D");
  EXPECT_EQ(stream.window_results[10].detected_language, "chinese");
}


// --- Whisper and Parakeet on the CPU engine: one decode per detector segment ---------------------

TEST(QwenWindowsDetectorSegments, BlocksGiveTheStartsOfTheWholeAudioAfterTenMinutes) {
  const test::engines::ModelsFolder models({"parakeet-cuda"});
  test::engines::CpuEngineOnGpuRuntime engines =
      test::engines::cpu_engine(test::engines::tiny_gpu_engine(models), "parakeet-tdt-0.6b-v2");
  ASSERT_NE(engines.cpu, nullptr);
  const std::vector<double> starts = {1.0, 600.0, 604.0};
  const std::vector<float> audio = test::engines::sentences_at(starts, 608.0);
  auto run = [&](std::size_t block) {
    engines.cpu->api.voice_activity_detector_reset(engines.cpu->vad);
    WindowStreamState stream = begin_window_stream(*engines.cpu);
    EXPECT_FALSE(stream.planner);
    EXPECT_FALSE(stream.filter);
    RecordingStore store;
    audio::StreamResampler resampler;
    for (std::size_t at = 0; at < audio.size(); at += block) {
      const auto part = std::span(audio).subspan(at, std::min(block, audio.size() - at));
      EXPECT_TRUE(feed_window_audio(stream, store, resampler.push(part, 44100)));
    }
    EXPECT_TRUE(push_qwen_window_audio(stream, store, true));
    EXPECT_FALSE(stream.record.incomplete);
    return store;
  };
  const RecordingStore blocks = run(16384);
  const RecordingStore whole = run(audio.size());
  ASSERT_EQ(blocks.segments.size(), 3u);
  for (const auto& [id, segment] : blocks.segments) {
    SCOPED_TRACE(id);
    EXPECT_EQ(segment.text, "voxtane test sentence");
    EXPECT_NEAR(segment.start, starts[id - 1], 0.5);
  }
  EXPECT_EQ(blocks.starts(), whole.starts());
}

// --- a whole dictation on the CPU sherpa engine --------------------------------------------------

TEST(DesktopWindowStreamDictation, TwoSentencesOnParakeetReachTheHistory) {
  test::DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  test::engines::run_tool(test::engines::kToolsDir / "make_test_models", {desk.models_dir().string(), "parakeet"});
  // Two sentences with a pause, and silence after them so that the detector closes the second.
  const test::TempDir tmp;
  auto spoken = test::read_mono_wav(test::engines::espeak_wav(tmp / "two.wav", test::engines::kTwoSentences));
  ASSERT_TRUE(spoken) << spoken.error();
  std::vector<float> audio = audio::resample_to_16k(spoken->samples, spoken->rate);
  audio.resize(audio.size() + 24'000, 0.0f);
  auto wav = encode_section_wav(audio);
  ASSERT_TRUE(wav) << wav.error();
  const std::filesystem::path microphone = desk.root() / "microphone.wav";
  test::write_text_file(microphone, *wav);
  desk.write_settings([](store::Settings& settings) { settings.asrModel = "parakeet-tdt-0.6b-v2"; });
  ASSERT_NO_FATAL_FAILURE(desk.start_app(microphone));
  ASSERT_NO_FATAL_FAILURE(desk.start_target());

  const std::string expected = "voxtane test sentence voxtane test sentence";
  ASSERT_EQ(desk.cli({"invoke", "start_dictation"}).code, 0);
  auto heard = desk.wait_for_state(
      [&](const json& s) { return s.value("interimText", json()).is_string() && s["interimText"] == expected; },
      std::chrono::seconds(90));
  ASSERT_TRUE(heard) << "the interim text never showed both sentences";
  ASSERT_EQ(desk.cli({"invoke", "stop_dictation"}).code, 0);
  ASSERT_TRUE(desk.wait_for_state([](const json& s) { return s.value("state", "") == "idle"; },
                                  std::chrono::seconds(60)));
  const auto files = desk.dictation_files();
  ASSERT_EQ(files.size(), 1u);
  const json record = json::parse(test::read_text_file(files[0]));
  EXPECT_EQ(record.value("raw", ""), expected);
  EXPECT_EQ(record.value("recognitionCompleteness", ""), "complete");
  desk.quit_app();
}

}  // namespace
}  // namespace vx::engines

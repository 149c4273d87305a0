// CPU cost of a Qwen3-ASR window stream: ten minutes of espeak-ng speech fed in 16,384-sample blocks
// through the resampler, the noise filter, the gated track, the real Silero detector and the window
// planner, with fake_llama_server answering every window at once; and the bare detector over the
// same 16 kHz audio in the same run. Not a test: run build/bench/window_stream_bench and read the
// numbers (goal: the stream at most 1 % of one core).
#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>

#include "audio/resample.hpp"
#include "engines/qwen_windows.hpp"
#include "engines/segment_fixtures.hpp"
#include "engines/speech_server_site.hpp"

namespace vx::engines {
namespace {

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(WindowStreamBench, TenMinutesOfSpeech) {
  test::engines::SpeechServerSite site(false);
  site.script({{"routes",
                {{"POST /v1/chat/completions",
                  {{{"content", "language English<asr_text>voxtane test sentence"}}}}}}});
  const test::engines::ModelsFolder detector_models({"parakeet-cuda"});
  test::engines::CpuEngineOnGpuRuntime engines =
      test::engines::cpu_engine(test::engines::tiny_gpu_engine(detector_models), site.id());
  ASSERT_NE(engines.cpu, nullptr);
  SherpaEngine& engine = *engines.cpu;
  engine.api.destroy_offline_recognizer(std::get<SherpaEngine::OfflineRecognizer>(engine.backend));
  auto server = site.start();
  ASSERT_TRUE(server) << server.error();
  engine.backend = std::move(*server);

  // The sentence with a 0.7 s pause after it, over and over, at espeak-ng's own rate.
  const test::MonoAudio& sentence = test::engines::spoken_sentence();
  std::vector<float> audio;
  const std::size_t total = static_cast<std::size_t>(sentence.rate) * 600;
  while (audio.size() < total) {
    audio.insert(audio.end(), sentence.samples.begin(), sentence.samples.end());
    audio.resize(audio.size() + sentence.rate * 7 / 10, 0.0f);
  }
  audio.resize(total);
  const double seconds = static_cast<double>(audio.size()) / sentence.rate;

  engine.api.voice_activity_detector_reset(engine.vad);
  test::engines::RecordingStore store;
  WindowStreamState stream = begin_window_stream(engine);
  audio::StreamResampler resampler;
  std::vector<float> at_16k;
  const double stream_start = process_cpu_seconds();
  for (std::size_t at = 0; at < audio.size(); at += 16384) {
    const std::span<const float> block = std::span(audio).subspan(at, std::min<std::size_t>(16384, audio.size() - at));
    const std::vector<float> converted = resampler.push(block, sentence.rate);
    ASSERT_TRUE(feed_window_audio(stream, store, converted));
    at_16k.insert(at_16k.end(), converted.begin(), converted.end());
  }
  ASSERT_TRUE(push_qwen_window_audio(stream, store, true));
  const double stream_cpu = process_cpu_seconds() - stream_start;

  engine.api.voice_activity_detector_reset(engine.vad);
  const double vad_start = process_cpu_seconds();
  for (std::size_t at = 0; at + 512 <= at_16k.size(); at += 512) {
    engine.api.voice_activity_detector_accept_waveform(engine.vad, at_16k.data() + at, 512);
    while (take_detector_segment(engine.api, engine.vad)) {
    }
  }
  const double vad_cpu = process_cpu_seconds() - vad_start;

  std::printf("audio: %.0f s, %zu windows transcribed\n", seconds, store.segments.size());
  std::printf("window stream: %.6f CPU s per audio s (%.3f %% of one core)\n", stream_cpu / seconds,
              100.0 * stream_cpu / seconds);
  std::printf("bare Silero detector: %.6f CPU s per audio s (%.3f %% of one core)\n", vad_cpu / seconds,
              100.0 * vad_cpu / seconds);
  std::printf("stream / detector: %.2f\n", vad_cpu > 0 ? stream_cpu / vad_cpu : 0.0);
  EXPECT_GT(store.segments.size(), 10u);
}

}  // namespace
}  // namespace vx::engines

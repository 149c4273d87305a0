// CPU cost of a Qwen3-ASR window stream: ten minutes of espeak-ng speech fed in 16,384-sample blocks
// through the resampler, the noise filter, the gated track, the real Silero detector and the window
// planner, with fake_llama_server answering every window at once; and the bare detector over the
// same 16 kHz audio in the same run. Not a test: run build/bench/window_stream_bench and read the
// numbers (goal: the stream at most 1 % of one core).
#include <gtest/gtest.h>

#include <algorithm>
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

  // The audio at 16 kHz once, for the bare detector's runs.
  std::vector<float> at_16k;
  {
    audio::StreamResampler resampler;
    for (std::size_t at = 0; at < audio.size(); at += 16384) {
      const std::vector<float> converted =
          resampler.push(std::span(audio).subspan(at, std::min<std::size_t>(16384, audio.size() - at)), sentence.rate);
      at_16k.insert(at_16k.end(), converted.begin(), converted.end());
    }
  }

  // Alternating rounds, each figure the median of its rounds: this machine's own noise moves single
  // runs by a tenth or more, both sides alike.
  constexpr int kRounds = 3;
  std::vector<double> stream_costs;
  std::vector<double> detector_costs;
  std::size_t windows = 0;
  for (int round = 0; round < kRounds; ++round) {
    engine.api.voice_activity_detector_reset(engine.vad);
    test::engines::RecordingStore store;
    WindowStreamState stream = begin_window_stream(engine);
    audio::StreamResampler resampler;
    const double stream_start = process_cpu_seconds();
    for (std::size_t at = 0; at < audio.size(); at += 16384) {
      const std::span<const float> block = std::span(audio).subspan(at, std::min<std::size_t>(16384, audio.size() - at));
      ASSERT_TRUE(feed_window_audio(stream, store, resampler.push(block, sentence.rate)));
    }
    ASSERT_TRUE(push_qwen_window_audio(stream, store, true));
    stream_costs.push_back((process_cpu_seconds() - stream_start) / seconds);
    windows = store.segments.size();
    EXPECT_GT(windows, 10u);

    engine.api.voice_activity_detector_reset(engine.vad);
    const double vad_start = process_cpu_seconds();
    for (std::size_t at = 0; at + 512 <= at_16k.size(); at += 512) {
      engine.api.voice_activity_detector_accept_waveform(engine.vad, at_16k.data() + at, 512);
      while (take_detector_segment(engine.api, engine.vad)) {
      }
    }
    detector_costs.push_back((process_cpu_seconds() - vad_start) / seconds);
    std::printf("round %d: window stream %.3f %%, bare detector %.3f %% of one core\n", round + 1,
                100.0 * stream_costs.back(), 100.0 * detector_costs.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double stream_cost = median(stream_costs);
  const double vad_cost = median(detector_costs);

  std::printf("audio: %.0f s, %zu windows transcribed, medians of %d rounds:\n", seconds, windows, kRounds);
  std::printf("window stream: %.6f CPU s per audio s (%.3f %% of one core)\n", stream_cost, 100.0 * stream_cost);
  std::printf("bare Silero detector: %.6f CPU s per audio s (%.3f %% of one core)\n", vad_cost, 100.0 * vad_cost);
  std::printf("stream / detector: %.2f\n", vad_cost > 0 ? stream_cost / vad_cost : 0.0);

  // Where the stream's time goes: each stage alone over the same audio.
  std::printf("parts of the stream, each alone:\n");
  const auto per_audio_second = [&](const char* name, auto&& run) {
    const double start = process_cpu_seconds();
    run();
    std::printf("  %-28s %.3f %% of one core\n", name, 100.0 * (process_cpu_seconds() - start) / seconds);
  };
  per_audio_second("resampler (44.1 kHz)", [&] {
    audio::StreamResampler parts_resampler;
    for (std::size_t at = 0; at < audio.size(); at += 16384) {
      (void)parts_resampler.push(std::span(audio).subspan(at, std::min<std::size_t>(16384, audio.size() - at)),
                                 sentence.rate);
    }
  });
  per_audio_second("noise filter and gate track", [&] {
    SpeechFilterState filter;
    for (std::size_t at = 0; at < at_16k.size(); at += 5945) {
      (void)compute_speech_gate_track(filter, std::span(at_16k).subspan(at, std::min<std::size_t>(5945, at_16k.size() - at)),
                                      false);
    }
  });
}

}  // namespace
}  // namespace vx::engines

#include "engines/speech_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "engines/engine_fixtures.hpp"
#include "engines/worker_flag.hpp"

namespace vx::engines {
namespace {

using test::engines::ModelsFolder;

TEST(SpeechEngine, EveryIdIsRefusedOutsideTheWorker) {
  // This test process is never the recognition worker.
  ASSERT_FALSE(is_recognition_worker_process());
  for (std::string_view id : {"moonshine-medium", "parakeet-tdt-0.6b-v2", "whisper-small-metal",
                              "parakeet-tdt-0.6b-v2-fp16-cuda", "no-such-model", ""}) {
    auto engine = create_speech_engine("/nonexistent-models", id);
    ASSERT_FALSE(engine) << id;
    EXPECT_EQ(engine.error(), "Native recognition must run in its owned worker process.") << id;
  }
}

// Refusals inside the worker, in the order the construction tests them. The folder holds the
// Moonshine, Parakeet and CUDA Parakeet test models and nothing else.
TEST(SpeechEngine, RefusalsInsideTheWorker) {
  const ModelsFolder models({"moonshine", "parakeet", "parakeet-cuda"});
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      // Metal ids are refused before anything is looked up on disk.
      {"whisper-small-metal", "Metal speech recognition requires an Apple Silicon Mac."},
      {"qwen3-asr-1.7b-q8-metal", "Metal speech recognition requires an Apple Silicon Mac."},
      {"moonshine-tiny", "Unsupported recognizer: moonshine-tiny"},
      {"Moonshine-Medium", "Unsupported recognizer: Moonshine-Medium"},
      {"PARAKEET-TDT-0.6B-V2", "Unsupported recognizer: PARAKEET-TDT-0.6B-V2"},
      {"whisper-tiny ", "Unsupported recognizer: whisper-tiny "},
      {"whisper-tiny", "whisper-tiny is not installed"},
      // No pins are recorded for the int8 Qwen3-ASR export, so it is never installed.
      {"qwen3-asr-1.7b", "qwen3-asr-1.7b is not installed"},
      {"qwen3-asr-0.6b-q8-cpu", "qwen3-asr-0.6b-q8-cpu is not installed"},
      {"whisper-small-fp32-cuda", "whisper-small-fp32-cuda is not installed"},
  };
  for (const Case& c : cases) {
    const auto result = models.probe(c.id);
    EXPECT_EQ(result.engine, std::nullopt) << c.id;
    EXPECT_EQ(result.error, c.error) << c.id;
    EXPECT_TRUE(result.loaded.empty()) << c.id;
  }
  // The same folder builds every engine it holds.
  EXPECT_EQ(models.probe("moonshine-medium").engine, "moonshine");
  EXPECT_EQ(models.probe("parakeet-tdt-0.6b-v2").engine, "sherpa");
  EXPECT_EQ(models.probe("parakeet-tdt-0.6b-v2-fp16-cuda").engine, "gpu");
}

TEST(SpeechEngine, LlamaModelsReportAServerThatEndsWhileLoading) {
  ModelsFolder models({"parakeet"});
  const std::string id = "qwen3-asr-0.6b-q8-cpu";
  const auto model_dir = models / ("optional/" + id);
  std::filesystem::create_directories(model_dir);
  test::write_text_file(model_dir / "Qwen3-ASR-0.6B-Q8_0.gguf", "decoder");
  test::write_text_file(model_dir / "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf", "audio encoder");
  const auto server = models / "llama.cpp/runtime/linux-x64-cpu/llama-server";
  std::filesystem::create_directories(server.parent_path());
  test::write_text_file(server, "#!/bin/sh\nexit 1\n");
  models.repin();

  // A server file that cannot be run, then one that ends at once.
  EXPECT_EQ(models.probe(id).error, "Cannot start local speech server: Cannot start llama-server: Permission denied");
  std::filesystem::permissions(server, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  const auto result = models.probe(id);
  EXPECT_EQ(result.error, "Local speech server exited during loading (1).");
  EXPECT_TRUE(result.loaded.empty()) << "the CPU runtime is unloaded again";
}

class CountingRecognizer final : public WorkerBackedRecognizer {
 public:
  explicit CountingRecognizer(int& drops) : drops_(drops) {}
  std::string_view model_id() const override { return "moonshine-medium"; }
  void drop() noexcept override { ++drops_; }

 private:
  int& drops_;
};

TEST(SpeechEngine, WorkerEngineDropsItsRecognizerOnce) {
  int drops = 0;
  SpeechEngine engine(std::make_unique<WorkerEngine>(std::make_unique<CountingRecognizer>(drops)));
  EXPECT_EQ(engine.kind(), SpeechEngine::Kind::Worker);
  EXPECT_EQ(engine.model_id(), "moonshine-medium");
  ASSERT_NE(engine.worker(), nullptr);
  EXPECT_EQ(engine.sherpa(), nullptr);
  drop_speech_engine(std::move(engine));
  EXPECT_EQ(drops, 1);
}

// The filter's gain at a frequency given as a fraction of the input rate.
double gain_at(const audio::LowpassFilter& filter, double fraction) {
  std::complex<double> sum;
  for (std::size_t k = 0; k < filter.coefficients.size(); ++k) {
    sum += static_cast<double>(filter.coefficients[k]) *
           std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi * fraction * static_cast<double>(k)));
  }
  return std::abs(sum);
}

TEST(SpeechEngineLowpass, CoefficientsOfTheWindowedSinc) {
  const audio::LowpassFilter filter = build_resampler_lowpass();
  EXPECT_EQ(filter.position, 0u);
  for (const float h : filter.history) EXPECT_EQ(h, 0.0f);
  // Reference taps of the 97-tap Blackman-windowed sinc, normalised in single precision.
  const std::pair<std::size_t, double> taps[] = {
      {1, 8.08096160653804e-07}, {12, 0.00034533216967247427}, {24, -0.0026505403220653534},
      {36, -0.019514769315719604}, {44, -0.04547601938247681}, {47, 0.25706496834754944},
      {48, 0.29999858140945435},
  };
  for (const auto& [n, value] : taps) {
    EXPECT_NEAR(filter.coefficients[n], value, 1e-7) << "tap " << n;
    EXPECT_NEAR(filter.coefficients[96 - n], value, 1e-7) << "tap " << 96 - n;
  }
  EXPECT_NEAR(filter.coefficients[0], 0.0, 1e-12);
  float sum = 0.0f;
  for (const float c : filter.coefficients) sum += c;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(SpeechEngineLowpass, PassesSpeechAndStopsWhatWouldAlias) {
  const audio::LowpassFilter filter = build_resampler_lowpass();
  struct Case {
    double hz_at_48k;
    double min_gain, max_gain;
  };
  const Case cases[] = {
      {0, 0.9999, 1.0001},      {2000, 0.9999, 1.0001},  // speech passes unchanged
      {7200, 0.49, 0.51},                                // half gain at the cut-off
      {8000, 0.0, 0.05},                                 // the 16 kHz output's limit
      {12000, 0.0, 1e-4},
  };
  for (const Case& c : cases) {
    const double gain = gain_at(filter, c.hz_at_48k / 48000.0);
    EXPECT_GE(gain, c.min_gain) << c.hz_at_48k;
    EXPECT_LE(gain, c.max_gain) << c.hz_at_48k;
  }
}

}  // namespace
}  // namespace vx::engines

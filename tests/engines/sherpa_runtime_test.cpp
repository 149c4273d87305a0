/*
 * Checks how speech model ids become settings for the sherpa-onnx library, and what happens when
 * its runtime is loaded. The first tests compare plain data: recognizer plans, voice detector
 * plans and the path text given to native code. The next one runs a probe tool and searches the
 * library's printed output for the same values. The last group probes real models from a folder
 * prepared once per suite; tests that alter a runtime work on a copy of it, and repin the copy
 * where the altered files have to get past the install check.
 */
#include "engines/sherpa_runtime.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engines/engine_fixtures.hpp"
#include "engines/model_path.hpp"
#include "platform/names.hpp"

namespace vx::engines {
namespace {

namespace fs = std::filesystem;
namespace names = platform::names;
using test::engines::ModelsFolder;

// --- configuration as data ---------------------------------------------------------------------

struct PlanCase {
  std::string id;
  std::int32_t feature_dim;
  std::string provider;
  // This and tokens hold no value in the Qwen rows, which the comparison keeps apart from an empty
  // string; the library later prints both as empty for a Qwen model.
  std::optional<std::string> model_type;
  std::optional<std::string> tokens;
  std::string family;  // "whisper", "transducer" or "qwen"
  std::vector<std::string> files;  // in the order of the family's record
  std::string whisper_language;
  std::pair<std::int32_t, std::int32_t> qwen_limits;
};

// Flattens whichever model record the plan holds into a list of path strings, so that one table
// can cover three families. The out parameters are written only where they apply, language by
// Whisper and limits by Qwen, so the caller has to initialise them and their start values are what
// the other rows expect. Settings shared by a whole family are checked here instead of taking up a
// column.
std::vector<std::string> plan_files(const RecognizerPlan& plan, std::string& family, std::string& language,
                                    std::pair<std::int32_t, std::int32_t>& limits) {
  if (const auto* w = std::get_if<RecognizerPlan::Whisper>(&plan.model)) {
    family = "whisper";
    language = w->language;
    EXPECT_EQ(w->task, "transcribe");
    EXPECT_EQ(w->tail_paddings, 0);
    return {w->encoder, w->decoder};
  }
  if (const auto* t = std::get_if<RecognizerPlan::Transducer>(&plan.model)) {
    family = "transducer";
    return {t->encoder, t->decoder, t->joiner};
  }
  const auto& q = std::get<RecognizerPlan::Qwen>(plan.model);
  family = "qwen";
  limits = {q.max_total_len, q.max_new_tokens};
  EXPECT_FLOAT_EQ(q.temperature, 0.000001f);
  EXPECT_FLOAT_EQ(q.top_p, 0.8f);
  EXPECT_EQ(q.seed, 42);
  return {q.conv_frontend, q.encoder, q.decoder, q.tokenizer};
}

TEST(SherpaRuntime, RecognizerPlanOfEveryFamily) {
  const fs::path dir = "/m/x";
  const PlanCase cases[] = {
      {"whisper-tiny.en", 128, "cpu", "whisper", "/m/x/tokens.txt", "whisper",
       {"/m/x/encoder.int8.onnx", "/m/x/decoder.int8.onnx"}, "en", {}},
      {"whisper-large-v1", 128, "cpu", "whisper", "/m/x/tokens.txt", "whisper",
       {"/m/x/encoder.int8.onnx", "/m/x/decoder.int8.onnx"}, "", {}},
      {"parakeet-tdt-0.6b-v2", 128, "cpu", "nemo_transducer", "/m/x/tokens.txt", "transducer",
       {"/m/x/encoder.int8.onnx", "/m/x/decoder.int8.onnx", "/m/x/joiner.int8.onnx"}, "", {}},
      {"qwen3-asr-1.7b", 128, "cpu", std::nullopt, std::nullopt, "qwen",
       {"/m/x/conv_frontend.onnx", "/m/x/encoder.int8.onnx", "/m/x/decoder.int8.onnx", "/m/x/tokenizer"}, "",
       {512, 256}},
      {"whisper-small-fp32-cuda", 80, "cuda", "whisper", "/m/x/tokens.txt", "whisper",
       {"/m/x/encoder.onnx", "/m/x/decoder.onnx"}, "", {}},
      {"whisper-large-v3-turbo-fp32-cuda", 128, "cuda", "whisper", "/m/x/tokens.txt", "whisper",
       {"/m/x/encoder.onnx", "/m/x/decoder.onnx"}, "", {}},
      {"parakeet-tdt-0.6b-v2-fp16-cuda", 128, "cuda", "nemo_transducer", "/m/x/tokens.txt", "transducer",
       {"/m/x/encoder.fp16.onnx", "/m/x/decoder.fp16.onnx", "/m/x/joiner.fp16.onnx"}, "", {}},
      {"qwen3-asr-1.7b-fp16-cuda", 128, "cuda", std::nullopt, std::nullopt, "qwen",
       {"/m/x/conv_frontend.onnx", "/m/x/encoder.onnx", "/m/x/decoder.onnx", "/m/x/tokenizer"}, "", {4096, 1024}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.id);
    const GpuSpeechModel* gpu = find_gpu_speech_model(c.id);
    const std::optional<RecognizerPlan> plan = gpu != nullptr ? gpu_recognizer_plan(*gpu, dir) : cpu_recognizer_plan(c.id, dir);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sample_rate, 16000);
    EXPECT_EQ(plan->feature_dim, c.feature_dim);
    EXPECT_EQ(plan->num_threads, 2);
    EXPECT_EQ(plan->provider, c.provider);
    EXPECT_EQ(plan->decoding_method, "greedy_search");
    EXPECT_EQ(plan->model_type, c.model_type);
    EXPECT_EQ(plan->tokens ? std::optional<std::string>(plan->tokens->string()) : std::nullopt, c.tokens);
    std::string family, language;
    std::pair<std::int32_t, std::int32_t> limits{};
    EXPECT_EQ(plan_files(*plan, family, language, limits), c.files);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(language, c.whisper_language);
    EXPECT_EQ(limits, c.qwen_limits);
  }
  // The llama.cpp models have no recognizer: their server decodes.
  EXPECT_FALSE(cpu_recognizer_plan("qwen3-asr-1.7b-q8-cuda", dir));
  EXPECT_FALSE(cpu_recognizer_plan("moonshine-medium", dir));
}

// On the CPU side the threshold follows the model id: 0.5 for the two Qwen ids, 0.25 for the
// others listed. The detector file is expected in the runtime folder, not beside the speech model.
TEST(SherpaRuntime, VoiceDetectorPlans) {
  const fs::path runtime = "/m/optional/sherpa-runtime";
  struct Case {
    std::string id;
    float threshold;
  };
  for (const Case& c : {Case{"qwen3-asr-1.7b", 0.5f}, Case{"qwen3-asr-1.7b-q4-cpu", 0.5f},
                        Case{"parakeet-tdt-0.6b-v2", 0.25f}, Case{"whisper-medium", 0.25f}}) {
    const VadPlan plan = cpu_vad_plan(c.id, runtime);
    EXPECT_FLOAT_EQ(plan.threshold, c.threshold) << c.id;
    EXPECT_EQ(plan.model, runtime / "silero_vad.onnx");
  }
  const VadPlan gpu = gpu_vad_plan("/m/optional/gpu-runtime-cuda13");
  EXPECT_EQ(gpu.model, fs::path("/m/optional/gpu-runtime-cuda13/silero_vad.onnx"));
  // Both sides share the remaining settings, and the detector stays on the CPU even for a CUDA
  // recognizer. At 16000 samples a second a window of 512 samples lasts 32 ms, and the 30 second
  // buffer has room for the longest speech segment of 20 seconds.
  for (const VadPlan& plan : {gpu, cpu_vad_plan("whisper-tiny", runtime)}) {
    EXPECT_FLOAT_EQ(plan.threshold, 0.25f);
    EXPECT_FLOAT_EQ(plan.min_silence_duration, 0.5f);
    EXPECT_FLOAT_EQ(plan.min_speech_duration, 0.25f);
    EXPECT_EQ(plan.window_size, 512);
    EXPECT_FLOAT_EQ(plan.max_speech_duration, 20.0f);
    EXPECT_EQ(plan.sample_rate, 16000);
    EXPECT_EQ(plan.num_threads, 1);
    EXPECT_EQ(plan.provider, "cpu");
    EXPECT_FLOAT_EQ(plan.buffer_seconds, 30.0f);
  }
}

TEST(SherpaRuntime, ModelPathsForNativeUse) {
  struct Case {
    // Carries its own length, because one row has a null byte in the middle; that row passes 11
    // explicitly, as a plain literal would end after the 9 characters of /models/a.
    std::string path;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"/home/u/models/optional/x", std::string("/home/u/models/optional/x")},
      {R"(\\?\C:\Models\x)", std::string(R"(C:\Models\x)")},
      {R"(\\?\UNC\server\share\x)", std::string(R"(\\server\share\x)")},
      {R"(\\?\Volume{1234}\x)", fail("Speech recognition requires a drive or UNC model path.")},
      {R"(\\?\)", fail("Speech recognition requires a drive or UNC model path.")},
      {"/models/\xff\xfe", fail("Model path is not valid UTF-8.")},
      {std::string("/models/a\0b", 11), fail("Model path contains an invalid null byte.")},
  };
  for (const Case& c : cases) EXPECT_EQ(model_path_to_c(std::string_view(c.path)), c.expected) << c.path;
}

// The declared records, filled by the engines' own code, read back by the real library: with its
// debug output on it prints every field it took from them.
TEST(SherpaRuntime, TheRealLibraryReadsTheRecordsAsDeclared) {
  const fs::path runtime = fs::path(VX_THIRD_PARTY_DIR) / "sherpa-onnx-linux-x64";
  const auto layout = [&](const std::string& id) {
    return test::engines::run_tool(test::engines::kToolsDir / "speech_engine_probe",
                                   {"--layout", runtime.string(), id, "/nowhere/" + id}, {}, true);
  };
  // Searches for each part separately, so the order of the parts is not checked. Within a part it
  // is: neighbouring literals join into one string, which ties together fields that the library
  // prints side by side. A field declared at the wrong offset would show up as a wrong value.
  const auto expect_all = [](const std::string& printed, std::initializer_list<std::string> parts) {
    for (const std::string& part : parts) EXPECT_NE(printed.find(part), std::string::npos) << part << "\n" << printed;
  };

  expect_all(layout("whisper-tiny.en"),
             {"feature_dim=128", R"(encoder="/nowhere/whisper-tiny.en/encoder.int8.onnx")",
              R"(decoder="/nowhere/whisper-tiny.en/decoder.int8.onnx", language="en", task="transcribe")",
              R"(tokens="/nowhere/whisper-tiny.en/tokens.txt", num_threads=2)", R"(provider="cpu", model_type="whisper")",
              R"(decoding_method="greedy_search")", "threshold=0.25, min_silence_duration=0.5, min_speech_duration=0.25, "
              "max_speech_duration=20, window_size=512",
              R"(sample_rate=16000, num_threads=1, provider="cpu")"});
  expect_all(layout("parakeet-tdt-0.6b-v2"),
             {R"(transducer=OfflineTransducerModelConfig(encoder_filename="/nowhere/parakeet-tdt-0.6b-v2/encoder.int8.onnx", )"
              R"(decoder_filename="/nowhere/parakeet-tdt-0.6b-v2/decoder.int8.onnx", )"
              R"(joiner_filename="/nowhere/parakeet-tdt-0.6b-v2/joiner.int8.onnx"))",
              R"(model_type="nemo_transducer")"});
  // The last record of the model configuration, with every number in place.
  expect_all(layout("qwen3-asr-1.7b-fp16-cuda"),
             {R"(qwen3_asr=OfflineQwen3ASRModelConfig(conv_frontend="/nowhere/qwen3-asr-1.7b-fp16-cuda/conv_frontend.onnx", )"
              R"(encoder="/nowhere/qwen3-asr-1.7b-fp16-cuda/encoder.onnx", )"
              R"(decoder="/nowhere/qwen3-asr-1.7b-fp16-cuda/decoder.onnx", )"
              R"(tokenizer="/nowhere/qwen3-asr-1.7b-fp16-cuda/tokenizer", hotwords="", max_total_len=4096, )"
              R"(max_new_tokens=1024, temperature=1e-06, top_p=0.8, seed=42))",
              R"(tokens="", num_threads=2, debug=True, provider="cuda", model_type="")"});
  // The comma after 0.5 belongs to the match and keeps a value such as 0.55 from passing.
  expect_all(layout("qwen3-asr-1.7b"), {"max_total_len=512, max_new_tokens=256", "threshold=0.5,"});
}

// --- loading with the real runtime ----------------------------------------------------------------

class SherpaRuntimeLoading : public ::testing::Test {
 protected:
  // The folder and the spoken sample are made once and shared by the suite, so a test must leave
  // them unchanged and do anything destructive on a copy().
  static void SetUpTestSuite() {
    prepared_ = new ModelsFolder({"parakeet", "parakeet-cuda"});
    wav_dir_ = new test::TempDir();
    wav_ = test::engines::espeak_wav(wav_dir_->path() / "two-sentences.wav", test::engines::kTwoSentences);
  }
  static void TearDownTestSuite() {
    delete prepared_;
    delete wav_dir_;
  }

  // A folder of this test's own, copied from the prepared one.
  std::unique_ptr<ModelsFolder> copy() const {
    auto models = std::make_unique<ModelsFolder>();
    models->copy_from(*prepared_);
    return models;
  }

  static inline ModelsFolder* prepared_ = nullptr;
  static inline test::TempDir* wav_dir_ = nullptr;
  static inline fs::path wav_;
};

TEST_F(SherpaRuntimeLoading, DecodesEverySpokenSentenceOnCpuAndCuda) {
  const auto cpu = prepared_->probe("parakeet-tdt-0.6b-v2", wav_);
  EXPECT_EQ(cpu.engine, "sherpa");
  EXPECT_EQ(cpu.error, std::nullopt);
  EXPECT_EQ(cpu.text, "voxtane test sentence voxtane test sentence");
  // Without the CUDA modules the runtime falls back to the CPU.
  const auto gpu = prepared_->probe("parakeet-tdt-0.6b-v2-fp16-cuda", wav_);
  // The engine kind tells which path was taken, not the device: it stays "gpu" although decoding
  // falls back to the CPU.
  EXPECT_EQ(gpu.engine, "gpu");
  EXPECT_EQ(gpu.error, std::nullopt);
  EXPECT_EQ(gpu.text, "voxtane test sentence voxtane test sentence");
  // The CUDA engine leaves its runtime loaded; the CPU engine has unloaded its C API.
  const std::string cuda_c_api = (prepared_->path() / "optional/gpu-runtime-cuda13" / names::kSherpaCApiLibrary).string();
  // Compared by full path, as both runtimes carry a library of this file name.
  EXPECT_NE(std::find(gpu.loaded.begin(), gpu.loaded.end(), cuda_c_api), gpu.loaded.end());
  const std::string cpu_c_api = (prepared_->path() / "optional/sherpa-runtime" / names::kSherpaCApiLibrary).string();
  EXPECT_EQ(std::find(cpu.loaded.begin(), cpu.loaded.end(), cpu_c_api), cpu.loaded.end());
}

// A runtime whose C API lacks the detector's "detected" query: the CPU engine needs it, the CUDA
// engine does not.
TEST_F(SherpaRuntimeLoading, AForwardingShimWithoutDetectedServesOnlyTheCudaPath) {
  const auto models = copy();
  for (const char* runtime : {"optional/sherpa-runtime", "optional/gpu-runtime-cuda13"}) {
    const fs::path dir = *models / runtime;
    // The real library stays in the folder under a second name, and the shim takes over the name
    // that the engines load.
    fs::rename(dir / names::kSherpaCApiLibrary, dir / "libsherpa-onnx-c-api-real.so");
    fs::copy_file(VX_SHERPA_FORWARDING_SHIM, dir / names::kSherpaCApiLibrary);
  }
  // Records the altered files as the expected ones. Without this the probes would stop at the
  // install check with "is not installed" and never reach the missing symbol.
  models->repin();

  const auto cpu = models->probe("parakeet-tdt-0.6b-v2");
  ASSERT_TRUE(cpu.error);
  // What follows the colon is the system loader's own text, so only the fixed start and the symbol
  // message are compared.
  EXPECT_TRUE(cpu.error->starts_with("Optional speech runtime is missing SherpaOnnxVoiceActivityDetectorDetected: "))
      << *cpu.error;
  EXPECT_NE(cpu.error->find("undefined symbol: SherpaOnnxVoiceActivityDetectorDetected"), std::string::npos);
  EXPECT_TRUE(cpu.loaded.empty()) << "a failed CPU build unloads what it loaded";

  const auto gpu = models->probe("parakeet-tdt-0.6b-v2-fp16-cuda", wav_);
  EXPECT_EQ(gpu.engine, "gpu");
  EXPECT_EQ(gpu.text, "voxtane test sentence voxtane test sentence");
}

TEST_F(SherpaRuntimeLoading, RefusalsOfDamagedOrIncompleteRuntimes) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void(const ModelsFolder&)> change;
    // True records the altered files as expected, which lets the probe get as far as the runtime
    // itself. False leaves the old records in place, so the install check has to refuse.
    bool repin;
    std::string error_start;
    // False only for the CUDA C API that does not load; there the list of loaded libraries is not
    // checked.
    bool nothing_left_loaded;
  };
  const auto write = [](const fs::path& path, std::string_view bytes) { test::write_text_file(path, bytes); };
  const std::string cpu_dir = "optional/sherpa-runtime/";
  const std::string gpu_dir = "optional/gpu-runtime-cuda13/";
  const std::vector<Case> cases = {
      {"no C API in the CPU runtime", "parakeet-tdt-0.6b-v2",
       [&](const ModelsFolder& m) { fs::remove(m / (cpu_dir + "libsherpa-onnx-c-api.so")); }, true,
       "The optional speech runtime is not installed.", true},
      {"ONNX Runtime that does not load", "parakeet-tdt-0.6b-v2",
       [&](const ModelsFolder& m) { write(m / (cpu_dir + "libonnxruntime.so"), "not a library"); }, true,
       "Cannot load " + (cpu_dir + "libonnxruntime.so") + ": ", true},
      {"C API that does not load", "parakeet-tdt-0.6b-v2",
       [&](const ModelsFolder& m) { write(m / (cpu_dir + "libsherpa-onnx-c-api.so"), "not a library"); }, true,
       "Cannot load the optional speech runtime: ", true},
      {"CPU runtime changed after its install", "parakeet-tdt-0.6b-v2",
       [&](const ModelsFolder& m) { write(m / (cpu_dir + "silero_vad.onnx"), "changed"); }, false,
       "parakeet-tdt-0.6b-v2 is not installed", true},
      {"damaged CUDA runtime beside intact model files", "parakeet-tdt-0.6b-v2-fp16-cuda",
       [&](const ModelsFolder& m) { write(m / (gpu_dir + "libonnxruntime.so"), "damaged"); }, false,
       "parakeet-tdt-0.6b-v2-fp16-cuda is not installed", true},
      {"no C API in the CUDA runtime", "parakeet-tdt-0.6b-v2-fp16-cuda",
       [&](const ModelsFolder& m) { fs::remove(m / (gpu_dir + "libsherpa-onnx-c-api.so")); }, true,
       "The GPU speech runtime is not installed.", true},
      {"CUDA C API that does not load", "parakeet-tdt-0.6b-v2-fp16-cuda",
       [&](const ModelsFolder& m) { write(m / (gpu_dir + "libsherpa-onnx-c-api.so"), "not a library"); }, true,
       "Cannot load the GPU speech runtime: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto models = copy();
    c.change(*models);
    if (c.repin) models->repin();
    const auto result = models->probe(c.id);
    ASSERT_TRUE(result.error);
    std::string expected = c.error_start;
    // The table is built before the copy exists, so its path is relative and is completed here.
    // "Cannot load " has 12 characters, so substr(12) starts at "optional/" and keeps the trailing
    // ": ". "Cannot load optional/sherpa-runtime/libonnxruntime.so: " thus gains this case's
    // models folder in front of "optional/". Messages that go on with "Cannot load the" are left
    // alone.
    if (expected.starts_with("Cannot load optional/")) {
      expected = "Cannot load " + (models->path() / expected.substr(12)).string();
    }
    EXPECT_TRUE(result.error->starts_with(expected)) << *result.error;
    if (c.nothing_left_loaded) {
      EXPECT_TRUE(result.loaded.empty()) << result.loaded.size();
    }
  }
}

}  // namespace
}  // namespace vx::engines

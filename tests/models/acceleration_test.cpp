/*
 * Checks the acceleration report, which tells the user which speech and text models are installed
 * or resident and which provider runs them. The Report fixture owns a temporary models folder, pin
 * tables and a resource manager. A test writes files or admits models through it, then calls
 * build() and compares the result with the full sentences expected. Installed packages are
 * verified in the background, so a test that installs files builds the report once before and once
 * after the verifier goes idle. The remaining tests look up speech descriptions by model id alone,
 * or toggle the process-wide CPU flag.
 */
#include "models/acceleration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "models/catalog.hpp"
#include "models/digest.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_support.hpp"
#include "platform/scoped_env.hpp"
#include "store/runtime_flags.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using test_support::sha256_of;
using namespace std::chrono_literals;

// Has no closing full stop because kDetailEnd, which follows it in the sentence, begins with one.
constexpr std::string_view kNoRuntime =
    "Sherpa NVIDIA CUDA 13 runtime is not installed. Sherpa CUDA models disclose ~1.43 GiB shared runtime on first "
    "install; llama.cpp speech uses the separate bundled CUDA runtime. AMD has no CUDA path";
// Starts and ends with a space, since it is joined directly between the residency sentence and the
// CUDA runtime sentence.
constexpr std::string_view kDetailTail =
    " Speech CPU runs via sherpa-onnx-1.13.8-cpu (OfflineWhisper, transcribe, CPU provider) / sherpa-onnx CPU + "
    "Moonshine CPU. ";
constexpr std::string_view kDetailEnd =
    ". Requested provider cuda (ID selection) is never reported as observed GPU execution; observed GPU execution "
    "requires numeric evidence, which speech does not report in this build. Compatibility: Linux x64 CPU via "
    "bundled sherpa-onnx v1.13.8; NVIDIA CUDA not used by this adapter; AMD has no CUDA path.";

// Writes a fixture file, creating its folders.
void put(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  vx::test::write_text_file(path, content);
}

// The size and hash come from the text "content of " plus the name. Report::install writes exactly
// that text, so an installed file matches its pin; change one and the other must follow.
PinnedFile pin_of(std::string name) {
  const std::string content = "content of " + name;
  return PinnedFile{name, content.size(), sha256_of(content)};
}

// A models folder with its own pin tables, and a resource manager the test loads models into.
class Report {
 public:
  Report() {
    // The voice detector is pinned twice, here for the CPU runtime and below for the CUDA runtime,
    // because each runtime folder has to hold its own copy.
    pins.cpu_speech_runtime = {pin_of("libonnxruntime.so"), pin_of("libsherpa-onnx-c-api.so"),
                               pin_of("silero_vad.onnx")};
    pins.cpu_whisper = {{"whisper-tiny", {pin_of("tokens.txt")}}};
    pins.cuda_speech_runtime = {pin_of("libcuda-runtime.so")};
    pins.cuda_voice_detector = pin_of("silero_vad.onnx");
  }
  // The sources point at this object's members, so the report is built while the fixture is alive.
  // The GPU probe is replaced by a fixed answer, which keeps the expected text the same on a
  // machine with or without a graphics card.
  ModelAccelerationReport build() {
    AccelerationSources sources;
    sources.readiness = &readiness;
    sources.resources = &resources;
    sources.text_gpu = [](const fs::path&) { return TextGpuCheck{"none", {}, "Hardware check unavailable.", false}; };
    return build_model_acceleration(models, sources);
  }
  // Makes a model resident the way the speech side reports it.
  void load_speech(std::string_view id) {
    // A failed ASSERT only leaves this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE. Ending the job afterwards leaves the model resident but
    // idle, which is the state the report should describe.
    ASSERT_TRUE(resources.admit_speech_inference(id, "dictation"));
    resources.note_speech_model_resident(id);
    resources.end_speech_job();
  }
  void install(const fs::path& folder, const std::vector<PinnedFile>& files) {
    for (const PinnedFile& f : files) put(folder / f.name, "content of " + f.name);
  }

  // Declaration order matters here, because members are initialised from top to bottom: models
  // needs dir, readiness needs pins and verifier, and resources needs clock and machine.
  vx::test::TempDir dir;
  fs::path models = dir.path();
  PinTables pins;
  ModelVerifier verifier;
  ModelReadiness readiness{pins, verifier};
  test::ManualClock clock;
  test::Machine machine;
  ResourceManager resources{test::options_for(machine, clock)};
};

TEST(ModelAccelerationTest, NothingInstalledNothingResident) {
  Report report;
  const auto r = report.build();
  EXPECT_EQ(r.speechDetail, std::string("No optional speech package is installed yet. No speech/text model is "
                                        "resident now.") +
                                std::string(kDetailTail) + std::string(kNoRuntime) + std::string(kDetailEnd));
  // The speech runtime is present even when no model is loaded: it names the CPU provider and
  // leaves the model id empty. The text runtime, by contrast, is absent altogether.
  ASSERT_TRUE(r.asrRuntime);
  EXPECT_EQ(r.asrRuntime->modelId, std::nullopt);
  EXPECT_EQ(r.asrRuntime->providerRequested, "cpu");
  EXPECT_EQ(r.asrRuntime->providerInitialized, "cpu");
  EXPECT_EQ(r.asrRuntime->deviceIndex, std::nullopt);
  EXPECT_EQ(r.textRuntime, std::nullopt);
  EXPECT_EQ(r.textGpu.detail, "Hardware check unavailable.");
  // The value is const, so looking up a key cannot insert it. Both keys must therefore be in the
  // JSON, holding an explicit null rather than being left out.
  const auto value = model_acceleration_value(r);
  EXPECT_TRUE(value["textRuntime"].is_null());
  EXPECT_TRUE(value["asrRuntime"]["backend"].is_null());
}

TEST(ModelAccelerationTest, ResidentModels) {
  struct Case {
    std::string_view id;
    bool text;
    // Empty for a text model: the speech runtime then still reports the CPU provider, but with no
    // model id.
    std::optional<std::string_view> asr_model;
    std::string_view provider;
    std::optional<std::uint32_t> device;
    // The sentence closes with ")." whatever the compatibility text ends in. A text with its own
    // full stop, such as that of moonshine-medium, therefore gives "GPU.).", while the Whisper one
    // gives "path).".
    std::string resident;
  };
  const Case cases[] = {
      {"whisper-small.en", false, "whisper-small.en", "cpu", std::nullopt,
       "Resident now: whisper-small.en (requested provider cpu, backend sherpa-onnx-1.13.8-cpu (OfflineWhisper, "
       "transcribe, CPU provider); compat: Linux x64 CPU via bundled sherpa-onnx v1.13.8; NVIDIA CUDA not used by "
       "this adapter; AMD has no CUDA path)."},
      {"qwen3-asr-1.7b-q8-cuda", false, "qwen3-asr-1.7b-q8-cuda", "cuda", 0,
       "Resident now: qwen3-asr-1.7b-q8-cuda (requested provider cuda, backend " +
           find_catalog_entry("qwen3-asr-1.7b-q8-cuda")->backend +
           "; compat: " + find_catalog_entry("qwen3-asr-1.7b-q8-cuda")->compatibility + ")."},
      {"moonshine-medium", false, "moonshine-medium", "cpu", std::nullopt,
       "Resident now: moonshine-medium (requested provider cpu, backend moonshine-ort-cpu; compat: Linux x64 CPU via "
       "bundled ONNX runtime; no GPU offload; never labeled as GPU.)."},
      {"lfm2.5-1.2b", true, std::nullopt, "cpu", std::nullopt,
       "Resident now: lfm2.5-1.2b (text; backend llama-server (cpu; cuda when NVIDIA runtime present); compat: Linux "
       "x64 CPU; NVIDIA CUDA when the CUDA runtime is present and text acceleration is auto. AMD graphics not "
       "supported.)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    Report report;
    if (c.text) {
      // The text job is left running, unlike the speech one in load_speech; noting the use is what
      // makes the model count as resident.
      ASSERT_TRUE(report.resources.admit_local_text_inference("cleanup", c.id, "clean-up"));
      report.resources.note_local_model_use(c.id);
    } else {
      ASSERT_NO_FATAL_FAILURE(report.load_speech(c.id));
    }
    const auto r = report.build();
    ASSERT_TRUE(r.asrRuntime);
    EXPECT_EQ(r.asrRuntime->modelId, c.asr_model ? std::optional<std::string>(*c.asr_model) : std::nullopt);
    EXPECT_EQ(r.asrRuntime->providerRequested, c.provider);
    EXPECT_EQ(r.asrRuntime->providerInitialized, c.provider);
    EXPECT_EQ(r.asrRuntime->deviceIndex, c.device);
    // Stays empty for the CUDA model too: asking for a provider is not evidence that the GPU did
    // the work.
    EXPECT_EQ(r.asrRuntime->executionProof, std::nullopt);
    if (c.asr_model) {
      EXPECT_EQ(r.asrRuntime->backend, speech_engine_text(c.id));
      EXPECT_EQ(r.asrRuntime->compatibility, speech_compatibility_text(c.id));
    }
    // The first 20 characters of the tail are " Speech CPU runs via". With "yet. " in front, the
    // search proves that the residency sentence stands directly between the package sentence and
    // the tail, with nothing added on either side.
    EXPECT_NE(r.speechDetail.find("yet. " + c.resident + std::string(kDetailTail.substr(0, 20))), std::string::npos)
        << r.speechDetail;
  }
}

TEST(ModelAccelerationTest, SpeechDescriptionsByFamily) {
  struct Case {
    std::string_view id;
    std::string_view provider;
    std::string_view engine;
  };
  // The provider and engine follow from the id, with nothing installed or loaded. The Qwen entries
  // must repeat the catalog's backend text, while the other families have fixed wording:
  // whisper-base names OfflineWhisper, but parakeet on the same CPU engine says only Offline.
  const Case cases[] = {
      {"whisper-small-metal", "metal", "whisper.cpp via whisper-rs 0.16.0 (CPU + Metal)"},
      {"qwen3-asr-1.7b-q4-metal", "metal", find_catalog_entry("qwen3-asr-1.7b-q4-metal")->backend},
      {"qwen3-asr-0.6b-q8-cpu", "cpu", find_catalog_entry("qwen3-asr-0.6b-q8-cpu")->backend},
      {"whisper-tiny-fp32-cuda", "cuda", "sherpa-onnx 1.13.8 CUDA 13 runtime, OfflineWhisper, VAD CPU"},
      {"whisper-base", "cpu", "sherpa-onnx-1.13.8-cpu (OfflineWhisper, transcribe, CPU provider)"},
      {"parakeet-tdt-0.6b-v2", "cpu", "sherpa-onnx-1.13.8-cpu (Offline, transcribe, CPU provider)"},
      {"moonshine-small", "cpu", "moonshine-ort-cpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(speech_provider(c.id), c.provider);
    EXPECT_EQ(speech_engine_text(c.id), c.engine);
  }
  EXPECT_EQ(speech_compatibility_text("whisper-tiny-fp32-cuda"),
            "Linux x64 NVIDIA CUDA 13.x + cuDNN 9.x via bundled sherpa-onnx v1.13.8 CUDA runtime; AMD has no CUDA path");
}

TEST(ModelAccelerationTest, InstalledPackagesAndTheCudaRuntime) {
  Report report;
  report.install(sherpa_runtime_dir(report.models), report.pins.cpu_speech_runtime);
  // Entry 0 is the whisper-tiny package pinned in the Report constructor, so the folder name and
  // the file list belong together.
  report.install(optional_model_dir(report.models, "whisper-tiny"), report.pins.cpu_whisper[0].files);
  report.install(gpu_runtime_dir(report.models), {report.pins.cuda_speech_runtime[0], report.pins.cuda_voice_detector});
  // Nothing has a receipt yet: the sentence waits for the background check, which never blocks it.
  const auto first = report.build();
  EXPECT_TRUE(first.speechDetail.starts_with("Checking speech model files. ")) << first.speechDetail;
  EXPECT_NE(first.speechDetail.find("Checking shared NVIDIA CUDA runtime files."), std::string::npos)
      << first.speechDetail;
  // The first build has set the background check going. Building again before the verifier is idle
  // could still give the "Checking" sentence, so the second report waits, for 60 seconds at most.
  ASSERT_TRUE(report.verifier.wait_idle(60s));
  const auto settled = report.build();
  EXPECT_TRUE(settled.speechDetail.starts_with("Installed CPU packages: Whisper (CPU). No speech/text model"))
      << settled.speechDetail;
  // The closing "Requested" is the start of kDetailEnd, which shows that the installed-runtime
  // sentence takes the place of kNoRuntime and the usual ending follows it.
  EXPECT_NE(settled.speechDetail.find(
                "Sherpa NVIDIA CUDA 13 runtime is installed (gpu-runtime-cuda13). Sherpa CUDA models require NVIDIA; "
                "AMD has no CUDA path. Linux x64 NVIDIA CUDA 13.x + cuDNN 9.x via bundled sherpa-onnx v1.13.8 CUDA "
                "runtime; AMD has no CUDA path. Requested"),
            std::string::npos)
      << settled.speechDetail;
}

TEST(ModelAccelerationTest, TextKeptOnTheCpu) {
  // Both variables are cleared for the length of the test, so that the environment of the
  // developer or build machine cannot decide the result in place of the flag.
  vx::test::ScopedEnv no_override("VOXTANE_CLEANUP_CPU", std::nullopt);
  vx::test::ScopedEnv no_former("BRINDLECOURT_CLEANUP_CPU", std::nullopt);
  Report report;
  // The flag is set after the fixture was constructed and still shows in the report, so it is read
  // at build time. It is shared by the whole process, and the test leaves it false.
  store::cleanup_cpu_flag().store(true);
  EXPECT_TRUE(report.build().cpuOnly);
  store::cleanup_cpu_flag().store(false);
  EXPECT_FALSE(report.build().cpuOnly);
}

}  // namespace
}  // namespace vx::models

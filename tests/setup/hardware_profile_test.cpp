// The three recommendations from a machine's facts, and the facts from the prober with stand-in
// nvidia-smi and CUDA llama-server programs.
#include "setup/hardware_profile.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "models/models_folder.hpp"
#include "platform/names.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using store::SetupProfile;

constexpr std::uint64_t kGiB = 1'073'741'824;
const std::string kNotes = "Qwen3 keeps meeting notes local under Apache-2.0.";
const std::string kMoonshine = "Moonshine uses less memory and shows words while you speak.";
const std::string kParakeet =
    "Parakeet is nearly as accurate as Qwen on the CPU and finishes moments after you stop speaking.";
const std::string kStrong = "The CPU and RAM meet the recommendation for Qwen speech.";
const std::string kSlower = "Qwen speech is slower on this computer.";
const std::string kGpu = "The NVIDIA GPU meets the memory and compatibility checks for Qwen speech.";
const std::string kCuda = "CUDA 13.3 compatibility or its runtime could not be confirmed; speech will use the CPU.";
const std::string kNotesMemory =
    "Notes may use more than 45% of RAM while it runs; close other apps before processing notes.";

HardwareFacts machine(std::optional<std::uint64_t> ram, std::optional<std::uint32_t> physical,
                      std::optional<std::uint32_t> logical) {
  HardwareFacts h;
  h.platform = "linux";
  h.totalRamBytes = ram;
  h.physicalCores = physical;
  h.logicalCores = logical;
  return h;
}
HardwareFacts with_gpu(HardwareFacts h, std::optional<std::uint64_t> vram, bool cuda) {
  h.gpuName = "NVIDIA RTX Test";
  h.gpuDriverVersion = "580.1";
  h.gpuComputeCapability = "8.6";
  h.totalVramBytes = vram;
  h.cudaOk = cuda;
  return h;
}

TEST(SetupRecommendations, EveryProfileFromTheMachinesFacts) {
  struct Case {
    std::string name;
    HardwareFacts hardware;
    SetupProfile profile;
    std::string speech;
    std::vector<std::string> reasons;
  };
  const HardwareFacts plain = machine(32 * kGiB, 8, 16);
  const std::vector<Case> cases = {
      {"no GPU, 32 GiB, 8 cores: accurate", plain, SetupProfile::Accurate, "qwen3-asr-1.7b-q4-cpu", {kStrong, kNotes}},
      {"no GPU, 32 GiB, 8 cores: balanced", plain, SetupProfile::Balanced, "parakeet-tdt-0.6b-v2", {kParakeet, kNotes}},
      {"no GPU, 32 GiB, 8 cores: light", plain, SetupProfile::Light, "moonshine-medium", {kMoonshine, kNotes}},
      {"a working 8 GiB GPU: accurate", with_gpu(plain, 8 * kGiB, true), SetupProfile::Accurate,
       "qwen3-asr-1.7b-q8-cuda", {kGpu, kNotes}},
      {"a working 8 GiB GPU: balanced", with_gpu(plain, 8 * kGiB, true), SetupProfile::Balanced,
       "qwen3-asr-1.7b-q8-cuda", {kGpu, kNotes}},
      {"a working 8 GiB GPU: light", with_gpu(plain, 8 * kGiB, true), SetupProfile::Light, "moonshine-medium",
       {kMoonshine, kNotes}},
      {"exactly 6 GiB is enough", with_gpu(plain, 6 * kGiB, true), SetupProfile::Accurate, "qwen3-asr-1.7b-q8-cuda",
       {kGpu, kNotes}},
      {"a byte less is not", with_gpu(plain, 6 * kGiB - 1, true), SetupProfile::Accurate, "qwen3-asr-1.7b-q4-cpu",
       {"Qwen GPU speech needs at least 6 GiB of GPU memory.", kStrong, kNotes}},
      {"GPU memory unknown", with_gpu(plain, std::nullopt, true), SetupProfile::Balanced, "parakeet-tdt-0.6b-v2",
       {"GPU memory is unknown; speech will use the CPU.", kParakeet, kNotes}},
      {"no CUDA runtime: accurate", with_gpu(plain, 8 * kGiB, false), SetupProfile::Accurate, "qwen3-asr-1.7b-q4-cpu",
       {kCuda, kStrong, kNotes}},
      {"no CUDA runtime: balanced", with_gpu(plain, 8 * kGiB, false), SetupProfile::Balanced, "parakeet-tdt-0.6b-v2",
       {kCuda, kParakeet, kNotes}},
      {"no CUDA runtime: light", with_gpu(plain, 8 * kGiB, false), SetupProfile::Light, "moonshine-medium",
       {kCuda, kMoonshine, kNotes}},
      {"4 physical, 16 logical: weak", machine(32 * kGiB, 4, 16), SetupProfile::Accurate, "qwen3-asr-1.7b-q4-cpu",
       {kSlower, kNotes}},
      {"4 physical, 16 logical: light is small", machine(32 * kGiB, 4, 16), SetupProfile::Light, "moonshine-small",
       {kMoonshine, kNotes}},
      {"no physical count, 12 logical, 16 GiB: strong", machine(16 * kGiB, std::nullopt, 12), SetupProfile::Accurate,
       "qwen3-asr-1.7b-q4-cpu", {kStrong, kNotes}},
      {"a zero physical count asks the logical one", machine(16 * kGiB, 0, 12), SetupProfile::Light,
       "moonshine-medium", {kMoonshine, kNotes}},
      {"16 GiB minus a byte: weak", machine(16 * kGiB - 1, 8, 16), SetupProfile::Accurate, "qwen3-asr-1.7b-q4-cpu",
       {kSlower, kNotes}},
      {"RAM unknown: balanced", machine(std::nullopt, 8, 16), SetupProfile::Balanced, "moonshine-medium",
       {"RAM capacity is unknown; the memory estimate could not be checked.", kMoonshine, kNotes}},
      {"RAM unknown: accurate", machine(std::nullopt, 8, 16), SetupProfile::Accurate, "qwen3-asr-1.7b-q4-cpu",
       {kSlower, "RAM capacity is unknown; the memory estimate could not be checked.", kNotes}},
      {"RAM zero", machine(0, 8, 16), SetupProfile::Light, "moonshine-small",
       {"RAM capacity is unknown; the memory estimate could not be checked.", kMoonshine, kNotes}},
      {"4 GiB walks to Moonshine and warns about notes", machine(4 * kGiB, 8, 16), SetupProfile::Accurate,
       "moonshine-medium",
       {kSlower, "Qwen 0.6B replaces Qwen 1.7B because dictation memory would exceed 45% of RAM.",
        "Parakeet replaces Qwen speech because dictation memory would exceed 45% of RAM.",
        "Moonshine replaces Parakeet because dictation memory would exceed 45% of RAM.", kNotesMemory, kMoonshine,
        kNotes}},
      {"2 GiB: even Moonshine is too much", machine(2 * kGiB, 8, 16), SetupProfile::Balanced, "moonshine-medium",
       {kParakeet, "Moonshine replaces Parakeet because dictation memory would exceed 45% of RAM.",
        "Even this selection may use more than 45% of RAM while dictating; close other apps.", kNotesMemory,
        kMoonshine, kNotes}},
      {"the GPU model is never replaced", with_gpu(machine(4 * kGiB, 8, 16), 8 * kGiB, true), SetupProfile::Accurate,
       "qwen3-asr-1.7b-q8-cuda",
       {kGpu, "Even this selection may use more than 45% of RAM while dictating; close other apps.", kNotesMemory,
        kNotes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelRecommendation r = recommend_models(c.hardware, c.profile);
    EXPECT_EQ(r.asrModel, c.speech);
    EXPECT_EQ(r.cleanupModel, "local-rules");
    EXPECT_EQ(r.notesModel, "qwen3-4b-instruct-2507");
    EXPECT_EQ(r.reasons, c.reasons);
  }
}

TEST(SetupRecommendations, TheMemoryShareIsComparedWithoutOverflow) {
  // Figures near the top of the range: the products would overflow 64 bits.
  const RamMaximum huge = [](std::string_view id) -> std::optional<std::uint64_t> {
    if (id == "local-rules") return 0;
    return std::uint64_t{0xFFFF'FFFF'0000'0000};
  };
  const ModelRecommendation r = recommend_models(machine(0xFFFF'FFFF'FFFF'FFFF, 8, 16), SetupProfile::Light, huge);
  EXPECT_EQ(r.asrModel, "moonshine-medium");
  EXPECT_EQ(r.reasons,
            (std::vector<std::string>{"Even this selection may use more than 45% of RAM while dictating; close other apps.",
                                      kNotesMemory, kMoonshine, kNotes}));
}

// The machine through the prober: a stand-in nvidia-smi and a stand-in CUDA llama-server in the
// models folder, each scripted by the files beside it.
class SetupHardwareProfile : public ::testing::Test {
 protected:
  SetupHardwareProfile() {
    fs::create_directories(smi_.parent_path());
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "probe_nvidia_smi.sh", smi_);
    fs::permissions(smi_, fs::perms::owner_all);
  }
  void cuda_server(std::string_view mode, std::string_view reply) const {
    fs::create_directories(server_.parent_path());
    if (!fs::exists(server_)) {
      fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "probe_llama_server.sh", server_);
      fs::permissions(server_, fs::perms::owner_all);
    }
    test::write_text_file(server_.parent_path() / "mode", mode);
    test::write_text_file(server_.parent_path() / "reply", reply);
  }
  HardwareProfile build(std::string_view smi_mode, std::string_view smi_reply) const {
    test::write_text_file(smi_.parent_path() / "mode", smi_mode);
    test::write_text_file(smi_.parent_path() / "reply", smi_reply);
    models::ProbeSources sources;
    sources.nvidia_smi = smi_;
    sources.memory = [] { return platform::MemoryStatus{32 * kGiB, 20 * kGiB}; };
    sources.cores = [] { return platform::CoreCounts{8, 16}; };
    models::HardwareProber prober(std::move(sources));
    return build_hardware_profile(prober, models_);
  }
  bool server_called() const { return fs::exists(server_.parent_path() / "calls.log"); }

  test::TempDir tmp_;
  fs::path smi_ = tmp_ / "bin" / "nvidia-smi";
  fs::path models_ = tmp_ / "models";
  fs::path server_ = models::resolve_bundle_path(models_, models::kLlamaServerCudaExe);
};

constexpr std::string_view kDevice = "0, 8192, 8000, NVIDIA RTX Test, 580.65, 8.6\n";

TEST_F(SetupHardwareProfile, AWorkingCudaRuntimeMakesQwenSpeechTheGpuChoice) {
  cuda_server("normal", "Available devices:\n  CUDA0: NVIDIA RTX Test (8192 MiB, 8000 MiB free)\n");
  const HardwareProfile profile = build("normal", kDevice);
  const HardwareFacts& h = profile.hardware;
  EXPECT_EQ(h.platform, "linux");
  EXPECT_FALSE(h.appleSilicon);
  EXPECT_EQ(h.totalRamBytes, 32 * kGiB);
  EXPECT_EQ(h.physicalCores, 8u);
  EXPECT_EQ(h.logicalCores, 16u);
  EXPECT_EQ(h.gpuName, "NVIDIA RTX Test");
  EXPECT_EQ(h.gpuDriverVersion, "580.65");
  EXPECT_EQ(h.gpuComputeCapability, "8.6");
  EXPECT_EQ(h.totalVramBytes, 8 * kGiB);
  EXPECT_TRUE(h.cudaOk);
  EXPECT_EQ(profile.accurate.asrModel, "qwen3-asr-1.7b-q8-cuda");
  EXPECT_EQ(profile.balanced.asrModel, "qwen3-asr-1.7b-q8-cuda");
  EXPECT_EQ(profile.light.asrModel, "moonshine-medium");
  EXPECT_EQ(test::read_text_file(server_.parent_path() / "calls.log"), "--list-devices\n");
}

TEST_F(SetupHardwareProfile, WithoutAConfirmedRuntimeSpeechStaysOnTheCpu) {
  struct Case {
    std::string name;
    std::optional<std::string> server_mode;  // none: no CUDA llama-server in the models folder
    std::string smi_mode;
    std::string smi_reply;
    bool gpu;
    std::optional<std::uint64_t> vram;
    std::string first_reason;
    bool server_asked;
  };
  const std::vector<Case> cases = {
      {"the runtime fails", "fail", "normal", std::string(kDevice), true, 8 * kGiB, kCuda, true},
      {"no runtime file", std::nullopt, "normal", std::string(kDevice), true, 8 * kGiB, kCuda, false},
      {"memory not reported", "normal", "normal", "0, [n/a], [n/a], NVIDIA RTX Test, 580.65, 8.6\n", true,
       std::nullopt, "GPU memory is unknown; speech will use the CPU.", true},
      {"no NVIDIA device", "normal", "fail", "", false, std::nullopt, kStrong, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(server_.parent_path(), ec);
    if (c.server_mode) cuda_server(*c.server_mode, "CUDA0: NVIDIA RTX Test (8192 MiB, 8000 MiB free)\n");
    const HardwareProfile profile = build(c.smi_mode, c.smi_reply);
    EXPECT_EQ(profile.hardware.gpuName.has_value(), c.gpu);
    EXPECT_EQ(profile.hardware.totalVramBytes, c.vram);
    EXPECT_EQ(profile.hardware.cudaOk, c.server_mode == "normal" && c.gpu);
    EXPECT_EQ(server_called(), c.server_asked);
    EXPECT_EQ(profile.accurate.asrModel, "qwen3-asr-1.7b-q4-cpu");
    ASSERT_FALSE(profile.accurate.reasons.empty());
    EXPECT_EQ(profile.accurate.reasons.front(), c.first_reason);
    // The CUDA sentence goes with every profile, light included, or with none.
    for (const ModelRecommendation* r : {&profile.balanced, &profile.light}) {
      const bool cuda_sentence = std::find(r->reasons.begin(), r->reasons.end(), kCuda) != r->reasons.end();
      EXPECT_EQ(cuda_sentence, c.first_reason == kCuda);
      EXPECT_EQ(r->reasons.back(), kNotes);
    }
  }
}

}  // namespace
}  // namespace vx::setup

#include "models/probes.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "models/resource_support.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "store/runtime_flags.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TextGpuCheck and outside the unnamed one. A failed comparison then prints the backend,
// devices and detail in readable form.
void PrintTo(const TextGpuCheck& check, std::ostream* out) {
  *out << "{" << check.backend << ", [";
  for (const auto& device : check.devices) *out << device << ";";
  *out << "], " << check.detail << ", " << check.available << "}";
}

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using vx::test::read_text_file;
using vx::test::write_text_file;

using test::kMiB;

TEST(ResourceProbeParseTest, GpuMemoryLines) {
  struct Case {
    std::string_view output;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // (total, free) bytes
  };
  // Input is in MiB and the result in bytes: 8192 * 1,048,576 = 8,589,934,592. The first row
  // spells the bytes out, so it doesn't depend on kMiB. The accepted total ends at 262144 MiB,
  // with 262145 refused, and a zero total is refused too. Spaces, a MiB suffix, a carriage return
  // and blank lines are tolerated.
  const Case cases[] = {
      {"0, 8192, 7000\n", std::pair{8'589'934'592ull, 7'340'032'000ull}},
      {"  0 , 8192 MiB , 7000 MiB \r\n\n", std::pair{8192 * kMiB, 7000 * kMiB}},
      {"0, 8192, 9000\n", std::nullopt},      // more free than total
      {"1, 8192, 7000\n", std::nullopt},      // no device 0
      {"0, 8192, 100\n0, 4096, 50\n", std::pair{8192 * kMiB, 100 * kMiB}},  // the first of a repeated index
      {"1, 4096, 100\n0, 8192, 7000\n", std::pair{8192 * kMiB, 7000 * kMiB}},
      {"0, 8192\n", std::nullopt},
      {"0, 8192, 7000, 1\n", std::nullopt},
      {"0, 8192, 7000\ngarbage\n", std::nullopt},  // one bad line spoils the answer
      {"0, 0, 0\n", std::nullopt},
      {"0, 262145, 1\n", std::nullopt},
      {"0, 262144, 1\n", std::pair{262'144 * kMiB, kMiB}},
      {"x, 8192, 7000\n", std::nullopt},
      {"0, [N/A], 7000\n", std::nullopt},
      {"+0, 8192, 7000\n", std::pair{8192 * kMiB, 7000 * kMiB}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output));
    const auto memory = parse_gpu_memory(c.output);
    // Stops the test on a mismatch, so that c.expected is known to hold a value wherever memory
    // does.
    ASSERT_EQ(memory.has_value(), c.expected.has_value());
    if (memory) {
      EXPECT_EQ(memory->total_bytes, c.expected->first);
      EXPECT_EQ(memory->free_bytes, c.expected->second);
    }
  }
  // Sixteen devices are accepted and a seventeenth voids the whole answer, even though device 0 is
  // still on the first line.
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += std::to_string(i) + ", 1024, 10\n";
  seventeen = sixteen + "16, 1024, 10\n";
  EXPECT_TRUE(parse_gpu_memory(sixteen));
  EXPECT_FALSE(parse_gpu_memory(seventeen));
}

TEST(ResourceProbeParseTest, DescriptiveGpuLines) {
  const auto full = parse_gpu_devices("0, 8192, 7000, NVIDIA GeForce RTX 3070, 550.54.14, 8.6\n");
  ASSERT_TRUE(full);
  // The free memory column must be present in the line but has no place in GpuInfo, so 7000
  // doesn't show up in the expected value.
  EXPECT_EQ(*full, (GpuInfo{0, 8192 * kMiB, "NVIDIA GeForce RTX 3070", "550.54.14", "8.6"}));

  // A placeholder costs only its own field; the rest of the line is still used.
  const auto no_name = parse_gpu_devices("0, 8192, 7000, [N/A], 550.54, 8.6\n");
  ASSERT_TRUE(no_name);
  EXPECT_EQ(no_name->name, std::nullopt);

  // Five pieces are the form without the compute capability, which is then absent. Device 0 is
  // picked although it comes second, and quotes around the name are removed. An unreadable total
  // leaves the field absent here, whereas parse_gpu_memory refuses the whole answer.
  const auto older = parse_gpu_devices("1, 4096, 4000, \"Tesla T4\", 470.1\n0, N/A, 1, \"A100\", Not Supported\n");
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, (GpuInfo{0, std::nullopt, "A100", std::nullopt, std::nullopt}));

  EXPECT_FALSE(parse_gpu_devices("0, 8192, 7000, NVIDIA\n"));                         // 4 pieces
  EXPECT_FALSE(parse_gpu_devices("0, 8192, 7000, a, b, c, d\n"));                     // 7 pieces
  // Stricter than parse_gpu_memory, which takes the first line of a repeated index.
  EXPECT_FALSE(parse_gpu_devices("0, 8192, 7000, a, b\n0, 8192, 7000, c, d\n"));      // repeated index
  EXPECT_FALSE(parse_gpu_devices("1, 8192, 7000, a, b\n"));                           // no device 0
  EXPECT_FALSE(parse_gpu_devices("zero, 8192, 7000, a, b\n"));
  // Byte 0x01 is a control character, and 0xC2 0x9F is the UTF-8 form of U+009F, also a control
  // character. A field holding one is dropped, while the line itself stays valid.
  const auto control = parse_gpu_devices("0, 8192, 7000, bad\x01name, \xc2\x9f, 8.6\n");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->name, std::nullopt);
  EXPECT_EQ(control->driver_version, std::nullopt);
  // Names may have up to 160 characters. One of 161 is dropped rather than shortened, unlike the
  // device names from parse_list_devices.
  const auto long_name = parse_gpu_devices("0, 8192, 7000, " + std::string(161, 'n') + ", 1\n");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->name, std::nullopt);
  EXPECT_EQ(parse_gpu_devices("0, 1, 1, " + std::string(160, 'n') + ", 1\n")->name, std::string(160, 'n'));
}

TEST(ResourceProbeParseTest, ComputeCapability) {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  // Both a major and a minor number are needed, and further parts are ignored, so "8.6.1" gives 8
  // and 6. A plus sign is accepted and a minus sign is not. 4294967296 is 2^32, one more than a
  // 32-bit number can hold, so it is refused instead of wrapping to 0.
  const std::pair<std::optional<std::string>, std::optional<Pair>> cases[] = {
      {"7.5", Pair{7, 5}}, {"8", std::nullopt},  {"8.6.1", Pair{8, 6}}, {"+8.+6", Pair{8, 6}},
      {"+.6", std::nullopt}, {"-1.2", std::nullopt}, {"8.x", std::nullopt}, {".5", std::nullopt},
      {"4294967296.0", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_compute_capability(text), expected) << text.value_or("(absent)");
  }
}

TEST(ResourceProbeParseTest, ListedDevices) {
  // The initialisation and heading lines are skipped, and the name ends before the bracketed
  // memory figures.
  const auto cuda = parse_list_devices(
      "ggml_cuda_init: found 1 CUDA devices:\n"
      "Available devices:\n"
      "  CUDA0: NVIDIA GeForce RTX 4070 (12281 MiB, 11200 MiB free)\n");
  // The message is written out in full here, so a change to its wording has to be made in this
  // test as well.
  EXPECT_EQ(cuda, (TextGpuCheck{"cuda", {"NVIDIA GeForce RTX 4070"}, std::string("Compatible GPU detected. The same downloaded text model can run on CPU or GPU; no second model download is needed."), true}));

  EXPECT_EQ(parse_list_devices("Available devices:\n  Vulkan0: llvmpipe (LLVM 15.0.7, 256 bits) (4096 MiB)\n"),
            (TextGpuCheck{"none", {}, std::string("No compatible GPU was reported by the text runtime. Windows acceleration requires NVIDIA CUDA; AMD acceleration is not supported in this build."), false}));
  // The label decides the backend and no heading line is needed. The bracketed driver note is cut
  // from the first name, and the second entry is left out as a software renderer.
  const auto vulkan = parse_list_devices("Vulkan0: AMD Radeon RX 7600 (RADV NAVI33)\nVulkan1: Lavapipe thing\n");
  EXPECT_EQ(vulkan.backend, "vulkan");
  EXPECT_EQ(vulkan.devices, std::vector<std::string>{"AMD Radeon RX 7600"});
  EXPECT_EQ(parse_list_devices("MTL0: Apple M2\n").backend, "metal");

  // Ten devices go in and the list is cut to eight; the surplus doesn't void the answer as it does
  // in parse_gpu_memory.
  std::string many;
  for (int i = 0; i < 10; ++i) many += "CUDA" + std::to_string(i) + ": GPU " + std::to_string(i) + "\n";
  EXPECT_EQ(parse_list_devices(many).devices.size(), 8u);

  // Labels that are too long, unknown or lack ": " are no devices.
  EXPECT_FALSE(parse_list_devices("CUDA-device-with-long-label: X\nOpenCL0: Y\nCUDA0 no separator\n").available);
  // An overlong name is clipped from 200 to 160 characters and the device still counts.
  const std::string long_name(200, 'g');
  EXPECT_EQ(parse_list_devices("CUDA0: " + long_name + "\n").devices.front().size(), 160u);
}

// A stand-in program from tests/tools, copied into a folder of its own under the name the probe
// runs, and scripted through the files beside it.
class StandIn {
 public:
  // The tools folder is found as a sibling of the fixtures folder. Parent folders are created
  // first because the program may sit several levels below the temporary root, and the owner
  // permissions make the copy executable.
  StandIn(std::string_view script, const fs::path& relative_program) {
    program_ = dir_.path() / relative_program;
    fs::create_directories(program_.parent_path());
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / script, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }
  void script(std::string_view mode, std::string_view reply, std::string_view reply_err = {}) const {
    write_text_file(folder() / "mode", mode);
    write_text_file(folder() / "reply", reply);
    if (!reply_err.empty()) write_text_file(folder() / "reply-err", reply_err);
  }
  // Counts runs by the line breaks in calls.log, one per run. The file is missing until the first
  // run, which counts as zero.
  int calls() const {
    if (!fs::exists(folder() / "calls.log")) return 0;
    const std::string log = read_text_file(folder() / "calls.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  std::string log(std::string_view name) const { return read_text_file(folder() / name); }
  const fs::path& program() const { return program_; }
  // The folder holding the program and its control files. It differs from root() when the program
  // was given a nested path, and probe_text_runtime_gpu takes the root, not this folder.
  fs::path folder() const { return program_.parent_path(); }
  const fs::path& root() const { return dir_.path(); }

 private:
  vx::test::TempDir dir_;
  fs::path program_;
};

// The memory and core figures are fixed so that tests can compare exact values: 16 GiB in total, 9
// GiB available, 6 physical and 12 logical cores. The clock is captured by reference, so it must
// be declared before the prober that uses these sources.
ProbeSources sources_for(const StandIn& nvidia_smi, test::ManualClock& clock) {
  ProbeSources sources;
  sources.nvidia_smi = nvidia_smi.program();
  sources.memory = [] { return platform::MemoryStatus{16 * 1024 * kMiB, 9 * 1024 * kMiB}; };
  sources.cores = [] { return platform::CoreCounts{6, 12}; };
  sources.now = [&clock] { return clock.now(); };
  return sources;
}

TEST(ResourceProbeRunTest, NvidiaSmiOutcomes) {
  struct Case {
    std::string_view name;
    std::string_view mode;
    std::string reply;
    bool answered;
  };
  // The failing and oversized rows carry a well-formed reply, so they can only be refused for the
  // exit code or the amount of output, not for the text.
  const Case cases[] = {
      {"good output", "normal", "0, 8192, 7000\n", true},
      {"malformed line", "normal", "0, 8192\n", false},
      {"non-zero exit", "fail", "0, 8192, 7000\n", false},
      {"oversized output", "oversized", "0, 8192, 7000\n", false},
      {"not UTF-8", "normal", "0, 8192, 7000\n\xff\xfe\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    StandIn smi("probe_nvidia_smi.sh", "nvidia-smi");
    smi.script(c.mode, c.reply);
    test::ManualClock clock;
    HardwareProber prober(sources_for(smi, clock));
    const auto memory = prober.probe_gpu_memory();
    EXPECT_EQ(memory.has_value(), c.answered);
    if (memory) {
      EXPECT_EQ(memory->free_bytes, 7'340'032'000u);
    }
    // Comparing the complete log pins the arguments and also shows that a failed query isn't
    // repeated.
    EXPECT_EQ(smi.log("calls.log"), "--query-gpu=index,memory.total,memory.free --format=csv,noheader,nounits\n");
  }
}

TEST(ResourceProbeRunTest, AHangingNvidiaSmiIsKilledAfterTwoSeconds) {
  StandIn smi("probe_nvidia_smi.sh", "nvidia-smi");
  smi.script("hang", "");
  test::ManualClock clock;
  HardwareProber prober(sources_for(smi, clock));
  // Real time is used because the limit applies to a live process; the manual clock never moves
  // here. The bounds leave 100 ms below two seconds and two seconds above for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(prober.run_nvidia_smi("index"), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1'900));
  EXPECT_LT(took, std::chrono::milliseconds(4'000));
  const int pid = std::stoi(smi.log("pid"));
  EXPECT_FALSE(platform::process_is_alive(pid));
}

TEST(ResourceProbeRunTest, AMissingNvidiaSmiLeavesEveryGpuFieldAbsent) {
  vx::test::TempDir tmp;
  ProbeSources sources;
  // The temporary folder is new, so this path names no file and the program can't be started.
  sources.nvidia_smi = tmp / "nvidia-smi";
  // Total and available memory are reported separately: an unknown total must not hide the
  // available figure.
  sources.memory = [] { return platform::MemoryStatus{std::nullopt, 3 * kMiB}; };
  sources.cores = [] { return platform::CoreCounts{}; };
  HardwareProber prober(std::move(sources));
  EXPECT_EQ(prober.probe_gpu_memory(), std::nullopt);
  const SystemMemory memory = prober.system_memory();
  EXPECT_FALSE(memory.total_known);
  EXPECT_TRUE(memory.available_known);
  EXPECT_EQ(memory.available_bytes, 3 * kMiB);
  EXPECT_EQ(memory.gpu_total_bytes, std::nullopt);
  const HardwareProbe probe = prober.probe_nvidia_gpus();
  EXPECT_EQ(probe.gpu, std::nullopt);
  EXPECT_EQ(probe.total_ram_bytes, std::nullopt);
  EXPECT_EQ(probe.physical_cores, std::nullopt);
  EXPECT_EQ(probe.logical_cores, std::nullopt);
}

TEST(ResourceProbeRunTest, SystemMemoryProbesTheGpuTotalOnce) {
  StandIn smi("probe_nvidia_smi.sh", "nvidia-smi");
  smi.script("normal", "0, 8192, 7000\n");
  test::ManualClock clock;
  HardwareProber prober(sources_for(smi, clock));
  // Three readings cause one run of the program, so the GPU total comes from a cache after the
  // first. The clock stands still, so nothing is said here about how long that value lasts.
  for (int i = 0; i < 3; ++i) {
    const SystemMemory memory = prober.system_memory();
    EXPECT_TRUE(memory.total_known && memory.available_known);
    EXPECT_EQ(memory.total_bytes, 16 * 1024 * kMiB);
    EXPECT_EQ(memory.available_bytes, 9 * 1024 * kMiB);
    EXPECT_EQ(memory.gpu_total_bytes, 8192 * kMiB);
  }
  EXPECT_EQ(smi.calls(), 1);
}

TEST(ResourceProbeRunTest, DescriptiveProbeFallsBackWithoutComputeCapAndCachesThirtySeconds) {
  StandIn smi("probe_nvidia_smi.sh", "nvidia-smi");
  // The reply has five pieces, matching the shorter query that the prober tries once the one with
  // compute_cap has failed. The log below fixes that order.
  smi.script("no-compute-cap", "0, 6144, 6000, NVIDIA GeForce GTX 1060, 470.82\n");
  test::ManualClock clock;
  HardwareProber prober(sources_for(smi, clock));
  const HardwareProbe probe = prober.probe_nvidia_gpus();
  EXPECT_EQ(probe.total_ram_bytes, 16 * 1024 * kMiB);
  EXPECT_EQ(probe.physical_cores, 6u);
  EXPECT_EQ(probe.logical_cores, 12u);
  ASSERT_TRUE(probe.gpu);
  EXPECT_EQ(*probe.gpu, (GpuInfo{0, 6144 * kMiB, "NVIDIA GeForce GTX 1060", "470.82", std::nullopt}));
  EXPECT_EQ(smi.log("calls.log"),
            "--query-gpu=index,memory.total,memory.free,name,driver_version,compute_cap --format=csv,noheader,nounits\n"
            "--query-gpu=index,memory.total,memory.free,name,driver_version --format=csv,noheader,nounits\n");

  // At 29 seconds the cached answer still serves and the count stays at 2. One second later, at
  // exactly 30, it has expired.
  clock.advance(seconds(29));
  EXPECT_EQ(prober.probe_nvidia_gpus().gpu, probe.gpu);
  EXPECT_EQ(smi.calls(), 2);
  clock.advance(seconds(1));
  smi.script("fail", "");
  EXPECT_EQ(prober.probe_nvidia_gpus().gpu, std::nullopt);  // probed again; an absent answer is cached too
  // The failed probe tries both queries again, so the count goes from 2 to 4. It stays at 4 on the
  // next call because the absent answer was cached.
  EXPECT_EQ(smi.calls(), 4);
  EXPECT_EQ(prober.probe_nvidia_gpus().gpu, std::nullopt);
  EXPECT_EQ(smi.calls(), 4);
}

// Lays out a runtime folder as the prober expects it, with the server in its subfolder below
// server.root(). GoogleTest builds a new fixture for each test, so call logs and the clock start
// afresh.
class TextRuntimeProbe : public ::testing::Test {
 protected:
  TextRuntimeProbe()
      : server("probe_llama_server.sh",
               fs::path(platform::names::kLlamaCudaRuntimeDir) / platform::names::kLlamaServer),
        smi("probe_nvidia_smi.sh", "nvidia-smi") {}

  // The limit is real time for the child process and has nothing to do with the manual clock. A
  // test keeps one prober to observe caching and makes a new one to avoid it.
  HardwareProber make_prober(std::chrono::milliseconds limit = std::chrono::milliseconds(4'000)) {
    ProbeSources sources = sources_for(smi, clock);
    sources.list_devices_limit = limit;
    return HardwareProber(std::move(sources));
  }

  StandIn server;
  StandIn smi;
  test::ManualClock clock;
};

TEST_F(TextRuntimeProbe, OutcomesOfTheDeviceList) {
  struct Case {
    std::string_view name;
    std::string_view mode;
    std::string reply;
    std::string reply_err;
    TextGpuCheck expected;
  };
  // A run that fails gives this result even if its output lists a device. A run that ends normally
  // without a usable device gives the "none reported" message instead.
  const TextGpuCheck undetected{"none", {}, std::string(kTextGpuUndetected), false};
  const Case cases[] = {
      {"a CUDA device", "normal", "Available devices:\n  CUDA0: NVIDIA RTX A2000 (6138 MiB, 5900 MiB free)\n", "",
       {"cuda", {"NVIDIA RTX A2000"}, std::string(kTextGpuDetected), true}},
      {"devices reported on standard error", "normal", "",
       "ggml_cuda_init: found 1 CUDA devices\nCUDA0: NVIDIA L4 (22478 MiB, 22000 MiB free)\n",
       {"cuda", {"NVIDIA L4"}, std::string(kTextGpuDetected), true}},
      {"only a software renderer", "normal", "Vulkan0: llvmpipe (LLVM 15.0.7)\n", "",
       {"none", {}, std::string(kTextGpuNoneReported), false}},
      {"malformed lines", "normal", "\xff\xfe garbage\nno devices here\n", "",
       {"none", {}, std::string(kTextGpuNoneReported), false}},
      {"a non-zero exit", "fail", "CUDA0: NVIDIA RTX A2000\n", "", undetected},
      {"a program that never stops writing", "endless", "CUDA0: NVIDIA RTX A2000 (6138 MiB)\n", "",
       {"cuda", {"NVIDIA RTX A2000"}, std::string(kTextGpuDetected), true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // script() doesn't clear this file when it is given an empty text, so the reply from the
    // standard error row would leak into later rows. Removing a file that doesn't exist is no
    // error.
    fs::remove(server.folder() / "reply-err");
    server.script(c.mode, c.reply, c.reply_err);
    // A new prober per row, since a cached answer from the row before would otherwise be returned.
    HardwareProber prober = make_prober();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(prober.probe_text_runtime_gpu(server.root()), c.expected);
    // Staying under three seconds shows that the endless program is cut short on its output and
    // not by the four-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  }
  // Started in its own folder with the one argument.
  const std::string calls = server.log("calls.log");
  // The log holds a line for every row run above; only the first is compared.
  EXPECT_EQ(calls.substr(0, calls.find('\n')), "--list-devices");
  const std::string cwd = server.log("cwd.log");
  // The expected folder is made canonical because a working directory may be reported with
  // symbolic links resolved, and the temporary path may contain some.
  EXPECT_EQ(fs::path(cwd.substr(0, cwd.find('\n'))), fs::canonical(server.folder()));
}

TEST_F(TextRuntimeProbe, AHangingServerIsEndedAfterFourSeconds) {
  server.script("hang", "");
  HardwareProber prober = make_prober();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(prober.probe_text_runtime_gpu(server.root()).detail, "The GPU runtime could not detect a compatible device. Check its installation and graphics driver. Windows acceleration requires NVIDIA CUDA; AMD acceleration is not supported in this build.");
  const auto took = std::chrono::steady_clock::now() - start;
  // The window sits around the default limit of make_prober, 4,000 ms, with more room above than
  // below for ending the process.
  EXPECT_GE(took, std::chrono::milliseconds(3'900));
  EXPECT_LT(took, std::chrono::milliseconds(6'000));
  EXPECT_FALSE(platform::process_is_alive(std::stoi(server.log("pid"))));
}

TEST_F(TextRuntimeProbe, AMissingRuntimeIsReportedAsNotInstalled) {
  // A root without the executable gets its own message, distinct from that of a runtime that was
  // started and failed.
  vx::test::TempDir empty;
  HardwareProber prober = make_prober();
  EXPECT_EQ(prober.probe_text_runtime_gpu(empty.path()),
            (TextGpuCheck{"none", {}, std::string("GPU runtime is not installed. On Windows this app supports NVIDIA CUDA, not AMD graphics."), false}));
}

TEST_F(TextRuntimeProbe, AnswersAreCachedByOutcomeAndExecutable) {
  server.script("normal", "CUDA0: NVIDIA RTX A2000\n");
  HardwareProber prober = make_prober();
  EXPECT_TRUE(prober.probe_text_runtime_gpu(server.root()).available);
  // A detected device is kept for 300 seconds: at 299 the call count is still 1, and at 300 the
  // server runs again.
  clock.advance(seconds(299));
  EXPECT_TRUE(prober.probe_text_runtime_gpu(server.root()).available);
  EXPECT_EQ(server.calls(), 1);
  clock.advance(seconds(1));
  server.script("fail", "");
  EXPECT_FALSE(prober.probe_text_runtime_gpu(server.root()).available);
  EXPECT_EQ(server.calls(), 2);

  // A failure lives ten seconds.
  server.script("normal", "CUDA0: NVIDIA RTX A2000\n");
  // The script would now succeed, so a result of false can only be the cached failure. After the
  // tenth second the new reply is seen.
  clock.advance(seconds(9));
  EXPECT_FALSE(prober.probe_text_runtime_gpu(server.root()).available);
  EXPECT_EQ(server.calls(), 2);
  clock.advance(seconds(1));
  EXPECT_TRUE(prober.probe_text_runtime_gpu(server.root()).available);
  EXPECT_EQ(server.calls(), 3);

  // A replaced executable is checked again at once.
  server.script("fail", "");
  // The clock isn't advanced, so the success just cached would still be valid; the changed write
  // time alone makes the prober run the server again. A full hour makes the difference plain
  // however coarse the file system's timestamps are.
  fs::last_write_time(server.program(), fs::last_write_time(server.program()) + std::chrono::hours(1));
  EXPECT_FALSE(prober.probe_text_runtime_gpu(server.root()).available);
  EXPECT_EQ(server.calls(), 4);
}

TEST(ResourceProbeSwitchTest, CleanupCpuForced) {
  // Only the exact text "1" switches it on; spaces, a leading zero and "true" don't.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}, {std::nullopt, false},
  };
  // Kept unset around the loop, because this second variable can force the CPU too and a value
  // from the surrounding environment would spoil the false rows.
  vx::test::ScopedEnv legacy("BRINDLECOURT_CLEANUP_CPU", std::nullopt);
  for (const auto& [value, forced] : cases) {
    vx::test::ScopedEnv env("VOXTANE_CLEANUP_CPU", value);
    EXPECT_EQ(cleanup_cpu_forced(), forced) << value.value_or("(unset)");
  }
  {
    vx::test::ScopedEnv env("VOXTANE_CLEANUP_CPU", std::nullopt);
    // With the first variable unset, the second one is enough on its own.
    vx::test::ScopedEnv former("BRINDLECOURT_CLEANUP_CPU", "1");
    EXPECT_TRUE(cleanup_cpu_forced());
  }
  store::cleanup_cpu_flag().store(true);
  EXPECT_TRUE(cleanup_cpu_forced());
  // The flag lives outside this test, so it is put back for tests that run later in the same
  // process. The EXPECT above doesn't return on failure, so this line is still reached.
  store::cleanup_cpu_flag().store(false);
  EXPECT_FALSE(cleanup_cpu_forced());
}

}  // namespace
}  // namespace vx::models

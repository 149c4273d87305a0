/*
 * Runs the local text engine against a fake llama-server started as a real child process, and
 * checks how it launches, judges installed files, waits for loading and cleans up. A test lays out
 * a sandboxed models folder, starts a server directly or through the shared slot, and reads what
 * the program recorded. Time is a clock moved by hand, and flags are set while a load runs on
 * another thread. A server from a direct start belongs to the test, which shuts it down; the
 * fixture clears the slot alone. Prewarming, offload reports and the output readers are covered as
 * well.
 */
#include "cleanup/text_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "common/digest.hpp"
#include "models/llama_server_output.hpp"
#include "models/resource_support.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "store/runtime_flags.hpp"
#include "support/temp_dir.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using models::VerifyOutcome;
using test::eventually;

// Place of the default model's file under the models folder. The other models lie under optional/,
// in a folder named by their id.
constexpr std::string_view kGgufPath = "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf";
constexpr std::string_view kSecondModel = "lfm2.5-2.6b";
constexpr std::string_view kSecondModelFile = "LFM2.5-2.6B-Q4_K_M.gguf";
// A few bytes do as a model file, since test_pins() makes the pins from these same constants.
// Writing other bytes under the same name is how a test gets a failed verification.
constexpr std::string_view kSecondModelBytes = "GGUF second model";
constexpr std::string_view kBonsaiFile = "Ternary-Bonsai-2-27B-PQ2_0.gguf";
constexpr std::string_view kBonsaiBytes = "GGUF bonsai";
constexpr std::string_view kSmartFile = "Lumenquill-Mini-0.8B-Q4_K_M.gguf";
constexpr std::string_view kSmartBytes = "GGUF smart";

// Time stands still until a test calls advance(), so a deadline is reached on command. The offset
// and the count are atomic because a load reads the clock on its own thread.
class TestClock final : public GenerationClock {
 public:
  GenerationInstant now() const override {
    // Counted so that a test can wait for rounds of the loading loop instead of real time; mutable
    // because now() is const.
    ++reads;
    return GenerationInstant{} + std::chrono::nanoseconds(offset.load());
  }
  void advance(std::chrono::nanoseconds by) { offset += by.count(); }
  std::atomic<std::int64_t> offset{std::chrono::nanoseconds(1h).count()};
  // The loading wait reads the clock once per round.
  mutable std::atomic<int> reads{0};
};

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, so a test for something absent needs a
// second one for something present.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pins for three optional models. An optional model outside this table counts as missing even with
// its file in place, which the qwen3 case relies on.
models::PinTable test_pins() {
  return test::local_text_pins({{kSecondModel, kSecondModelFile, kSecondModelBytes},
                                {kBonsaiModel, kBonsaiFile, kBonsaiBytes},
                                {store::kSmartCleanupModel, kSmartFile, kSmartBytes}});
}

class TextEngineTest : public ::testing::Test {
 protected:
  // The CPU flag outlives a fixture, so it is cleared here and again in the destructor; otherwise
  // one test's choice would reach the next.
  TextEngineTest() : pins_(test_pins()), engine_(resources_, engine_options()) { store::cleanup_cpu_flag() = false; }

  ~TextEngineTest() override {
    // Runs while the engine and the resource manager still exist, and ends a server that ensure()
    // left in the slot.
    stop_server();
    store::cleanup_cpu_flag() = false;
  }

  TextEngineOptions engine_options() {
    TextEngineOptions options;
    options.clock = &clock_;
    options.pins = &pins_;
    return options;
  }

  fs::path cpu_exe() const { return models_ / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }
  fs::path cuda_exe() const { return models_ / "llama.cpp/runtime/linux-x64-cuda-13.3/llama-server"; }
  fs::path bonsai_exe() const { return models_ / "optional/bonsai-prism-runtime/llama-server"; }

  // Four bytes are enough for the default model. An empty string makes the empty file that counts
  // as missing.
  void write_gguf(std::string_view bytes = "GGUF") {
    fs::create_directories((models_ / kGgufPath).parent_path());
    test::write_text_file(models_ / kGgufPath, bytes);
  }
  void write_model(std::string_view id, std::string_view file, std::string_view bytes) {
    fs::create_directories(models_ / "optional" / id);
    test::write_text_file(models_ / "optional" / id / file, bytes);
  }

  // Hands out pointers to the fixture's flags, so setting a flag also reaches a load that is
  // already running.
  GenerationControl control(std::optional<GenerationDeadline> deadline = std::nullopt) {
    return GenerationControl{&cancel_, deadline, &stop_};
  }

  std::optional<models::ServerStatus> status() {
    auto guard = resources_.lock_server_status();
    // Copies the status out, so the lock is gone before the caller looks at it. A failed lock and
    // the absence of a server both read as none.
    return guard ? **guard : std::nullopt;
  }

  // Finds the launch folders by their prefix in the sandbox's TMPDIR. After a failed start the
  // list has to be empty, and with one server it holds one folder.
  std::vector<fs::path> slot_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
      if (entry.path().filename().string().starts_with("voxtane-slot-erase-")) found.push_back(entry.path());
    }
    return found;
  }

  // Under the slot lock: reuse or start, as every user of the engine does.
  Result<TextServerProcess*> ensure(std::string_view model_id) {
    // The lock covers both the reuse check and the start, so no second user can start a server in
    // between. It is released on return: the pointer is good until the slot's server is replaced
    // or stopped, so tests copy the pid first.
    auto slot = engine_.lock_cleanup_server();
    if (!slot) return fail(slot.error());
    const GenerationControl c = control();
    return engine_.ensure_server(*slot, models_, model_id,
                                 [&] { return engine_.start_local_text_server(models_, model_id, c); });
  }

  void stop_server() {
    auto slot = engine_.lock_cleanup_server();
    // Moves the server out of the slot, which leaves the slot empty. With nothing in it the call
    // does nothing.
    if (slot && **slot) (void)shutdown_text_server(resources_, std::move(**slot));
  }

  test::TextEngineSandbox sandbox_;
  const test::TempDir& dir_ = sandbox_.dir;
  const fs::path& models_ = sandbox_.models;
  models::test::Machine& machine_ = sandbox_.machine;
  models::test::ManualClock& resource_clock_ = sandbox_.resource_clock;
  models::ResourceManager& resources_ = sandbox_.resources;
  models::PinTable pins_;
  TestClock clock_;
  std::atomic<bool> cancel_ = false;
  std::atomic<bool> stop_ = false;
  // Declared last, so it is built after the clock, the pins and the resource manager it uses, and
  // destroyed before them.
  LocalTextEngine engine_;
};

// Follows one CPU launch from its command line to its shutdown. The key has to travel in the
// environment because on Linux other users can normally read the command line of a process, but
// not its environment.
TEST_F(TextEngineTest, LaunchesTheCpuBuildWithItsExactCommandAndTheKeyOnlyInItsEnvironment) {
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  // Started outside the slot, so the test owns this server and the fixture's destructor will not
  // find it.
  auto server = engine_.start_local_text_server(models_, kDefaultCleanupModel, control());
  ASSERT_TRUE(server.has_value()) << server.error();
  const TextServerProcess::Fields& fields = (*server)->fields();
  const std::uint32_t pid = (*server)->process_id();

  // No CUDA build: one start, on the CPU, with no note.
  const auto starts = test::fake_llama_calls(cpu_exe(), "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["pid"], pid);
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(cpu_exe().parent_path()).string());
  EXPECT_EQ(starts[0]["apiKeyFromEnv"], true);
  ASSERT_TRUE(fields.base_url.starts_with("http://127.0.0.1:"));
  // The port is known only after the launch, so it is read back from the base URL before the
  // expected command is put together.
  const std::string port = fields.base_url.substr(std::string("http://127.0.0.1:").size());
  // The whole list is compared, order included: 25 entries, with CPU use shown by 0 GPU layers.
  const std::vector<std::string> expected = {"--model", fs::canonical(models_ / kGgufPath).string(),
                                             "--host", "127.0.0.1", "--port", port, "--ctx-size", "4096",
                                             "--threads", "4", "--threads-batch", "4", "--parallel", "1",
                                             "--n-gpu-layers", "0", "--slot-save-path", fields.slot_dir.string(),
                                             "--cache-ram", "0", "--log-colors", "off", "--log-verbosity", "4",
                                             "--no-webui"};
  EXPECT_EQ(starts[0]["args"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(fields.backend, "cpu");
  EXPECT_FALSE(fields.cpu_forced);

  // A version-4 UUID, on no command line, in the child's own environment only.
  EXPECT_TRUE(std::regex_match(fields.api_key,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const std::string cmdline = file_text(fmt::format("/proc/{}/cmdline", pid));
  EXPECT_EQ(cmdline.find(fields.api_key), std::string::npos);
  // Proves that the command line was really read; an unreadable file would lack the key as well.
  EXPECT_NE(cmdline.find("--no-webui"), std::string::npos);
  EXPECT_NE(file_text(fmt::format("/proc/{}/environ", pid)).find("LLAMA_API_KEY=" + fields.api_key),
            std::string::npos);
  struct stat environ_info {};
  ASSERT_EQ(::stat(fmt::format("/proc/{}/environ", pid).c_str(), &environ_info), 0);
  // No bits for group or others: the file that shows the key is closed to other accounts by its
  // mode.
  EXPECT_EQ(environ_info.st_mode & 0077, 0u);

  // The slot-erase folder: ours, 0700, in TMPDIR.
  EXPECT_EQ(fields.slot_dir.parent_path(), dir_ / "tmp");
  // The doubled braces are fmt's escape and leave {32} in the pattern. The number in the name is
  // the pid of this process, because the parent makes the folder and not the child.
  EXPECT_TRUE(std::regex_match(fields.slot_dir.filename().string(),
                               std::regex(fmt::format("voxtane-slot-erase-{}-[0-9a-f]{{32}}", ::getpid()))));
  EXPECT_EQ(fs::status(fields.slot_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Loaded, with the CPU build's offload figures read from its output.
  ASSERT_TRUE(eventually([&] { return status() && status()->total_layers.has_value(); }));
  const models::ServerStatus loaded = *status();
  EXPECT_EQ(loaded.model_id, kDefaultCleanupModel);
  EXPECT_EQ(loaded.backend, "cpu");
  EXPECT_EQ(loaded.process_id, pid);
  EXPECT_FALSE(loaded.loading);
  EXPECT_EQ(loaded.fallback_reason, std::nullopt);
  EXPECT_EQ(loaded.gpu_layers, 0u);
  EXPECT_EQ(loaded.total_layers, 17u);
  // The probes carried the bearer (past the proxy the environment names).
  const auto requests = test::fake_llama_calls(cpu_exe(), "request");
  // Guards the calls to back() below, which need a list that is not empty.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["path"], "/health");
  EXPECT_EQ(requests.back()["authorized"], true);

  // Copied, because fields refers into the server that the next line gives away.
  const fs::path slot_dir = fields.slot_dir;
  ASSERT_TRUE(shutdown_text_server(resources_, std::move(*server)).has_value());
  EXPECT_FALSE(platform::process_is_alive(static_cast<int>(pid)));
  EXPECT_FALSE(fs::exists(slot_dir));
  EXPECT_EQ(status(), std::nullopt);
}

// A failed CUDA start is no error for the caller. The CPU build is tried next, and the status
// keeps a note made of the fallback text and the error of the failed launch.
TEST_F(TextEngineTest, ACudaBuildThatExitsWhileLoadingGivesWayToTheCpuBuildWithItsNote) {
  // The program exits after it has begun to load, so the failure is found by the loading wait and
  // not by the launch itself.
  test::install_fake_llama_server(cuda_exe(), {{"loadMs", 100}, {"exitWhileLoading", 3}});
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  auto server = engine_.start_local_text_server(models_, kDefaultCleanupModel, control());
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ((*server)->fields().backend, "cpu");
  const auto cuda_starts = test::fake_llama_calls(cuda_exe(), "start");
  ASSERT_EQ(cuda_starts.size(), 1u);
  const auto cuda_args = cuda_starts[0]["args"].get<std::vector<std::string>>();
  // A value follows its flag in the list, so the next entry is the layer count: 99 for CUDA, where
  // the CPU build gets 0.
  const auto layers = std::find(cuda_args.begin(), cuda_args.end(), "--n-gpu-layers");
  ASSERT_NE(layers, cuda_args.end());
  EXPECT_EQ(*std::next(layers), "99");
  EXPECT_FALSE(platform::process_is_alive(cuda_starts[0]["pid"].get<int>()));
  EXPECT_EQ(test::fake_llama_calls(cpu_exe(), "start").size(), 1u);
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(status()->backend, "cpu");
  EXPECT_EQ(status()->fallback_reason,
            "CUDA could not start; using CPU. Local cleanup process exited during loading.");
  // Only the running server's folder is left.
  EXPECT_EQ(slot_folders(), std::vector<fs::path>{(*server)->fields().slot_dir});
  (void)shutdown_text_server(resources_, std::move(*server));
}

TEST_F(TextEngineTest, TheSmallFormattingModelGetsItsFiveExtraArguments) {
  test::install_fake_llama_server(cpu_exe());
  write_model(store::kSmartCleanupModel, kSmartFile, kSmartBytes);
  // Its start does not wait for a verification, so one that has finished is what counts.
  ASSERT_EQ(local_text_engine_files(models_, store::kSmartCleanupModel, true, pins_), VerifyOutcome::Ready);
  auto server = engine_.start_local_text_server(models_, store::kSmartCleanupModel, control());
  ASSERT_TRUE(server.has_value()) << server.error();
  const auto args = test::fake_llama_calls(cpu_exe(), "start").at(0)["args"].get<std::vector<std::string>>();
  // The 25 common arguments come first and end with --no-webui at index 24; the five extras follow
  // from index 25.
  ASSERT_EQ(args.size(), 30u);
  EXPECT_EQ(args[24], "--no-webui");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 25, args.end()),
            (std::vector<std::string>{"--jinja", "--chat-template-kwargs", R"({"enable_thinking":false})", "--temp",
                                      "0"}));
  EXPECT_EQ(args[1], fs::canonical(models_ / "optional" / store::kSmartCleanupModel / kSmartFile).string());
  (void)shutdown_text_server(resources_, std::move(*server));
}

// Reuse depends on the flag as it is now, compared with how the running server was started.
// Turning the flag off is enough to make a healthy server unfit, and the next ensure() replaces
// it.
TEST_F(TextEngineTest, ForcedCpuSkipsCudaAndTurningItOffRestartsTheServerOnCuda) {
  test::install_fake_llama_server(cuda_exe());
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  store::cleanup_cpu_flag() = true;
  auto first = ensure(kDefaultCleanupModel);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->fields().backend, "cpu");
  EXPECT_TRUE((*first)->fields().cpu_forced);
  EXPECT_TRUE(test::fake_llama_calls(cuda_exe(), "start").empty());
  // Copied, because the restart below destroys the server that first points to.
  const std::uint32_t first_pid = (*first)->process_id();

  auto again = ensure(kDefaultCleanupModel);
  ASSERT_TRUE(again.has_value());
  // Neither model, folder nor flag has changed, so the same process is handed back.
  EXPECT_EQ((*again)->process_id(), first_pid);

  store::cleanup_cpu_flag() = false;
  auto restarted = ensure(kDefaultCleanupModel);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_NE((*restarted)->process_id(), first_pid);
  EXPECT_EQ((*restarted)->fields().backend, "cuda");
  EXPECT_FALSE((*restarted)->fields().cpu_forced);
  EXPECT_FALSE(platform::process_is_alive(static_cast<int>(first_pid)));
  // The command asks for 99 layers, but the model reports 17 in all, so 17 of 17 means that it
  // lies wholly on the GPU.
  ASSERT_TRUE(eventually([&] { return status() && status()->gpu_layers == 17u; }));
  EXPECT_EQ(status()->total_layers, 17u);
}

// Here the resource manager's admission decides, not the flag or the files. It has to come before
// the start, which then passes over a CUDA build that is installed.
TEST_F(TextEngineTest, AModelAdmittedCpuOnlySkipsCudaWithItsNote) {
  test::install_fake_llama_server(cuda_exe());
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  // With this reading of GPU memory the admission below still succeeds, but for the CPU alone.
  machine_.set(machine_.memory, models::GpuMemory{4 * models::test::kGiB, 64 * models::test::kMiB});
  ASSERT_TRUE(resources_.admit_local_text_inference("cleanup", kDefaultCleanupModel, "test").has_value());
  ASSERT_TRUE(resources_.text_model_in_use_state(kDefaultCleanupModel));
  auto server = engine_.start_local_text_server(models_, kDefaultCleanupModel, control());
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ((*server)->fields().backend, "cpu");
  EXPECT_TRUE(test::fake_llama_calls(cuda_exe(), "start").empty());
  EXPECT_EQ(status()->fallback_reason, "Using CPU for text: the selected GPU models would exceed available GPU memory.");
  // Gives back the admission taken above; the server is a separate matter and is shut down on its
  // own.
  resources_.release_local_inference();
  (void)shutdown_text_server(resources_, std::move(*server));
}

// The verdict is Ready when a usable server and a usable model file are both there. A server is
// judged by more than its presence: it has to be a regular file, it has to run, and it has to name
// the expected revision.
TEST_F(TextEngineTest, EngineFilesNeedAServerAndAModelFile) {
  struct Case {
    std::string_view name;
    std::function<void()> lay_out;
    std::string_view model;
    VerifyOutcome expected;
  };
  // The file that differs from its pin holds "GGUF other bytes!", 17 bytes like the pinned "GGUF
  // second model", so a check of the size alone would take it. One server is enough, CPU or CUDA.
  // The default gguf does not help the second model, which needs its own file.
  const Case cases[] = {
      {"gguf, no server", [&] { write_gguf(); }, kDefaultCleanupModel, VerifyOutcome::Missing},
      {"CPU server and gguf", [&] { test::install_fake_llama_server(cpu_exe()); write_gguf(); }, kDefaultCleanupModel,
       VerifyOutcome::Ready},
      {"CUDA server only", [&] { test::install_fake_llama_server(cuda_exe()); write_gguf(); }, kDefaultCleanupModel,
       VerifyOutcome::Ready},
      {"empty gguf", [&] { test::install_fake_llama_server(cpu_exe()); write_gguf(""); }, kDefaultCleanupModel,
       VerifyOutcome::Missing},
      {"gguf is a folder",
       [&] { test::install_fake_llama_server(cpu_exe()); fs::create_directories(models_ / kGgufPath); },
       kDefaultCleanupModel, VerifyOutcome::Missing},
      {"server is a link",
       [&] {
         // The link's target is a working server, so it is the link itself that is refused.
         test::install_fake_llama_server(models_ / "elsewhere/llama-server");
         fs::create_directories(cpu_exe().parent_path());
         fs::create_symlink(models_ / "elsewhere/llama-server", cpu_exe());
         write_gguf();
       },
       kDefaultCleanupModel, VerifyOutcome::Missing},
      {"CPU server of another llama.cpp revision",
       [&] {
         // This server runs, but it reports another commit, so it does not count as installed.
         test::install_fake_llama_server(cpu_exe(), {{"version", "version: 0.5.0-dev (build 1, commit 0badc0f)"}});
         write_gguf();
       },
       kDefaultCleanupModel, VerifyOutcome::Missing},
      {"CPU server that names no revision",
       [&] {
         // Without a commit in the version text there is nothing to compare, and the server does
         // not count either.
         test::install_fake_llama_server(cpu_exe(), {{"version", "version: 0.5.0-dev"}});
         write_gguf();
       },
       kDefaultCleanupModel, VerifyOutcome::Missing},
      {"CPU server that cannot run",
       [&] {
         fs::create_directories(cpu_exe().parent_path());
         test::write_text_file(cpu_exe(), "not a program");
         // Made executable, so that the failure comes from the file's content and not from its
         // mode.
         fs::permissions(cpu_exe(), fs::perms::owner_all);
         write_gguf();
       },
       kDefaultCleanupModel, VerifyOutcome::Missing},
      {"server moved by paths.json",
       [&] {
         test::install_fake_llama_server(models_ / "custom/llama-server");
         // The path is relative and is taken from the models folder.
         test::write_text_file(models_ / "paths.json", R"({"llama_server_exe":"custom/llama-server"})");
         write_gguf();
       },
       kDefaultCleanupModel, VerifyOutcome::Ready},
      {"downloaded model with its pin",
       [&] { test::install_fake_llama_server(cpu_exe()); write_model(kSecondModel, kSecondModelFile, kSecondModelBytes); },
       kSecondModel, VerifyOutcome::Ready},
      {"downloaded model that differs from its pin",
       [&] { test::install_fake_llama_server(cpu_exe()); write_model(kSecondModel, kSecondModelFile, "GGUF other bytes!"); },
       kSecondModel, VerifyOutcome::Missing},
      {"gguf stands in for the default model only",
       [&] { test::install_fake_llama_server(cpu_exe()); write_gguf(); }, kSecondModel, VerifyOutcome::Missing},
      {"unpinned model",
       [&] { test::install_fake_llama_server(cpu_exe()); write_model("qwen3-4b-instruct-2507", "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "GGUF"); },
       "qwen3-4b-instruct-2507", VerifyOutcome::Missing},
      {"unknown id", [&] { test::install_fake_llama_server(cpu_exe()); write_gguf(); }, "no-such-model",
       VerifyOutcome::Missing},
      {"bonsai without its runtime",
       [&] {
         // Both ordinary builds are present and still do not serve this model, which needs the
         // runtime in its own folder.
         test::install_fake_llama_server(cpu_exe());
         test::install_fake_llama_server(cuda_exe());
         write_model(kBonsaiModel, kBonsaiFile, kBonsaiBytes);
       },
       kBonsaiModel, VerifyOutcome::Missing},
      {"bonsai with its runtime",
       [&] { test::install_fake_llama_server(bonsai_exe()); write_model(kBonsaiModel, kBonsaiFile, kBonsaiBytes); },
       kBonsaiModel, VerifyOutcome::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiped so that no file of an earlier case can satisfy this one.
    fs::remove_all(models_);
    fs::create_directories(models_);
    c.lay_out();
    EXPECT_EQ(local_text_engine_files(models_, c.model, true, pins_), c.expected);
  }
  EXPECT_FALSE(optional_llama_runtime_present(models_ / "nowhere"));
  // A model that is not installed never starts a process.
  fs::remove_all(models_);
  // The servers are there and the model is not, so the refusal has to come before a launch.
  test::install_fake_llama_server(cpu_exe());
  test::install_fake_llama_server(cuda_exe());
  auto refused = engine_.start_local_text_server(models_, kBonsaiModel, control());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Local cleanup model or llama.cpp server is not installed.");
  EXPECT_TRUE(test::fake_llama_calls(cpu_exe(), "start").empty());
}

// Ready wins in best_of() and loses in worst_of(). Checking outweighs Missing in both: the two
// together give Checking as best and as worst, so worst_of() is not simply best_of() turned round.
// Each pair is tried in both orders because the result must not depend on them.
TEST(TextEngineOutcomes, BestOfAndWorstOf) {
  constexpr VerifyOutcome R = VerifyOutcome::Ready, M = VerifyOutcome::Missing, C = VerifyOutcome::Checking;
  struct Case {
    VerifyOutcome a, b, best, worst;
  };
  for (const Case& c : {Case{R, R, R, R}, Case{R, M, R, M}, Case{M, C, C, C}, Case{R, C, R, C}, Case{M, M, M, M}}) {
    EXPECT_EQ(best_of(c.a, c.b), c.best);
    EXPECT_EQ(best_of(c.b, c.a), c.best);
    EXPECT_EQ(worst_of(c.a, c.b), c.worst);
    EXPECT_EQ(worst_of(c.b, c.a), c.worst);
  }
}

// However a start fails, it has to take back what it made: the process, its folder and the
// published status. The part after the loop tries starts that end before a server process is up.
TEST_F(TextEngineTest, FailedLaunchesLeaveNoProcessAndNoSlotFolder) {
  write_gguf();
  struct Case {
    std::string_view name;
    json scenario;
    std::function<void()> during;  // runs once the server is loading
    std::string_view expected;
  };
  // With hang the server stays in its loading state, so those two cases end by the flag alone. The
  // first two end by themselves and need no step in between.
  const Case cases[] = {
      {"exits at start", {{"exitAtStart", 1}}, nullptr, kExitedDuringLoading},
      {"exits while loading", {{"loadMs", 50}, {"exitWhileLoading", 2}}, nullptr, kExitedDuringLoading},
      {"stopped while loading", {{"hang", true}}, [&] { stop_ = true; }, kCleanupStopped},
      {"cancelled while loading", {{"hang", true}}, [&] { cancel_ = true; }, kGenerationCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls go away with the executable's folder, so the check for exactly one start
    // holds in each case.
    fs::remove_all(cpu_exe().parent_path());
    test::install_fake_llama_server(cpu_exe(), c.scenario);
    // A flag still set by an earlier case would end this start before its process exists.
    cancel_ = false;
    stop_ = false;
    // On another thread, since a hanging load returns only after the flag is set below.
    auto started = std::async(std::launch::async, [&] {
      return engine_.start_local_text_server(models_, kDefaultCleanupModel, control());
    });
    if (c.during) {
      // A first probe shows that the process is up and the wait has begun. A flag set sooner could
      // end the start before there is a process to clean up.
      ASSERT_TRUE(eventually([&] { return !test::fake_llama_calls(cpu_exe(), "request").empty(); }));
      c.during();
    }
    auto result = started.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    const auto starts = test::fake_llama_calls(cpu_exe(), "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(platform::process_is_alive(starts[0]["pid"].get<int>()));
    EXPECT_TRUE(slot_folders().empty());
    // Polled, as the status may be cleared a moment after the start has returned.
    EXPECT_TRUE(eventually([&] { return !status().has_value(); }));
  }
  // A flag set before the start ends it before any process.
  cancel_ = true;
  // A new install starts an empty record, so the check for no start is about this call alone.
  fs::remove_all(cpu_exe().parent_path());
  test::install_fake_llama_server(cpu_exe());
  auto cancelled = engine_.start_local_text_server(models_, kDefaultCleanupModel, control());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "Local generation cancelled.");
  EXPECT_TRUE(test::fake_llama_calls(cpu_exe(), "start").empty());
  // A program that cannot be started (and so never counts as installed: the launch itself is tried).
  cancel_ = false;
  fs::permissions(cpu_exe(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(local_text_engine_files(models_, kDefaultCleanupModel, true, pins_), VerifyOutcome::Missing);
  // This call does not ask whether the engine is installed, so it gets as far as the launch, which
  // start_local_text_server() would not.
  auto unstartable = engine_.start_text_server_for_model(models_, kDefaultCleanupModel, control());
  ASSERT_FALSE(unstartable.has_value());
  // The rest of the message depends on the system's reason, so only its beginning is compared.
  EXPECT_TRUE(unstartable.error().starts_with("Cannot start local cleanup: ")) << unstartable.error();
  EXPECT_TRUE(slot_folders().empty());
}

// The wait looks at the deadline between probes, so a server that hangs cannot hold the caller
// past it.
TEST_F(TextEngineTest, ADeadlineEndsLoadingWithinAPoll) {
  test::install_fake_llama_server(cpu_exe(), {{"hang", true}});
  write_gguf();
  const GenerationControl with_deadline = control(deadline_after(clock_, 10s));
  auto started = std::async(std::launch::async, [&] {
    return engine_.start_local_text_server(models_, kDefaultCleanupModel, with_deadline);
  });
  // Two probes mean that the wait is in its loop. The clock has not moved so far, so the load must
  // still be running.
  ASSERT_TRUE(eventually([&] { return test::fake_llama_calls(cpu_exe(), "request").size() >= 2; }));
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
  // Moves the clock exactly onto the deadline: one that is just reached already counts as over.
  clock_.advance(10s);
  // One probe (150 ms at most) and one pause; the rest is the machine's scheduling.
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Local cleanup reached its deadline.");
  EXPECT_TRUE(slot_folders().empty());
}

// A probe carries the bearer key, so the engine has to know that the listener is its own child
// before it sends one. A foreign listener is left alone however well it would answer, and the load
// then ends by its deadline.
TEST_F(TextEngineTest, AListenerThatIsNotTheChildNeverReceivesTheKey) {
  // The stand-in hands its port to a helper process that answers 200 to everything.
  test::install_fake_llama_server(cpu_exe(), {{"handOff", true}});
  write_gguf();
  const GenerationControl with_deadline = control(deadline_after(clock_, 10s));
  auto started = std::async(std::launch::async, [&] {
    return engine_.start_local_text_server(models_, kDefaultCleanupModel, with_deadline);
  });
  ASSERT_TRUE(eventually([&] { return !test::fake_llama_calls(cpu_exe(), "helperListening").empty(); }));
  // Rounds of the loading wait, each of which would have probed the helper.
  const int reads = clock_.reads.load();
  // One read per round means that twelve more reads stand for about twelve rounds in which the
  // helper was listening and could have been probed.
  ASSERT_TRUE(eventually([&] { return clock_.reads.load() >= reads + 12; }));
  clock_.advance(10s);
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Local cleanup reached its deadline.");
  // A request without a servedBy member reads as empty text here, so those taken by the server
  // itself do not fail the test.
  for (const json& call : test::fake_llama_calls(cpu_exe(), "request")) {
    EXPECT_NE(call.value("servedBy", ""), "helper") << call.dump();
  }
}

// A load has two limits: the caller's deadline, and 45 seconds that apply only when there is a
// deadline at all.
TEST_F(TextEngineTest, OnlyALoadWithADeadlineIsCutAtFortyFiveSeconds) {
  test::install_fake_llama_server(cpu_exe(), {{"hang", true}});
  write_gguf();
  // Without a deadline the load goes on past 45 seconds until something ends it.
  auto endless = std::async(std::launch::async, [&] {
    return engine_.start_local_text_server(models_, kDefaultCleanupModel, control());
  });
  ASSERT_TRUE(eventually([&] { return !test::fake_llama_calls(cpu_exe(), "request").empty(); }));
  // One second more than a load with a deadline would be given.
  clock_.advance(46s);
  const std::size_t seen = test::fake_llama_calls(cpu_exe(), "request").size();
  // Three further probes after the jump show that the wait goes on as before.
  ASSERT_TRUE(eventually([&] { return test::fake_llama_calls(cpu_exe(), "request").size() >= seen + 3; }));
  EXPECT_EQ(endless.wait_for(0s), std::future_status::timeout);
  cancel_ = true;
  EXPECT_EQ(endless.get().error(), "Local generation cancelled.");

  // With one, 45 seconds of loading end it even when the deadline is further away.
  cancel_ = false;
  // An hour away, so it is the 45 seconds and not the deadline that can end this load.
  const GenerationControl far_deadline = control(deadline_after(clock_, 1h));
  auto bounded = std::async(std::launch::async, [&] {
    return engine_.start_local_text_server(models_, kDefaultCleanupModel, far_deadline);
  });
  // Two, because the start of the first load is still in the record.
  ASSERT_TRUE(eventually([&] { return test::fake_llama_calls(cpu_exe(), "start").size() == 2; }));
  const std::size_t before = test::fake_llama_calls(cpu_exe(), "request").size();
  // The first server has ended, so a new request can come only from the second. Its loading time
  // has then begun, and moving the clock by 45 seconds counts in full.
  ASSERT_TRUE(eventually([&] { return test::fake_llama_calls(cpu_exe(), "request").size() > before; }));
  clock_.advance(45s);
  ASSERT_EQ(bounded.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bounded.get().error(), "Local cleanup model did not load within 45 seconds.");
  EXPECT_TRUE(slot_folders().empty());
}

// The slot holds one server for one model in one models folder. Another model, another folder or a
// dead process makes it unfit for reuse, and ensure() then puts a new server in its place.
TEST_F(TextEngineTest, ModelsInTurnRestartTheServerAndADeadServerIsReplaced) {
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  write_model(kSecondModel, kSecondModelFile, kSecondModelBytes);
  std::vector<std::uint32_t> pids;
  // The default model comes back as the third and is started again, because the second model's
  // server took its place in between.
  for (std::string_view model : {kDefaultCleanupModel, kSecondModel, kDefaultCleanupModel}) {
    auto server = ensure(model);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ((*server)->fields().model_id, model);
    // A replaced process has to be gone by the time ensure() returns, so the servers do not pile
    // up.
    for (std::uint32_t earlier : pids) EXPECT_FALSE(platform::process_is_alive(static_cast<int>(earlier)));
    pids.push_back((*server)->process_id());
  }
  const auto starts = test::fake_llama_calls(cpu_exe(), "start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1]["args"][1], fs::canonical(models_ / "optional" / kSecondModel / kSecondModelFile).string());
  EXPECT_EQ(slot_folders().size(), 1u);

  // The same model again is the same server; once its process is gone it is replaced.
  auto same = ensure(kDefaultCleanupModel);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)->process_id(), pids.back());
  // Killed from outside, so the engine is not told and has to notice at its next check.
  ASSERT_EQ(::kill(static_cast<pid_t>(pids.back()), SIGKILL), 0);
  // A killed group leader is reported once all its threads are gone.
  ASSERT_TRUE(eventually([&] {
    // The lock is taken anew for each try and dropped at its end. The three stars lead through the
    // result, the guard and the owning pointer to the server itself.
    auto slot = engine_.lock_cleanup_server();
    return slot && **slot && !engine_.server_reusable(***slot, models_, kDefaultCleanupModel);
  }));
  auto replaced = ensure(kDefaultCleanupModel);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_NE((*replaced)->process_id(), pids.back());
  EXPECT_EQ(test::fake_llama_calls(cpu_exe(), "start").size(), 4u);
  // A different models folder is not the same server either.
  auto slot = engine_.lock_cleanup_server();
  // This lock is held to the end of the test body. The fixture's destructor, which locks the slot
  // again, runs after that.
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(engine_.server_reusable(***slot, models_, kDefaultCleanupModel));
  EXPECT_FALSE(engine_.server_reusable(***slot, dir_ / "other", kDefaultCleanupModel));
}

// The resource manager reaches the same slot from its own side. It does not wait for a slot in use
// but returns false: the lock is held on this very thread, so waiting would hang the test.
TEST_F(TextEngineTest, TheResourceManagerStopsTheServerInTheSlot) {
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  auto server = ensure(kDefaultCleanupModel);
  ASSERT_TRUE(server.has_value()) << server.error();
  // Taken now, since the stop below destroys the server behind the pointer.
  const auto pid = static_cast<int>((*server)->process_id());
  {
    // A held slot is left alone.
    auto held = engine_.lock_cleanup_server();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(resources_.stop_local_text_server());
  }
  EXPECT_TRUE(resources_.stop_local_text_server());
  EXPECT_FALSE(platform::process_is_alive(pid));
  EXPECT_TRUE(slot_folders().empty());
  EXPECT_EQ(status(), std::nullopt);
  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot.has_value());
  // The slot can still be locked after the stop; it just holds no server.
  EXPECT_EQ(**slot, nullptr);
}

// One change to otherwise complete settings, and which of the two loads, speech and text, is still
// expected after it.
struct PrewarmCase {
  std::string_view name;
  std::function<void(store::Settings&)> change;
  bool shutting_down;
  bool expect_speech;
  bool expect_server;
};

// The two loads are decided apart. Retention and setup profile hold back both, the choice of
// cleanup model and mode holds back the text server, and a recognition shutdown holds back speech
// alone.
TEST_F(TextEngineTest, PrewarmLoadsOnlyWhenModelsStayUntilExitAndASetupProfileIsChosen) {
  test::install_fake_llama_server(cpu_exe());
  write_gguf();
  const PrewarmCase cases[] = {
      {"kept until exit", [](store::Settings&) {}, false, true, true},
      {"released after ten minutes",
       [](store::Settings& s) { s.modelRetention = store::ModelRetention::TenMinutes; }, false, false, false},
      {"no setup profile", [](store::Settings& s) { s.setupProfile.reset(); }, false, false, false},
      {"rules only", [](store::Settings& s) { s.cleanupModel = "local-rules"; }, false, true, false},
      {"smart model outside the clean mode",
       [](store::Settings& s) {
         // This model is loaded for the clean mode, so with Format no text server starts while
         // speech still loads.
         s.cleanupModel = std::string(store::kSmartCleanupModel);
         s.cleanupMode = store::CleanupMode::Format;
       },
       false, true, false},
      {"recognition shutting down", [](store::Settings&) {}, true, false, true},
  };
  for (const PrewarmCase& c : cases) {
    SCOPED_TRACE(c.name);
    stop_server();
    // Forgets the use recorded by the case before, so the state checked below comes from this
    // prewarm.
    resources_.forget_local_model_use();
    PrewarmInputs inputs;
    inputs.settings = store::default_settings();
    inputs.settings.modelRetention = store::ModelRetention::Exit;
    inputs.settings.setupProfile = store::SetupProfile::Balanced;
    inputs.settings.cleanupModel = std::string(kDefaultCleanupModel);
    inputs.settings.asrModel = "moonshine-small";
    // Applied after the base values, so that the case's change overrides them.
    c.change(inputs.settings);
    inputs.models_root = models_;
    inputs.recognition_shutting_down = c.shutting_down;
    std::vector<std::string> speech;
    // Records the model's name in place of loading it. The list is read right after the prewarm,
    // so the call has to be made before that returns.
    inputs.prewarm_speech = [&speech](const std::string& model) { speech.push_back(model); };
    prewarm_local_models(engine_, inputs);
    EXPECT_EQ(speech, c.expect_speech ? std::vector<std::string>{"moonshine-small"} : std::vector<std::string>{});
    auto slot = engine_.lock_cleanup_server();
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(**slot != nullptr, c.expect_server);
    const models::ResourceState state = models::test::snapshot(resources_);
    EXPECT_EQ(state.text_loaded,
              c.expect_server ? std::optional<std::string>(kDefaultCleanupModel) : std::optional<std::string>());
    // Nothing may stay reserved afterwards: the model is either recorded as loaded or not held at
    // all.
    EXPECT_EQ(state.text_reservation.model_id, std::nullopt);
  }
}

// A load that fails has to undo its bookkeeping. A leftover record or reservation would count
// against later admissions although no server is running.
TEST_F(TextEngineTest, APrewarmWhoseServerDidNotStartLeavesNoModelResident) {
  write_gguf();  // no server executable
  PrewarmInputs inputs;
  inputs.settings.modelRetention = store::ModelRetention::Exit;
  inputs.settings.setupProfile = store::SetupProfile::Light;
  inputs.settings.cleanupModel = std::string(kDefaultCleanupModel);
  inputs.models_root = models_;
  prewarm_local_models(engine_, inputs);
  const models::ResourceState state = models::test::snapshot(resources_);
  EXPECT_EQ(state.text_loaded, std::nullopt);
  EXPECT_EQ(state.text_reservation, models::Reservation{});
  // The next admission is not blocked by the prewarm.
  EXPECT_TRUE(resources_.admit_local_text_inference("cleanup", kDefaultCleanupModel, "test").has_value());
  resources_.release_local_inference();
}

// The figures come from log text, so a report counts only when both numbers can be held, the total
// is above zero and the first is not larger than the total.
TEST(TextEngineOutput, ParsesOnlyPlausibleOffloadReports) {
  struct Case {
    std::string_view line;
    std::optional<models::OffloadFigures> expected;
  };
  // Traced: 0/17 is a good report of a model that lies wholly on the CPU, while 5/3 and 0/0 are
  // impossible. 4294967296/4294967297 does not fit in 32 bits and, if cut to them, would become
  // 0/1, which looks plausible. Extra blanks around the pair are allowed; blanks at the slash are
  // not.
  const Case cases[] = {
      {"load_tensors: offloaded 17/17 layers to GPU", models::OffloadFigures{17, 17}},
      {"load_tensors: offloaded  5/9  layers to GPU", models::OffloadFigures{5, 9}},
      {"load_tensors: offloaded 5 / 9 layers to GPU", std::nullopt},
      {"offloaded 0/17 layers to GPU", models::OffloadFigures{0, 17}},
      {"load_tensors: offloaded 0/0 layers to GPU", std::nullopt},
      {"load_tensors: offloaded 5/3 layers to GPU", std::nullopt},
      {"load_tensors: offloaded 4294967296/4294967297 layers to GPU", std::nullopt},
      {"load_tensors: offloaded -1/17 layers to GPU", std::nullopt},
      {"load_tensors: offloaded 5/ layers to GPU", std::nullopt},
      {"load_tensors: offloaded 17 layers to GPU", std::nullopt},
      {"load_tensors: offloaded 1/2/3 layers to GPU", std::nullopt},
      {"llama_model_loader: loaded meta data", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(models::parse_offload_line(c.line), c.expected) << c.line;
}

// Two pipes take the place of the server's standard output and standard error. A line is split
// off, cut, and has invalid UTF-8 replaced before the callback gets it, and a single end callback
// covers both pipes.
TEST(TextEngineOutput, ReadersHandOverCompleteLinesCutTo4096Bytes) {
  int out_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  // The two pipes may be read on different threads, so the list is locked when a line is added.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> ended = 0;
  {
    // Takes over the read ends, while the test closes the write ends and so brings the end of
    // file. Leaving the block destroys the readers, and the checks after it rely on all callbacks
    // being done by then.
    models::ServerOutputReaders readers(
        platform::UniqueFd{out_pipe[0]}, platform::UniqueFd{err_pipe[0]},
        [&](std::string_view line) {
          std::lock_guard lock(mutex);
          lines.emplace_back(line);
        },
        [&] { ++ended; });
    // 41 bytes. Behind 4,959 x's it starts past the cut and is lost; at the front it survives the
    // cut.
    const std::string report = "load_tensors: offloaded 5/9 layers to GPU";
    // 5,000 bytes whose report lies past the first 4,096, then one that fits, then a bad byte.
    const std::string late = std::string(5000 - report.size(), 'x') + report + "\n";
    const std::string early = report + std::string(5000 - report.size(), 'y') + "\n";
    // The two long lines together fit in a default Linux pipe buffer, so the writes do not depend
    // on how fast the readers are.
    ASSERT_EQ(::write(out_pipe[1], late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ASSERT_EQ(::write(out_pipe[1], early.data(), early.size()), static_cast<ssize_t>(early.size()));
    ASSERT_EQ(::write(err_pipe[1], "bad \xff byte\nno end", 16), 16);
    ::close(out_pipe[1]);
    // The second pipe is still open, so the end may not be reported yet.
    EXPECT_EQ(ended.load(), 0);
    ::close(err_pipe[1]);
  }
  EXPECT_EQ(ended.load(), 1);
  ASSERT_EQ(lines.size(), 3u);
  // Lines from the two pipes arrive in no fixed order. Sorted, they begin with b, l and x, which
  // gives the indices used below.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "bad \xef\xbf\xbd byte");  // the unfinished last line is not a line
  EXPECT_EQ(lines[1].size(), 4096u);
  // The y's that run on after GPU do not disturb the parser.
  EXPECT_EQ(models::parse_offload_line(lines[1]), (models::OffloadFigures{5, 9}));
  EXPECT_EQ(lines[2].size(), 4096u);
  EXPECT_EQ(models::parse_offload_line(lines[2]), std::nullopt);
}

}  // namespace
}  // namespace vx::cleanup

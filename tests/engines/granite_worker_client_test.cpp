#include "engines/granite_worker/client.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_helpers.hpp"
#include "audio/resample.hpp"
#include "engines/granite_worker_fixtures.hpp"
#include "platform/scoped_env.hpp"
#include "tools/tool_wav.hpp"

namespace vx::test::granite {
namespace {

using protocol::GraniteClientOptions;
using protocol::GraniteWorkerClient;

// Looks through the names of this process's threads. A thread that ends during the scan has no
// readable name and is passed over.
bool ipc_thread_running() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "granite-ipc") return true;
  }
  return false;
}

// The variables of /proc/<pid>/environ.
std::map<std::string, std::string> environment_of(int pid) {
  // The kernel shows the memory in which the process received its variables, so a value the worker
  // overwrites in place reads as changed here. Entries end with a zero byte and are split at the
  // first equals sign: A=b=c gives A the value b=c.
  std::map<std::string, std::string> out;
  std::istringstream entries(read_text_file(fs::path("/proc") / std::to_string(pid) / "environ"));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return out;
}

// A 16 kHz file of `seconds` of a loud tone, and its samples.
std::vector<float> tone(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16'000), 0.25f); }

TEST(GraniteWorkerClientTest, TranscribesThroughTheRealWorkerAndLeavesNothing) {
  ClientRig rig;
  TempDir dir;
  const fs::path spoken = fixtures::espeak_wav(dir / "spoken.wav", fixtures::kTwoSentences);
  auto audio = read_mono_wav(spoken);
  ASSERT_TRUE(audio) << audio.error();
  // The file for the expectation tool and the request body are both made from these resampled
  // samples, so both sides work on the same audio.
  const std::vector<float> samples = audio::resample_to_16k(audio->samples, audio->rate);
  const fs::path section = dir / "section.wav";
  audio::capture_test::write_wav(section, 16'000, 1, audio::capture_test::WavKind::float32, samples);
  std::string expected = fixtures::run_tool(fixtures::kToolsDir / "transcribe_standin_expect", {section.string()});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();

  const std::atomic<bool> cancel{false};
  // The pid outlives the block below, whose end destroys the client; the checks after it are about
  // what that leaves behind.
  int pid = -1;
  {
    auto client = rig.start(cancel);
    ASSERT_TRUE(client) << client.error();
    pid = client->worker_pid();
    const auto environment = environment_of(pid);
    const std::string runtime = rig.runtime().string();
    // The runtime folder comes first in PATH, ahead of the folders inherited from this process.
    EXPECT_EQ(environment.at("PATH"), runtime + ":" + std::getenv("PATH"));
    EXPECT_EQ(environment.at("LD_LIBRARY_PATH"), runtime);
    EXPECT_EQ(environment.at("TRANSCRIBE_BACKENDS"), "cuda,cpu");
    EXPECT_EQ(environment.count("GGML_BACKEND_PATH"), 0u);
    // The owner was set for the worker, which wiped its value as it took it.
    ASSERT_EQ(environment.count("VOXTANE_GRANITE_OWNER"), 1u);
    EXPECT_EQ(environment.at("VOXTANE_GRANITE_OWNER"), "");
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd"), rig.runtime());

    auto reply = client->request(GraniteOperation::Transcribe, section_body(samples), cancel, 30s);
    EXPECT_EQ(reply, GraniteReply{GraniteReply::Text{expected}});
  }
  EXPECT_FALSE(platform::process_is_alive(pid));
  EXPECT_FALSE(ipc_thread_running());
  // The first logged call carries the worker's pid, which shows that the library ran in the worker
  // and not in this process.
  const auto init = rig.calls().front();
  EXPECT_EQ(init.at("pid"), pid);
}

TEST(GraniteWorkerClientTest, RefusesBeforeStartingAnything) {
  TempDir dir;
  {
    SCOPED_TRACE("an executable of another name");
    ClientRig rig;
    const fs::path copy = dir / "voxtane-test";
    fs::copy_file(kVoxtaneBin, copy);
    GraniteClientOptions options = rig.options();
    options.executable = copy;
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(protocol::start_granite_worker(rig.models(), cancel, options).error(),
              "Granite worker must be launched from Voxtane.");
    // An empty log means that no worker got as far as calling the library.
    EXPECT_TRUE(rig.calls().empty());
  }
  {
    SCOPED_TRACE("a models folder below a:b");
    fixtures::ModelsFolder base;
    // A colon separates entries in PATH and LD_LIBRARY_PATH, so a folder with one in its name
    // would be read as two and cannot be passed on.
    const fs::path odd = dir / "a:b";
    fs::create_directories(odd);
    fs::copy(granite_models().path(), odd / "models", fs::copy_options::recursive);
    ClientRig rig(Changes{{"VOXTANE_TEST_PINS", (odd / "models" / "test-pins.tsv").string()}});
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(protocol::start_granite_worker(odd / "models", cancel, rig.options()).error(),
              "Invalid Granite runtime search path.");
    EXPECT_TRUE(rig.calls().empty());
  }
  {
    SCOPED_TRACE("a cancel flag already set");
    ClientRig rig;
    const std::atomic<bool> cancel{true};
    EXPECT_EQ(rig.start(cancel).error(), "AI operation cancelled.");
    EXPECT_TRUE(rig.calls().empty());
  }
}

// Each failure shuts the client down: no worker left, and the next request refused without
// anything written.
TEST(GraniteWorkerClientTest, FailuresShutTheWorkerDown) {
  {
    SCOPED_TRACE("backend cpu");
    ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_MODEL_BACKEND", "cpu"}});
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(rig.start(cancel).error(), "Granite did not load the required GPU backend.");
  }
  // A case acts while the request is pending. The request must then fail with one of `errors`, no
  // later than `within` after the action.
  struct Case {
    std::string name;
    std::function<void(GraniteWorkerClient&, std::atomic<bool>&)> meanwhile;
    std::chrono::seconds limit;
    // A killed worker allows two messages, because its exit and the end of its output come almost
    // together and either may be noticed first.
    std::set<std::string> errors;
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"the worker is killed",
       [](GraniteWorkerClient& client, std::atomic<bool>&) { ::kill(client.worker_pid(), SIGKILL); }, 30s,
       {"Granite worker exited during transcription.", "Granite worker stopped without a complete response."}, 1s},
      {"a cancel", [](GraniteWorkerClient&, std::atomic<bool>& cancel) { cancel = true; }, 30s,
       {"AI operation cancelled."}, 1s},
      {"a limit of one second", [](GraniteWorkerClient&, std::atomic<bool>&) {}, 1s,
       {"Granite transcription exceeded its time limit."}, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_DELAY_MS", "20000"}});
    std::atomic<bool> cancel{false};
    auto client = rig.start(cancel);
    ASSERT_TRUE(client) << client.error();
    const int pid = client->worker_pid();
    std::optional<Result<GraniteReply>> reply;
    std::thread requester([&] { reply = client->request(GraniteOperation::Transcribe, section_body(tone(0.5)), cancel, c.limit); });
    // The request is pending once the stand-in has started its run.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The empty check must come first, as back() needs at least one call. The deadline keeps a
    // worker that never starts its run from hanging the loop.
    while ((rig.calls().empty() || rig.call_names().back() != "transcribe_run") &&
           std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 5);
    }
    const auto acted = std::chrono::steady_clock::now();
    c.meanwhile(*client, cancel);
    // The reply is written by the other thread and may be read only after this join.
    requester.join();
    EXPECT_LT(std::chrono::steady_clock::now() - acted, c.within);
    ASSERT_TRUE(reply && !*reply);
    EXPECT_TRUE(c.errors.contains(reply->error())) << reply->error();
    EXPECT_TRUE(client->stopped());
    EXPECT_FALSE(platform::process_is_alive(pid));
    EXPECT_FALSE(ipc_thread_running());
    // With the flag cleared, the refusal below can come only from the stopped client and not from
    // the earlier cancel.
    cancel = false;
    const auto runs = rig.call_names().size();
    EXPECT_EQ(client->request(GraniteOperation::Transcribe, section_body(tone(0.5)), cancel, 30s),
              Result<GraniteReply>(fail("Granite worker is no longer running.")));
    // An unchanged number of calls shows that the refused request never reached the library.
    EXPECT_EQ(rig.call_names().size(), runs);
  }
}

TEST(GraniteWorkerClientTest, AKilledParentLeavesNoWorker) {
  ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_DELAY_MS", "60000"}});
  TempDir dir;
  const fs::path section = dir / "section.wav";
  audio::capture_test::write_wav(section, 16'000, 1, audio::capture_test::WavKind::float32, tone(0.5));
  platform::ProcessCommand command;
  // The probe is a separate process that plays the parent, so it can be killed without ending the
  // test. SIGKILL lets no destructor run, so the worker has to go without the client's own
  // shutdown.
  command.program = fixtures::kToolsDir / "granite_probe";
  command.arguments = {"--exe", kVoxtaneBin.string(), rig.models().string(), section.string()};
  auto probe = platform::start_process(command);
  ASSERT_TRUE(probe);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((rig.calls().empty() || rig.call_names().back() != "transcribe_run") &&
         std::chrono::steady_clock::now() < deadline) {
    ::poll(nullptr, 0, 5);
  }
  ASSERT_FALSE(rig.calls().empty());
  const int worker = rig.calls().front().at("pid").get<int>();
  // Without this check the last one would also pass if the worker had already ended by itself.
  ASSERT_TRUE(platform::process_is_alive(worker));
  ::kill(probe->pid(), SIGKILL);
  (void)probe->stop();
  // The worker ends some time after its parent, hence the polling. Five seconds are far less than
  // the 60-second run, so finishing the run cannot pass for a prompt end.
  const auto ended = std::chrono::steady_clock::now() + 5s;
  while (platform::process_is_alive(worker) && std::chrono::steady_clock::now() < ended) ::poll(nullptr, 0, 5);
  EXPECT_FALSE(platform::process_is_alive(worker));
}

}  // namespace
}  // namespace vx::test::granite

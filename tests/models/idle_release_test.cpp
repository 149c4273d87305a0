/*
 * Moves a resource manager's clock by hand and checks when idle models are let go. A model is
 * admitted, noted as loaded and then released by its job, after which a release pass compares its
 * idle time with the retention setting. For a text model the pass shuts down the server held in a
 * shared record, and the model stays counted until that has worked. For a speech model it only
 * raises a request, which the recognition side answers by noting the model as unloaded. Where
 * threads meet, latches and promises hold them at a chosen point, so that the locking can be
 * checked.
 */
#include <arpa/inet.h>
#include "vx_test_paths.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <string>

#include "models/resource_manager.hpp"
#include "models/resource_support.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace vx::models::test;
using std::chrono::seconds;

// Reaching the limit counts as expired: 600 seconds is enough for ten minutes, 599,999
// milliseconds is not. Without a recorded idle start only Immediately expires, and Exit does not
// expire even after a year.
TEST(ResourceIdleTest, RetentionRule) {
  const auto now = ResourceClock::time_point{} + std::chrono::hours(10);
  using R = store::ModelRetention;
  struct Case {
    std::optional<std::chrono::milliseconds> idle_for;
    R retention;
    bool expired;
  };
  const Case cases[] = {
      {std::nullopt, R::Immediately, true}, {std::chrono::milliseconds(0), R::Immediately, true},
      {std::nullopt, R::TenMinutes, false}, {std::chrono::milliseconds(599'999), R::TenMinutes, false},
      {seconds(600), R::TenMinutes, true},  {seconds(1'799), R::ThirtyMinutes, false},
      {seconds(1'800), R::ThirtyMinutes, true}, {std::nullopt, R::Exit, false},
      {std::chrono::hours(24 * 365), R::Exit, false},
  };
  for (const Case& c : cases) {
    std::optional<ResourceClock::time_point> since;
    // The year case gives a time before the clock's epoch, 10 minus 8,760 hours, so the rule has
    // to cope with negative time points.
    if (c.idle_for) since = now - *c.idle_for;
    // In the failure text, -1 stands for a case without an idle start.
    EXPECT_EQ(idle_expired(since, c.retention, now), c.expired)
        << static_cast<int>(c.retention) << " " << (c.idle_for ? c.idle_for->count() : -1);
  }
}

// Gives each test a manager of its own and the helpers that bring a model to the state a release
// pass acts on: loaded, with no job holding it.
class ResourceIdleFixture : public ::testing::Test {
 protected:
  void apply(store::ModelRetention retention) {
    store::Settings settings = store::default_settings();
    settings.modelRetention = retention;
    manager.apply_resource_settings(settings);
  }
  // The model is noted while its job is still admitted, and giving the job back afterwards leaves
  // it loaded and idle. A failed ASSERT in here ends only the helper, and the test that called it
  // goes on.
  void resident_text(std::string_view id) {
    ASSERT_TRUE(manager.admit_local_text_inference("cleanup", id, "startup prewarm"));
    manager.note_local_model_use(id);
    manager.release_local_inference();
  }
  // A registered server record holding `server` for the resident, idle text model `id`, released
  // at once when idle.
  void serve(std::unique_ptr<LocalTextServer> server, std::string_view id) {
    **record->lock() = std::move(server);
    manager.set_text_server_record(record);
    apply(store::ModelRetention::Immediately);
    resident_text(id);
  }
  // Ending the job does not unload the model. It stays resident until something asks for its
  // release and the unloading is noted.
  void resident_speech(std::string_view id) {
    ASSERT_TRUE(manager.admit_speech_inference(id, "dictation"));
    manager.note_speech_model_resident(id);
    manager.end_speech_job();
  }

  // The manager is declared last because its options are built from the machine and the clock. It
  // is also destroyed first, while both still exist.
  Machine machine;
  ManualClock clock;
  std::shared_ptr<TextServerRecord> record = std::make_shared<TextServerRecord>("The text server record failed.");
  ResourceManager manager{options_for(machine, clock)};
};

// The stand-in server's port from its first line of output.
int read_port(platform::ChildProcess& child) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  char c = 0;
  while (std::chrono::steady_clock::now() < until) {
    pollfd entry{child.stdout_pipe().get(), POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop see its ten-second limit even when the child
    // prints nothing. A timeout or an interrupted wait just goes round again.
    if (::poll(&entry, 1, 100) <= 0) continue;
    // One byte at a time, so nothing after the first line is taken from the pipe. End of output or
    // a read error leads to -1.
    if (::read(entry.fd, &c, 1) != 1) break;
    // "port 8123" gives 8123, as the number starts after the five characters of "port ". A first
    // line of another form gives -1.
    if (c == '\n') return line.starts_with("port ") ? std::stoi(line.substr(5)) : -1;
    line += c;
  }
  return -1;
}

// GET /health over a real loopback connection; true for llama-server's healthy answer.
bool healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      // The answer is read until the server closes the connection, as no length is looked at. The
      // loop therefore depends on a server that closes after answering.
      std::string reply;
      char buffer[512];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
      ok = reply.starts_with("HTTP/1.1 200") && reply.ends_with("{\"status\":\"ok\"}");
    }
  }
  ::close(fd);
  return ok;
}

TEST_F(ResourceIdleFixture, AnIdleTextServerIsStoppedAndReapedOnceItsRetentionPasses) {
  vx::test::TempDir tmp;
  const fs::path server_folder = tmp / "llama-server-1";
  fs::create_directories(server_folder);
  vx::test::write_text_file(server_folder / "slot.bin", "conversation state");

  platform::ProcessCommand command;
  command.program = fs::path(VX_TOOLS_DIR) / "probe_text_server";
  // The child announces its port on standard output, so that has to be a pipe the test can read.
  command.stdout_mode = platform::Stdio::pipe;
  auto child = platform::start_process(command);
  ASSERT_TRUE(child) << child.error().message;
  // The pid and the port are taken now because the child is moved into the server object below,
  // and both are needed to look for it once it should be gone.
  const int pid = child->pid();
  const int port = read_port(*child);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(healthy(port));

  manager.set_text_server_record(record);
  {
    // The lock on the record is held for this block only. A release pass that finds it taken
    // leaves the server alone, so keeping it would spoil the rest of the test.
    auto slot = record->lock();
    ASSERT_TRUE(slot);
    **slot = std::make_unique<ProcessTextServer>(std::move(*child), server_folder);
  }
  {
    auto status = manager.lock_server_status();
    ASSERT_TRUE(status);
    **status = ServerStatus{"lfm2.5-1.2b", "cuda", std::nullopt, 17, 17, static_cast<std::uint32_t>(pid), false};
  }
  apply(store::ModelRetention::TenMinutes);
  resident_text("lfm2.5-1.2b");

  // One second short of the 600 that ten minutes allow, so the pass must leave the process, its
  // port and the model as they are.
  clock.advance(seconds(599));
  manager.release_expired_models();
  EXPECT_EQ(snapshot(manager).text_loaded, "lfm2.5-1.2b");
  EXPECT_TRUE(platform::process_is_alive(pid));
  EXPECT_TRUE(healthy(port));

  clock.advance(seconds(1));
  // Read right before the pass, so that the difference of one belongs to the release and not to
  // the setup.
  const auto before = snapshot(manager).generation;
  manager.release_expired_models();
  const ResourceState s = snapshot(manager);
  EXPECT_EQ(s.text_loaded, std::nullopt);
  EXPECT_EQ(s.generation, before + 1);
  EXPECT_FALSE(platform::process_is_alive(pid));
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));  // reaped, not a zombie
  EXPECT_FALSE(fs::exists(server_folder));
  EXPECT_FALSE(healthy(port));
  // The status and the record are both emptied, so neither goes on naming a process that has
  // ended.
  EXPECT_EQ(**manager.lock_server_status(), std::nullopt);
  EXPECT_EQ(**record->lock(), nullptr);
}

// A server whose process ends only after a number of failed attempts. The manager owns and drops
// it, so what the test reads afterwards lives outside it.
class StubbornServer final : public LocalTextServer {
 public:
  StubbornServer(std::atomic<int>& failures_left, std::atomic<int>& calls)
      : failures_left_(failures_left), calls_(calls) {}
  std::uint32_t process_id() const override { return 4242; }
  Result<> shut_down() override {
    ++calls_;
    // fetch_sub returns the value from before the subtraction. Starting at 1, the first call sees
    // 1 and fails, and the second sees 0 and succeeds. Starting at 0, the first call succeeds.
    if (failures_left_.fetch_sub(1) > 0) return fail(std::string(kTextServerStopFailed));
    return {};
  }

 private:
  std::atomic<int>& failures_left_;
  std::atomic<int>& calls_;
};

// A server that would not stop still uses its memory. Dropping the model from the count after the
// failed attempt would hide that from later decisions.
TEST_F(ResourceIdleFixture, TheLoadedTextModelStaysCountedWhileItsServerWillNotStop) {
  std::atomic<int> failures_left = 1;
  std::atomic<int> calls = 0;
  serve(std::make_unique<StubbornServer>(failures_left, calls), "qwen3-4b-instruct-2507");

  manager.release_expired_models();
  // One attempt for the pass: a failure is left for the next pass and not repeated at once.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(snapshot(manager).text_loaded, "qwen3-4b-instruct-2507");
  EXPECT_EQ(manager.resident_model_ids(), std::vector<std::string>{"qwen3-4b-instruct-2507"});

  // The next pass tries the same server again; once it is gone the model no longer counts.
  manager.release_idle_models();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(snapshot(manager).text_loaded, std::nullopt);
}

// A pass that waited for this lock would hang for as long as the text engine works. It has to
// return without touching the server and leave the model counted, so that a later pass can finish
// the job.
TEST_F(ResourceIdleFixture, ABusyServerRecordIsNeverWaitedForAndKeepsTheModelCounted) {
  std::atomic<int> failures_left = 0;
  std::atomic<int> calls = 0;
  serve(std::make_unique<StubbornServer>(failures_left, calls), "lfm2.5-1.2b");

  // The local text engine holds its record's lock on its own thread.
  std::latch held(1);
  std::promise<void> let_go;
  std::jthread engine([&] {
    auto slot = record->lock();
    held.count_down();
    let_go.get_future().wait();
  });
  held.wait();
  // Started on another thread so that the time limit can tell a call that returns from one that
  // waits for the lock.
  auto stopped = std::async(std::launch::async, [&] { return manager.stop_local_text_server(); });
  ASSERT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  auto tick = std::async(std::launch::async, [&] { manager.release_expired_models(); });
  ASSERT_EQ(tick.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(snapshot(manager).text_loaded, "lfm2.5-1.2b");

  let_go.set_value();
  // The join makes sure that the engine has given the lock back. Without it the next pass could
  // find the record still busy and skip the server again.
  engine.join();
  manager.release_expired_models();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(snapshot(manager).text_loaded, std::nullopt);
}

// A server that ends only when the test says so, to look at the locks while it is being stopped.
class SlowServer final : public LocalTextServer {
 public:
  SlowServer(std::latch& stopping, std::shared_future<void> finish) : stopping_(stopping), finish_(std::move(finish)) {}
  std::uint32_t process_id() const override { return 777; }
  Result<> shut_down() override {
    // Tells the test that the stop has begun, and only then waits to be let go. The test's latch
    // starts at 1, so this may run once for each latch.
    stopping_.count_down();
    finish_.wait();
    return {};
  }

 private:
  std::latch& stopping_;
  std::shared_future<void> finish_;
};

// Ending a server can take a while, so the pass must not keep the resource state or the server
// status locked meanwhile. The server here stays in its shut_down until the test has tried both
// from other threads.
TEST_F(ResourceIdleFixture, StoppingTheServerHoldsNoLockThatAdmissionOrTheTextEngineNeeds) {
  std::latch stopping(1);
  std::promise<void> finish;
  **manager.lock_server_status() = ServerStatus{"lfm2.5-1.2b", "cpu", std::nullopt, std::nullopt, std::nullopt, 777,
                                                false};
  serve(std::make_unique<SlowServer>(stopping, finish.get_future().share()), "lfm2.5-1.2b");

  std::jthread idle([&] { manager.release_expired_models(); });
  // From here on the pass is known to be inside shut_down, so the checks below cannot run too
  // early and pass for that reason.
  stopping.wait();

  // While the server is being ended: dictation is admitted without waiting behind it, and the text
  // engine can hold its status lock and still reach the resource state.
  auto admitted = std::async(std::launch::async,
                             [&] { return manager.admit_speech_inference("moonshine-medium", "dictation"); });
  ASSERT_EQ(admitted.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(admitted.get());
  auto engine = std::async(std::launch::async, [&] {
    auto status = manager.lock_server_status();
    return manager.resource_generation() != 0 && status.has_value();
  });
  ASSERT_EQ(engine.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(engine.get());
  EXPECT_EQ(snapshot(manager).text_loaded, "lfm2.5-1.2b");  // not gone yet

  finish.set_value();
  // The pass clears the model and the status after shut_down has returned, so the results may be
  // read only once its thread has ended.
  idle.join();
  EXPECT_EQ(snapshot(manager).text_loaded, std::nullopt);
  EXPECT_EQ(**manager.lock_server_status(), std::nullopt);
  // The dictation admitted during the stop is still there: finishing the release must not write
  // back an older picture of the state.
  EXPECT_EQ(snapshot(manager).speech_job, "moonshine-medium");
}

// With no server to stop, the model can simply be dropped. If it were kept, it would be counted
// with nothing left that could ever release it. Both kinds of pass are tried, one without a record
// and one with an empty record.
TEST_F(ResourceIdleFixture, ATextModelWithoutARunningServerIsForgotten) {
  apply(store::ModelRetention::Immediately);
  resident_text("lfm2.5-1.2b");  // no server record registered at all
  manager.release_expired_models();
  EXPECT_EQ(snapshot(manager).text_loaded, std::nullopt);

  manager.set_text_server_record(record);  // registered, but empty
  resident_text("lfm2.5-2.6b");
  manager.release_idle_models();
  EXPECT_EQ(snapshot(manager).text_loaded, std::nullopt);
}

TEST_F(ResourceIdleFixture, SpeechReleaseFollowsTheRetention) {
  apply(store::ModelRetention::Exit);
  resident_speech("moonshine-medium");
  clock.advance(std::chrono::hours(48));
  manager.release_expired_models();
  EXPECT_FALSE(manager.release_pending());
  manager.release_idle_models();  // memory is short: released whatever the retention
  EXPECT_TRUE(manager.release_pending());

  // Plays the recognition side's answer to the request. The next model then has to raise a request
  // of its own for the last check to mean anything.
  manager.note_speech_model_unloaded();
  apply(store::ModelRetention::Immediately);
  ASSERT_TRUE(manager.admit_speech_inference("moonshine-small", "dictation"));
  manager.note_speech_model_resident("moonshine-small");
  manager.mark_model_busy(false);
  {
    // Resident with no idle time recorded: "immediately" releases it at the next pass.
    auto guard = manager.resource_state();
    (*guard)->speech_job.reset();
    (*guard)->speech_idle_since.reset();
  }
  // The guard's block has ended by now, because the pass needs that state itself. This is the
  // first row of the retention cases, seen through the manager.
  manager.release_expired_models();
  EXPECT_TRUE(manager.release_pending());
}

// One admitted text job holds back everything: the idle speech model is not asked to go, and the
// server is not touched. That holds for the pass that ignores the retention as well.
TEST_F(ResourceIdleFixture, NothingIsReleasedWhileAJobIsAdmitted) {
  std::atomic<int> failures_left = 0;
  std::atomic<int> calls = 0;
  serve(std::make_unique<StubbornServer>(failures_left, calls), "lfm2.5-1.2b");
  resident_speech("moonshine-medium");
  ASSERT_TRUE(manager.admit_local_text_inference("notes", "lfm2.5-1.2b", "automatic meeting title"));

  manager.release_expired_models();
  manager.release_idle_models();
  EXPECT_FALSE(manager.release_pending());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(snapshot(manager).text_loaded, "lfm2.5-1.2b");
}

// Measured on the real clock, as the manual one stands still during the wait. The upper limit of
// three seconds leaves room for a slow machine.
TEST_F(ResourceIdleFixture, WaitForReleaseGivesUpAfterAboutOneSecond) {
  ResourceManagerOptions options = options_for(machine, clock);
  options.release_wait = std::chrono::milliseconds(1'000);
  ResourceManager own(std::move(options));
  ASSERT_TRUE(own.admit_speech_inference("moonshine-medium", "dictation"));
  own.note_speech_model_resident("moonshine-medium");
  own.end_speech_job();
  own.request_speech_release();  // the recognition side never answers

  const auto start = std::chrono::steady_clock::now();
  own.wait_for_release();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1'000));
  EXPECT_LT(waited, std::chrono::milliseconds(3'000));

  // Once the model is noted as unloaded there is nothing to wait for. The limit of 500 ms is half
  // of the configured second, so a full wait would be noticed.
  own.note_speech_model_unloaded();
  const auto again = std::chrono::steady_clock::now();
  own.wait_for_release();
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
}

TEST_F(ResourceIdleFixture, TheIdleThreadReleasesOnItsOwn) {
  // The hook runs on the manager's own thread, so these are atomic. They are declared before the
  // manager, which keeps them alive until it has been destroyed.
  std::atomic<int> punctuation_ticks = 0;
  std::atomic<int> last_retention = -1;
  ResourceManagerOptions options = options_for(machine, clock);
  options.idle_interval = std::chrono::milliseconds(20);
  options.hooks.punctuation_idle_release = [&](store::ModelRetention retention) {
    last_retention = static_cast<int>(retention);
    ++punctuation_ticks;
  };
  // The interval and the hook must be in the options before the manager is built, so the fixture's
  // own manager cannot be used here.
  ResourceManager own(std::move(options));
  ASSERT_TRUE(own.admit_speech_inference("moonshine-medium", "dictation"));
  own.note_speech_model_resident("moonshine-medium");
  own.end_speech_job();

  store::Settings settings = store::default_settings();
  settings.modelRetention = store::ModelRetention::Immediately;
  own.apply_resource_settings(settings);
  // The manual clock is not moved at all: under Immediately a model may go as soon as it is idle,
  // so only the thread's next pass is awaited.
  EXPECT_TRUE(eventually([&] { return own.release_pending(); }));
  // Two calls show that the thread keeps going after its first pass. The retention is read after
  // them, since an early pass may have run before the settings were applied.
  EXPECT_TRUE(eventually([&] { return punctuation_ticks.load() >= 2; }));
  EXPECT_EQ(last_retention.load(), static_cast<int>(store::ModelRetention::Immediately));
}

}  // namespace
}  // namespace vx::models

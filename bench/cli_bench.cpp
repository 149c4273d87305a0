// One console command as a script pays for it: `voxtane-cli --no-launch ping` against the real
// CLI server, beside the least C client that sends the same request line over the same socket.
// Both are whole processes, started alternately; prints both medians and their ratio (goal: 1.3
// or less).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_server/dispatcher.hpp"
#include "cli_server/protocol.hpp"
#include "cli_server/server.hpp"
#include "platform/local_socket.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;

// Milliseconds from the start of the process to its exit; negative when it failed.
double run_ms(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto began = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1.0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace

int main() {
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const fs::path client = here.parent_path() / "voxtane-cli";
  const fs::path reference = here / "cli_ping_reference";
  char folder_template[] = "/tmp/voxtane-cli-bench-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return 1;
  const fs::path runtime_folder = folder_template;
  ::setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);

  auto dispatcher = vx::cli_server::Dispatcher::create(nullptr, [] { return true; }, vx::cli_server::this_application());
  auto socket = vx::cli_server::cli_socket_path(true);
  if (!dispatcher || !socket) {
    std::fprintf(stderr, "cannot prepare the CLI server\n");
    return 1;
  }
  auto server = vx::cli_server::CliServer::start(std::make_shared<const vx::cli_server::Dispatcher>(std::move(*dispatcher)),
                                                 {*socket, vx::platform::current_user_id()});
  if (!server) {
    std::fprintf(stderr, "cannot start the CLI server: %s\n", server.error().c_str());
    return 1;
  }
  vx::cli_server::CliRequest ping;
  ping.command = "ping";
  ping.args = std::make_shared<const vx::json::Value>(vx::json::Value::object());
  std::string line = vx::cli_server::write_cli_request(ping);
  line.pop_back();  // the reference adds the line end itself

  std::vector<double> ours, bare;
  for (int run = 0; run < kRuns + 1; ++run) {
    const double a = run_ms({client.string(), "--no-launch", "ping"});
    const double b = run_ms({reference.string(), socket->string(), line});
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a ping failed (client %s, reference %s)\n", a < 0 ? "failed" : "ok", b < 0 ? "failed" : "ok");
      return 1;
    }
    if (run == 0) continue;  // the first run pays for cold caches
    ours.push_back(a);
    bare.push_back(b);
  }
  (*server)->stop(Clock::now() + std::chrono::seconds(5));
  fs::remove_all(runtime_folder);
  const double m_ours = median(ours), m_bare = median(bare);
  std::printf("voxtane-cli ping: median %.3f ms; bare C client: median %.3f ms; ratio %.2f (goal <= 1.3)\n", m_ours,
              m_bare, m_ours / m_bare);
  return 0;
}

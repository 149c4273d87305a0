// A stand-in for the desktop application in the console client's tests: it runs the real CLI
// server on this user's socket with the command rows whose bodies exist, and nothing else. It
// accepts (and ignores) "--startup", so a test can place it beside a copy of voxtane-cli under the
// application's name. Test knobs, all optional, from the environment:
//   VX_CLI_HOST_PID_FILE        write this process's id there once the server answers
//   VX_CLI_HOST_LOG_DIR         the diagnostics log folder
//   VX_CLI_HOST_START_DELAY_MS  wait this long before binding the socket (a slow start)
//   VX_CLI_HOST_READY_DELAY_MS  answer "still starting" for this long after binding
//   VX_CLI_HOST_EXIT_AT_ONCE    exit 0 at once, as a second copy that handed over would
// It ends on SIGTERM or SIGINT, or through the quit_app command.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_server/dispatcher.hpp"
#include "cli_server/server.hpp"
#include "commands/row_sets.hpp"
#include "store/diagnostics.hpp"

namespace {

std::chrono::milliseconds env_ms(const char* name) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value == nullptr ? 0 : std::atol(value));
}

}  // namespace

int main() {
  if (std::getenv("VX_CLI_HOST_EXIT_AT_ONCE") != nullptr) return 0;
  // Blocked before any thread starts, so only the sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (const char* log_dir = std::getenv("VX_CLI_HOST_LOG_DIR")) vx::store::configure_recognition_log(log_dir);
  std::this_thread::sleep_for(env_ms("VX_CLI_HOST_START_DELAY_MS"));

  const auto ready_at = std::chrono::steady_clock::now() + env_ms("VX_CLI_HOST_READY_DELAY_MS");
  const auto identity = vx::cli_server::this_application();
  vx::commands::ShellBodies shell;
  // The quit task of this stand-in: the main thread ends the process once the reply is out.
  shell.start_quit = [] { ::kill(::getpid(), SIGUSR1); };
  shell.pid = identity.pid;
  auto rows = vx::commands::RowTable::create(vx::commands::shell_rows(std::move(shell)));
  if (!rows) {
    std::fprintf(stderr, "%s\n", rows.error().c_str());
    return 1;
  }
  auto dispatcher = vx::cli_server::Dispatcher::create(
      std::make_shared<const vx::commands::RowTable>(std::move(*rows)),
      [ready_at] { return std::chrono::steady_clock::now() >= ready_at; }, identity);
  if (!dispatcher) {
    std::fprintf(stderr, "%s\n", dispatcher.error().c_str());
    return 1;
  }
  auto server =
      vx::cli_server::run_cli_server(std::make_shared<const vx::cli_server::Dispatcher>(std::move(*dispatcher)));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  if (const char* pid_file = std::getenv("VX_CLI_HOST_PID_FILE")) {
    const std::string temporary = std::string(pid_file) + ".tmp";
    std::ofstream(temporary) << ::getpid() << "\n";
    std::rename(temporary.c_str(), pid_file);
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  // Waits for the commands still running, so the quit request gets its reply.
  server->reset();
  return 0;
}

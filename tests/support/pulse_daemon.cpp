/*
 * Runs a PulseAudio server as a child process out of a temporary folder and lets a test drive it
 * with `pactl` and client programs. `start` builds the object and hands over to `launch`, which
 * writes the daemon's script, starts the child, sets this process's client variables and polls
 * until `pactl info` succeeds. Programs started through the class get their client settings from
 * `apply_client_environment`, so they talk to the same socket. The script, log, socket and homes
 * all lie under `dir_`, which has to outlive the child.
 */
#include "support/pulse_daemon.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

namespace vx::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kDaemonStartLimit = 15s;
constexpr auto kPactlLimit = 10s;

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero limit. A
// condition that blocks can overrun the limit by its own running time.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

// The object exists before its daemon does, so when `launch` fails halfway the destructor stops
// whatever was already started.
std::unique_ptr<PulseDaemon> PulseDaemon::start() {
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
  if (auto launched = daemon->launch(); !launched) {
    ADD_FAILURE() << "cannot start the PulseAudio test daemon: " << launched.error();
    return nullptr;
  }
  return daemon;
}

// The child is stopped before the members go. `dir_` is declared first and so destroyed last,
// after the daemon that uses its files.
PulseDaemon::~PulseDaemon() {
  if (daemon_) daemon_->stop();
}

std::string PulseDaemon::speaker_monitor() { return fmt::format("{}.monitor", kSpeaker); }

Result<> PulseDaemon::launch() {
  const auto runtime = dir_ / "runtime";
  const auto home = dir_ / "home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home);
  ::chmod(runtime.c_str(), 0700);
  const auto socket = runtime / "native";
  server_ = "unix:" + socket.string();
  // The socket lies in a 0700 folder of this test, so anonymous access reaches only us.
  write_text_file(dir_ / "daemon.pa",
                  fmt::format("load-module module-native-protocol-unix socket={} auth-anonymous=1\n"
                              "load-module module-null-sink sink_name={} rate=44100 channels=2\n"
                              "load-module module-null-sink sink_name={} format=s16le rate={} channels=2\n"
                              "load-module module-remap-source source_name={} master={}.monitor\n"
                              "set-default-sink {}\n"
                              "set-default-source {}\n",
                              socket.string(), kSpeaker, kMicrophoneInput, kMicrophoneRate, kMicrophone,
                              kMicrophoneInput, kSpeaker, kMicrophone));
  // Without this a client that finds no server could start one of its own, and a test would talk
  // to the wrong daemon.
  write_text_file(dir_ / "client.conf", "autospawn = no\n");

  platform::ProcessCommand command;
  command.program = "pulseaudio";
  // `--daemonize=no` keeps the server as our direct child, so `try_wait` and `stop` act on the
  // server itself. `--exit-idle-time=-1` keeps it up while no client is connected, and `-n` drops
  // the default script, so the modules come from `daemon.pa`.
  command.arguments = {"--daemonize=no",     "--system=no",       "--exit-idle-time=-1", "--disallow-exit",
                       "--use-pid-file=no",  "--realtime=no",     "--high-priority=no",   "-n",
                       "--log-level=info",   "--log-target=file:" + (dir_ / "daemon.log").string(),
                       "-F",                 (dir_ / "daemon.pa").string()};
  command.set_env("XDG_RUNTIME_DIR", runtime.string());
  command.set_env("HOME", home.string());
  // Taken out so that the daemon does not inherit the server, display or session bus of the
  // desktop the tests run in.
  command.remove_env("PULSE_SERVER");
  command.remove_env("DISPLAY");
  command.remove_env("DBUS_SESSION_BUS_ADDRESS");
  auto child = platform::start_process(command);
  if (!child) return fail(child.error().message);
  daemon_.emplace(std::move(*child));

  // This process's clients: this daemon only, no cookie or client file of the real user.
  environment_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", server_));
  // Clients need no matching cookie here, because the socket module is loaded with
  // `auth-anonymous=1`.
  environment_.push_back(std::make_unique<ScopedEnv>("PULSE_COOKIE", (dir_ / "cookie").string()));
  environment_.push_back(std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()));

  // True only means that waiting is over: an exited daemon also ends it, which is why `try_wait`
  // is asked again below. The socket is looked for first to avoid running `pactl` in vain. A
  // `pactl` begun just before the 15 s limit may still take its own 10 s, so the wait can last
  // almost 25 s.
  const bool ready = wait_until(
      [&] {
        if (daemon_->try_wait()) return true;
        std::error_code ec;
        if (!std::filesystem::exists(socket, ec)) return false;
        auto info = pactl({"info"});
        return info.has_value();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kDaemonStartLimit));
  if (!ready || daemon_->try_wait()) {
    std::string log;
    std::error_code ec;
    if (std::filesystem::exists(dir_ / "daemon.log", ec)) log = read_text_file(dir_ / "daemon.log");
    return fail("the daemon did not become ready: " + log);
  }
  return {};
}

// Sets `HOME` as well, which the process-wide variables of `launch` leave alone.
void PulseDaemon::apply_client_environment(platform::ProcessCommand& command) const {
  command.set_env("PULSE_SERVER", server_);
  command.set_env("PULSE_COOKIE", (dir_ / "cookie").string());
  command.set_env("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string());
  command.set_env("HOME", (dir_ / "home").string());
}

Result<std::string> PulseDaemon::pactl(const std::vector<std::string>& arguments) {
  platform::ProcessCommand command;
  command.program = "pactl";
  command.arguments = arguments;
  apply_client_environment(command);
  auto done = platform::run_to_completion(command, std::chrono::duration_cast<std::chrono::milliseconds>(kPactlLimit));
  if (!done) return fail(done.error());
  if (done->timed_out || !done->status.success()) return fail("pactl failed: " + done->output);
  return done->output;
}

// Only the remapped source goes; the null sink behind it stays loaded. A second call finds no
// matching line and fails.
Result<> PulseDaemon::unplug_microphone() {
  VX_ASSIGN_OR_RETURN(std::string modules, pactl({"list", "short", "modules"}));
  std::istringstream lines(modules);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("module-remap-source") == std::string::npos) continue;
    if (line.find(fmt::format("source_name={}", kMicrophone)) == std::string::npos) continue;
    // The short list separates its fields with tabs and puts the index first: a line starting with
    // `26`, a tab and `module-remap-source` gives `26`.
    const std::string index = line.substr(0, line.find('\t'));
    VX_RETURN_IF_ERROR(pactl({"unload-module", index}));
    return {};
  }
  return fail("the virtual microphone's module is not loaded");
}

// The caller owns the returned child; the destructor stops only the daemon.
Result<platform::ChildProcess> PulseDaemon::start_client(const std::string& program,
                                                         const std::vector<std::string>& arguments) {
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = arguments;
  apply_client_environment(command);
  auto child = platform::start_process(command);
  if (!child) return fail(child.error().message);
  return std::move(*child);
}

}  // namespace vx::test

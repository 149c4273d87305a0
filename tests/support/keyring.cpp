#include "support/keyring.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "support/pulse_daemon.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;
constexpr auto kCallLimit = 10s;
constexpr std::string_view kThrowawayPassword = "vx-test-keyring";

// A session bus that knows no service folders: nothing is started on demand, so a bus without the
// keyring stays without one and nothing of the real user is ever reached.
std::string bus_config(const std::filesystem::path& socket) {
  return fmt::format(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path={}</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n",
      socket.string());
}

Result<std::string> gdbus_call_on(const std::string& address, const std::vector<std::string>& arguments) {
  platform::ProcessCommand command;
  command.program = "gdbus";
  command.arguments = {"call", "--session"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.set_env("DBUS_SESSION_BUS_ADDRESS", address);
  auto done = platform::run_to_completion(command, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit));
  if (!done) return fail(done.error());
  if (done->timed_out || !done->status.success()) return fail("gdbus call failed: " + done->output);
  return done->output;
}

// The buses of the keyrings alive in this process.
std::mutex g_buses_mutex;
std::set<std::string> g_buses;

// Whether this process still has a connection on the bus at `address`. GLib keeps one shared
// session bus connection while anything holds it, and a call just ended may hold it a moment
// longer from GDBus's own thread; a use after switching buses would then still reach the old one.
Result<bool> connected_to(const std::string& address) {
  VX_ASSIGN_OR_RETURN(std::string names, gdbus_call_on(address, {"--dest", "org.freedesktop.DBus", "--object-path",
                                                                  "/org/freedesktop/DBus", "--method",
                                                                  "org.freedesktop.DBus.ListNames"}));
  const std::string own_pid = fmt::format("uint32 {},", ::getpid());
  for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
    const std::size_t end = names.find('\'', at + 1);
    if (end == std::string::npos) break;
    // A name that left between the list and this question is no longer connected.
    auto pid = gdbus_call_on(address, {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                       "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                       names.substr(at + 1, end - at - 1)});
    if (pid && pid->find(own_pid) != std::string::npos) return true;
  }
  return false;
}

// Points this process's session bus at `address`, first waiting until nothing of this process is
// still connected to the test keyring's bus it named before.
void switch_session_bus(const std::string& address) {
  const char* current = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool ours = false;
  if (current != nullptr && address != current) {
    std::lock_guard lock(g_buses_mutex);
    ours = g_buses.contains(current);
  }
  if (ours) {
    const std::string previous = current;
    const bool left = wait_until(
        [&] {
          auto connected = connected_to(previous);
          return connected && !*connected;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
    if (!left) ADD_FAILURE() << "this process is still connected to the previous test keyring's bus";
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace

std::unique_ptr<PrivateKeyring> PrivateKeyring::start(Kind kind) {
  std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring());
  if (auto launched = keyring->launch(kind); !launched) {
    ADD_FAILURE() << "cannot start the test keyring: " << launched.error();
    return nullptr;
  }
  return keyring;
}

PrivateKeyring::~PrivateKeyring() {
  if (!address_.empty()) {
    std::lock_guard lock(g_buses_mutex);
    g_buses.erase(address_);
  }
  environment_.reset();
  if (daemon_) daemon_->stop();
  if (bus_) bus_->stop();
}

void PrivateKeyring::use() { switch_session_bus(address_); }

void PrivateKeyring::apply(platform::ProcessCommand& command) const {
  command.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
}

Result<std::string> PrivateKeyring::gdbus_call(const std::vector<std::string>& arguments) const {
  return gdbus_call_on(address_, arguments);
}

Result<> PrivateKeyring::lock_all() {
  VX_RETURN_IF_ERROR(gdbus_call({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                 "--method", "org.freedesktop.Secret.Service.Lock",
                                 "['/org/freedesktop/secrets/collection/login']"}));
  return {};
}

Result<> PrivateKeyring::launch(Kind kind) {
  const auto runtime = dir_ / "runtime";
  home_ = dir_ / "home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home_);
  ::chmod(runtime.c_str(), 0700);
  write_text_file(dir_ / "bus.conf", bus_config(runtime / "bus"));

  platform::ProcessCommand bus;
  bus.program = "dbus-daemon";
  bus.arguments = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"};
  bus.stdout_mode = platform::Stdio::pipe;
  auto bus_child = platform::start_process(bus);
  if (!bus_child) return fail(bus_child.error().message);
  bus_.emplace(std::move(*bus_child));
  std::string line;
  const bool reported = wait_until(
      [&] {
        pollfd ready_fd{bus_->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&ready_fd, 1, 0) <= 0) return false;
        char buffer[512];
        const ssize_t n = ::read(bus_->stdout_pipe().get(), buffer, sizeof buffer);
        if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
        return line.find('\n') != std::string::npos || n == 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!reported || line.find('\n') == std::string::npos) return fail("the bus did not report its address");
  address_ = line.substr(0, line.find('\n'));
  {
    std::lock_guard lock(g_buses_mutex);
    g_buses.insert(address_);
  }
  // The variable is put back as it was when the keyring ends; the switch itself waits for the old bus.
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  environment_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                             before != nullptr ? std::optional<std::string>(before) : std::nullopt);
  switch_session_bus(address_);
  if (kind == Kind::bare_bus) return {};

  platform::ProcessCommand daemon;
  daemon.program = "gnome-keyring-daemon";
  daemon.arguments = {"--foreground", "--unlock", "--components=secrets"};
  daemon.stdin_mode = platform::Stdio::pipe;
  daemon.set_env("HOME", home_.string());
  daemon.set_env("XDG_RUNTIME_DIR", runtime.string());
  daemon.set_env("XDG_DATA_HOME", (home_ / ".local" / "share").string());
  daemon.set_env("XDG_CONFIG_HOME", (home_ / ".config").string());
  daemon.set_env("XDG_CACHE_HOME", (home_ / ".cache").string());
  daemon.remove_env("DISPLAY");
  apply(daemon);
  auto daemon_child = platform::start_process(daemon);
  if (!daemon_child) return fail(daemon_child.error().message);
  daemon_.emplace(std::move(*daemon_child));
  // The password is read up to the end of its input: it creates and unlocks the login collection.
  const bool written = ::write(daemon_->stdin_pipe().get(), kThrowawayPassword.data(), kThrowawayPassword.size()) ==
                       static_cast<ssize_t>(kThrowawayPassword.size());
  daemon_->stdin_pipe().reset();
  if (!written) return fail("the keyring daemon did not take its password");

  const bool ready = wait_until(
      [&] {
        if (daemon_->try_wait()) return true;
        auto alias = gdbus_call({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                 "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"});
        return alias && alias->find("/collection/login") != std::string::npos;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!ready || daemon_->try_wait()) return fail("the keyring daemon did not come up with its login collection");
  return {};
}

}  // namespace vx::test

/*
 * Gives desktop tests a private X server, an optional session bus and a host process, each run as
 * a child process and ended by its owner's destructor. The server and the bus count as up once
 * they print one line, and that line is also the display number or bus address passed to later
 * programs through their environment. Window searches, key input and screenshots run as
 * short-lived client programs on that display. The host differs: its constructor doesn't wait for
 * a report, so a test waits for the line it needs, and orders and reports then pass through two
 * pipes. Failures to start are recorded in the running test and leave the object empty, so callers
 * check it before going on.
 */
#include "support/xvfb_display.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>

#include "support/x11_display.hpp"

namespace vx::test {
namespace {

// Reads what is there from fd into out; false at end of file, on an error or at the deadline.
bool read_until(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts the wait doesn't extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with 0.9 ms left this already gives up. It also keeps a
    // negative timeout from reaching poll, which would wait without end.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    // One successful read is enough to return, and it may end in the middle of a line; callers
    // loop until they have what they need.
    return true;
  }
}

// Starts a program that reports its readiness as one first line on standard output.
std::optional<platform::ChildProcess> start_reporting(platform::ProcessCommand command, std::string& first_line) {
  command.stdout_mode = platform::Stdio::pipe;
  auto started = platform::start_process(command);
  if (!started) {
    ADD_FAILURE() << command.program << " did not start: " << started.error().message;
    return std::nullopt;
  }
  std::string text;
  // One deadline for the whole line, however many reads it takes.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.find('\n') == std::string::npos) {
    if (!read_until(started->stdout_pipe().get(), text, deadline)) {
      ADD_FAILURE() << command.program << " did not report that it is ready";
      return std::nullopt;
    }
  }
  // Anything read after the first line feed is dropped here.
  first_line = text.substr(0, text.find('\n'));
  return std::move(*started);
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  platform::ProcessCommand command;
  command.program = "Xvfb";
  // Descriptor 1 is the pipe start_reporting reads, so the chosen display number arrives as the
  // first line. With -noreset the server keeps its state when its last client leaves, which
  // happens between one short xdotool run and the next.
  command.arguments = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
  std::string number;
  server_ = start_reporting(std::move(command), number);
  // A reported "7" becomes ":7". Otherwise the name stays empty, which is what ok() tests.
  if (server_ && !number.empty()) display_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  if (server_) end_x_server(*server_);
}

platform::CompletedProcess XvfbDisplay::run(std::vector<std::string> command, std::chrono::milliseconds timeout) const {
  platform::ProcessCommand process;
  // The command must hold at least the program's name, as front() on an empty vector is undefined.
  process.program = command.front();
  process.arguments.assign(command.begin() + 1, command.end());
  process.set_env("DISPLAY", display_);
  auto done = platform::run_to_completion(std::move(process), timeout);
  if (!done) {
    ADD_FAILURE() << command.front() << ": " << done.error();
    return {};
  }
  return *done;
}

std::vector<std::string> XvfbDisplay::windows_named(std::string_view title_regex) const {
  auto found = run({"xdotool", "search", "--onlyvisible", "--name", std::string(title_regex)});
  std::vector<std::string> ids;
  // The exit status isn't checked: xdotool search also exits with a failure when nothing matches,
  // and here that simply means an empty list.
  std::istringstream lines(found.output);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

std::optional<std::string> XvfbDisplay::wait_for_window(std::string_view title_regex,
                                                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search comes before the deadline check, so even a zero timeout looks once.
  do {
    auto ids = windows_named(title_regex);
    if (!ids.empty()) return ids.front();
    std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

namespace {

// A name beside `file` that no other process and no other call of this one uses.
std::filesystem::path private_sibling(const std::filesystem::path& file) {
  // The first call in process 42 for "out/shot.png" gives "out/.shot.42-0.png". The same directory
  // lets a rename replace the target in one step, and the kept extension lets import choose the
  // same format.
  static std::atomic<unsigned> count{0};
  return file.parent_path() /
         ("." + file.stem().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(count++) +
          file.extension().string());
}

}  // namespace

bool XvfbDisplay::screenshot(const std::string& window_id, const std::filesystem::path& file) const {
  const auto made = private_sibling(file);
  const auto shot = run({"import", "-window", window_id, "-depth", "8", made.string()}, 30s);
  std::error_code ec;
  if (shot.status.success() && std::filesystem::exists(made, ec)) {
    std::filesystem::rename(made, file, ec);
    if (!ec) return true;
  }
  // Reached when the capture or the rename failed; removing a file that was never made is no
  // error.
  std::filesystem::remove(made, ec);
  return false;
}

bool keep_artefact(const std::filesystem::path& made, const std::filesystem::path& artefact) {
  const auto copy = private_sibling(artefact);
  std::error_code ec;
  // The result isn't looked at, because a directory that could not be made shows up as a failed
  // copy below.
  std::filesystem::create_directories(artefact.parent_path(), ec);
  if (!std::filesystem::copy_file(made, copy, std::filesystem::copy_options::overwrite_existing, ec) || ec) {
    std::filesystem::remove(copy, ec);
    return false;
  }
  std::filesystem::rename(copy, artefact, ec);
  if (ec) {
    std::filesystem::remove(copy, ec);
    return false;
  }
  return true;
}

SessionBus::SessionBus() {
  platform::ProcessCommand command;
  command.program = "dbus-daemon";
  // With --nofork the daemon remains the child started here, so the destructor can stop it.
  command.arguments = {"--session", "--nofork", "--print-address=1"};
  daemon_ = start_reporting(std::move(command), address_);
}

SessionBus::~SessionBus() {
  if (daemon_) daemon_->stop();
}

platform::CompletedProcess SessionBus::run(std::vector<std::string> command) const {
  platform::ProcessCommand process;
  process.program = command.front();
  process.arguments.assign(command.begin() + 1, command.end());
  process.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
  auto done = platform::run_to_completion(std::move(process), 10s);
  if (!done) {
    ADD_FAILURE() << command.front() << ": " << done.error();
    return {};
  }
  return *done;
}

std::optional<RgbImage> RgbImage::read_ppm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int max_value = 0;
  RgbImage image;
  in >> magic >> image.width >> image.height >> max_value;
  // A maximum of 255 means one byte per channel, which the size below relies on. A "#" comment
  // among the header's numbers makes the extraction fail, so such a file gives nothing.
  if (!in || magic != "P6" || max_value != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
  in.get();  // the one white-space byte before the pixels
  image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  // A file with too few pixel bytes ends here; a 1600 by 1000 image needs 4,800,000.
  if (!in) return std::nullopt;
  return image;
}

std::size_t RgbImage::count_near(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    // The bytes are widened to int before subtracting, so differences can be negative: with
    // tolerance 2, a 10 against 12 counts and a 9 doesn't.
    if (std::abs(pixels[i] - r) <= tolerance && std::abs(pixels[i + 1] - g) <= tolerance &&
        std::abs(pixels[i + 2] - b) <= tolerance) {
      ++count;
    }
  }
  return count;
}

DesktopHost::DesktopHost(const XvfbDisplay& display, const std::filesystem::path& runtime_dir,
                         std::vector<std::string> arguments, const SessionBus* bus) {
  platform::ProcessCommand command;
  command.program = std::filesystem::path(VX_TOOLS_DIR) / "desktop_host";
  command.arguments = std::move(arguments);
  command.set_env("DISPLAY", display.display());
  command.set_env("XDG_RUNTIME_DIR", runtime_dir.string());
  // No accessibility bus or session bus exists here; the shell must run without them.
  command.set_env("NO_AT_BRIDGE", "1");
  // A GLib critical is a fault of the shell: it ends the host, and the test sees it.
  command.set_env("G_DEBUG", "fatal-criticals");
  if (bus != nullptr) {
    command.set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
  } else {
    // Otherwise the host would inherit the bus of the session the tests run in.
    command.remove_env("DBUS_SESSION_BUS_ADDRESS");
  }
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  auto started = platform::start_process(command);
  if (!started) {
    ADD_FAILURE() << "desktop_host did not start: " << started.error().message;
    return;
  }
  child_.emplace(std::move(*started));
}

DesktopHost::~DesktopHost() { kill(); }

// Can be called repeatedly. Lines already read stay available to wait_line and transcript.
void DesktopHost::kill() {
  if (child_) {
    child_->stop();
    child_.reset();
  }
}

bool DesktopHost::read_more(std::chrono::steady_clock::time_point deadline) {
  if (!child_) return false;
  if (!read_until(child_->stdout_pipe().get(), pending_, deadline)) return false;
  // Splits off complete lines and keeps the tail for the next read: "ready\nsta" stores "ready"
  // and leaves "sta".
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, end));
    // Grows together with lines_, since wait_line uses one index for both.
    taken_.push_back(false);
    pending_.erase(0, end + 1);
  }
  return true;
}

std::optional<std::string> DesktopHost::wait_line(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks through stored lines before reading, so a line that came earlier is found even after
    // the host has ended. Lines that don't match stay untaken for later calls, so reports may be
    // awaited in another order than they came.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!taken_[i] && std::string_view(lines_[i]).starts_with(prefix)) {
        taken_[i] = true;
        return lines_[i].substr(prefix.size());
      }
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

void DesktopHost::send(std::string_view order) {
  if (!child_) return;
  std::string line = std::string(order) + "\n";
  [[maybe_unused]] ssize_t n = ::write(child_->stdin_pipe().get(), line.data(), line.size());
}

std::optional<platform::ExitStatus> DesktopHost::wait_exit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  // The child stays set after its exit, so started() remains true until kill().
  return child_->wait_for(timeout);
}

std::string DesktopHost::transcript() const {
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  // Includes taken lines and the unfinished last one.
  return all + pending_;
}

void XvfbDisplay::xdotool(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), "xdotool");
  auto done = run(arguments);
  EXPECT_TRUE(done.status.success()) << done.output;
}

}  // namespace vx::test

/*
 * Prepares the commands that put the application and a reference program in a private desktop
 * session, follows the application through its diagnostics log, and reads CPU time from the
 * kernel. The constructor sets up the folder watch; callers then check ok(), start what app() or
 * reference() returns, block in wait_for_log_count() and end with quit(). The log's text decides
 * whether a wait is over; the watch just wakes it to count again. The CPU functions keep no state
 * and return running totals, so a caller measures a window by subtracting two readings.
 */
#include "desktop_bench.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vx::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// utime + stime and the parent of one process or thread from its stat line; none when it is gone.
struct StatFields {
  int parent = 0;
  long long ticks = 0;
};
std::optional<StatFields> read_stat(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state(3) ppid(4) ... utime(14) stime(15), counted from the first field.
  if (fields.size() < 13) return std::nullopt;
  // An index here is the stat field's number less 3, as the pid and the name are cut off: the
  // parent, field 4, is fields[1], and utime, field 14, is fields[11].
  return StatFields{std::stoi(fields[1]), std::stoll(fields[11]) + std::stoll(fields[12])};
}

}  // namespace

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

BenchDesktop::BenchDesktop() {
  // Watched from the start, so that no record of the application is missed.
  const fs::path diagnostics = folders_.data_dir() / "diagnostics";
  // The folder has to exist before the watch is added, as inotify cannot watch a missing path.
  fs::create_directories(diagnostics);
  // Non-blocking, or the draining read in wait_for_log_count() would hang once the queue is empty.
  watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_fd_ >= 0 && ::inotify_add_watch(watch_fd_, diagnostics.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(watch_fd_);
    // Back to -1, so that ok() reports the failure and the destructor does not close the
    // descriptor twice.
    watch_fd_ = -1;
  }
}

BenchDesktop::~BenchDesktop() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool BenchDesktop::ok() const { return display_.ok() && !bus_.address().empty() && watch_fd_ >= 0; }

platform::ProcessCommand BenchDesktop::app(const std::string& program, std::vector<std::string> arguments) const {
  platform::ProcessCommand command = folders_.command(display_, program, std::move(arguments));
  command.set_env("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  command.set_env("HOME", (folders_.root() / "home").string());
  command.set_env("XDG_CONFIG_HOME", (folders_.root() / "config").string());
  return command;
}

platform::ProcessCommand BenchDesktop::reference(bool stay) const {
  platform::ProcessCommand command =
      app((fs::path(VX_BENCH_DIR) / "webview_reference").string(), stay ? std::vector<std::string>{"--stay"}
                                                                         : std::vector<std::string>{});
  // Callers read the program's "loaded" line from this pipe.
  command.stdout_mode = platform::Stdio::pipe;
  return command;
}

std::size_t BenchDesktop::log_count(std::string_view event) const {
  const std::string log = folders_.diagnostics();
  // With the quotes, a longer event name that merely begins with this one is not counted.
  const std::string quoted = "\"" + std::string(event) + "\"";
  std::size_t count = 0;
  for (auto at = log.find(quoted); at != std::string::npos; at = log.find(quoted, at + 1)) ++count;
  return count;
}

bool BenchDesktop::wait_for_log_count(std::string_view event, std::size_t count,
                                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Counted before each wait, so a record already written returns at once, even past the
    // deadline. One written between this count and the poll leaves its event queued, and the poll
    // wakes straight away.
    if (log_count(event) >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // The events' contents don't matter. Emptying the queue before the next count keeps old
      // events from waking the poll again, while a later write still does.
      while (::read(watch_fd_, events, sizeof events) > 0) {
      }
    }
  }
}

bool BenchDesktop::quit(platform::ChildProcess& app) const {
  auto quit = platform::run_to_completion(this->app(VX_VOXTANE_CLI_BIN, {"quit"}), 30s);
  // Waited for before the group is killed, so that the status is the application's own exit and
  // not the kill. With the client's limit, quitting can take about a minute.
  const auto ended = app.wait_for(30s);
  // The web processes end with the application; whatever is left of its group goes now.
  app.kill_group();
  return quit && quit->status.success() && ended && ended->success();
}

CpuTicks cpu_ticks(int pid) {
  std::map<int, StatFields> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process may end between the listing and this read; it is then left out.
    if (auto fields = read_stat(entry.path() / "stat")) all.emplace(std::stoi(name), *fields);
  }
  CpuTicks ticks;
  if (auto own = all.find(pid); own != all.end()) ticks.process = own->second.ticks;
  // The tree: every process whose chain of parents leads to pid.
  for (const auto& [id, fields] : all) {
    // Climbs from each process towards pid: with 30 started by 20 and 20 by 10, cpu_ticks(10) adds
    // all three, pid itself matching at the first step. The entries are read one after another,
    // not at one instant, so the hop limit ends the climb even if the parents form a loop.
    for (int at = id, hops = 0; at > 1 && hops < 64; ++hops) {
      if (at == pid) {
        ticks.tree += fields.ticks;
        break;
      }
      auto up = all.find(at);
      if (up == all.end()) break;
      at = up->second.parent;
    }
  }
  return ticks;
}

std::optional<double> process_cpu_seconds(int pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<ThreadTime> thread_times(int pid) {
  std::vector<ThreadTime> threads;
  std::error_code ec;
  // With the error code, a process that has gone gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream schedstat(entry.path() / "schedstat");
    long long nanoseconds = 0;
    // The first number in schedstat is the time spent on the CPU, in nanoseconds. A thread that
    // ended since the listing fails here and is skipped.
    if (!(schedstat >> nanoseconds)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.push_back({std::stoi(entry.path().filename().string()), name, static_cast<double>(nanoseconds) / 1e9});
  }
  return threads;
}

}  // namespace vx::bench

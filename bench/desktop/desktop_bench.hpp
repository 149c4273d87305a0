#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

// What the desktop benchmarks share: a private X server and session bus, the application's own
// folders, the bare GTK + WebKitGTK reference program beside it, and the application's diagnostics
// log as the place where it says how far it has come.
namespace vx::bench {

double median(std::vector<double> values);

class BenchDesktop {
 public:
  BenchDesktop();
  ~BenchDesktop();
  BenchDesktop(const BenchDesktop&) = delete;
  BenchDesktop& operator=(const BenchDesktop&) = delete;

  // The X server, the bus and the folder watch came up.
  bool ok() const;

  // The application (or its console client) on the display and the bus, with its own folders.
  platform::ProcessCommand app(const std::string& program, std::vector<std::string> arguments = {}) const;
  // The reference program; with `stay` it keeps running after its page has loaded.
  platform::ProcessCommand reference(bool stay) const;

  // Records of `event` in the application's diagnostics log so far.
  std::size_t log_count(std::string_view event) const;
  // Waits until the log holds at least `count` records of `event`; false at the deadline.
  bool wait_for_log_count(std::string_view event, std::size_t count, std::chrono::steady_clock::time_point deadline);

  // Quits the application through its console client and waits for the end of it and of what it
  // started (its web processes).
  bool quit(platform::ChildProcess& app) const;

 private:
  test::XvfbDisplay display_;
  test::SessionBus bus_;
  test::AppFolders folders_;
  int watch_fd_ = -1;
};

// CPU time (user and system) a process and its descendants have used so far, in clock ticks.
struct CpuTicks {
  long long process = 0;
  long long tree = 0;
};
CpuTicks cpu_ticks(int pid);
// CPU time of a whole process (its ended threads included) from its CPU clock, in seconds; nothing
// once it has gone.
std::optional<double> process_cpu_seconds(int pid);
struct ThreadTime {
  int tid = 0;
  std::string name;
  double seconds = 0;  // on the CPU, from the scheduler's own count in nanoseconds
};
// CPU time of each live thread of a process.
std::vector<ThreadTime> thread_times(int pid);

}  // namespace vx::bench

// What a running, idle `voxtane` (main window, tray, screen tab with its edge watcher, shortcut, no
// dictation) costs: its CPU share of one core over an idle window, beside the bare GTK 3 +
// WebKitGTK reference program (bench/reference/webview_page.c) idle with its page over the same
// window on the same private X server. Goal: under 0.2 % of one core for the application's process.
// Also prints the share with the web processes each started, the application's threads that used
// any CPU in the window, and what a bare loop of 16 ms sleeps (the edge watcher's pace, doing
// nothing) costs on this machine over the same window: the floor under the watcher.
//
//   idle_bench [seconds]   (60 when not given)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop_bench.hpp"
#include "support/x11_display.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSeconds = 60;
// Start-up work (the first publication, page scripts, the set-up prewarm, the screen tab's page,
// the backtraces' debug information, pool threads going idle) ends well within this.
constexpr auto kSettle = 15s;

double share(long long ticks, double seconds) {
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--sleep-loop") {
    for (;;) std::this_thread::sleep_for(16ms);
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : kDefaultSeconds;
  if (seconds < 1) {
    std::fprintf(stderr, "usage: idle_bench [seconds]\n");
    return 2;
  }
  vx::bench::BenchDesktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "the private X server or session bus did not come up\n");
    return 1;
  }
  auto app = vx::platform::start_process(desktop.app(VX_VOXTANE_BIN));
  auto reference = vx::platform::start_process(desktop.reference(true));
  vx::platform::ProcessCommand sleep_loop;
  sleep_loop.program = std::filesystem::read_symlink("/proc/self/exe");
  sleep_loop.arguments = {"--sleep-loop"};
  auto sleeper = vx::platform::start_process(sleep_loop);
  if (!app || !reference || !sleeper) {
    std::fprintf(stderr, "a program did not start\n");
    return 1;
  }
  const bool app_ready = desktop.wait_for_log_count("main-window-loaded", 1, Clock::now() + 60s) &&
                         desktop.wait_for_log_count("tab-edge-watcher-started", 1, Clock::now() + 10s);
  const bool reference_ready = vx::test::read_line_within(reference->stdout_pipe(), 60s) == "loaded";
  if (!app_ready || !reference_ready) {
    std::fprintf(stderr, "%s did not finish starting\n", app_ready ? "the reference" : "the application");
    (void)desktop.quit(*app);
    return 1;
  }
  std::this_thread::sleep_for(kSettle);

  // What is read of each program at both ends of the window.
  struct Sample {
    vx::bench::CpuTicks app_ticks, reference_ticks;
    std::optional<double> app, reference, sleeper;
    std::vector<vx::bench::ThreadTime> threads;
  };
  const auto sample = [&] {
    return Sample{vx::bench::cpu_ticks(app->pid()),
                  vx::bench::cpu_ticks(reference->pid()),
                  vx::bench::process_cpu_seconds(app->pid()),
                  vx::bench::process_cpu_seconds(reference->pid()),
                  vx::bench::process_cpu_seconds(sleeper->pid()),
                  vx::bench::thread_times(app->pid())};
  };
  const Sample before = sample();
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double window = std::chrono::duration<double>(Clock::now() - began).count();
  const Sample after = sample();
  if (!before.app || !after.app || !before.reference || !after.reference || !before.sleeper || !after.sleeper) {
    std::fprintf(stderr, "a program's CPU clock could not be read\n");
    (void)desktop.quit(*app);
    return 1;
  }
  const auto percent = [&](double cpu_seconds) { return 100.0 * cpu_seconds / window; };

  // Threads that started in the window count from their start; what is left over is the time of
  // threads that ended in it.
  double live = 0;
  for (const auto& thread : after.threads) {
    double earlier_seconds = 0;
    for (const auto& earlier : before.threads)
      if (earlier.tid == thread.tid) earlier_seconds = earlier.seconds;
    const double used = thread.seconds - earlier_seconds;
    live += used;
    if (percent(used) >= 0.0005) std::printf("  thread %-16s %.4f %% of one core\n", thread.name.c_str(), percent(used));
  }
  const double ours_cpu = *after.app - *before.app;
  if (percent(ours_cpu - live) >= 0.0005) {
    std::printf("  threads that ended in the window: %.4f %% of one core\n", percent(ours_cpu - live));
  }
  const double ours = percent(ours_cpu);
  const double bare = percent(*after.reference - *before.reference);
  const double ours_tree = share(after.app_ticks.tree - before.app_ticks.tree, window);
  const double bare_tree = share(after.reference_ticks.tree - before.reference_ticks.tree, window);
  const std::string ratio = bare > 0 ? std::to_string(ours / bare).substr(0, 5) : std::string("n/a");
  std::printf("idle over %.0f s, voxtane: %.3f %% of one core (%.3f %% in clock ticks with its web processes); bare "
              "GTK + WebKitGTK window: %.3f %% (%.3f %%); ratio %s; goal: voxtane under 0.2 %%\n",
              window, ours, ours_tree, bare, bare_tree, ratio.c_str());
  std::printf("a bare loop of 16 ms sleeps over the same window: %.3f %% of one core\n",
              percent(*after.sleeper - *before.sleeper));

  const bool quit = desktop.quit(*app);
  reference->stop();
  sleeper->stop();
  return quit ? 0 : 1;
}

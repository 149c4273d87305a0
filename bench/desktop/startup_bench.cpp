// A start as the user sees it: from exec of `voxtane` to its main window's page having loaded (the
// "main-window-loaded" record the application writes on the web view's load-finished signal),
// beside the bare GTK 3 + WebKitGTK reference program (bench/reference/webview_page.c) from exec to
// its own load-finished signal. Both run under one private X server and session bus, alternately
// (and alternating which goes first), each start on its own; the first pair warms the caches and
// is not counted. Prints both medians and their ratio (goal: 1.15 or less).
//
//   startup_bench [runs]   (10 counted runs of each when not given)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_bench.hpp"
#include "support/x11_display.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vx::bench::BenchDesktop;

constexpr int kDefaultRuns = 10;

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// One start of the application, to the `run`-th record of its page having loaded; negative on failure.
double time_app(BenchDesktop& desktop, std::size_t run) {
  const auto began = Clock::now();
  auto app = vx::platform::start_process(desktop.app(VX_VOXTANE_BIN));
  if (!app) return -1.0;
  const bool loaded = desktop.wait_for_log_count("main-window-loaded", run, began + 60s);
  const double ms = ms_since(began);
  const bool quit = desktop.quit(*app);
  if (!loaded) std::fprintf(stderr, "the application's page did not load\n");
  if (!quit) std::fprintf(stderr, "the application did not quit cleanly\n");
  return loaded && quit ? ms : -1.0;
}

// One start of the reference program, to its "loaded" line; negative on failure.
double time_reference(BenchDesktop& desktop) {
  const auto began = Clock::now();
  auto reference = vx::platform::start_process(desktop.reference(false));
  if (!reference) return -1.0;
  const auto line = vx::test::read_line_within(reference->stdout_pipe(), 60s);
  const double ms = ms_since(began);
  const auto ended = reference->wait_for(30s);
  reference->kill_group();
  if (line != "loaded") std::fprintf(stderr, "the reference page did not load\n");
  return line == "loaded" && ended && ended->success() ? ms : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : kDefaultRuns;
  if (runs < 1) {
    std::fprintf(stderr, "usage: startup_bench [runs]\n");
    return 2;
  }
  BenchDesktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "the private X server or session bus did not come up\n");
    return 1;
  }
  std::vector<double> ours, bare;
  for (int run = 0; run <= runs; ++run) {
    double a = 0, b = 0;
    if (run % 2 == 0) {
      a = time_app(desktop, static_cast<std::size_t>(run) + 1);
      b = time_reference(desktop);
    } else {
      b = time_reference(desktop);
      a = time_app(desktop, static_cast<std::size_t>(run) + 1);
    }
    if (a < 0 || b < 0) return 1;
    std::printf("run %2d: voxtane %7.1f ms, reference %7.1f ms%s\n", run, a, b, run == 0 ? " (warm-up, not counted)" : "");
    std::fflush(stdout);
    if (run == 0) continue;
    ours.push_back(a);
    bare.push_back(b);
  }
  const double m_ours = vx::bench::median(ours), m_bare = vx::bench::median(bare);
  std::printf("voxtane start to main page loaded: median %.1f ms; bare GTK + WebKitGTK window: median %.1f ms; "
              "ratio %.2f (goal <= 1.15)\n",
              m_ours, m_bare, m_ours / m_bare);
  return 0;
}

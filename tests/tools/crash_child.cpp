// A stand-in for the desktop start-up: initialises crash bookkeeping and the panic hook in a data
// folder, then ends the way the mode asks. Used by the crash bookkeeping and panic hook tests.
//
//   crash_child <data dir> clean           start, then exit cleanly (the session marker goes)
//   crash_child <data dir> hang            start, then wait to be killed
//   crash_child <data dir> thread-throw    an exception escapes a worker thread (std::terminate)
//   crash_child <data dir> main-throw      an absent optional value is taken on the main thread
//   crash_child <data dir> guarded-throw   a guarded worker thread throws; the process goes on
//   crash_child <data dir> abort           abort()
//   crash_child <data dir> null            a null pointer is written through
//
// "ready" on standard output once start-up is done; "started: {error}" when it failed.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "reports/crash_reports.hpp"
#include "reports/panic_hook.hpp"

namespace {

constexpr std::string_view kWorkerName = "task-worker";

[[gnu::noinline]] void throw_with_private_text() {
  // The message names a private path; it must never reach the record.
  throw std::runtime_error("cannot open /home/alice/Documents/secret-notes.txt");
}

[[gnu::noinline]] int take_absent_value(const std::optional<int>& value) { return value.value(); }

[[gnu::noinline]] void write_through_null(volatile int* target) { *target = 42; }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: crash_child <data dir> <mode>\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[2];
  auto reports = vx::reports::init_crash_reports(argv[1], [](std::string_view event, std::optional<std::string> value) {
    std::printf("diagnostics: %.*s %s\n", static_cast<int>(event.size()), event.data(), value ? value->c_str() : "");
  });
  if (!reports) {
    std::printf("started: %s\n", reports.error().c_str());
    return 1;
  }
  vx::reports::install_panic_hook((*reports)->panic_path(), kWorkerName);
  std::puts("ready");
  std::fflush(stdout);

  if (mode == "clean") {
    vx::reports::end_session(**reports);
    return 0;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "thread-throw") {
    std::thread worker([] {
      name_thread("meeting-import");
      throw_with_private_text();
    });
    worker.join();
    return 0;
  }
  if (mode == "main-throw") {
    std::optional<int> absent;
    return take_absent_value(absent);
  }
  if (mode == "guarded-throw") {
    bool completed = true;
    std::thread worker([&completed] {
      name_thread(kWorkerName.data());
      completed = vx::reports::run_guarded([] { throw_with_private_text(); });
    });
    worker.join();
    std::printf("completed: %s\n", completed ? "yes" : "no");
    vx::reports::end_session(**reports);
    return 0;
  }
  if (mode == "abort") std::abort();
  if (mode == "null") {
    // argv[argc] is the null pointer, unknown to the compiler here.
    write_through_null(reinterpret_cast<volatile int*>(argv[argc]));
    return 0;
  }
  std::fputs("unknown mode\n", stderr);
  return 2;
}

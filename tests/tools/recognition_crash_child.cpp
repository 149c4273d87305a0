// A stand-in for a recognition worker that crashes: installs the worker's crash filter with the
// given dump path (and, when given, a second one), prints whether each was installed, then ends
// the way the mode asks.
//
//   recognition_crash_child <dump path> abort [<second path>]   abort()
//   recognition_crash_child <dump path> null  [<second path>]   a null pointer is written through
//   recognition_crash_child <dump path> exit  [<second path>]   exit cleanly

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dictation/recognition/crash_filter.hpp"

namespace {

[[gnu::noinline]] void write_through(volatile int* target) { *target = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: recognition_crash_child PATH abort|null|exit [PATH]\n");
    return 2;
  }
  for (int i = 1; i < argc; i = i == 1 ? 3 : i + 1) {
    const bool installed = vx::dictation::install_recognition_worker_crash_filter(argv[i]);
    std::printf("%s\n", installed ? "installed" : "not installed");
  }
  std::fflush(stdout);
  const std::string_view mode = argv[2];
  if (mode == "abort") std::abort();
  // argv[argc] is the null pointer, unknown to the compiler here.
  if (mode == "null") write_through(reinterpret_cast<volatile int*>(argv[argc]));
  return 0;
}

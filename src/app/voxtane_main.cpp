#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/launch_at_login.hpp"

namespace {

// Every speech runtime of this process and of the workers it starts runs ONNX Runtime on one thread.
void force_single_thread_ort() {
  if (::setenv("MOONSHINE_ORT_SINGLE_THREAD", "1", 1) != 0) {
    std::fputs("Voxtane could not start: cannot set MOONSHINE_ORT_SINGLE_THREAD\n", stderr);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The maintenance flag counts in any position, the program path included, and ends the process
  // before anything else is set up.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--register-startup") return vx::app::register_startup();
  }
  force_single_thread_ort();

  // The desktop shell is not part of this build yet; say so instead of pretending to start.
  std::fputs("Voxtane: the desktop application is not available in this build yet.\n", stderr);
  return 1;
}

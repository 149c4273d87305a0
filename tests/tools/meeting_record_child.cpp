// Records a meeting from both sources into the three paths given on the command line and never
// stops by itself: a test kills it to show what a crash leaves on disk.
// Usage: meeting_record_child MIX MIC SYSTEM

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/meeting_recorder.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: meeting_record_child MIX MIC SYSTEM\n");
    return 2;
  }
  auto handle = vx::audio::launch_meeting_recorder(argv[1], argv[2], argv[3], "both", std::nullopt, nullptr);
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

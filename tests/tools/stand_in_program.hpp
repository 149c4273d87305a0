#pragma once

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pthread.h>

// What the stand-in programs share: they stop on SIGTERM or SIGINT, and they announce their port
// in STATE/port once they serve.
namespace vx::test {

inline int stand_in_usage(const char* text) {
  std::fputs(text, stderr);
  return 2;
}

// SIGTERM and SIGINT blocked for this thread and every thread started after it, so that
// publish_port_and_wait receives them; call it before any thread starts.
inline sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Writes the port to STATE/port in one rename (so that a reader that sees it finds everything
// written before, the CA included), then waits for a stop signal.
inline void publish_port_and_wait(const std::filesystem::path& state, int port, const sigset_t& signals) {
  {
    std::ofstream out(state / "port.tmp", std::ios::trunc);
    out << port << '\n';
  }
  std::filesystem::rename(state / "port.tmp", state / "port");
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace vx::test

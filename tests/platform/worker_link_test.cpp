/*
 * Exercises a worker connection and a worker process against the real kernel, with no mocks. The
 * first test takes one loopback socket through its whole life in order: listen, accept with nobody
 * there, connect, accept, time out, see the peer close, fail to send. The others check which
 * addresses count as loopback, that a stubborn process group is gone after the wait, and which
 * processors a low-impact worker gets.
 */
#include "platform/worker_link.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

TEST(PlatformWorkerLink, LoopbackListenerAcceptsWithoutWaiting) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_NE(::fcntl(listener->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto address = socket_local_address(listener->get());
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->starts_with("127.0.0.1:")) << *address;
  EXPECT_NE(*address, "127.0.0.1:0");

  // With no client queued, the answer is a success that holds no connection. The polling loop
  // below depends on telling that apart from an error.
  ASSERT_TRUE(set_socket_blocking(listener->get(), false));
  auto nothing = accept_pending(listener->get());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  auto client = connect_loopback(*address);
  ASSERT_TRUE(client);
  std::optional<AcceptedConnection> accepted;
  // An empty answer only means not yet, so the loop asks again for up to 10 s, while an error ends
  // the test at once.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    auto next = accept_pending(listener->get());
    ASSERT_TRUE(next);
    accepted = std::move(*next);
  }
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->from_loopback);
  EXPECT_NE(::fcntl(accepted->socket.get(), F_GETFD) & FD_CLOEXEC, 0);

  // A receive that times out asks to be tried again; a closed peer reads as 0 bytes.
  ASSERT_TRUE(set_stream_timeouts(accepted->socket.get(), 10ms));
  std::byte buffer[4];
  auto waited = receive_some(accepted->socket.get(), buffer);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  client->reset();
  auto closed = receive_some(accepted->socket.get(), buffer);
  ASSERT_TRUE(closed);
  // The 99 stands in for an empty optional, so a receive that timed out cannot pass for the 0
  // bytes of a closed peer.
  EXPECT_EQ(closed->value_or(99), 0u);
  // Sending to it fails without SIGPIPE ending the test.
  const std::byte byte{1};
  bool failed = false;
  // The first send after the close can still succeed, because the kernel may learn only from the
  // peer's answer that nobody reads. Hence up to 100 single bytes until one fails.
  for (int i = 0; i < 100 && !failed; ++i) failed = !send_some(accepted->socket.get(), std::span(&byte, 1));
  EXPECT_TRUE(failed);
}

TEST(PlatformWorkerLink, LoopbackAddresses) {
  struct Case {
    std::string_view text;
    bool loopback;
  } cases[] = {{"127.0.0.1:5000", true}, {"127.8.9.10:1", true}, {"[::1]:80", true},
               {"10.0.0.1:5000", false}, {"[::2]:80", false},    {"127.0.0.1", false},
               {"127.0.0.1:", false},    {"127.0.0.1:x", false}, {"127.0.0.1:70000", false},
               {"localhost:80", false},  {"", false}};
  // The port is required and must be a number in range: 70000 exceeds 65535 and fails, as do an
  // empty port and "x". Names are not resolved, so "localhost:80" fails too.
  for (const Case& c : cases) EXPECT_EQ(is_loopback_address(c.text), c.loopback) << c.text;
  EXPECT_EQ(connect_loopback("10.0.0.1:5000").error().code, EINVAL);
}

TEST(PlatformWorkerLink, WaitWorkerExitKillsAndReaps) {
  ProcessCommand command;
  command.program = "sh";
  // An ignored TERM is inherited by the sleep, so neither process ends on that signal. Left alone,
  // the group would live 30 s, far over the 2 s allowed below.
  command.arguments = {"-c", "trap '' TERM; sleep 30 & wait"};
  auto worker = start_contained_worker(command);
  ASSERT_TRUE(worker) << worker.error();
  const int pid = worker->pid();
  const auto started = std::chrono::steady_clock::now();
  wait_worker_exit(std::move(*worker));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Signal 0 only probes. A zombie would still be found, so ESRCH shows that the worker was reaped
  // and not just killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The whole group went: no grandchild keeps the group alive. A killed grandchild still counts
  // until its new parent has reaped it, which takes a moment on a busy machine.
  const auto reaped_by = std::chrono::steady_clock::now() + 2s;
  while (::killpg(pid, 0) == 0 && std::chrono::steady_clock::now() < reaped_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(::killpg(pid, 0), -1);

  ProcessCommand missing;
  missing.program = "/nonexistent/worker";
  EXPECT_EQ(start_contained_worker(missing).error(), "Cannot start native worker.");
}

TEST(PlatformWorkerLink, LowImpactWorkersGetTheTwoHighestOfThreeOrMoreProcessors) {
  struct Case {
    std::vector<int> allowed;
    std::optional<std::array<int, 2>> chosen;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, std::array<int, 2>{6, 7}},
      {{0, 2, 5}, std::array<int, 2>{2, 5}},
      {{0, 1}, std::nullopt},
      {{3}, std::nullopt},
      {{}, std::nullopt},
  };
  // The choice is made from the allowed numbers, which may have gaps: {0, 2, 5} gives 2 and 5.
  // With two or fewer there is no choice at all.
  for (const Case& c : cases) EXPECT_EQ(low_impact_processors(c.allowed), c.chosen) << c.allowed.size();
}

}  // namespace
}  // namespace vx::platform

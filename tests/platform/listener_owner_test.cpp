/*
 * Checks who holds a loopback listener and which user is at the far end of a loopback connection.
 * The first test asks about one port for its own process, for another process and after the
 * listener is closed. The second accepts a connection from itself and then, when run as root, one
 * from another account, whose callback reports how its connection ended.
 */
#include "platform/listener_owner.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "support/unprivileged.hpp"

namespace vx::platform {
namespace {

std::uint16_t port_of(int socket) {
  const auto address = socket_local_address(socket);
  EXPECT_TRUE(address.has_value());
  const std::string text = address.value_or(":0");
  std::uint16_t port = 0;
  const std::size_t colon = text.rfind(':');
  std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
  return port;
}

TEST(ListenerOwner, NamesOnlyTheProcessHoldingTheListeningSocket) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::uint16_t port = port_of(listener->get());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(loopback_listener_owned_by(::getpid(), port));

  // Another process does not hold it.
  ProcessCommand sleeper;
  sleeper.program = "sleep";
  sleeper.arguments = {"30"};
  auto other = start_process(sleeper);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_FALSE(loopback_listener_owned_by(other->pid(), port));
  // The port is still being listened on here, so the refusal comes from the process id 0 alone.
  EXPECT_FALSE(loopback_listener_owned_by(0, port));

  // A closed listener is nobody's.
  listener->reset();
  EXPECT_FALSE(loopback_listener_owned_by(::getpid(), port));
}

// The next connection on the listener, within five seconds.
std::optional<UniqueFd> accept_within(int listener) {
  // With a blocking listener, a connection that vanished between the wait and the accept could
  // hold the test past its deadline. The listener stays non-blocking afterwards.
  EXPECT_TRUE(set_socket_blocking(listener, false));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const int sockets[] = {listener};
    EXPECT_TRUE(wait_readable(sockets, std::chrono::milliseconds(100)));
    auto accepted = accept_pending(listener);
    // A failed accept ends the search, while a successful one without a connection goes round
    // again until the deadline.
    if (!accepted) return std::nullopt;
    if (*accepted) return std::move((*accepted)->socket);
  }
  return std::nullopt;
}

TEST(ListenerOwner, NamesTheUserAtThePeersEndOfALoopbackConnection) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::uint16_t port = port_of(listener->get());

  // The kernel completes the connection while it waits in the listener's queue, so one thread can
  // connect first and accept afterwards.
  auto own = connect_loopback(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(own.has_value());
  auto accepted = accept_within(listener->get());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(loopback_peer_uid(accepted->get()), ::geteuid());
  EXPECT_TRUE(loopback_peer_is_this_user(accepted->get()));
  EXPECT_EQ(loopback_peer_uid(listener->get()), std::nullopt) << "a listener has no peer";

  if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to become another user";
  // Another account connects and waits until this end is closed.
  std::string child_said;
  // This needs its own thread because the callback waits for this end to close, which happens only
  // after the accept below. The string is declared first so that it outlives the thread, which
  // joins itself if an assertion leaves early.
  std::jthread other([&] {
    child_said = test::run_unprivileged([port]() -> std::string {
      auto socket = connect_loopback(fmt::format("127.0.0.1:{}", port));
      if (!socket) return "cannot connect";
      if (!set_stream_timeouts(socket->get(), std::chrono::seconds(10))) return "cannot set a time-out";
      char byte = 0;
      const ssize_t got = ::recv(socket->get(), &byte, 1, 0);
      // An orderly close reads as 0 bytes and an abrupt one as a reset; both count as closed. A
      // time-out is "not closed".
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return "closed";
      return got < 0 ? "not closed" : "answered";
    });
  });
  auto theirs = accept_within(listener->get());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(loopback_peer_uid(theirs->get()), 65534u);
  EXPECT_FALSE(loopback_peer_is_this_user(theirs->get()));
  // The close must come before the join, since the other side is waiting for it, and the answer
  // may be read only after the join.
  theirs->reset();
  other.join();
  EXPECT_EQ(child_said, "closed");
}

}  // namespace
}  // namespace vx::platform

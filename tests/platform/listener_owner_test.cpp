#include "platform/listener_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/process.hpp"
#include "platform/worker_link.hpp"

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
  EXPECT_FALSE(loopback_listener_owned_by(0, port));

  // A closed listener is nobody's.
  listener->reset();
  EXPECT_FALSE(loopback_listener_owned_by(::getpid(), port));
}

}  // namespace
}  // namespace vx::platform

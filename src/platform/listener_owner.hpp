#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Whether the TCP listener on a loopback port is the one a given child opened. A port that a
// started server was told to use is free between our listener's close and the server's bind, so
// another local program could take it; a health answer only counts from the child's own socket.
namespace vx::platform {

// True when a listening IPv4 socket bound to 127.0.0.1:`port` is held open by process `pid` (one of
// its descriptors names the socket's inode); false when none is, or it belongs to another process.
bool loopback_listener_owned_by(int pid, std::uint16_t port);

// The port after the last ":" of an address or URL text ("127.0.0.1:8080"); none without one or for 0.
std::optional<std::uint16_t> address_port(std::string_view address);

}  // namespace vx::platform

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Who holds the two ends of a loopback TCP socket, read from the kernel's socket tables. A port
// that a started server was told to use is free between our listener's close and the server's
// bind, so another local program could take it; a health answer only counts from the child's own
// socket. And a loopback connection may come from any account on this computer: only this user's
// own programs may hand a listener of ours what it waits for.
namespace vx::platform {

// True when a listening IPv4 socket bound to 127.0.0.1:`port` is held open by process `pid` (one of
// its descriptors names the socket's inode); false when none is, or it belongs to another process.
bool loopback_listener_owned_by(int pid, std::uint16_t port);

// The port after the last ":" of an address or URL text ("127.0.0.1:8080"); none without one or for 0.
std::optional<std::uint16_t> address_port(std::string_view address);

// The user id that owns the peer's end of an accepted IPv4 loopback connection (its socket may be
// an IPv6 one speaking to the IPv4 address); none when the connection is not such a one or the
// peer's socket is gone.
std::optional<unsigned> loopback_peer_uid(int connection);

// True only when the peer's end of the accepted loopback connection belongs to this process's
// effective user.
bool loopback_peer_is_this_user(int connection);

}  // namespace vx::platform

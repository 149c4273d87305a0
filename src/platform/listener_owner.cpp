#include "platform/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace vx::platform {

namespace {

constexpr std::string_view kListenState = "0A";

// One row of /proc/net/tcp or /proc/net/tcp6, the columns this module reads.
struct SocketRow {
  std::string local_address;
  std::string remote_address;
  std::string state;
  std::string uid;
  std::string inode;
};

// Every row of one of the kernel's socket tables; nothing when it cannot be read.
template <typename Visit>
void for_each_socket_row(const char* table_path, Visit visit) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits, timeout;
    SocketRow row;
    if (!(fields >> slot >> row.local_address >> row.remote_address >> row.state >> queues >> timer >> retransmits >>
          row.uid >> timeout >> row.inode)) {
      continue;
    }
    if (visit(row)) return;
  }
}

// The inodes of the listening sockets on 127.0.0.1:port, from the kernel's IPv4 socket table.
std::set<std::string> listener_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  for_each_socket_row("/proc/net/tcp", [&](const SocketRow& row) {
    if (row.local_address == local && row.state == kListenState && row.inode != "0") inodes.insert(row.inode);
    return false;
  });
  return inodes;
}

// An IPv4 socket address as the kernel's tables write it: the address's four bytes as one word in
// this machine's byte order, then the port, both in upper-case hexadecimal.
std::string table_address_v4(const sockaddr_in& address) {
  return fmt::format("{:08X}:{:04X}", address.sin_addr.s_addr, ntohs(address.sin_port));
}

// The same address as an IPv6 socket sees it mapped (::ffff:a.b.c.d), in the IPv6 table's form:
// four words, each in this machine's byte order.
std::string table_address_v4_mapped(const sockaddr_in& address) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xFF;
  mapped.s6_addr[11] = 0xFF;
  std::memcpy(&mapped.s6_addr[12], &address.sin_addr.s_addr, 4);
  std::uint32_t words[4];
  std::memcpy(words, mapped.s6_addr, sizeof words);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                     ntohs(address.sin_port));
}

std::optional<unsigned> parse_uid(std::string_view text) {
  unsigned uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<std::uint16_t> address_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  const std::string_view digits = address.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

bool loopback_listener_owned_by(int pid, std::uint16_t port) {
  if (pid <= 0) return false;
  const std::set<std::string> inodes = listener_inodes(port);
  if (inodes.empty()) return false;
  std::error_code error;
  std::filesystem::directory_iterator fds(fmt::format("/proc/{}/fd", pid), error);
  if (error) return false;
  for (const auto& entry : fds) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

std::optional<unsigned> loopback_peer_uid(int connection) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      local.ss_family != AF_INET || peer.ss_family != AF_INET) {
    return std::nullopt;
  }
  const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
  const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
  if ((ntohl(theirs.sin_addr.s_addr) >> 24) != 127) return std::nullopt;

  // The peer's own socket is the row whose local end is the peer's address and whose remote end is
  // ours; the row of our accepted socket has them the other way round, with our user.
  std::optional<unsigned> uid;
  const auto find = [&](const char* table, const std::string& peer_text, const std::string& our_text) {
    for_each_socket_row(table, [&](const SocketRow& row) {
      if (row.local_address != peer_text || row.remote_address != our_text) return false;
      uid = parse_uid(row.uid);
      return true;
    });
  };
  find("/proc/net/tcp", table_address_v4(theirs), table_address_v4(ours));
  if (!uid) find("/proc/net/tcp6", table_address_v4_mapped(theirs), table_address_v4_mapped(ours));
  return uid;
}

bool loopback_peer_is_this_user(int connection) {
  const std::optional<unsigned> uid = loopback_peer_uid(connection);
  return uid && *uid == static_cast<unsigned>(::geteuid());
}

}  // namespace vx::platform

#include "platform/listener_owner.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace vx::platform {

namespace {

constexpr std::string_view kListenState = "0A";

// The inodes of the listening sockets on 127.0.0.1:port, from the kernel's IPv4 socket table.
std::set<std::string> listener_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local_address == local && state == kListenState && inode != "0") inodes.insert(inode);
  }
  return inodes;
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

}  // namespace vx::platform

/*
 * Starts a worker process, ends it, and carries bytes to and from it over loopback TCP. One side
 * binds a listener on a port the kernel picks, reads its address back as text and takes
 * connections from it; the other side connects using that text. The socket calls return an empty
 * optional for "nothing now, try again", which keeps it apart from both a closed stream and a real
 * error. Ending a worker kills its process group first and bounds the caller's wait for the exit.
 */
#include "platform/worker_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/local_socket.hpp"
#include "platform/names.hpp"

namespace vx::platform {

namespace {

constexpr int kListenBacklog = 128;
// How long wait_worker_exit holds its caller before it leaves the reaping to a thread.
constexpr std::chrono::milliseconds kExitWait{2'000};

// Codes that mean "try again", not failure. An elapsed SO_RCVTIMEO or SO_SNDTIMEO also shows up as
// EAGAIN, so timeouts are included.
bool retryable(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

// Address and port of "a.b.c.d:port" or "[v6]:port"; the port must be a plain decimal number.
struct ParsedAddress {
  // Large enough for either address family; length tells how much of it is in use, which connect
  // needs.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<ParsedAddress> parse_socket_address(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own. "[::1]:80" splits
  // into "[::1]" and "80"; "[::1]" alone splits inside the brackets and fails at the port text
  // "1]".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Port 0 passes; 65536, a sign or trailing characters do not.
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65'535) return std::nullopt;
  ParsedAddress parsed;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed.storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    parsed.length = sizeof(sockaddr_in6);
    return parsed;
  }
  // Without brackets only dotted IPv4 is accepted: inet_pton resolves no names, so "localhost:80"
  // gives none.
  const std::string v4_text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed.storage);
  if (::inet_pton(AF_INET, v4_text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  parsed.length = sizeof(sockaddr_in);
  return parsed;
}

bool loopback_peer(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

}  // namespace

Result<std::filesystem::path> locate_worker_executable() {
  auto running = current_executable_path();
  if (!running) return fail("Cannot locate recognition worker executable.");
  return locate_worker_executable_from(*running);
}

// A program that is itself the application is returned as it stands, without a look at the disk.
// Otherwise the application is sought in the program's own folder, so /b/deps/tests leads to a
// search in /b.
Result<std::filesystem::path> locate_worker_executable_from(const std::filesystem::path& running) {
  const std::string stem = running.stem().string();
  if (stem == names::kAppExecutable || stem == names::kAppExecutableTitleCase) return running;
  std::filesystem::path folder = running.parent_path();
  if (folder.empty()) return fail("Cannot locate recognition worker directory.");
  // Test programs of the build tool chain run from "deps", one level below the application.
  if (folder.filename() == "deps" && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  for (std::string_view name : {names::kAppExecutable, names::kAppExecutableTitleCase}) {
    auto candidate = folder / (std::string(name) + std::string(names::kExecutableSuffix));
    std::error_code error;
    // With the error_code form, a folder that cannot be examined counts as "not there" and does
    // not throw.
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return fail("Build the voxtane binary alongside fidelity_eval/tests to use isolated recognition.");
}

// The modes are overwritten on the function's own copy of the command, so whatever the caller set
// for the three streams has no effect.
Result<ContainedWorker> start_contained_worker(ProcessCommand command) {
  // Nothing of the application's terminal or pipes reaches a worker.
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::null;
  command.stderr_mode = Stdio::null;
  auto started = start_process(command);
  if (started) return std::move(*started);
  // A child that could not be contained has already been killed and reaped.
  if (started.error().stage == StartError::Stage::contain) return fail("Cannot contain native worker.");
  return fail("Cannot start native worker.");
}

void wait_worker_exit(ContainedWorker worker) {
  // The group is killed before the wait, so the time limit runs against a process already told to
  // die.
  worker.kill_group();
  if (worker.wait_for(kExitWait)) {
    worker.stop();
    return;
  }
  // A process stuck in the kernel ignores SIGKILL until it leaves it; nobody waits for that here.
  try {
    // The handle moves into the thread, which from then on is its sole owner; "mutable" is needed
    // because stop is called on that captured handle. Detaching lets the caller return while the
    // wait goes on.
    std::thread([stuck = std::move(worker)]() mutable { stuck.stop(); }).detach();
  } catch (...) {
    // No thread: the handle's own reap runs here after all.
  }
}

std::optional<std::array<int, 2>> low_impact_processors(std::span<const int> allowed) {
  // With one or two processors a restriction would leave nothing free of the worker, so there is
  // none. From three on at least one stays outside: 0, 1, 2 gives 1 and 2.
  if (allowed.size() < 3) return std::nullopt;
  return std::array<int, 2>{allowed[allowed.size() - 2], allowed[allowed.size() - 1]};
}

// Each step is a best effort and its failure is ignored. On Linux both settings act on the thread
// whose id is pid, and threads it creates later inherit them, so the call belongs soon after the
// start.
void lower_worker_impact(int pid) noexcept {
  constexpr int kBelowNormalNice = 10;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kBelowNormalNice);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Process 0 is the caller: the choice is made from the processors this thread may use, not from
  // those of the worker.
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  std::array<int, CPU_SETSIZE> allowed{};
  std::size_t count = 0;
  // Counting upwards leaves the list sorted, so the last two entries are the highest-numbered
  // processors.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) allowed[count++] = cpu;
  }
  const auto chosen = low_impact_processors(std::span<const int>(allowed.data(), count));
  if (!chosen) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  for (int cpu : *chosen) CPU_SET(cpu, &limited);
  (void)::sched_setaffinity(pid, sizeof limited, &limited);
}

Result<UniqueFd> bind_loopback_listener() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(describe_os_error(last_os_error()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; socket_local_address then tells which.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), kListenBacklog) != 0) {
    return fail(describe_os_error(last_os_error()));
  }
  return socket;
}

// The text has the form that parse_socket_address reads, with brackets around IPv6, so it can be
// passed to connect_loopback.
Result<std::string> socket_local_address(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(describe_os_error(last_os_error()));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  return fail("The socket has no IP address.");
}

OsResult<> set_socket_blocking(int socket, bool blocking) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return std::unexpected(last_os_error());
  // Changes the one bit and keeps the other status flags. The flag belongs to the open socket, so
  // duplicates of the descriptor see the change too.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(socket, F_SETFL, wanted) != 0) return std::unexpected(last_os_error());
  return {};
}

// Returns at once only if the listener is non-blocking; on a blocking one it waits for a
// connection. On Linux the accepted socket does not inherit that mode and starts out blocking.
OsResult<std::optional<AcceptedConnection>> accept_pending(int listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  UniqueFd connection(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (!connection) {
    const OsError error = last_os_error();
    // A connection that was reset before it was taken is as good as none.
    if (retryable(error.code) || error.code == ECONNABORTED) return std::optional<AcceptedConnection>{};
    return std::unexpected(error);
  }
  // The peer's address is judged here, but a connection from elsewhere is still returned; the flag
  // leaves the decision to the caller.
  return std::optional<AcceptedConnection>(AcceptedConnection{std::move(connection), loopback_peer(peer)});
}

OsResult<std::vector<bool>> wait_readable(std::span<const int> sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (const int socket : sockets) polled.push_back({socket, POLLIN, 0});
  // A negative timeout would make poll wait forever, so it becomes 0. The upper limit of one
  // minute also keeps the value within int.
  const auto wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000));
  std::vector<bool> readable(sockets.size(), false);
  if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
    const OsError error = last_os_error();
    // A signal looks like a timeout with nothing readable, possibly before the time is up.
    if (error.code == EINTR) return readable;
    return std::unexpected(error);
  }
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // Hang-ups and errors count as readable so that the caller's next receive or accept reports
    // them; otherwise a dead socket would look idle.
    readable[i] = (polled[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return readable;
}

namespace {

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The rest below a second, in microseconds: 1500 ms gives 1 s and 500000 µs. A timeout of zero
  // means no limit to the socket options.
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return value;
}

}  // namespace

OsResult<> set_receive_timeout(int socket, std::chrono::milliseconds timeout) {
  const timeval value = to_timeval(timeout);
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return std::unexpected(last_os_error());
  return {};
}

// Stops at the first option that fails, and those set before it stay in force. TCP_NODELAY sends
// small messages at once instead of holding them back to be merged.
OsResult<> set_stream_timeouts(int socket, std::chrono::milliseconds timeout) {
  const timeval value = to_timeval(timeout);
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
      ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Three outcomes: a count, an empty optional when nothing came in time, or an error. For a
// non-empty buffer a count of 0 means the peer has closed its sending side.
OsResult<std::optional<std::size_t>> receive_some(int socket, std::span<std::byte> bytes) {
  const ssize_t got = ::recv(socket, bytes.data(), bytes.size(), 0);
  if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
  const OsError error = last_os_error();
  if (retryable(error.code)) return std::optional<std::size_t>{};
  return std::unexpected(error);
}

OsResult<std::optional<std::size_t>> send_some(int socket, std::span<const std::byte> bytes) {
  // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
  // the process; this way it returns EPIPE. The count may be less than asked, and the caller must
  // send the rest.
  const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(sent));
  const OsError error = last_os_error();
  if (retryable(error.code)) return std::optional<std::size_t>{};
  return std::unexpected(error);
}

bool is_socket_address(std::string_view address) { return parse_socket_address(address).has_value(); }

bool is_loopback_address(std::string_view address) {
  auto parsed = parse_socket_address(address);
  return parsed && loopback_peer(parsed->storage);
}

OsResult<UniqueFd> connect_loopback(std::string_view address) {
  auto parsed = parse_socket_address(address);
  // Malformed text and addresses beyond this machine are refused alike with EINVAL, before a
  // socket exists.
  if (!parsed || !loopback_peer(parsed->storage)) return std::unexpected(OsError{EINVAL});
  UniqueFd socket(::socket(parsed->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(last_os_error());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&parsed->storage), parsed->length) != 0) {
    return std::unexpected(last_os_error());
  }
  const int on = 1;
  if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(last_os_error());
  }
  return socket;
}

}  // namespace vx::platform

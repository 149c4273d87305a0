#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

// Worker processes of the application and the loopback TCP link they talk over.
namespace vx::platform {

// A worker started by start_contained_worker: dropping it kills its process group.
using ContainedWorker = ChildProcess;

// The executable to start as a worker: the running one when it is the application,
// else the application beside it (one folder up from "deps").
[[nodiscard]] Result<std::filesystem::path> locate_worker_executable();
// The same, for a given running executable path.
[[nodiscard]] Result<std::filesystem::path> locate_worker_executable_from(const std::filesystem::path& running);

// Starts a worker command from the spawner thread with every standard stream on the null device,
// in its own process group that dies with the application; "Cannot start native worker." or
// "Cannot contain native worker.".
[[nodiscard]] Result<ContainedWorker> start_contained_worker(ProcessCommand command);

// Kills the worker's process group and waits up to 2 s (checking every 10 ms) for it to end; an
// ended worker is reaped here, a stuck one by a background reaper. Returns in every case.
void wait_worker_exit(ContainedWorker worker);

// Of the processors a process may use (in ascending order), the two highest-numbered when there
// are three or more; none when the set should stay as it is.
std::optional<std::array<int, 2>> low_impact_processors(std::span<const int> allowed);

// Runs a just-started worker at low impact: nice 10, and the two highest-numbered processors of this
// process's set when it has three or more. Only the worker's first thread is changed, so the worker
// must not have started others yet (later ones inherit). Failures leave it as it was.
void lower_worker_impact(int pid) noexcept;

// A TCP listener on 127.0.0.1 with a port the system chose, backlog 128, close-on-exec; the error
// is the system's socket error.
[[nodiscard]] Result<UniqueFd> bind_loopback_listener();

// The local address of a bound socket as "127.0.0.1:port".
[[nodiscard]] Result<std::string> socket_local_address(int socket);

// Switches a socket between blocking and non-blocking mode.
OsResult<> set_socket_blocking(int socket, bool blocking);

// A connection taken from a listener, and whether its peer is a loopback address (127.x.y.z or ::1).
struct AcceptedConnection {
  UniqueFd socket;
  bool from_loopback = false;
};

// One accept on a non-blocking listener (close-on-exec): none when no connection is pending.
OsResult<std::optional<AcceptedConnection>> accept_pending(int listener);

// Waits at most `timeout` until any of the sockets can be read without blocking (data, a pending
// connection, the peer's close or an error); for each socket, whether it can. An interrupted wait
// reports none.
OsResult<std::vector<bool>> wait_readable(std::span<const int> sockets, std::chrono::milliseconds timeout);

// Gives each receive and send on a connected socket `timeout` at most, and turns no-delay on.
OsResult<> set_stream_timeouts(int socket, std::chrono::milliseconds timeout);

// One receive into `bytes`: the count moved (0 when the peer closed), or none after a time-out,
// would-block or interruption, which the caller retries.
OsResult<std::optional<std::size_t>> receive_some(int socket, std::span<std::byte> bytes);
// One send of `bytes` that never raises SIGPIPE; the count moved, or none as for receive_some.
OsResult<std::optional<std::size_t>> send_some(int socket, std::span<const std::byte> bytes);

// Gives each receive on a connected socket `timeout` at most; sends keep theirs.
OsResult<> set_receive_timeout(int socket, std::chrono::milliseconds timeout);

// Whether the text is an IP socket address ("a.b.c.d:port" or "[v6]:port"), on any interface.
bool is_socket_address(std::string_view address);
// Whether the text is an IP socket address ("127.0.0.1:port" or "[::1]:port") on the loopback
// interface.
bool is_loopback_address(std::string_view address);

// A blocking TCP connection (close-on-exec, no-delay) to a loopback address text; EINVAL for a text
// that is_loopback_address refuses.
OsResult<UniqueFd> connect_loopback(std::string_view address);

}  // namespace vx::platform

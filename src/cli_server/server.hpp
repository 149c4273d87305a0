#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli_server/dispatcher.hpp"
#include "cli_server/protocol.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "platform/local_socket.hpp"

// The CLI server inside the application: an accept thread on the per-user socket; each connection
// (read the request line, write the reply line) and each detached job is a task of the pool. At
// most 64 connections are in service at once, the next waits in the socket's backlog, and each has
// 10 s for its request line and 10 s for its reply, so no peer can hold a connection for long.
namespace vx::cli_server {

inline constexpr std::string_view kServerStoppedEvent = "cli-server-stopped";
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::seconds kRequestTimeLimit{10};
// How long dropping the server waits for the connections and jobs in service.
inline constexpr std::chrono::seconds kStopLimit{10};

// Starts a detached request's dispatch without waiting for it; the error when it cannot start.
using JobStarter = std::function<Result<>(CliRequest request)>;

// The reply line for the bytes read from one connection (or the read's failure): checks the text,
// the request record and the protocol version, then dispatches inline or starts a detached job.
std::string answer_request(const Dispatcher& dispatcher, const platform::OsResult<std::string>& received,
                           const JobStarter& start_job);

struct ServerOptions {
  std::filesystem::path socket_path;
  // Connections from processes of any other user are closed without a reply.
  std::uint32_t allowed_uid = 0;
  // Where connections and detached jobs run; the process's pool when none is given.
  TaskPool* pool = nullptr;
};

class CliServer {
 public:
  // Binds the socket and starts the accept thread. Any failure, then or later in the accept loop,
  // records "cli-server-stopped" with the failure's text and leaves the application without a
  // CLI server.
  [[nodiscard]] static Result<std::unique_ptr<CliServer>> start(std::shared_ptr<const Dispatcher> dispatcher,
                                                                ServerOptions options);
  CliServer(const CliServer&) = delete;
  CliServer& operator=(const CliServer&) = delete;
  // Stops accepting, ends the connections still waiting for their request line and waits until
  // `deadline` for the commands in service (detached ones included); true when they all ended.
  // The socket name is removed either way.
  bool stop(std::chrono::steady_clock::time_point deadline);
  // stop() with a deadline 10 s away, unless it ran before.
  ~CliServer();

  // False once the accept loop has stopped.
  bool serving() const;

  struct State;

 private:
  CliServer() = default;
  std::shared_ptr<State> state_;
};

// The server on this user's socket, accepting only this user's processes.
[[nodiscard]] Result<std::unique_ptr<CliServer>> run_cli_server(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace vx::cli_server

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli_server/dispatcher.hpp"
#include "cli_server/protocol.hpp"
#include "common/result.hpp"
#include "platform/local_socket.hpp"

// The CLI server inside the application: an accept thread on the per-user socket, one thread per
// connection that reads the request line and writes the reply line, one thread per detached job.
namespace vx::cli_server {

// Thread names (at most 15 bytes each).

inline constexpr std::string_view kServerStoppedEvent = "cli-server-stopped";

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
  // Stops accepting, ends connections still waiting for their request line and waits for the
  // commands that run (detached ones included).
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

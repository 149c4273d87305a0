#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

// Per-user local IPC: stream sockets in the user's own private runtime folder, with the peer's
// user id checked on every connection.
namespace vx::platform {

// "{system message} (os error {code})", the form in which an operating-system failure is quoted.
std::string describe_os_error(const OsError& error);

// The effective user id of this process.
std::uint32_t current_user_id();

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is a folder of this user that no one
// else may enter, else "voxtane-runtime" (created 0700, checked to be ours) under /run/user/{uid}
// when that qualifies, else under the user's cache folder. With create false nothing is created
// and the path is only formed.
[[nodiscard]] Result<std::filesystem::path> user_runtime_folder(bool create);

// One connected stream socket (close-on-exec), closed when dropped.
class LocalStream {
 public:
  LocalStream() = default;
  LocalStream(UniqueFd fd, std::uint32_t peer_uid) : fd_(std::move(fd)), peer_uid_(peer_uid) {}

  int fd() const noexcept { return fd_.get(); }
  // The user id of the process at the other end, as the kernel recorded it at connect time.
  std::uint32_t peer_uid() const noexcept { return peer_uid_; }

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Reads through a buffer of `buffer_size` bytes up to and including the first line feed, the
  // end of the stream, or `limit` bytes in total, whichever comes first; bytes that arrived after
  // the line feed are dropped. Past `deadline` it fails with ETIMEDOUT.
  OsResult<std::string> read_line(std::size_t limit, std::size_t buffer_size, Deadline deadline = std::nullopt);
  // Writes every byte, retrying interrupted writes; never raises SIGPIPE. Past `deadline` it fails
  // with ETIMEDOUT.
  OsResult<> write_all(std::string_view bytes, Deadline deadline = std::nullopt);
  // Ends both directions, so that a read or write blocked in another thread returns at once.
  void shut_down() noexcept;

 private:
  UniqueFd fd_;
  std::uint32_t peer_uid_ = 0;
};

// A listening socket that owns its name exclusively while it lives: a lock file beside the
// socket serialises servers, a live server of the name is never displaced, a stale socket file
// is replaced, and the name is removed again when the listener is dropped.
class LocalListener {
 public:
  // Binds `path` (mode 0600) and listens. Fails when another process serves the name.
  [[nodiscard]] static Result<LocalListener> bind_exclusive(const std::filesystem::path& path);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&&) = delete;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  const std::filesystem::path& path() const { return path_; }

  // Waits for the next connection; none once stop() was called. Transient failures (an aborted
  // connection, an interrupted wait) are retried; any other failure is returned.
  OsResult<std::optional<LocalStream>> accept();
  // Makes a waiting or later accept() return none; safe from any thread.
  void stop() noexcept;

 private:
  LocalListener(std::filesystem::path path, UniqueFd socket, UniqueFd lock, UniqueFd wake);

  std::filesystem::path path_;
  UniqueFd socket_;
  UniqueFd lock_;
  UniqueFd wake_;
};

// Connects to the socket at `path` without blocking on a full backlog: a listener that accepts
// no more connections right now fails with EAGAIN, which callers treat as busy.
OsResult<LocalStream> connect_local(const std::filesystem::path& path);

// Whether a connect failure means only that every slot of a live listener is taken.
bool connection_busy(const OsError& error);

}  // namespace vx::platform

#pragma once

#include <cstddef>
#include <span>

#include "platform/files.hpp"
#include "platform/process.hpp"

// Whole-length reads and writes on pipes: short counts and interrupted calls are retried, so a
// caller sees every byte or the reason why not. SIGPIPE must be ignored (the application and its
// workers do), so that a peer gone away is EPIPE rather than the end of the process.
namespace vx::platform {

// Exactly `bytes.size()` bytes from a blocking descriptor; the end of the pipe first is ENODATA.
OsResult<> read_exact(int fd, std::span<std::byte> bytes);
// Every byte to a blocking descriptor; a reader that has gone is EPIPE.
OsResult<> write_all(int fd, std::span<const std::byte> bytes);

// An eventfd that stays raised once raised: it wakes a thread waiting on a pipe, whatever the peer
// at the pipe's other end is doing.
class WakeSignal {
 public:
  static OsResult<WakeSignal> create();
  void raise() const noexcept;
  bool raised() const noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  explicit WakeSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Switches a descriptor to non-blocking mode.
OsResult<> set_non_blocking(int fd);

// read_exact and write_all on a non-blocking descriptor, waiting in poll beside `wake`: ECANCELED
// once it is raised.
OsResult<> read_exact_until_woken(int fd, const WakeSignal& wake, std::span<std::byte> bytes);
OsResult<> write_all_until_woken(int fd, const WakeSignal& wake, std::span<const std::byte> bytes);

}  // namespace vx::platform

/*
 * Moves whole buffers through descriptors by looping over read and write, shrinking the span by
 * each count until it is empty. The plain pair blocks in the call itself. The woken pair expects a
 * non-blocking descriptor: it tries the call first and, on EAGAIN, sleeps in wait_ready until the
 * descriptor or the WakeSignal is ready. Failures come back as errno codes, without the number of
 * bytes already moved.
 */
#include "platform/pipe_io.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vx::platform {

namespace {

std::unexpected<OsError> os_fail(int code) { return std::unexpected(OsError{code}); }

// Waits until `fd` is ready for `events` or `wake` is raised; ECANCELED for the latter.
OsResult<> wait_ready(int fd, short events, const WakeSignal& wake) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // Looked at before the descriptor, so cancellation wins when both are ready.
    if (entries[1].revents != 0) return os_fail(ECANCELED);
    // An error or hang-up is reported by the read or write that follows.
    if (entries[0].revents != 0) return {};
  }
}

}  // namespace

// If 4 of 10 bytes arrive, the span moves on by 4 and the next read asks for 6. On failure the
// front of the buffer may already be overwritten. An empty span succeeds without touching the
// descriptor.
OsResult<> read_exact(int fd, std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return os_fail(ENODATA);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// After a failure the peer may already have received the first part of the bytes.
OsResult<> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

OsResult<WakeSignal> WakeSignal::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return os_fail(errno);
  return WakeSignal(std::move(fd));
}

void WakeSignal::raise() const noexcept {
  // An eventfd takes writes of an 8-byte integer, which is added to its counter.
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and that one is raised already.
  const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  (void)ignored;
}

// Polling with a zero timeout returns at once and leaves the counter unread, so asking doesn't
// lower the signal.
bool WakeSignal::raised() const noexcept {
  pollfd entry{fd_.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

OsResult<> set_non_blocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others. They belong to
  // the open file description, so duplicates of the descriptor become non-blocking too.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_fail(errno);
  return {};
}

OsResult<> read_exact_until_woken(int fd, const WakeSignal& wake, std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    // Checked every round, because a peer that keeps data coming would never let the loop reach
    // wait_ready.
    if (wake.raised()) return os_fail(ECANCELED);
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_fail(errno);
      if (auto ready = wait_ready(fd, POLLIN, wake); !ready) return ready;
      continue;
    }
    if (n == 0) return os_fail(ENODATA);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// With room for 65536 of 100000 bytes, the first write takes 65536, the next meets EAGAIN, and the
// remaining 34464 wait for POLLOUT. Cancelling there leaves the peer with a partial message.
OsResult<> write_all_until_woken(int fd, const WakeSignal& wake, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (wake.raised()) return os_fail(ECANCELED);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_fail(errno);
      if (auto ready = wait_ready(fd, POLLOUT, wake); !ready) return ready;
      continue;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vx::platform

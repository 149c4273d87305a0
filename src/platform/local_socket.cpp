/*
 * Provides a Unix stream socket that one server at a time holds under a path, and the streams on
 * both of its ends. user_runtime_folder picks a folder closed to other users;
 * LocalListener::bind_exclusive takes a lock, binds the name and clears away a dead server's
 * leftover. accept then waits on the socket and on an eventfd that stop writes to, while
 * connect_local serves clients and also the check for a live server. Streams carry the peer's user
 * id, which is recorded here but not compared.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace vx::platform {
namespace {

constexpr std::string_view kRuntimeFolderName = "voxtane-runtime";

std::unexpected<OsError> os_fail() { return std::unexpected(last_os_error()); }

// A folder that only this user may enter, as the XDG base-directory rules require of the
// runtime folder: anything else could let another user see or take our socket names.
bool is_private_folder_of(const std::filesystem::path& path, std::uint32_t uid) {
  // stat follows links, so a link to a private folder passes. The mask 077 covers group and
  // others: 0700 leaves 0, while 0750 leaves 050 and is refused.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

// Unset, empty and relative values count alike as missing; a relative one would change its meaning
// with the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, hence both tests. pw_dir
  // points into the buffer, so the path is copied out before returning.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// The folder of our own under `base`: created 0700 when missing, refused when it is a link or
// belongs to someone else, and tightened to 0700 when it was left wider.
Result<> prepare_private_folder(const std::filesystem::path& folder, std::uint32_t uid) {
  // Takes the code as an argument, so errno is read before the formatting can change it.
  const auto refused = [&](int code) {
    return fail(fmt::format("Cannot prepare the private runtime folder {}: {}", folder.string(),
                            describe_os_error(OsError{code})));
  };
  std::error_code ignored;
  // A failure here needs no report of its own: without the parent folder the mkdir below fails and
  // gives the reason.
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno);
  struct stat info {};
  // lstat sees a link itself, which then fails the folder test with ENOTDIR. Type and owner are
  // settled before chmod, which would follow a link.
  if (::lstat(folder.c_str(), &info) != 0) return refused(errno);
  if (!S_ISDIR(info.st_mode)) return refused(ENOTDIR);
  if (info.st_uid != uid) return refused(EPERM);
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return refused(errno);
  return {};
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The text needs room for a closing zero byte, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

OsResult<std::uint32_t> peer_uid_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel recorded these credentials when the peer called connect, or listen for a server, so
  // a later change of user does not show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return os_fail();
  return static_cast<std::uint32_t>(credentials.uid);
}

}  // namespace

std::string describe_os_error(const OsError& error) {
  return fmt::format("{} (os error {})", error.text(), error.code);
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

// A private XDG_RUNTIME_DIR is returned as it is; the other bases, /run/user/<uid>, XDG_CACHE_HOME
// and ~/.cache in that order, get a subfolder. Server and client therefore need the same
// environment to arrive at the same path. Without create, the subfolder is neither made nor
// checked.
Result<std::filesystem::path> user_runtime_folder(bool create) {
  const std::uint32_t uid = current_user_id();
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); runtime && is_private_folder_of(*runtime, uid)) {
    return *runtime;
  }
  std::filesystem::path base = fmt::format("/run/user/{}", uid);
  if (!is_private_folder_of(base, uid)) {
    if (auto cache = absolute_env("XDG_CACHE_HOME")) {
      base = *cache;
    } else if (auto home = home_folder()) {
      base = *home / ".cache";
    } else {
      return fail("Cannot find a private runtime folder for this user.");
    }
  }
  std::filesystem::path folder = base / kRuntimeFolderName;
  if (create) VX_RETURN_IF_ERROR(prepare_private_folder(folder, uid));
  return folder;
}

namespace {

// Waits until the socket is ready for `events`, at most until the deadline.
OsResult<> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remaining 0.4 ms from becoming 0 and timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(OsError{ETIMEDOUT});
    pollfd entry{fd, events, 0};
    // The cap keeps the value within int. With 90 seconds left, poll waits up to 60, returns 0,
    // and the loop works out the remaining 30.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    // Errors and hang-ups are for the read or write to report.
    if (ready > 0) return {};
  }
}

}  // namespace

// The result keeps its newline; one without it means that the peer ended the stream or the limit
// was reached. Bytes behind the newline in the same chunk are dropped, not kept for a later call.
// buffer_size must be above 0, because a zero-length recv returns 0 and reads as the end.
OsResult<std::string> LocalStream::read_line(std::size_t limit, std::size_t buffer_size, Deadline deadline) {
  std::string line;
  std::vector<char> buffer(buffer_size);
  while (line.size() < limit) {
    if (deadline) {
      if (auto ready = wait_ready(fd_.get(), POLLIN, *deadline); !ready) return std::unexpected(ready.error());
    }
    // Readiness is no promise that recv will not block, so with a deadline it must not wait;
    // EAGAIN then leads back to wait_ready, which holds the deadline.
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), deadline ? MSG_DONTWAIT : 0);
    if (got < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return os_fail();
    }
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t feed = chunk.find('\n');
    if (feed != std::string_view::npos) chunk = chunk.substr(0, feed + 1);
    // With a limit of 10 and 8 bytes held, "abcd\n" is cut to "ab"; the newline was found before
    // the cut, so the loop still ends.
    chunk = chunk.substr(0, limit - line.size());
    line.append(chunk);
    if (feed != std::string_view::npos) break;
  }
  return line;
}

// The deadline covers the whole text, not each send. On an error, part of the text may already
// have gone out.
OsResult<> LocalStream::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (deadline) {
      if (auto ready = wait_ready(fd_.get(), POLLOUT, *deadline); !ready) return ready;
    }
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that would end
    // the process.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (sent < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return os_fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void LocalStream::shut_down() noexcept {
  // Shutting down wakes a thread blocked in recv, yet keeps the descriptor open, so its number
  // cannot be reused under that thread.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

LocalListener::LocalListener(std::filesystem::path path, UniqueFd socket, UniqueFd lock, UniqueFd wake)
    : path_(std::move(path)), socket_(std::move(socket)), lock_(std::move(lock)), wake_(std::move(wake)) {}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : path_(std::move(other.path_)), socket_(std::move(other.socket_)), lock_(std::move(other.lock_)),
      wake_(std::move(other.wake_)) {}

LocalListener::~LocalListener() {
  // The name is still ours while the lock is held, so removing it cannot hit a successor's socket.
  if (socket_) ::unlink(path_.c_str());
  socket_.reset();
  // Released last, so that the next holder of the lock finds the name gone and the old socket
  // closed.
  lock_.reset();
}

// The lock comes first because the steps after it, above all unlinking a stale name, are only
// sound while no other lock holder does the same.
Result<LocalListener> LocalListener::bind_exclusive(const std::filesystem::path& path) {
  const auto failed = [&](int code) {
    return fail(fmt::format("Cannot create the CLI socket {}: {}", path.string(), describe_os_error(OsError{code})));
  };
  const auto address = socket_address(path);
  if (!address) return fail(fmt::format("The socket path {} is too long.", path.string()));

  // The lock file stays on disk. If it were unlinked, one process could hold the lock on the
  // removed file while another locks a new file of the same name.
  const std::string lock_path = path.string() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return failed(errno);
  // The kernel drops a flock when its last descriptor closes, even after a crash, so a dead server
  // never blocks the next one.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(fmt::format("Another Voxtane already serves {}.", path.string()));
    return failed(errno);
  }

  // Non-blocking, so that accept4 returns EAGAIN instead of hanging when a client has left after
  // poll reported it.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return failed(errno);
  const auto bind_once = [&] {
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  };
  if (!bind_once()) {
    // bind gives EADDRINUSE for anything that already has the name, even a plain file, so the type
    // is checked before any removal.
    if (errno != EADDRINUSE) return failed(errno);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return failed(errno);
    if (!S_ISSOCK(info.st_mode)) return fail(fmt::format("{} exists and is not a socket.", path.string()));
    // A program that bound the name without our lock (an older build) may still serve it.
    auto probe = connect_local(path);
    if (probe || connection_busy(probe.error())) {
      return fail(fmt::format("Another program already serves {}.", path.string()));
    }
    // Only a refused connection shows a socket name with no listener behind it; after any other
    // error the name is left in place.
    if (probe.error().code != ECONNREFUSED) return failed(probe.error().code);
    // Left by a server that ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno);
    if (!bind_once()) return failed(errno);
  }
  // The folder is private already; the socket's own mode keeps it so if the folder is ever shared.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
    // Saved first, because unlink may overwrite errno. The name is removed by hand here, as no
    // LocalListener exists yet whose destructor would do it.
    const int code = errno;
    ::unlink(path.c_str());
    return failed(code);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int code = errno;
    ::unlink(path.c_str());
    return failed(code);
  }
  return LocalListener(path, std::move(socket), std::move(lock), std::move(wake));
}

OsResult<std::optional<LocalStream>> LocalListener::accept() {
  for (;;) {
    pollfd entries[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    // Tested before the socket, so a stop wins over clients still waiting in the backlog.
    if (entries[1].revents != 0) return std::optional<LocalStream>();
    if (entries[0].revents == 0) continue;
    // On Linux the accepted socket does not inherit the listener's non-blocking mode, so a read or
    // write without a deadline waits.
    UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // The client gave up between the wake-up and the accept, or a signal came in.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      return os_fail();
    }
    auto uid = peer_uid_of(connection.get());
    // Only this client is given up; returning the error would end the wait for the others as well.
    if (!uid) continue;
    return std::optional<LocalStream>(LocalStream(std::move(connection), *uid));
  }
}

void LocalListener::stop() noexcept {
  const std::uint64_t one = 1;
  // accept does not read the counter back, so the eventfd stays readable and later accept calls
  // return empty too.
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

OsResult<LocalStream> connect_local(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(OsError{ENAMETOOLONG});
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return os_fail();
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return os_fail();
  // Non-blocking only for the connect, so that a full backlog reads as busy instead of hanging.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  // Back to blocking mode, which read_line and write_all rely on when they have no deadline.
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_fail();
  auto uid = peer_uid_of(socket.get());
  if (!uid) return std::unexpected(uid.error());
  return LocalStream(std::move(socket), *uid);
}

// A non-blocking connect on a Unix socket gives EAGAIN when the listener's backlog is full, so a
// server is there but has no room yet.
bool connection_busy(const OsError& error) { return error.code == EAGAIN; }

}  // namespace vx::platform

/*
 * Keeps one running instance per user through a Unix socket in that user's private runtime folder.
 * SingleInstance::claim probes the socket under a file lock: if something answers, it sends this
 * start's arguments and working directory as one line of JSON and waits for an acknowledging byte;
 * otherwise it binds the socket and listens. After that, serve starts a thread that takes one
 * connection at a time, runs the handler on the parsed line and acknowledges. Both ends check the
 * peer's user id and work against a deadline.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/threads.hpp"
#include "platform/process.hpp"
#include "platform/umask.hpp"

namespace vx::desktop {
namespace {

using platform::UniqueFd;

constexpr std::size_t kMaxMessageBytes = 256 * 1024;
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr char kAck = '\x01';

// lstat does not follow a symbolic link, so a link to a good folder is refused as well. The mask
// 0077 picks the group and other bits: 0700 gives 0 and passes, 0750 gives 0050 and fails.
bool private_folder_of_ours(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must also hold the terminating zero: with Linux's 108 bytes, a path of 107 bytes fits
  // and one of 108 is refused rather than cut short.
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The peer of a connected socket must be this user, on either end of the hand-over.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on every round, so a signal does not extend the wait: interrupted two
    // seconds into five, the next poll gets about 3000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
    // default end the process. The kernel may take only part: 10000 bytes with 4000 accepted
    // leaves 6000 for the next round.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line (without its newline), at most kMaxMessageBytes.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > kMaxMessageBytes) return std::nullopt;
  }
}

UniqueFd new_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Connects without waiting: a unix socket either accepts into its backlog or refuses at once.
bool connect_to(int fd, const sockaddr_un& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  return wait_ready(fd, POLLOUT, std::chrono::steady_clock::now() + kExchangeTimeout);
}

std::optional<SecondStart> parse_second_start(const std::string& line) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends at the next check.
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto args = json.find("arguments");
  auto cwd = json.find("workingDirectory");
  if (args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondStart start;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    start.arguments.push_back(arg.get<std::string>());
  }
  start.working_directory = cwd->get<std::string>();
  return start;
}

Result<> hand_over(int fd, const SecondStart& self) {
  static const std::string kNoAnswer = "Voxtane is already running but did not answer.";
  if (!peer_is_same_user(fd)) {
    return fail("The instance socket belongs to another user.");
  }
  nlohmann::json message = {{"arguments", self.arguments}, {"workingDirectory", self.working_directory}};
  // dump escapes newlines inside strings, so the one added here is the only raw newline and
  // read_line can stop at it. Arguments may hold bytes that are not UTF-8; the replace handler
  // substitutes them where dump would otherwise throw.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  if (!write_all(fd, line, deadline)) return fail(kNoAnswer);
  char ack = 0;
  while (wait_ready(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n == 1 && ack == kAck) return {};
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  return fail(kNoAnswer);
}

}  // namespace

Result<std::filesystem::path> user_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    if (private_folder_of_ours(xdg)) return std::filesystem::path(xdg);
  }
  std::filesystem::path own = std::filesystem::temp_directory_path() / ("voxtane-" + std::to_string(::getuid()));
  // EEXIST is the normal case after the first run; the check below then decides whether the folder
  // may be used.
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Voxtane could not create its private runtime folder.");
  }
  // A folder someone else made (or made open) under the shared temporary folder is never used.
  if (!private_folder_of_ours(own)) {
    return fail("Voxtane's runtime folder is not private to this user.");
  }
  return own;
}

struct SingleInstance::Impl {
  std::filesystem::path path;
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread thread;

  // The thread sits in a poll without a timeout, so a byte through the pipe has to wake it before
  // the join. An exchange already under way is finished first, because the loop looks at the pipe
  // only between clients.
  ~Impl() {
    if (thread.joinable()) {
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_write.get(), &byte, 1);
      thread.join();
    }
    // claim also destroys an Impl without a listener, after handing over or failing; the file at
    // the path may then belong to the running instance and must stay.
    if (listener) ::unlink(path.c_str());
  }

  void answer(int fd, const std::function<void(SecondStart)>& handler) {
    if (!peer_is_same_user(fd)) return;
    auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
    auto line = read_line(fd, deadline);
    if (!line) return;
    auto start = parse_second_start(*line);
    if (!start) return;
    // The acknowledgement follows the handler, so a handler that throws leaves the second start
    // without an answer. Its running time counts against the deadline: after a handler of six
    // seconds write_all sends nothing.
    handler(std::move(*start));
    write_all(fd, std::string_view(&kAck, 1), deadline);
  }

  void listen_loop(const std::function<void(SecondStart)>& handler) noexcept {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) continue;
      try {
        answer(client.get(), handler);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Voxtane: a second start could not be handled: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Voxtane: a second start could not be handled.\n");
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

const std::filesystem::path& SingleInstance::socket_path() const { return impl_->path; }

Result<std::optional<SingleInstance>> SingleInstance::claim(std::string_view name, const SecondStart& self) {
  static const std::string kCannotListen = "Voxtane could not open its instance socket.";
  VX_ASSIGN_OR_RETURN(std::filesystem::path dir, user_runtime_dir());
  auto impl = std::make_unique<Impl>();
  impl->path = dir / std::string(name);
  auto addr = socket_address(impl->path);
  if (!addr) return fail(kCannotListen);

  // Two first starts at once must not both take the socket: check and bind under a lock.
  std::filesystem::path lock_path = impl->path;
  lock_path += ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Waits while another start holds the lock. It is kept until the listener is set up, so the
  // start that waited finds a live socket and hands over.
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return fail(kCannotListen);

  UniqueFd probe = new_socket();
  if (!probe) return fail(kCannotListen);
  if (connect_to(probe.get(), *addr)) {
    // The hand-over can take seconds and no longer touches the path, so other starts need not wait
    // for it.
    lock.reset();
    VX_RETURN_IF_ERROR(hand_over(probe.get(), self));
    return std::optional<SingleInstance>();
  }

  // Nobody answers: whatever is left at the path is a socket of an instance that ended.
  ::unlink(impl->path.c_str());
  impl->listener = new_socket();
  if (!impl->listener) return fail(kCannotListen);
  int bound = -1;
  {
    const auto mask_lock = platform::lock_umask();
    // The umask belongs to the whole process, hence the lock around its change. bind creates the
    // socket file with 0777 less the mask, here 0700.
    const mode_t old_mask = ::umask(0077);
    bound = ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    ::umask(old_mask);
  }
  if (bound != 0 || ::listen(impl->listener.get(), 16) != 0) {
    // An empty listener keeps ~Impl from unlinking a path that this instance does not serve.
    impl->listener.reset();
    return fail(kCannotListen);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(kCannotListen);
  impl->wake_read.reset(pipe_fds[0]);
  impl->wake_write.reset(pipe_fds[1]);
  return std::optional<SingleInstance>(SingleInstance(std::move(impl)));
}

// A later call while the thread exists changes nothing; the first handler stays. Starts that
// connect between claim and serve wait in the listen backlog until this thread accepts them, or
// give up at their own deadline.
void SingleInstance::serve(std::function<void(SecondStart start)> handler) {
  if (impl_->thread.joinable()) return;
  // The raw pointer stays valid when the SingleInstance is moved, because only the unique_ptr
  // moves, and ~Impl joins the thread before the Impl goes.
  impl_->thread = std::thread([impl = impl_.get(), handler = std::move(handler)]() noexcept { impl->listen_loop(handler); });
  set_thread_name(impl_->thread.native_handle(), thread_names::kInstanceListen);
}

}  // namespace vx::desktop

/*
 * Serves HTTPS on three loopback ports for client tests: an httplib server with scripted replies
 * and files, a raw TLS listener that sends given bytes unchanged, and a silent socket that never
 * accepts. Both TLS sides mint a certificate for the name the client asks for, signed by the
 * test's CA, and add the requests they read to one shared list. A single mutex guards the state
 * shared between the test and the server threads. Stopping sets a flag and wakes stalled or paced
 * answers, because the threads must end before sockets and contexts are released.
 */
#include "support/https_stand_in.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The largest piece of a body handed over at once: 600 KiB goes out as 256, 256 and 88 KiB.
constexpr std::size_t kPiece = 256 * 1024;
// A throttled answer is sent in this many pieces per second.
constexpr std::uint64_t kPiecesPerSecond = 20;

// Port 0 lets the kernel choose a free port, which `port_of` reads back, so parallel tests do not
// collide. The caller owns the descriptor.
int listen_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("stand-in: bind");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// "example.com:443" becomes "example.com" and "[::1]:443" becomes "[::1]". A bare "[::1]" stays
// whole, because a bracket follows its last colon.
std::string host_without_port(std::string host) {
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
  return host;
}

std::string lower(std::string text) {
  // The unsigned parameter matters: `std::tolower` is undefined for negative values, which a plain
  // char above 127 may have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A path below the root made only of real names.
std::optional<fs::path> file_below(const fs::path& root, const std::string& path) {
  if (root.empty() || path.size() < 2 || path.front() != '/') return std::nullopt;
  // Normalising first resolves inner dots: "/a/../b" becomes "b", while "/../b" still begins with
  // ".." and is refused. "//b" leaves the absolute "/b" and is refused too.
  const fs::path rel = fs::path(path.substr(1)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  const fs::path full = root / rel;
  if (!fs::is_regular_file(full)) return std::nullopt;
  return full;
}

}  // namespace

struct HttpsStandIn::Impl {
  const TestCa& ca;
  StandInOptions options;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, X509Handle> certs;
  std::map<std::string, ScriptedReply> scripts;
  std::map<std::string, std::string> raw_scripts;
  std::vector<SeenRequest> seen;

  std::unique_ptr<httplib::SSLServer> server;
  std::thread server_thread;
  int port = 0;

  SSL_CTX* raw_ctx = nullptr;
  int raw_fd = -1;
  // `raw_loop` blocks in poll, which a condition variable cannot interrupt; a byte written here
  // does.
  int wake_pipe[2] = {-1, -1};
  std::thread raw_thread;
  std::vector<std::thread> raw_connections;
  // Descriptors of raw connections still being served, kept so that `stop` can break their
  // blocking reads.
  std::set<int> raw_open;

  // Listened on but never accepted: the kernel completes the TCP connection, and the client then
  // waits for a handshake that gets no answer.
  int silent_fd = -1;

  Impl(const TestCa& ca_, StandInOptions options_) : ca(ca_), options(std::move(options_)) {}

  // OpenSSL takes a plain function, so the object arrives through `self`. Returning 0 fails the
  // handshake. A client that sends no server name, as is usual for a bare address, gets the
  // certificate for 127.0.0.1. The certificates share one leaf key.
  static int on_certificate(SSL* ssl, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    X509* cert = impl->certificate_for(name != nullptr ? name : "127.0.0.1");
    if (cert == nullptr) return 0;
    return SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, impl->ca.leaf_key()) == 1 ? 1 : 0;
  }

  X509* certificate_for(const std::string& name) {
    const std::lock_guard lock(mutex);
    auto it = certs.find(name);
    if (it == certs.end()) {
      // Called from inside OpenSSL's C code, which an exception must not cross; a null pointer
      // reports the failure instead.
      try {
        it = certs.emplace(name, ca.mint(name)).first;
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    return it->second.get();
  }

  void prepare_context(SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_cert_cb(&ctx, &Impl::on_certificate, this);
  }

  void record(SeenRequest request) {
    const std::lock_guard lock(mutex);
    if (options.request_log) {
      // Opened and closed for each request while the mutex is held, so lines do not mix and a
      // reader sees each one as soon as the request is recorded.
      std::ofstream log(*options.request_log, std::ios::app);
      log << request.host << ' ' << request.path << '\n';
    }
    seen.push_back(std::move(request));
  }

  // Waits until `until` passes or the stand-in stops; false when it stops.
  bool pause_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    // `wait_until` returns the predicate's value: false when the time simply passes, which the
    // negation turns into true for "go on".
    return !wake.wait_until(lock, until, [this] { return stopping; });
  }
  void stall() {
    // Waiting releases the mutex, so other requests are still served while this one hangs.
    std::unique_lock lock(mutex);
    wake.wait(lock, [this] { return stopping; });
  }

  // The first match answers: the responder, a script for the path, a redirect, a file, then 404.
  // Recording comes before all of them, so a request that stalls or is dropped is still listed.
  void handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest request{host_without_port(req.get_header_value("Host")), req.path, req.method, {}, req.body};
    for (const auto& [name, value] : req.headers) request.headers.emplace(lower(name), value);
    if (const std::size_t mark = req.target.find('?'); mark != std::string::npos) request.query = req.target.substr(mark + 1);
    record(request);
    std::optional<ScriptedReply> reply;
    // Called without the mutex, so a responder may itself call `script` or `requests`, which lock
    // it.
    if (options.responder) reply = options.responder(request);
    if (reply) return play(*reply, res);

    std::uint64_t slow = 0;
    {
      const std::lock_guard lock(mutex);
      // The reply is copied under the lock, so a later `script` call cannot change an answer
      // already being sent.
      if (auto it = scripts.find(req.path); it != scripts.end()) reply = it->second;
      // Keys in `slow` have no leading slash: "/a.bin" is looked up as "a.bin".
      if (auto it = options.slow.find(req.path.substr(1)); it != options.slow.end()) slow = it->second;
    }
    if (reply) return play(*reply, res);
    if (req.path.starts_with("/redirect/")) {
      res.set_redirect("https://" + req.path.substr(10), 302);
      return;
    }
    if (auto file = file_below(options.root, req.path)) return serve_file(*file, slow, res);
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  }

  // Sends `source` bytes from `offset`, in pieces paced to `bytes_per_second` when it is set;
  // false when the stand-in stops first.
  template <typename Source>
  bool send_paced(Source&& source, std::size_t offset, std::size_t length, std::uint64_t bytes_per_second,
                  httplib::DataSink& sink) {
    // Each call sends one piece, and httplib calls again with the next offset. At 1,000,000 bytes
    // per second a piece is 1,000,000 / 20 = 50,000 bytes, sent after a 50 ms pause. Rates below
    // 20 would round to 0, so at least one byte is sent.
    std::size_t n = std::min(length, kPiece);
    if (bytes_per_second > 0) {
      n = std::min<std::size_t>(n, std::max<std::uint64_t>(1, bytes_per_second / kPiecesPerSecond));
      if (!pause_until(std::chrono::steady_clock::now() + 1000ms / kPiecesPerSecond)) return false;
    }
    std::string piece = source(offset, n);
    return !piece.empty() && sink.write(piece.data(), piece.size());
  }

  void serve_file(const fs::path& file, std::uint64_t bytes_per_second, httplib::Response& res) {
    // httplib runs the provider after this method has returned and needs it copyable, so the
    // stream is shared rather than captured directly.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    const std::size_t size = fs::file_size(file);
    auto read_at = [in](std::size_t offset, std::size_t n) {
      std::string piece(n, '\0');
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(piece.data(), static_cast<std::streamsize>(n));
      // Cuts the piece to what was really read; an empty one makes `send_paced` give up.
      piece.resize(static_cast<std::size_t>(in->gcount()));
      return piece;
    };
    res.set_content_provider(size, "application/octet-stream",
                             [this, read_at, bytes_per_second](std::size_t offset, std::size_t length,
                                                               httplib::DataSink& sink) {
                               return send_paced(read_at, offset, length, bytes_per_second, sink);
                             });
  }

  void play(const ScriptedReply& reply, httplib::Response& res) {
    if (reply.stall_before_head) stall();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // The caller's reply is gone by the time a provider runs, so the lambdas keep the body alive
    // through this pointer and carry their own copy of `reply`.
    auto body = std::make_shared<std::string>(reply.body);
    auto slice = [body](std::size_t offset, std::size_t n) { return body->substr(offset, n); };
    if (reply.chunked) {
      // No length is declared here; `done` marks the end once the offset reaches the body's size.
      // This branch returns before the stall and drop limits, which apply only to answers with a
      // declared length.
      res.set_chunked_content_provider(
          "application/octet-stream", [this, body, slice, reply](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            return send_paced(slice, offset, body->size() - offset, reply.bytes_per_second, sink);
          });
      return;
    }
    if (reply.stall_after_bytes || reply.drop_after_bytes || reply.bytes_per_second > 0) {
      // With a body of 100 bytes and `drop_after_bytes` 40, the header promises 100, the first
      // call sends min(100, 40) = 40, and the next one, at offset 40, refuses.
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, slice, reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (reply.stall_after_bytes && offset >= *reply.stall_after_bytes) {
                                   stall();
                                   return false;
                                 }
                                 // Refusing to go on closes the connection short of the declared length.
                                 if (reply.drop_after_bytes && offset >= *reply.drop_after_bytes) return false;
                                 std::size_t n = length;
                                 if (reply.stall_after_bytes) n = std::min(n, *reply.stall_after_bytes - offset);
                                 if (reply.drop_after_bytes) n = std::min(n, *reply.drop_after_bytes - offset);
                                 return send_paced(slice, offset, n, reply.bytes_per_second, sink);
                               });
      return;
    }
    res.set_content(reply.body, "application/octet-stream");
  }

  void raw_loop() {
    while (true) {
      pollfd fds[2] = {{raw_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so a stop wins over a connection that is waiting at the same
      // moment.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(raw_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Held until the thread is stored: the new thread erases its descriptor under the same
      // mutex, so the erase cannot come before the insert.
      const std::lock_guard lock(mutex);
      if (stopping) {
        ::close(client);
        return;
      }
      raw_open.insert(client);
      raw_connections.emplace_back([this, client] { serve_raw(client); });
    }
  }

  void serve_raw(int client) {
    SSL* ssl = SSL_new(raw_ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers, or about 64 KiB; a request body is not
      // collected.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      SeenRequest request;
      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, giving method "GET" and path "/a". A query
      // stays part of the path here, so raw scripts must be registered with it.
      const std::size_t sp1 = head.find(' ');
      const std::size_t sp2 = head.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        request.method = head.substr(0, sp1);
        request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      // `at` stands on the line break before each header, which skips the request line. The empty
      // last line has no colon and adds nothing.
      for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        const std::size_t end = head.find("\r\n", at + 2);
        if (end == std::string::npos) break;
        const std::string line = head.substr(at + 2, end - at - 2);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          request.headers.emplace(lower(line.substr(0, colon)), value);
        }
        at = end;
      }
      request.host = host_without_port(request.headers["host"]);
      // Copied first, because the request is moved away on the next line.
      const std::string path = request.path;
      record(std::move(request));
      std::string bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      {
        const std::lock_guard lock(mutex);
        if (auto it = raw_scripts.find(path); it != raw_scripts.end()) bytes = it->second;
      }
      // SSL_write may take only part and counts in int, so the reply goes out in steps of at most
      // 1 MiB.
      for (std::size_t sent = 0; sent < bytes.size();) {
        const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Erasing and closing under one lock keeps `stop` from shutting down a descriptor number that
    // has since been reused.
    const std::lock_guard lock(mutex);
    raw_open.erase(client);
    ::close(client);
  }

  void start() {
    server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
      prepare_context(ctx);
      return true;
    });
    if (!server->is_valid()) throw std::runtime_error("stand-in: server");
    // An idle kept-alive connection occupies a worker thread; one second bounds how long that can
    // delay the join in `stop`.
    server->set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("stand-in: bind");
    server_thread = std::thread([this] { server->listen_after_bind(); });
    // A stop() that comes before the accept loop runs is lost and the loop never ends: a stand-in
    // that is dropped unused must still stop.
    const auto ready_by = std::chrono::steady_clock::now() + 10s;
    while (!server->is_running()) {
      if (std::chrono::steady_clock::now() > ready_by) throw std::runtime_error("stand-in: listen");
      std::this_thread::sleep_for(1ms);
    }

    // The context, pipe and socket must exist before `raw_thread` starts, since it uses them
    // without locking.
    raw_ctx = SSL_CTX_new(TLS_server_method());
    if (raw_ctx == nullptr) throw std::runtime_error("stand-in: raw context");
    prepare_context(*raw_ctx);
    if (::pipe2(wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("stand-in: pipe");
    raw_fd = listen_loopback(16);
    raw_thread = std::thread([this] { raw_loop(); });

    silent_fd = listen_loopback(16);
  }

  // Also cleans up after a `start` that failed halfway, so each step checks whether its thread,
  // socket or context exists.
  void stop() {
    {
      const std::lock_guard lock(mutex);
      // Set under the mutex, so a thread between testing the flag and falling asleep cannot miss
      // the wake-up.
      stopping = true;
    }
    wake.notify_all();
    if (server) server->stop();
    if (server_thread.joinable()) server_thread.join();
    if (wake_pipe[1] >= 0) (void)!::write(wake_pipe[1], "x", 1);
    // Once this thread has ended, no connection can be added, so `raw_connections` can be walked
    // without the lock.
    if (raw_thread.joinable()) raw_thread.join();
    {
      const std::lock_guard lock(mutex);
      // Shutting down makes a blocked read or write return. The lock is released before the joins,
      // because each connection thread needs it to finish.
      for (int fd : raw_open) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : raw_connections) t.join();
    // Closed only after the joins, while no thread can still be using them.
    for (int fd : {raw_fd, silent_fd, wake_pipe[0], wake_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (raw_ctx != nullptr) SSL_CTX_free(raw_ctx);
  }
};

HttpsStandIn::HttpsStandIn(const TestCa& ca, StandInOptions options)
    : impl_(std::make_unique<Impl>(ca, std::move(options))) {
  try {
    impl_->start();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the test program.
    impl_->stop();
    throw;
  }
}

HttpsStandIn::~HttpsStandIn() { impl_->stop(); }

int HttpsStandIn::port() const { return impl_->port; }
int HttpsStandIn::raw_port() const { return port_of(impl_->raw_fd); }
int HttpsStandIn::silent_port() const { return port_of(impl_->silent_fd); }
std::string HttpsStandIn::connect_to() const { return fmt::format("::127.0.0.1:{}", port()); }
std::string HttpsStandIn::raw_connect_to() const { return fmt::format("::127.0.0.1:{}", raw_port()); }
std::string HttpsStandIn::silent_connect_to() const { return fmt::format("::127.0.0.1:{}", silent_port()); }

// A second script for the same path replaces the first, also while the server is running.
void HttpsStandIn::script(const std::string& path, ScriptedReply reply) {
  const std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::move(reply);
}

void HttpsStandIn::script_raw(const std::string& path, std::string bytes) {
  const std::lock_guard lock(impl_->mutex);
  impl_->raw_scripts[path] = std::move(bytes);
}

std::vector<SeenRequest> HttpsStandIn::requests() const {
  const std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can examine it while further requests arrive.
  return impl_->seen;
}

}  // namespace vx::test

/*
 * Runs a real server on a Unix socket in a temporary directory and talks to it as a client would,
 * with raw bytes. The fixture builds a dispatcher around one command, `get_state`, which counts
 * its runs and then fails, so a test can tell from the count whether a command ran and from the
 * reply what the client was told. Most tests finish with a ping on a fresh connection, to show
 * that the case before it did no lasting harm to the server. Later tests fill the connection limit
 * with silent peers, and the last one calls `answer_request` directly without a socket.
 */
#include "cli_server/server.hpp"
#include "commands/rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli_server {
namespace {

using namespace std::chrono_literals;

// Counts the runs of a command body and lets a test wait for them.
struct Runs {
  // Guards `count`, which is raised on a thread of the server and awaited on the test's thread.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait_for(int expected) {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so a run that finished before the call is not
    // missed. It is true if `expected` was reached, false after ten seconds.
    return changed.wait_for(lock, 10s, [&] { return count >= expected; });
  }
};

class CliServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<commands::Row> rows;
    // The row fails on purpose after counting: the failure text shows up only in replies that
    // waited for the command, while the count shows that it ran. It captures `this`, so the
    // fixture must outlive any run.
    rows.push_back({"get_state", [this](const commands::Arguments&, const commands::Caller&) -> Result<commands::Answer> {
                      runs_.add();
                      return fail("The state cannot be read.");
                    }});
    auto table = commands::RowTable::create(std::move(rows));
    ASSERT_TRUE(table) << table.error();
    // The identity given here is what a ping returns: version 0.28.8 and pid 99, not the pid of
    // the test process.
    auto dispatcher = Dispatcher::create(std::make_shared<const commands::RowTable>(std::move(*table)), [] { return true; },
                                         AppIdentity{"0.28.8", 99});
    ASSERT_TRUE(dispatcher) << dispatcher.error();
    dispatcher_ = std::make_shared<const Dispatcher>(std::move(*dispatcher));
    start_server(platform::current_user_id());
  }

  void start_server(std::uint32_t allowed_uid) {
    // The old server has to go first, since a second one on the same path is refused while the
    // first still serves.
    server_.reset();
    auto server = CliServer::start(dispatcher_, ServerOptions{path_, allowed_uid, &pool_});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  // Sends raw bytes on a fresh connection and returns everything the server wrote back.
  std::string exchange(std::string_view bytes) {
    // A failed connection is reported and then returned as an empty string, because the fatal
    // assertions cannot be used in a function that returns a value.
    auto stream = platform::connect_local(path_);
    EXPECT_TRUE(stream);
    if (!stream) return {};
    (void)stream->write_all(bytes);
    // A read failure is returned as text, so the caller's comparison fails and shows the reason.
    // The result of the write above is dropped because the server may answer and close before it
    // has taken all the bytes.
    auto reply = stream->read_line(1 << 20, 8192);
    if (!reply) return "<read failed: " + platform::describe_os_error(reply.error()) + ">";
    // Nothing follows the line: the end of the stream, or a reset when request bytes were left unread.
    auto rest = stream->read_line(1 << 20, 8192);
    EXPECT_TRUE(!rest || rest->empty()) << "the server writes one line and closes";
    return *reply;
  }

  // Uses a new connection through the path, so it fails if the server stopped, if it is stuck, or
  // if its socket file is gone.
  void expect_still_serving() {
    EXPECT_EQ(exchange(R"({"version":1,"command":"ping"})" "\n"),
              R"({"ok":true,"result":{"pid":99,"protocol":1,"version":"0.28.8"}})" "\n");
  }

  // Members are destroyed in reverse order, so the directory is still there when the server shuts
  // down and removes its socket. `path_` is built from it and must come after it.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "Voxtane-cli-test";
  // Declared ahead of the pool and the dispatcher because command bodies still running there use
  // it.
  Runs runs_;
  // Before the server, so that it outlives the server's tasks.
  TaskPool pool_;
  std::shared_ptr<const Dispatcher> dispatcher_;
  std::unique_ptr<CliServer> server_;
};

TEST_F(CliServerTest, RawProtocolCasesAreAnsweredAndTheServerKeepsServing) {
  struct Case {
    std::string request;
    std::string reply_start;
  };
  // The order of checks shows in the replies: a record that does not parse is refused before its
  // version is looked at, so `{"version":2}` is told about the missing `command`. In the doubled
  // record the first object is 30 characters long, which puts the trailing text at column 31. For
  // `nope` the unknown name is reported, not the array given as `args`.
  const Case cases[] = {
      {R"({"version":2,"command":"ping"})" "\n",
       R"({"ok":false,"error":"This Voxtane speaks CLI protocol 1, but the CLI sent 2. Use the voxtane-cli installed with the app."})"
       "\n"},
      {R"({"version":2})" "\n",
       R"({"ok":false,"error":"The request is not valid JSON: missing field `command` at line 1 column 13"})" "\n"},
      {R"({"version":1,"command":"ping"}{"version":1,"command":"ping"})" "\n",
       R"({"ok":false,"error":"The request is not valid JSON: trailing characters at line 1 column 31"})" "\n"},
      {"\n", R"({"ok":false,"error":"The request is not valid JSON: EOF while parsing)"},
      {"{\"version\":1,\"command\":\"ping\xff\"}\n",
       R"({"ok":false,"error":"Cannot read the request: stream did not contain valid UTF-8"})" "\n"},
      {R"({"version":1,"command":"nope","args":[1]})" "\n",
       R"({"ok":false,"error":"Unknown command `nope`. Run `voxtane-cli commands` for the list."})" "\n"},
      {R"({"version":1,"command":"get_state"})" "\n", R"({"ok":false,"error":"The state cannot be read."})" "\n"},
      // Only the first line of a connection counts.
      {R"({"version":1,"command":"commands"})" "\n" R"({"version":1,"command":"nope"})" "\n",
       R"({"ok":true,"result":[{"args":"","command":"ping"},{"args":"","command":"commands"},{"args":"","command":"get_state"},)"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(c.request);
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << c.request << " -> " << reply;
    expect_still_serving();
  }
}

TEST_F(CliServerTest, OverLimitRequestIsCutAndRefused) {
  // There is no newline in these bytes and the client keeps its side open, so the reply can come
  // in good time only because the server stops reading at its limit and parses what it has.
  std::string huge(kMaxRequestBytes + 100, 'x');
  const std::string reply = exchange(huge);
  EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":"The request is not valid JSON: )")) << reply.substr(0, 200);
  expect_still_serving();
}

TEST_F(CliServerTest, ClientThatClosesAtOnceLeavesTheServerServing) {
  // The returned stream is a temporary, so the connection closes again before the next round
  // starts.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(platform::connect_local(path_));
  expect_still_serving();
}

TEST_F(CliServerTest, DetachedRequestsAnswerAtOnceAndRunOnTheirOwn) {
  // The reply says only that the command was started; the failure that `get_state` ends with does
  // not reach the client.
  EXPECT_EQ(exchange(R"({"version":1,"command":"get_state","detach":true})" "\n"),
            R"({"ok":true,"result":{"started":true}})" "\n");
  // The run may come after the reply, so it has to be awaited before the count means anything.
  EXPECT_TRUE(runs_.wait_for(1));
  EXPECT_EQ(exchange(R"({"version":1,"command":"ping","detach":true})" "\n"), R"({"ok":true,"result":{"started":true}})" "\n");
  // An unknown name is refused at once even with `detach`, instead of being reported as started.
  EXPECT_EQ(exchange(R"({"version":1,"command":"nope","detach":true})" "\n"),
            R"({"ok":false,"error":"Unknown command `nope`. Run `voxtane-cli commands` for the list."})" "\n");
}

TEST_F(CliServerTest, AnotherUsersConnectionGetsNoReply) {
  // The test cannot change its own user here, so the server is told to expect a different one,
  // which makes this process the stranger.
  start_server(platform::current_user_id() + 1);
  auto stream = platform::connect_local(path_);
  ASSERT_TRUE(stream);
  (void)stream->write_all(R"({"version":1,"command":"get_state"})" "\n");
  auto reply = stream->read_line(1 << 20, 8192);
  // Closed without a line: either a clean end or a reset because the request was never read.
  EXPECT_TRUE(!reply || reply->empty()) << *reply;
  EXPECT_EQ(runs_.count, 0);
}

TEST_F(CliServerTest, RealProcessOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  constexpr uid_t kNobody = 65534;
  // Let the other user reach the socket, so that only the peer check stands in the way.
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(path_.c_str(), 0666);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  const char request[] = "{\"version\":1,\"command\":\"get_state\"}\n";

  // The address and the request are prepared before the fork, so the child has nothing to
  // allocate.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, because a process that has given up root may no longer
  // change its group.
  if (child == 0) {
    // Only plain system calls between fork and _exit.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char reply[256];
    // Zero means the server closed and a negative result means a reset; both count as no reply and
    // exit with 0.
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(got > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid failed, 11 connect failed, 12 got a reply";
  EXPECT_EQ(runs_.count, 0);
  expect_still_serving();
}

TEST_F(CliServerTest, SecondServerOfTheNameCannotStart) {
  auto second = CliServer::start(dispatcher_, ServerOptions{path_, platform::current_user_id(), &pool_});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another Voxtane already serves " + path_.string() + ".");
  // This connects through the path, so it also shows that the refused start left the first
  // server's socket file in place.
  expect_still_serving();
  EXPECT_TRUE(server_->serving());
}

TEST_F(CliServerTest, StoppingEndsWaitingConnectionsAndRemovesTheName) {
  auto waiting = platform::connect_local(path_);
  ASSERT_TRUE(waiting);
  // Half a line with no newline keeps the server waiting for the rest, which is the state that
  // stopping must be able to end.
  ASSERT_TRUE(waiting->write_all(R"({"version":1,)"));
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto reply = waiting->read_line(1 << 20, 8192);
  EXPECT_TRUE(!reply || reply->empty());
}

// Peers that connect and then send nothing, or half a request line, and never more.
std::vector<platform::LocalStream> connect_stuck_peers(const std::filesystem::path& path, int count) {
  // The caller must keep the returned streams, since dropping one closes its connection and the
  // peer is no longer stuck. On a failed connection the list comes back short, so callers check
  // its size.
  std::vector<platform::LocalStream> peers;
  for (int i = 0; i < count; ++i) {
    auto peer = platform::connect_local(path);
    EXPECT_TRUE(peer) << i;
    if (!peer) break;
    // Odd positions send half a line: 35 of 70 peers do so and the other 35 stay silent.
    if (i % 2 == 1) {
      EXPECT_TRUE(peer->write_all(R"({"version":1,"comm)"));
    }
    peers.push_back(std::move(*peer));
  }
  return peers;
}

// The text contains `)"`, which would end a plain raw string early, hence the `x` delimiter. The
// wording and the number 110 are those of Linux.
constexpr std::string_view kTimedOutReply =
    R"x({"ok":false,"error":"Cannot read the request: Connection timed out (os error 110)"})x" "\n";

TEST_F(CliServerTest, StuckPeersCannotHoldTheServer) {
  struct Case {
    int peers;
    std::chrono::seconds ping_within;
  };
  // One stuck peer holds nothing up; 70 fill every connection in service (64) and the rest wait in
  // the backlog, so a ping waits at most for the first request time limit to pass.
  for (const Case c : {Case{1, 2s}, Case{70, 20s}}) {
    SCOPED_TRACE(c.peers);
    std::vector<platform::LocalStream> peers = connect_stuck_peers(path_, c.peers);
    ASSERT_EQ(peers.size(), static_cast<std::size_t>(c.peers));
    const auto began = std::chrono::steady_clock::now();
    auto ping = platform::connect_local(path_);
    ASSERT_TRUE(ping);
    ASSERT_TRUE(ping->write_all(R"({"version":1,"command":"ping"})" "\n"));
    // The read may take five seconds longer than allowed, so a slightly late reply still arrives
    // and is reported as late by the check on `waited`.
    auto pong = ping->read_line(1 << 20, 8192, began + c.ping_within + 5s);
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(pong) << platform::describe_os_error(pong.error());
    EXPECT_EQ(*pong, R"({"ok":true,"result":{"pid":99,"protocol":1,"version":"0.28.8"}})" "\n");
    EXPECT_LT(waited, c.ping_within);
    // Every stuck peer hears why its connection ends, within two request time limits.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      // With 70 peers, 64 time out after the first limit. The other six are taken into service
      // only then and need a second limit of their own; ten seconds are slack.
      auto reply = peers[i].read_line(1 << 20, 8192, began + 2 * kRequestTimeLimit + 10s);
      ASSERT_TRUE(reply) << i << ": " << platform::describe_os_error(reply.error());
      EXPECT_EQ(*reply, kTimedOutReply) << i;
    }
    // Shows that the peers were not cut off early. The clock was started after they had connected,
    // so one second is allowed for the time already spent.
    EXPECT_GE(std::chrono::steady_clock::now() - began, kRequestTimeLimit - 1s);
  }
  expect_still_serving();
}

TEST_F(CliServerTest, QuitEndsInTimeWhileStuckPeersHoldEveryConnection) {
  std::vector<platform::LocalStream> peers = connect_stuck_peers(path_, 70);
  ASSERT_EQ(peers.size(), 70u);
  // The server has taken the first 64 into service.
  ASSERT_TRUE(test::wait_until([&] { return pool_.thread_count() == kMaxConnections; }, 10s));
  const auto began = std::chrono::steady_clock::now();
  // `stop` is given a deadline and must report success, although 64 connections are still waiting
  // for input and six more are queued.
  EXPECT_TRUE(server_->stop(began + kStopLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A complete drain means that no connection task was left behind in the pool.
  EXPECT_TRUE(pool_.drain(std::chrono::steady_clock::now() + 5s).complete);
}

TEST(CliAnswerTest, ReadFailuresAreReported) {
  auto dispatcher = Dispatcher::create({}, [] { return true; }, AppIdentity{});
  ASSERT_TRUE(dispatcher);
  // If this starter were called, its text would appear in the reply and the comparison would fail.
  const JobStarter never = [](CliRequest) -> Result<> { return fail("unexpected"); };
  EXPECT_EQ(answer_request(*dispatcher, std::unexpected(platform::OsError{ECONNRESET}), never),
            R"x({"ok":false,"error":"Cannot read the request: Connection reset by peer (os error 104)"})x" "\n");
  const JobStarter refuse = [](CliRequest) -> Result<> { return fail("Cannot start a thread for the command."); };
  // With `detach` the starter's failure becomes the reply, so the client is not told that the
  // command started. The request has no newline here and is still accepted.
  EXPECT_EQ(answer_request(*dispatcher, std::string(R"({"version":1,"command":"ping","detach":true})"), refuse),
            R"({"ok":false,"error":"Cannot start a thread for the command."})" "\n");
}

}  // namespace
}  // namespace vx::cli_server

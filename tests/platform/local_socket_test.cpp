/*
 * Checks the private runtime folder, reading lines from a local stream, and the listener that owns
 * a socket name. The folder tests steer the choice through environment variables and look at the
 * permissions left on disk. The listener tests compare a name held by LocalListener with sockets
 * made by hand through raw_listener, which stand for a crashed server, a foreign program and a
 * server too busy to answer. Streams come from socketpair or connect_local, and much of the
 * checking is on the exact error text or code.
 */
#include "platform/local_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

// Looks at the name itself and does not follow a link. The mask keeps the set-id and sticky bits
// too, so comparing with 0700 also shows that none of them is set.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A listener made by hand, as a program that knows nothing of the lock file would make it.
UniqueFd raw_listener(const std::filesystem::path& path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed address supplies the terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A negative backlog leaves the socket bound but not listening, while 0 still listens, with the
  // shortest queue.
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
  }
  return fd;
}

// These tests expect the folder to come from the environment or the cache, so they cannot run
// where the system provides one. Each test gets a new dir_, made before SetUp decides whether to
// skip.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists("/run/user/" + std::to_string(::geteuid()))) {
      GTEST_SKIP() << "this machine has a runtime folder of its own for the user";
    }
  }
  test::TempDir dir_;
};

TEST_F(RuntimeFolderTest, PrivateXdgRuntimeDirIsUsedAsItIs) {
  const auto runtime = dir_ / "runtime";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
  EXPECT_EQ(user_runtime_folder(true).value(), runtime);
}

TEST_F(RuntimeFolderTest, FallsBackToAPrivateFolderUnderTheCache) {
  const auto shared = dir_ / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  const auto cache = dir_ / "cache";
  test::ScopedEnv cache_env("XDG_CACHE_HOME", cache.string());
  const auto expected = cache / "voxtane-runtime";

  // A folder that others can enter, a variable that is not set and a relative path are all passed
  // over for the cache folder.
  for (std::optional<std::string> runtime : {std::optional<std::string>(shared.string()), std::optional<std::string>(),
                                             std::optional<std::string>("relative/dir")}) {
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    // Only forming the path creates nothing.
    EXPECT_EQ(user_runtime_folder(false).value(), expected);
    EXPECT_FALSE(std::filesystem::exists(expected));
  }
  // The loop's own setting ended with each round, so the variable is set again for the calls that
  // create the folder.
  test::ScopedEnv env("XDG_RUNTIME_DIR", shared.string());
  EXPECT_EQ(user_runtime_folder(true).value(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);

  // A folder left wider is tightened; a link in its place is refused.
  ::chmod(expected.c_str(), 0755);
  EXPECT_TRUE(user_runtime_folder(true));
  EXPECT_EQ(mode_of(expected), 0700u);
  std::filesystem::remove(expected);
  // The link leads to a real folder, so following it would appear to work; the error shows that
  // the link itself is judged.
  std::filesystem::create_directory_symlink(shared, expected);
  auto refused = user_runtime_folder(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot prepare the private runtime folder " + expected.string() +
                                 ": Not a directory (os error 20)");
}

TEST(LocalSocketTest, ReadLineStopsAtTheLineFeedTheEndOrTheLimit) {
  struct Case {
    std::string sent;
    std::size_t limit;
    std::size_t buffer;
    std::string expected;
  };
  // The line feed belongs to the result, and whatever follows it is left out. The buffer size must
  // not change the answer: with limit 4 and buffer 3, "0123456789" gives "0123". A peer that
  // closes without sending gives an empty line, not an error.
  const Case cases[] = {
      {"first\nsecond\n", 100, 8192, "first\n"},
      {"first\nsecond\n", 100, 1, "first\n"},
      {"no line feed", 100, 4, "no line feed"},
      {"0123456789\n", 4, 3, "0123"},
      {"", 100, 8192, ""},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    LocalStream reader{UniqueFd{fds[0]}, 0};
    LocalStream writer{UniqueFd{fds[1]}, 0};
    // Writing before anyone reads works in one thread because these few bytes fit in the socket's
    // buffer.
    ASSERT_TRUE(writer.write_all(c.sent));
    // Replacing the stream closes the writing end. Without that, the rows that have no line feed
    // would wait for more bytes for ever.
    writer = LocalStream();
    EXPECT_EQ(reader.read_line(c.limit, c.buffer).value(), c.expected) << c.sent;
  }
}

TEST(LocalSocketTest, ListenerOwnsItsNameAndReportsPeers) {
  test::TempDir dir;
  const auto path = dir / "Voxtane-cli-test";
  {
    auto listener = LocalListener::bind_exclusive(path);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(mode_of(path), 0600u);
    auto second = LocalListener::bind_exclusive(path);
    ASSERT_FALSE(second);
    // This text is for a name held by another LocalListener; a foreign listener gets a different
    // one in the next test.
    EXPECT_EQ(second.error(), "Another Voxtane already serves " + path.string() + ".");

    auto client = connect_local(path);
    ASSERT_TRUE(client) << describe_os_error(client.error());
    EXPECT_EQ(client->peer_uid(), current_user_id());
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ((*accepted)->peer_uid(), current_user_id());

    // The stop may arrive before accept begins or while it waits. Either way accept must return
    // successfully, with no stream in it.
    std::thread stopper([&] { listener->stop(); });
    auto after_stop = listener->accept();
    stopper.join();
    ASSERT_TRUE(after_stop);
    EXPECT_FALSE(after_stop->has_value());
  }
  // Dropping the listener removes the name.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto missing = connect_local(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(describe_os_error(missing.error()), "No such file or directory (os error 2)");
}

TEST(LocalSocketTest, StaleSocketIsReplacedButALiveOneOrAFileIsNot) {
  test::TempDir dir;
  const auto stale = dir / "stale";
  raw_listener(stale, -1);  // bound, never listening, closed: what a crashed server leaves
  auto replaced = LocalListener::bind_exclusive(stale);
  ASSERT_TRUE(replaced) << replaced.error();
  // Connecting shows that the new listener really answers at the name, not just that binding
  // succeeded.
  EXPECT_TRUE(connect_local(stale));

  const auto live = dir / "live";
  // Nobody accepts on this socket, so the backlog leaves room for connections to wait, including
  // the one that shows the refused bind left the name working.
  UniqueFd foreign = raw_listener(live, 4);
  auto refused = LocalListener::bind_exclusive(live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Another program already serves " + live.string() + ".");
  EXPECT_TRUE(connect_local(live));

  const auto file = dir / "file";
  test::write_text_file(file, "not a socket");
  auto not_socket = LocalListener::bind_exclusive(file);
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error(), file.string() + " exists and is not a socket.");
  EXPECT_EQ(test::read_text_file(file), "not a socket");

  // On Linux a socket path has room for 108 bytes with its terminator, so 120 letters are too many
  // whatever the folder is called.
  auto too_long = LocalListener::bind_exclusive(dir / std::string(120, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().ends_with(" is too long.")) << too_long.error();
}

TEST(LocalSocketTest, AFullBacklogReadsAsBusy) {
  test::TempDir dir;
  const auto path = dir / "full";
  // Linux lets one connection wait even with a backlog of 0, so with nobody accepting, a later
  // attempt in the loop is refused. The eight rounds are only an upper bound.
  UniqueFd listener = raw_listener(path, 0);
  std::vector<LocalStream> held;
  std::optional<OsError> refusal;
  for (int i = 0; i < 8 && !refusal; ++i) {
    auto connected = connect_local(path);
    if (connected) {
      held.push_back(std::move(*connected));
    } else {
      refusal = connected.error();
    }
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(connection_busy(*refusal)) << describe_os_error(*refusal);
  // A name that does not exist must not read as busy, or a caller would take an absent server for
  // an occupied one.
  EXPECT_FALSE(connection_busy(OsError{ENOENT}));
}

}  // namespace
}  // namespace vx::platform

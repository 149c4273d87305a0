#include "platform/pipe_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The bytes waiting in a pipe.
int pending(const UniqueFd& read_end) {
  int count = 0;
  EXPECT_EQ(::ioctl(read_end.get(), FIONREAD, &count), 0);
  return count;
}

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A read that finds only part of its bytes waits for the rest; the end of the pipe before the last
// byte is ENODATA.
TEST(PipeIoTest, ReadsWholeLengthsAcrossShortWrites) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    Pipe pipe;
    auto wake = WakeSignal::create();
    ASSERT_TRUE(wake);
    if (non_blocking) {
      ASSERT_TRUE(set_non_blocking(pipe.read_end.get()));
    }
    const auto read = [&](std::string& into) {
      const auto target = std::as_writable_bytes(std::span(into));
      return non_blocking ? read_exact_until_woken(pipe.read_end.get(), *wake, target)
                          : read_exact(pipe.read_end.get(), target);
    };
    ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("abc")));
    std::string whole(6, '\0');
    OsResult<> got;
    std::thread reader([&] { got = read(whole); });
    // The reader has taken the first piece; the rest comes later.
    ASSERT_TRUE(wait_until([&] { return pending(pipe.read_end) == 0; }));
    ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("def")));
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(whole, "abcdef");

    ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("g")));
    pipe.write_end.reset();
    std::string rest(3, '\0');
    const auto ended = read(rest);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, ENODATA);
  }
}

// A peer that neither reads nor writes nor closes cannot hold a waiting thread once it is woken.
TEST(PipeIoTest, WakeEndsWaitsOnAStuckPeer) {
  Pipe input;
  Pipe output;
  auto wake = WakeSignal::create();
  ASSERT_TRUE(wake);
  ASSERT_TRUE(set_non_blocking(input.read_end.get()));
  ASSERT_TRUE(set_non_blocking(output.write_end.get()));
  std::optional<OsResult<>> read_result;
  std::optional<OsResult<>> write_result;
  std::thread reader([&] {
    std::string buffer(8, '\0');
    read_result = read_exact_until_woken(input.read_end.get(), *wake, std::as_writable_bytes(std::span(buffer)));
  });
  std::thread writer([&] {
    const std::string large(1 << 20, 'x');  // far more than a pipe holds
    write_result = write_all_until_woken(output.write_end.get(), *wake, bytes_of(large));
  });
  // The writer has filled the pipe and waits for room that never comes.
  const int capacity = ::fcntl(output.write_end.get(), F_GETPIPE_SZ);
  ASSERT_TRUE(wait_until([&] { return pending(output.read_end) == capacity; }));
  EXPECT_FALSE(wake->raised());
  wake->raise();
  reader.join();
  writer.join();
  ASSERT_TRUE(read_result && write_result);
  EXPECT_EQ(read_result->error().code, ECANCELED);
  EXPECT_EQ(write_result->error().code, ECANCELED);
  EXPECT_TRUE(wake->raised());
}

TEST(PipeIoTest, WriteToAClosedPipeIsAnError) {
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.read_end.reset();
  const auto written = write_all(pipe.write_end.get(), bytes_of("lost"));
  ::signal(SIGPIPE, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
}

}  // namespace
}  // namespace vx::platform

/*
 * Kills a separate writer process at random moments, round after round, and checks that the record
 * it was replacing can still be read whole. Each round starts the writer with its output on a
 * pipe, waits for its ready line, keeps emptying the pipe for a random pause, then kills and reaps
 * the process before looking at the file. The same folder serves all rounds, so the sequence
 * number has to grow from one writer to the next.
 */
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <random>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vx::store {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

Child start_writer(const fs::path& data, const fs::path& file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on standard output loses the close-on-exec flag, while both original ends close in
  // the child. The parent must also close its own write end, or a dead child would never show up
  // as end of file.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string tool = (fs::path(VX_TOOLS_DIR) / "store_writer_loop").string();
  const std::string data_arg = data.string(), file_arg = file.string();
  char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(data_arg.c_str()),
                  const_cast<char*>(file_arg.c_str()), nullptr};
  Child child;
  if (::posix_spawn(&child.pid, tool.c_str(), &actions, nullptr, argv, environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// Reads the child's output until "ready" has arrived, for at most `deadline`.
bool wait_ready(int fd, std::chrono::milliseconds deadline) {
  // Text is collected across reads because one read may end in the middle of the line.
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (seen.find("ready\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Discards the child's progress lines until the chosen kill moment.
void drain_until(int fd, std::chrono::steady_clock::time_point moment) {
  // Reading goes on during the pause because a full pipe would block the writer, and the kill
  // would then hit it while printing.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(moment - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd p{fd, POLLIN, 0};
    if (::ppoll(&p, 1, &wait, nullptr) > 0) {
      char buffer[4096];
      if (::read(fd, buffer, sizeof buffer) <= 0) return;
    }
  }
}

// The destination must be one whole record as the writer made it.
std::uint64_t check_record(const fs::path& data, const fs::path& file) {
  auto read = read_data_file(data, file);
  if (!read) {
    ADD_FAILURE() << read.error();
    return 0;
  }
  const json::Value& r = *read;
  const auto seq = r.at("seq").get<std::uint64_t>();
  const auto length = r.at("length").get<std::size_t>();
  const auto& payload = r.at("payload").get_ref<const std::string&>();
  // Length and letter both follow from the sequence number: for 51, 51 * 7919 = 403869 leaves
  // 3869, so the payload is 4869 bytes of 'z'.
  EXPECT_EQ(length, 1000 + (seq * 7919) % 400'000);
  EXPECT_EQ(payload, std::string(length, static_cast<char>('a' + seq % 26)));
  return seq;
}

TEST(StoreCrash, KilledWritersNeverLeaveATornFile) {
  test::TempDir root;
  const fs::path file = root.path() / "record.json";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> pause_us(0, 40'000);
  std::uint64_t last = 0;
  int leftovers = 0;
  for (int round = 0; round < 60; ++round) {
    Child child = start_writer(root.path(), file);
    ASSERT_GT(child.pid, 0);
    const bool ready = wait_ready(child.out, std::chrono::seconds(30));
    drain_until(child.out, std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(random)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    // The assertions come after the reaping, because a failed one leaves the test at once and
    // would otherwise leave a child and a descriptor behind.
    ASSERT_TRUE(ready) << "round " << round;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    const std::uint64_t seq = check_record(root.path(), file);
    EXPECT_GT(seq, last) << "round " << round;  // every writer finished at least its first write
    last = seq;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "record.json") continue;
      // The 9 bytes of the prefix and the 4 of the suffix leave 32 for the part in the middle.
      EXPECT_TRUE(name.starts_with(".voxtane-") && name.ends_with(".tmp") && name.size() == 45) << name;
      ++leftovers;
      fs::remove(entry.path());
    }
  }
  RecordProperty("temporary_leftovers", leftovers);
}

}  // namespace
}  // namespace vx::store

// Cost of the Granite worker's transport: 100 sections of 60 s (the largest request) through the
// client and the real worker, the stand-in runtime in its fixed-text mode; and, in the same run, the
// same request bytes written over a pipe to a bare child of this bench, which answers each with
// 4 bytes. Prints both times per section and their ratio (goal: at most 2). Not a test: run
// build/bench/granite_ipc_bench and read the numbers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "engines/granite_worker/client.hpp"
#include "engines/granite_worker_fixtures.hpp"
#include "platform/pipe_io.hpp"

namespace vx::engines::granite {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSections = 100;
constexpr std::size_t kSectionSamples = 60 * 16'000;

bool read_exact(int fd, void* data, std::size_t size) {
  return platform::read_exact(fd, std::span(static_cast<std::byte*>(data), size)).has_value();
}
bool write_all(int fd, const void* data, std::size_t size) {
  return platform::write_all(fd, std::span(static_cast<const std::byte*>(data), size)).has_value();
}

// The bare reference: a forked child that reads length-prefixed frames from one pipe and answers
// each with 4 bytes on the other, until its input ends.
class EchoChild {
 public:
  EchoChild() {
    int requests[2];
    int replies[2];
    if (::pipe(requests) != 0 || ::pipe(replies) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      std::vector<char> frame;
      for (;;) {
        std::uint32_t length = 0;
        if (!read_exact(requests[0], &length, sizeof length)) ::_exit(0);
        frame.resize(length);
        if (!read_exact(requests[0], frame.data(), frame.size())) ::_exit(1);
        if (!write_all(replies[1], "done", 4)) ::_exit(1);
      }
    }
    ::close(requests[0]);
    ::close(replies[1]);
    to_child_ = requests[1];
    from_child_ = replies[0];
  }
  ~EchoChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && to_child_ >= 0; }
  bool round_trip(const std::string& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    char answer[4];
    return write_all(to_child_, &length, sizeof length) &&
           write_all(to_child_, payload.data(), payload.size()) &&
           read_exact(from_child_, answer, sizeof answer);
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

TEST(GraniteIpcBench, HundredSixtySecondSectionsAgainstABarePipe) {
  test::granite::ClientRig rig(test::granite::Changes{{"VOXTANE_TRANSCRIBE_STANDIN_TEXT", "voxtane meeting words"}});
  const std::atomic<bool> cancel{false};
  auto client = rig.start(cancel);
  ASSERT_TRUE(client) << client.error();

  std::vector<float> samples(kSectionSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.25 * std::sin(static_cast<double>(i) * 0.05));
  }
  const std::string body = test::granite::section_body(samples);
  // One request first, so that neither side is measured starting up.
  ASSERT_TRUE(client->request(GraniteOperation::Transcribe, body, cancel, kGraniteTranscribeLimit));

  const auto start = Clock::now();
  for (int i = 0; i < kSections; ++i) {
    auto reply = client->request(GraniteOperation::Transcribe, body, cancel, kGraniteTranscribeLimit);
    ASSERT_TRUE(reply) << reply.error();
  }
  const double worker = std::chrono::duration<double>(Clock::now() - start).count();

  EchoChild echo;
  ASSERT_TRUE(echo.ok());
  const std::string payload = granite_request_payload(1, static_cast<std::uint8_t>(GraniteOperation::Transcribe), body);
  ASSERT_TRUE(echo.round_trip(payload));
  const auto bare_start = Clock::now();
  for (int i = 0; i < kSections; ++i) ASSERT_TRUE(echo.round_trip(payload));
  const double bare = std::chrono::duration<double>(Clock::now() - bare_start).count();

  std::printf("%d sections of %zu bytes: client and worker %.2f ms per section, bare pipe %.2f ms per section, "
              "ratio %.2f (goal <= 2)\n",
              kSections, payload.size(), worker * 1000.0 / kSections, bare * 1000.0 / kSections, worker / bare);
}

}  // namespace
}  // namespace vx::engines::granite

#include "dictation/recognition/worker_side.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <limits>

#include "platform/process.hpp"
#include "platform/worker_link.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;

// Both ends of a connected stream socket, with the worker's time-outs on its end.
struct Link {
  platform::UniqueFd worker;
  platform::UniqueFd application;

  Link() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    worker.reset(fds[0]);
    application.reset(fds[1]);
    EXPECT_TRUE(platform::set_receive_timeout(worker.get(), 2s));
  }

  void send_request(const Request& request) {
    const auto body = encode_recognition_request(request);
    ASSERT_TRUE(body);
    send_raw(*frame_recognition_body(*body));
  }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::send(application.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the worker has written so far (nothing when it wrote nothing).
  std::string written() {
    std::string all;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::recv(application.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) return all;
      all.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
};

Request request(std::uint64_t number, std::uint64_t session, Operation::Variant op, std::uint32_t version = 1) {
  return Request{version, number, session, Operation{std::move(op)}};
}

TEST(RecognitionWorkerRequests, EachRequestIsTheNextNumberOfVersionOne) {
  struct Case {
    std::string name;
    std::uint64_t last;
    Request sent;
    std::optional<std::string_view> reason;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"the next number", 1, request(2, 0, Operation::Begin{}), std::nullopt},
      {"the largest number", kMax - 1, request(kMax, 0, Operation::Begin{}), std::nullopt},
      {"a number repeated", 2, request(2, 0, Operation::Begin{}), "Invalid request sequence."},
      {"a number skipped", 2, request(4, 0, Operation::Begin{}), "Invalid request sequence."},
      {"version 2", 1, request(2, 0, Operation::Begin{}, 2), "Invalid request sequence."},
      {"after the largest number", kMax, request(0, 0, Operation::Begin{}), "Request overflow."},
  };
  for (const Case& c : cases) {
    Link link;
    link.send_request(c.sent);
    std::uint64_t last = c.last;
    const auto next = next_recognition_request(link.worker.get(), last);
    if (c.reason) {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(next.error(), *c.reason) << c.name;
      EXPECT_EQ(last, c.last) << c.name;
    } else {
      ASSERT_TRUE(next) << c.name << ": " << next.error();
      EXPECT_EQ(*next, c.sent) << c.name;
      EXPECT_EQ(last, c.sent.request) << c.name;
    }
  }
}

TEST(RecognitionWorkerRequests, FramesThatCannotBeReadEndTheWorker) {
  const std::string cases[] = {
      std::string("\x00\x00\x00\x00", 4),           // a length of 0
      std::string("\x02\x00\x00\x00{}", 6),         // not a request
      std::string("\x10\x00\x00\x00{\"version\"", 14),  // the peer closes inside the body
      "",                                           // the peer closes at once
  };
  for (const std::string& bytes : cases) {
    Link link;
    link.send_raw(bytes);
    ::shutdown(link.application.get(), SHUT_WR);
    std::uint64_t last = 1;
    EXPECT_EQ(next_recognition_request(link.worker.get(), last).error(), "Request read failed.");
  }
  // A peer that sends nothing within the receive time-out.
  Link silent;
  ASSERT_TRUE(platform::set_receive_timeout(silent.worker.get(), 50ms));
  std::uint64_t last = 1;
  EXPECT_EQ(next_recognition_request(silent.worker.get(), last).error(), "Request read failed.");
}

TEST(RecognitionWorkerRequests, RepliesAreCheckedBeforeAnyByteIsWritten) {
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string_view> reason;
  };
  const std::string mib(1'048'576, 'x');
  const Case cases[] = {
      {"an acknowledgement", Reply{Reply::Ack{}}, std::nullopt},
      {"an 81-byte model", Reply{Reply::Loaded{std::string(81, 'm')}}, "Invalid native result."},
      {"a committed time below 0", Reply{Reply::Text{"", {}, {}, -1.0f}}, "Invalid native result."},
      {"text that is not UTF-8", Reply{Reply::Text{"\xff", {}, {}, {}}}, "Response encoding failed."},
      {"a body over 2 MiB", Reply{Reply::Text{mib, mib, {}, {}}}, "Response encoding failed."},
  };
  for (const Case& c : cases) {
    Link link;
    const auto written = write_recognition_response(link.worker.get(), 7, 3, c.reply);
    if (c.reason) {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error(), *c.reason) << c.name;
      EXPECT_EQ(link.written(), "") << c.name;
    } else {
      ASSERT_TRUE(written) << c.name << ": " << written.error();
      EXPECT_EQ(link.written(),
                std::string("\x3b\x00\x00\x00", 4) + R"({"version":1,"request":7,"session":3,"body":{"kind":"Ack"}})");
    }
  }
  Link closed;
  closed.application.reset();
  EXPECT_EQ(write_recognition_response(closed.worker.get(), 1, 0, Reply{Reply::Ack{}}).error(),
            "Response write failed.");
}

TEST(RecognitionWorkerRequests, ModelIdsAudioLimitsAndTheEnvironment) {
  const std::pair<std::string, bool> ids[] = {
      {"moonshine-small", true},       {std::string(80, 'a'), true}, {"a.B-9", true},
      {std::string(81, 'a'), false},   {"", false},                  {"moonshine_small", false},
      {"moonshine small", false},      {"moonshine/..", false},      {"mo\xc3\xa9", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_worker_model_id(id), valid) << id;

  const std::pair<Operation::Audio, bool> blocks[] = {
      {{std::vector<float>(16384, 1.0f), 16000}, true},
      {{std::vector<float>(16385, 0.0f), 16000}, false},
      {{{0.0f}, 0}, false},
      {{{0.0f}, 1}, true},
      {{{0.0f}, 384000}, true},
      {{{0.0f}, 384001}, false},
      {{{-1.0f, 1.0001f}, 16000}, false},
      {{{std::numeric_limits<float>::infinity()}, 16000}, false},
      {{{std::numeric_limits<float>::quiet_NaN()}, 16000}, false},
      {{{}, 16000}, true},
  };
  for (const auto& [audio, normalized] : blocks) {
    EXPECT_EQ(is_normalized_audio(audio), normalized) << audio.samples.size() << " at " << audio.rate;
  }

  ::setenv("VOXTANE_RECOGNITION_TOKEN", "0123456789abcdef0123456789abcdef", 1);
  ::setenv("VOXTANE_CRASH_DUMP", "/tmp/x.dmp", 1);
  const WorkerEnvironment taken = take_worker_environment();
  EXPECT_EQ(taken.token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(taken.crash_dump, "/tmp/x.dmp");
  EXPECT_EQ(std::getenv("VOXTANE_RECOGNITION_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("VOXTANE_CRASH_DUMP"), nullptr);
  ::setenv("VOXTANE_RECOGNITION_TOKEN", "\xff", 1);
  EXPECT_FALSE(take_worker_environment().token) << "a token that is not UTF-8 counts as missing";
  EXPECT_EQ(std::getenv("VOXTANE_RECOGNITION_TOKEN"), nullptr);
}

}  // namespace
}  // namespace vx::dictation

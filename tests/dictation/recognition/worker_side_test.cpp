/*
 * Checks the worker's half of the link on two levels. The first tests call the request, reply and
 * validation functions directly, mostly over a socket pair inside the test process. The later ones
 * start the real worker and let WorkerParent play the application: it listens, starts the process,
 * accepts, reads the 32-byte token, sends the load as request 1 and then drives streams until a
 * shutdown. Request numbers rise by one across the connection, while session numbers only have to
 * rise from stream to stream. A worker that meets a deviation ends with exit code 70 and sends no
 * reply, so many tests end by checking for exactly that silence.
 */
#include "dictation/recognition/worker_side.hpp"
#include "vx_test_paths.h"
#include "dictation/recognition/protocol.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <csignal>
#include <limits>
#include <sstream>

#include "dictation/recognition/standin_speech.hpp"
#include "engines/engine_fixtures.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "store/store.hpp"
#include "tools/tool_wav.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::engines::ModelsFolder;
using test::recognition::speech_like;

// Both ends of a connected stream socket, with the worker's time-outs on its end.
struct Link {
  platform::UniqueFd worker;
  platform::UniqueFd application;

  Link() {
    // Both start as -1, so a failed socketpair leaves no stray descriptor number to be closed by
    // the owners below.
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    worker.reset(fds[0]);
    application.reset(fds[1]);
    // A read of a request that never arrives then fails after 2 s and does not hang the test.
    EXPECT_TRUE(platform::set_receive_timeout(worker.get(), 2s));
  }

  void send_request(const Request& request) {
    const auto body = encode_recognition_request(request);
    ASSERT_TRUE(body);
    // Encoding yields the bare JSON body; framing puts the 4-byte length in front that the reader
    // expects.
    send_raw(*frame_recognition_body(*body));
  }
  void send_raw(std::string_view bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the test
    // program. An empty string sends nothing and passes, with 0 on both sides.
    ASSERT_EQ(::send(application.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the worker has written so far (nothing when it wrote nothing).
  std::string written() {
    // The code under test writes on this same thread and has returned by now, so its bytes are
    // already queued. That is why reading without waiting is enough.
    std::string all;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::recv(application.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // An empty queue gives -1 and a closed peer gives 0; both mean that there is nothing more to
      // collect.
      if (n <= 0) return all;
      all.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
};

// The version comes last with a default of 1, so a case that is not about versions need not name
// it.
Request request(std::uint64_t number, std::uint64_t session, Operation::Variant op, std::uint32_t version = 1) {
  return Request{version, number, session, Operation{std::move(op)}};
}

// The caller owns the last accepted number and passes it by reference. It must move to the new
// number on success and stay untouched on a refusal.
TEST(RecognitionWorkerRequests, EachRequestIsTheNextNumberOfVersionOne) {
  struct Case {
    std::string name;
    std::uint64_t last;
    Request sent;
    std::optional<std::string_view> reason;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest number is still accepted after the one before it. Past it the count would wrap to
  // 0, and that is refused with a reason of its own before it could look like a fresh sequence.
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
  // The lengths are given explicitly because the strings hold NUL bytes. The prefix is
  // little-endian: the third case announces 16 bytes and supplies 10, the second announces 2 and
  // supplies them, but "{}" lacks what a request needs.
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
    // The same reason is expected for each kind of broken frame, so the caller cannot tell a
    // closed connection from a malformed body.
    std::uint64_t last = 1;
    EXPECT_EQ(next_recognition_request(link.worker.get(), last).error(), "Request read failed.");
  }
  // A peer that sends nothing within the receive time-out.
  Link silent;
  // Replaces the 2 s set by Link so that the silent case ends quickly.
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
  // Two of these make 2,097,152 bytes of text, which is 2 MiB on its own; the JSON around them
  // takes the body over the limit.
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
    // 7 is the request number and 3 the session; both have to show up in the expected frame below.
    const auto written = write_recognition_response(link.worker.get(), 7, 3, c.reply);
    if (c.reason) {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error(), *c.reason) << c.name;
      // A refused reply must leave the stream untouched, since even a length prefix on its own
      // would make the peer wait for a body.
      EXPECT_EQ(link.written(), "") << c.name;
    } else {
      ASSERT_TRUE(written) << c.name << ": " << written.error();
      // 0x3b is 59, the number of bytes in the JSON text that follows.
      std::string frame("\x3b\x00\x00\x00", 4);
      frame.append(R"({"version":1,"request":7,"session":3,"body":{"kind":"Ack"}})");
      EXPECT_EQ(link.written(), frame);
    }
  }
  Link closed;
  // With the other end closed the write itself fails, after the reply has passed its checks.
  closed.application.reset();
  EXPECT_EQ(write_recognition_response(closed.worker.get(), 1, 0, Reply{Reply::Ack{}}).error(),
            "Response write failed.");
}

// A native result whose segment times are not numbers keeps its text: the times are made sound,
// a warning says so, and the application's reader takes the frame.
TEST(RecognitionWorkerRequests, ASegmentTimeThatIsNotANumberIsMadeSound) {
  Reply::Finished finished;
  finished.result.text = "hello there";
  // The first segment ends at 0.5 s. The second has no usable start or end, so both are expected
  // to become that 0.5.
  finished.result.segments = {Segment{1, 0.0f, 0.5f, {}, "hello", true},
                              Segment{2, std::numeric_limits<float>::quiet_NaN(),
                                      std::numeric_limits<float>::infinity(), {}, "there", true}};
  Link link;
  const auto written = write_recognition_response(link.worker.get(), 7, 3, Reply{finished});
  ASSERT_TRUE(written) << written.error();
  const std::string frame = link.written();
  ASSERT_GT(frame.size(), 4u);
  // The reader takes the body alone, so the 4-byte length is cut off first.
  auto response = read_recognition_response(std::string_view(frame).substr(4));
  ASSERT_TRUE(response) << response.error();
  const auto& got = std::get<Reply::Finished>(response->body.value).result;
  EXPECT_EQ(got.text, "hello there");
  ASSERT_EQ(got.segments.size(), 2u);
  EXPECT_EQ(got.segments[1].start_seconds, 0.5f);
  EXPECT_EQ(got.segments[1].end_seconds, 0.5f);
  EXPECT_EQ(got.warnings, std::vector<std::string>{
                              "A segment time from the speech engine was not a number; it was set from the segment "
                              "before it."});
}

TEST(RecognitionWorkerRequests, ModelIdsAudioLimitsAndTheEnvironment) {
  // An id has 1 to 80 bytes. Letters, digits, dots and hyphens pass here; an underscore, a space,
  // a slash and a byte outside ASCII do not.
  const std::pair<std::string, bool> ids[] = {
      {"moonshine-small", true},       {std::string(80, 'a'), true}, {"a.B-9", true},
      {std::string(81, 'a'), false},   {"", false},                  {"moonshine_small", false},
      {"moonshine small", false},      {"moonshine/..", false},      {"mo\xc3\xa9", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_worker_model_id(id), valid) << id;

  // The limits are tried on both sides: 16,384 samples against 16,385, rates 1 and 384,000 against
  // 0 and 384,001, and a sample of 1.0 against 1.0001. An empty block at a valid rate counts as
  // normalized.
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
  // Reading also removes: both variables must be gone from this process afterwards, so that
  // nothing started later inherits them.
  const WorkerEnvironment taken = take_worker_environment();
  EXPECT_EQ(taken.token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(taken.crash_dump, "/tmp/x.dmp");
  EXPECT_EQ(std::getenv("VOXTANE_RECOGNITION_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("VOXTANE_CRASH_DUMP"), nullptr);
  ::setenv("VOXTANE_RECOGNITION_TOKEN", "\xff", 1);
  // The byte 0xff cannot occur in UTF-8. Even a refused token is taken out of the environment, as
  // the next line checks.
  EXPECT_FALSE(take_worker_environment().token) << "a token that is not UTF-8 counts as missing";
  EXPECT_EQ(std::getenv("VOXTANE_RECOGNITION_TOKEN"), nullptr);
}

// ---- the real worker, driven by a parent of the test's own ----

using Clock = std::chrono::steady_clock;

// How one worker is started.
struct WorkerStart {
  // The argument after the flag: none leaves it out, "{}" stands for the listener's address.
  std::optional<std::string> endpoint = "{}";
  // A fresh id for each start. An empty optional starts the worker without the variable, which is
  // different from an empty token.
  std::optional<std::string> token = store::new_record_id();
  std::vector<std::pair<std::string, std::string>> environment;
  // Set by the crash test, so that a dump written to a relative path would land in the folder it
  // inspects.
  fs::path working_directory;
};

// The application's end of the link, as far as a test needs it: a loopback listener, the
// `voxtane --recognition-worker` process, the accepted connection, and frames in both directions.
class WorkerParent {
 public:
  // A descriptor passed in now belongs to this object, which closes it; the default of -1 makes it
  // open a listener on loopback itself.
  explicit WorkerParent(WorkerStart start, int listener_fd = -1)
      : listener_(listener_fd >= 0 ? platform::UniqueFd(listener_fd) : listen_on_loopback()) {
    // Taking a connection must not block, because accept also has to notice a worker that ended
    // without connecting.
    EXPECT_TRUE(platform::set_socket_blocking(listener_.get(), false));
    // The address is read back from the socket, since the real port is known only once it is
    // bound.
    address_ = *platform::socket_local_address(listener_.get());
    platform::ProcessCommand command;
    command.program = VX_VOXTANE_BIN;
    command.arguments = {std::string(kRecognitionWorkerFlag)};
    if (start.endpoint) command.arguments.push_back(*start.endpoint == "{}" ? address_ : *start.endpoint);
    // Removed first, so that a token in the test program's own environment cannot reach a worker
    // that is meant to have none.
    command.remove_env(std::string(kRecognitionTokenVariable));
    if (start.token) command.set_env(std::string(kRecognitionTokenVariable), *start.token);
    for (auto& [name, value] : start.environment) command.set_env(name, value);
    command.working_directory = start.working_directory;
    command.stderr_mode = platform::Stdio::pipe;
    auto started = platform::start_process(command);
    // gtest's fatal assertions cannot be used in a constructor, so the failure is added by hand.
    // The process stays empty, and accept and wait_end test for that.
    if (!started) {
      ADD_FAILURE() << "cannot start the worker: " << started.error().message;
      return;
    }
    process_.emplace(std::move(*started));
  }

  const std::string& address() const { return address_; }

  // Takes the worker's connection; false when the worker ended first or 15 s passed.
  bool accept() {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      // There are three outcomes: an error, no connection yet, or a connection. Only the middle
      // one goes on to look at the process and try again.
      auto accepted = platform::accept_pending(listener_.get());
      if (!accepted) return false;
      if (*accepted) {
        connection_ = std::move((*accepted)->socket);
        // Short time-outs bring the receive and send loops back to their own conditions often, so
        // a silent worker cannot hold them past their deadline.
        EXPECT_TRUE(platform::set_stream_timeouts(connection_.get(), 10ms));
        return true;
      }
      if (process_ && process_->try_wait()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Exactly `count` bytes, or fewer when the worker closed the connection or 20 s passed.
  std::string receive(std::size_t count) {
    std::string bytes(count, '\0');
    // The stream may deliver a frame in pieces, so each read goes in behind the bytes already
    // received.
    std::size_t done = 0;
    const auto deadline = Clock::now() + 20s;
    while (done < count && Clock::now() < deadline) {
      auto got = platform::receive_some(connection_.get(), std::as_writable_bytes(std::span(bytes)).subspan(done));
      // An error or a read of 0 bytes ends the loop. A time-out comes back as an empty optional
      // and is simply tried again.
      if (!got || (*got && **got == 0)) break;
      if (*got) done += **got;
    }
    // Cuts off the part that was never filled, so the caller sees a short read by its size.
    bytes.resize(done);
    return bytes;
  }

  void send_raw(std::string_view bytes) {
    auto rest = std::as_bytes(std::span(bytes.data(), bytes.size()));
    while (!rest.empty()) {
      auto sent = platform::send_some(connection_.get(), rest);
      ASSERT_TRUE(sent) << "the worker closed the connection";
      // One send may take only part of the bytes, or none on a time-out; what is left goes out on
      // the next turn.
      if (*sent) rest = rest.subspan(**sent);
    }
  }

  // Sends one request and reads the frame that answers it, if any.
  std::optional<Response> exchange(const Request& request) {
    // Follows the number really sent, even one a test chose itself, so that the next automatic
    // number continues from there.
    next_request_ = request.request + 1;
    const auto body = encode_recognition_request(request);
    EXPECT_TRUE(body);
    send_raw(*frame_recognition_body(*body));
    return read_response(request.request, request.session);
  }
  // The same with the next request number unless one is given.
  std::optional<Response> exchange(std::uint64_t session, Operation::Variant op,
                                   std::optional<std::uint64_t> number = std::nullopt) {
    Request request;
    request.request = number.value_or(next_request_);
    request.session = session;
    request.op.value = std::move(op);
    return exchange(request);
  }
  // The reply to a request that must get one.
  Reply call(std::uint64_t session, Operation::Variant op) {
    auto response = exchange(session, std::move(op));
    if (!response) {
      ADD_FAILURE() << "the worker ended without a reply";
      // Lets the caller's comparison fail in the ordinary way; there is no reply to unpack.
      return Reply{Reply::Error{}};
    }
    return std::move(response->body);
  }

  std::optional<Response> read_response(std::uint64_t request, std::uint64_t session) {
    const std::string header = receive(4);
    // No bytes at all means that the worker ended, which many tests expect. One to three bytes
    // mean a frame was broken off, and that fails.
    if (header.size() < 4) {
      EXPECT_EQ(header, "") << "a partial length";
      return std::nullopt;
    }
    auto length = read_recognition_frame_length(std::as_bytes(std::span(header.data(), 4)).first<4>());
    EXPECT_TRUE(length) << length.error();
    // An EXPECT only records the failure, so the missing length has to be caught before it is
    // used.
    if (!length) return std::nullopt;
    const std::string body = receive(*length);
    auto response = read_recognition_response(body);
    EXPECT_TRUE(response) << body;
    if (!response) return std::nullopt;
    // A reply has to repeat the number and the session of the request it answers.
    EXPECT_TRUE(validate_recognition_response(*response, request, session)) << body;
    return std::move(*response);
  }

  // How the worker ended, with everything it still sent on the connection and on its standard error.
  struct Ended {
    platform::ExitStatus status;
    std::string unread;
    std::string stderr_text;  // without the test seam's announcement of the test pins
  };
  Ended wait_end() {
    Ended ended;
    // Reads on until the worker closes the connection, so a reply that should not have been sent
    // ends up in the result. The size of 64 KiB is a ceiling, not an expected amount.
    if (connection_) ended.unread = receive(1 << 16);
    if (!process_) return ended;
    auto status = process_->wait_for(20s);
    EXPECT_TRUE(status) << "the worker did not end";
    if (status) ended.status = *status;
    platform::UniqueFd& err = process_->stderr_pipe();
    std::array<char, 4096> buffer{};
    std::string all;
    // The read returns 0 once the worker's end of the pipe is closed, and this ends the loop.
    for (ssize_t n; err && (n = ::read(err.get(), buffer.data(), buffer.size())) > 0;) {
      all.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      // Announcements of the test pins depend on how the test is set up, not on the worker's
      // behaviour, so they are dropped before a test asks for an empty standard error.
      const bool seam = line.starts_with("Voxtane: test seam: ") ||
                        line.ends_with(" test pins replace the production rows of their models.");
      if (!seam) {
        ended.stderr_text += line + "\n";
      }
    }
    // A second call then returns at the check for an empty process and does not wait again.
    process_.reset();
    return ended;
  }

  // True when a connection waits on the listener.
  bool connection_pending() {
    // The check takes the waiting connection off the queue, so the same connection is not reported
    // twice.
    auto accepted = platform::accept_pending(listener_.get());
    return accepted && *accepted;
  }

 private:
  static platform::UniqueFd listen_on_loopback() {
    auto listener = platform::bind_loopback_listener();
    EXPECT_TRUE(listener) << listener.error();
    return std::move(*listener);
  }

  platform::UniqueFd listener_;
  std::string address_;
  std::optional<platform::ChildProcess> process_;
  platform::UniqueFd connection_;
  // The first request on a connection is number 1. In loaded_worker that is the load, so a test's
  // own requests begin at 2.
  std::uint64_t next_request_ = 1;
};

// Expects the worker to have ended with exit code 70 without another byte.
void expect_failure_exit(WorkerParent& worker, const std::string& name) {
  // Has to wait for the end first: only then is it certain that no late reply is still on its way.
  const auto ended = worker.wait_end();
  EXPECT_EQ(ended.status.code, kRecognitionWorkerFailureExit) << name << " (signal " << ended.status.signal << ")";
  EXPECT_EQ(ended.unread, "") << name << ": no reply";
  EXPECT_EQ(ended.stderr_text, "") << name << ": the worker reports nothing";
}

// A listener on another loopback address than 127.0.0.1.
int listen_on(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one; WorkerParent reads the chosen number back from the
  // socket.
  address.sin_port = 0;
  EXPECT_EQ(::inet_pton(AF_INET, ip, &address.sin_addr), 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  // The caller takes over the descriptor, here by handing it to WorkerParent.
  return fd;
}

class RecognitionWorkerProcess : public ::testing::Test {
 protected:
  // Building the models folder once for the whole suite spares each test the work. The tests only
  // read from it, through its path and its pins.
  static void SetUpTestSuite() { models_ = new ModelsFolder({"moonshine", "parakeet"}); }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  static std::vector<std::pair<std::string, std::string>> pins() {
    return {{std::string(models::kTestPinsVariable), models_->pins().string()}};
  }
  static Operation::Load load(std::string model) { return {models_->path().string(), std::move(model)}; }

  // A worker that has connected, sent its token and loaded `model`.
  static std::unique_ptr<WorkerParent> loaded_worker(const std::string& model, WorkerStart start = {}) {
    for (auto& pin : pins()) start.environment.push_back(pin);
    // Copied before the start is moved away; it is what the first 32 bytes on the connection are
    // compared with. The start must therefore have a token.
    const std::string token = *start.token;
    auto worker = std::make_unique<WorkerParent>(std::move(start));
    EXPECT_TRUE(worker->accept());
    // The token comes bare, ahead of any frame. It has to be read off in full, or its bytes would
    // be taken for the length of the first reply.
    EXPECT_EQ(worker->receive(32), token);
    EXPECT_EQ(worker->call(0, load(model)), Reply{Reply::Loaded{model}});
    return worker;
  }

  static inline ModelsFolder* models_ = nullptr;
};

TEST_F(RecognitionWorkerProcess, LoadsStreamsAndShutsDownOnRequest) {
  test::TempDir dir;
  const fs::path wav = test::engines::espeak_wav(dir / "speech.wav", test::engines::kTwoSentences);
  const auto audio = test::read_mono_wav(wav);
  ASSERT_TRUE(audio) << audio.error();
  // The expected text comes from a separate tool run on the same WAV file, so no transcript is
  // written into the test. The tool ends its output with a newline, which is removed below.
  std::string expected = test::engines::run_tool(test::engines::kToolsDir / "moonshine_standin_expect", {wav.string()});
  ASSERT_TRUE(expected.ends_with('\n'));
  expected.pop_back();
  ASSERT_NE(expected, "");

  auto worker = loaded_worker("moonshine-small");
  // A whole file at its own rate, in the largest blocks the worker takes.
  ASSERT_EQ(worker->call(1, Operation::Begin{}), Reply{Reply::Ack{}});
  std::string last_text;
  for (std::size_t at = 0; at < audio->samples.size(); at += kMaxAudioSamples) {
    // The last block holds just what is left, which is usually fewer samples than the limit.
    const std::size_t n = std::min(kMaxAudioSamples, audio->samples.size() - at);
    std::vector<float> block(audio->samples.begin() + static_cast<std::ptrdiff_t>(at),
                             audio->samples.begin() + static_cast<std::ptrdiff_t>(at + n));
    const Reply reply = worker->call(1, Operation::Audio{std::move(block), audio->rate});
    ASSERT_TRUE(std::holds_alternative<Reply::Text>(reply.value));
    const auto& text = std::get<Reply::Text>(reply.value);
    EXPECT_TRUE(text.warnings.empty());
    EXPECT_EQ(text.original_text, std::nullopt);
    // The committed time may be missing while there is no text yet, but not once there is some.
    if (!text.raw.empty()) {
      EXPECT_TRUE(text.committed_seconds);
    }
    last_text = text.raw;
  }
  EXPECT_NE(last_text, "") << "interim text arrived on the way";
  const Reply finished = worker->call(1, Operation::Finish{true});
  ASSERT_TRUE(std::holds_alternative<Reply::Finished>(finished.value));
  const auto& result = std::get<Reply::Finished>(finished.value);
  EXPECT_EQ(result.result.text, expected);
  EXPECT_EQ(result.result.completeness, RecognitionCompleteness::complete);
  EXPECT_TRUE(result.result.warnings.empty());
  EXPECT_EQ(result.details, std::nullopt);
  EXPECT_EQ(result.result.segments.size(), 2u) << "two sentences, two lines";
  EXPECT_TRUE(std::is_sorted(result.result.segments.begin(), result.result.segments.end(),
                             [](const Segment& a, const Segment& b) { return a.start_seconds < b.start_seconds; }));

  // The next stream, abandoned: a later session, a fresh text.
  ASSERT_EQ(worker->call(3, Operation::Begin{}), Reply{Reply::Ack{}});
  // Session 3 follows session 1 directly, so gaps are allowed. The quiet audio must give an empty
  // reply, with nothing left over from the text of the first stream.
  EXPECT_EQ(worker->call(3, Operation::Audio{speech_like(16'000, {{0.65, false}}), 16'000}),
            Reply{(Reply::Text{"", std::nullopt, {}, std::nullopt})});
  ASSERT_EQ(worker->call(3, Operation::Abort{}), Reply{Reply::Ack{}});

  // A shutdown belongs to no stream and goes out as session 0; the abort before it has left the
  // worker idle.
  ASSERT_EQ(worker->call(0, Operation::Shutdown{}), Reply{Reply::Ack{}});
  const auto ended = worker->wait_end();
  EXPECT_TRUE(ended.status.success()) << ended.status.code << "/" << ended.status.signal;
  EXPECT_EQ(ended.unread, "");
  EXPECT_EQ(ended.stderr_text, "");
}

TEST_F(RecognitionWorkerProcess, TextRepliesRepeatTheCachedTextUntilAnUpdateIsDue) {
  // 0.2 s of speech, then quiet, in blocks of 0.1 s: the stand-in has the word once the third block
  // has ended its run of voiced frames.
  struct Case {
    std::string model;
    // When false, replies repeat the cached text between updates, so the word shows up later than
    // the runtime has it.
    bool every_block;  // an update is due after each 0.1 s
    std::size_t first_word;  // the 1-based block whose reply first carries the word
  };
  // The streaming model shows the word with block 3, after 0.3 s. The other still answers from its
  // empty cache then and shows it with block 7, after 0.7 s.
  const Case cases[] = {{"moonshine-small", false, 7}, {"moonshine-tiny-streaming", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto worker = loaded_worker(c.model);
    ASSERT_EQ(worker->call(4, Operation::Begin{}), Reply{Reply::Ack{}});
    for (std::size_t block = 1; block <= 8; ++block) {
      // Blocks 1 and 2 are voiced and the other six are quiet, which makes the 0.2 s of speech.
      const Reply reply = worker->call(4, Operation::Audio{speech_like(16'000, {{0.1, block <= 2}}), 16'000});
      ASSERT_TRUE(std::holds_alternative<Reply::Text>(reply.value)) << block;
      const auto& text = std::get<Reply::Text>(reply.value);
      if (block >= c.first_word) {
        EXPECT_EQ(text.raw, "charlie") << block;
        ASSERT_TRUE(text.committed_seconds) << block;
        // The committed time is the end of the speech, not of the audio sent, so it stays at 0.2
        // while quiet blocks keep arriving.
        EXPECT_NEAR(*text.committed_seconds, 0.2, 1e-6) << block;
      } else if (c.every_block) {
        // Fresh each time: the line being spoken has no word yet, but it has come further.
        EXPECT_EQ(text.raw, "") << block;
        ASSERT_TRUE(text.committed_seconds) << block;
        // The time follows the audio while speech goes on: 0.1 after block 1 and 0.2 after block
        // 2.
        EXPECT_NEAR(*text.committed_seconds, 0.1 * static_cast<double>(block), 1e-6) << block;
      } else {
        EXPECT_EQ(text, (Reply::Text{"", std::nullopt, {}, std::nullopt})) << block << ": the empty cached text";
      }
    }
    ASSERT_EQ(worker->call(4, Operation::Finish{}).value.index(), std::size_t{3});
    ASSERT_EQ(worker->call(0, Operation::Shutdown{}), Reply{Reply::Ack{}});
    EXPECT_TRUE(worker->wait_end().status.success());
  }
}

TEST_F(RecognitionWorkerProcess, EveryDeviationEndsTheWorkerWithoutAReply) {
  using Op = Operation::Variant;
  // One request after the load; the reply it must get ("" for none: the worker ends there).
  struct Step {
    std::uint64_t session;
    Op op;
    std::string_view reply;
    // Replaces the running number. The load was request 1 and 2 is due next, so 3 skips one and 1
    // repeats one.
    std::optional<std::uint64_t> number = std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // after a load of "moonshine-small"
  };
  const std::vector<float> second(16'000, 0.0f);
  // Each case ends with the step that breaks a rule, and the steps before it show that the worker
  // was still answering. Where a limit is involved, the largest accepted value goes first, so that
  // the refusal is tied to the one unit more.
  const Case cases[] = {
      {"Begin not above the last session",
       {{4, Operation::Begin{}, "Ack"}, {4, Operation::Finish{}, "Finished"}, {3, Operation::Begin{}, ""}}},
      {"Begin of the same session again",
       {{4, Operation::Begin{}, "Ack"}, {4, Operation::Abort{}, "Ack"}, {4, Operation::Begin{}, ""}}},
      {"Begin of session 0", {{0, Operation::Begin{}, ""}}},
      {"a later session opens a new stream",
       {{4, Operation::Begin{}, "Ack"}, {4, Operation::Abort{}, "Ack"}, {5, Operation::Begin{}, "Ack"},
        {5, Operation::Load{}, ""}}},
      {"an operation other than Begin or Shutdown while idle", {{1, Operation::Audio{second, 16'000}, ""}}},
      {"Shutdown of a session", {{2, Operation::Shutdown{}, ""}}},
      {"a request number skipped", {{1, Operation::Begin{}, "", 3}}},
      {"a request number repeated", {{1, Operation::Begin{}, "", 1}}},
      {"Audio of 16,384 samples is taken, 16,385 are not",
       {{1, Operation::Begin{}, "Ack"},
        {1, Operation::Audio{std::vector<float>(16'384, 1.0f), 16'000}, "Text"},
        {1, Operation::Audio{std::vector<float>(16'385, 0.0f), 16'000}, ""}}},
      {"Audio at rate 0", {{1, Operation::Begin{}, "Ack"}, {1, Operation::Audio{{0.0f}, 0}, ""}}},
      {"Audio at 384,000 Hz is taken, 384,001 is not",
       {{1, Operation::Begin{}, "Ack"},
        {1, Operation::Audio{{0.0f}, 384'000}, "Text"},
        {1, Operation::Audio{{0.0f}, 384'001}, ""}}},
      {"a sample of 1.0001", {{1, Operation::Begin{}, "Ack"}, {1, Operation::Audio{{-1.0f, 1.0001f}, 16'000}, ""}}},
      {"a sample that is not finite, written as null",
       {{1, Operation::Begin{}, "Ack"},
        {1, Operation::Audio{{0.5f, std::numeric_limits<float>::quiet_NaN()}, 16'000}, ""}}},
      {"Audio of another session", {{1, Operation::Begin{}, "Ack"}, {2, Operation::Audio{{0.0f}, 16'000}, ""}}},
      {"Shutdown while a stream is open", {{1, Operation::Begin{}, "Ack"}, {0, Operation::Shutdown{}, ""}}},
      {"a second Load", {{0, Op{load("moonshine-small")}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new worker for each case, since the last step of the previous one ended it.
    auto worker = loaded_worker("moonshine-small");
    for (const Step& step : c.steps) {
      const auto reply = worker->exchange(step.session, step.op, step.number);
      if (step.reply.empty()) {
        EXPECT_FALSE(reply) << "a reply " << (reply ? reply_name(reply->body) : "");
        // Nothing can follow: the worker is gone, and another send would fail for that reason
        // alone.
        break;
      }
      ASSERT_TRUE(reply) << "no reply where " << step.reply << " was due";
      EXPECT_EQ(reply_name(reply->body), step.reply);
    }
    expect_failure_exit(*worker, c.name);
  }
}

TEST_F(RecognitionWorkerProcess, TheStartAndTheLoadAreChecked) {
  // 79 letters and a dot make 80 bytes, the longest id allowed. One more letter makes the 81 of
  // the refused case.
  const std::string allowed80 = std::string(79, 'a') + ".";
  // Each case: how the worker is started, the first request (none: nothing is sent) and whether it
  // connects; every one ends with exit code 70 and no reply, except where `reply` names one.
  struct Case {
    std::string name;
    WorkerStart start;
    bool connects;
    std::optional<Request> first;
    std::string_view reply = "";
  };
  WorkerStart no_endpoint;
  no_endpoint.endpoint.reset();
  WorkerStart not_unicode;
  not_unicode.endpoint = "127.0.0.1:\xff";
  WorkerStart not_an_address;
  not_an_address.endpoint = "localhost:1";
  // One character less than the 32 the worker needs.
  WorkerStart short_token;
  short_token.token = std::string(31, 'a');
  WorkerStart no_token;
  no_token.token.reset();
  // Builds a version 1 request with a number and a session of the case's choice; the version 2
  // case is written out in full.
  const auto first = [](std::uint64_t number, std::uint64_t session, Operation::Variant op) {
    return Request{1, number, session, Operation{std::move(op)}};
  };
  const Case cases[] = {
      {"no endpoint", no_endpoint, false, std::nullopt},
      {"an endpoint that is not UTF-8", not_unicode, false, std::nullopt},
      {"an endpoint that is not an address", not_an_address, false, std::nullopt},
      {"a 31-character token", short_token, true, std::nullopt},
      {"no token", no_token, true, std::nullopt},
      {"a first request numbered 2", {}, true, first(2, 0, load("moonshine-small"))},
      {"a first request of session 5", {}, true, first(1, 5, load("moonshine-small"))},
      {"a first request of version 2", {}, true, Request{2, 1, 0, Operation{load("moonshine-small")}}},
      {"Begin first", {}, true, first(1, 0, Operation::Begin{})},
      {"an 81-byte model id", {}, true, first(1, 0, load(allowed80 + "a"))},
      {"a model id with _", {}, true, first(1, 0, load("moonshine_small"))},
      {"an empty model id", {}, true, first(1, 0, load(""))},
      // Past the checks, a model that cannot be built is answered "Error".
      {"80 allowed bytes", {}, true, first(1, 0, load(allowed80)), "Error"},
      {"a models folder without the model", {}, true,
       first(1, 0, Operation::Load{"/nonexistent-models", "moonshine-small"}), "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept aside because the start is moved into WorkerParent. It is dereferenced only in cases
    // that send a first request, and those have the default token.
    const std::optional<std::string> token = c.start.token;
    WorkerStart start = c.start;
    for (auto& pin : pins()) start.environment.push_back(pin);
    WorkerParent worker(std::move(start));
    if (!c.connects) {
      // The worker's end is awaited before the listener is looked at, so a connection made late
      // cannot be missed.
      expect_failure_exit(worker, c.name);
      EXPECT_FALSE(worker.connection_pending()) << "it never connected";
      continue;
    }
    ASSERT_TRUE(worker.accept());
    if (!c.first) {
      // The worker connects but must not send a part of a bad token either: the check for unread
      // bytes covers that.
      expect_failure_exit(worker, c.name);
      continue;
    }
    EXPECT_EQ(worker.receive(32), *token);
    const auto reply = worker.exchange(*c.first);
    if (!c.reply.empty()) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply_name(reply->body), c.reply);
    } else {
      EXPECT_FALSE(reply);
    }
    // Applies to the answered cases too: after replying "Error" to a load, the worker still ends
    // with code 70.
    expect_failure_exit(worker, c.name);
  }
}

TEST_F(RecognitionWorkerProcess, OnlyLoopbackEndpointsAreUsed) {
  // Our listener is on 127.0.0.1: a worker that connected to 0.0.0.0 anyway would reach it, so a
  // connection would show the fault without leaving this machine.
  {
    auto listener = platform::bind_loopback_listener();
    ASSERT_TRUE(listener);
    // Looking for a connection must return at once, because none is expected.
    ASSERT_TRUE(platform::set_socket_blocking(listener->get(), false));
    const std::string address = *platform::socket_local_address(listener->get());
    WorkerStart start;
    start.endpoint = "0.0.0.0" + address.substr(address.rfind(':'));
    WorkerParent any_interface(std::move(start));
    // Once the process has ended, an empty queue proves that it never tried; checked earlier, it
    // might only have been slow.
    expect_failure_exit(any_interface, "0.0.0.0");
    auto pending = platform::accept_pending(listener->get());
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending) << "it never connected";
  }
  // Any 127.x address is local.
  WorkerStart other;
  other.environment = pins();
  const std::string token = *other.token;
  WorkerParent worker(std::move(other), listen_on("127.0.0.2"));
  EXPECT_TRUE(worker.address().starts_with("127.0.0.2:")) << worker.address();
  ASSERT_TRUE(worker.accept());
  EXPECT_EQ(worker.receive(32), token);
  EXPECT_EQ(worker.call(0, load("moonshine-medium")), Reply{Reply::Loaded{"moonshine-medium"}});
  ASSERT_EQ(worker.call(0, Operation::Shutdown{}), Reply{Reply::Ack{}});
  EXPECT_TRUE(worker.wait_end().status.success());
}

TEST_F(RecognitionWorkerProcess, TheCpuSpeechRuntimeBeginsAStream) {
  // Loads a model of the other family in the shared folder; opening and abandoning a stream is
  // enough here, so no audio is sent.
  auto worker = loaded_worker("parakeet-tdt-0.6b-v2");
  EXPECT_EQ(worker->call(1, Operation::Begin{}), Reply{Reply::Ack{}});
  EXPECT_EQ(worker->call(1, Operation::Abort{}), Reply{Reply::Ack{}});
  ASSERT_EQ(worker->call(0, Operation::Shutdown{}), Reply{Reply::Ack{}});
  EXPECT_TRUE(worker->wait_end().status.success());
}

TEST_F(RecognitionWorkerProcess, ACrashLeavesAPrivateDumpOnlyAtAnAbsoluteDmpPath) {
  struct Case {
    std::string name;
    std::string dump;  // "{dir}" is the case's folder
    // The name of the single file expected in the folder, or nothing when the path must be
    // ignored.
    std::optional<std::string> written;
  };
  const Case cases[] = {
      {"an absolute .dmp path", "{dir}/recognition-1.dmp", "recognition-1.dmp"},
      {"a relative path", "recognition-1.dmp", std::nullopt},
      {"a .txt name", "{dir}/recognition-1.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    WorkerStart start;
    std::string dump = c.dump;
    // Drops the five characters of "{dir}" and puts the real folder in their place, which makes
    // the path absolute.
    if (dump.starts_with("{dir}")) dump = dir.path().string() + dump.substr(5);
    // The stand-in aborts once a stream has been given half a second.
    start.environment = {{"VOXTANE_CRASH_DUMP", dump}, {"VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER", "0.5"}};
    // A dump wrongly written to the relative path would land in this folder, where the listing
    // below would find it.
    start.working_directory = dir.path();
    auto worker = loaded_worker("moonshine-small", std::move(start));
    ASSERT_EQ(worker->call(1, Operation::Begin{}), Reply{Reply::Ack{}});
    // 16,000 samples at 16 kHz are one second, past the half second at which the runtime aborts,
    // so the reply never comes.
    EXPECT_FALSE(worker->exchange(1, Operation::Audio{std::vector<float>(16'000, 0.0f), 16'000}));
    const auto ended = worker->wait_end();
    // Writing the dump must not turn the crash into an ordinary exit, because the parent learns of
    // it from the signal.
    EXPECT_EQ(ended.status.signal, SIGABRT) << "the process still ends as the crash";
    EXPECT_EQ(ended.unread, "");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path().filename().string());
    if (!c.written) {
      // The message is evaluated only when the check fails, and then there is at least one name to
      // show.
      EXPECT_TRUE(files.empty()) << files.front();
      continue;
    }
    EXPECT_EQ(files, std::vector<std::string>{*c.written});
    struct stat info {};
    ASSERT_EQ(::stat((dir / *c.written).c_str(), &info), 0);
    // The mask leaves the nine permission bits; 0600 means the owner alone can read and write the
    // dump.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(test::read_text_file(dir / *c.written)
                    .starts_with("Voxtane recognition worker crash dump 1\nsignal 6 SIGABRT\n"));
  }
}

}  // namespace
}  // namespace vx::dictation

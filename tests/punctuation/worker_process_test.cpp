/*
 * Runs the real program as a punctuation worker and plays its parent by hand, down to the bytes on
 * the socket. A test binds a loopback listener, starts the worker with the address as an argument
 * and the token in the environment, accepts the connection and checks the token sent over it.
 * After that, both sides exchange frames of a four-byte length and a body. Requests are numbered
 * from 1, and the first has to be the load. Failures end the worker, so tests check the answer, if
 * there is one, then the closed connection or the exit code.
 */
#include "punctuation/worker_process.hpp"
#include "vx_test_paths.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/worker_client.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using F = PunctuationFailure;
using L = PunctuationLabel;
using namespace std::chrono_literals;

// Holds one small package per variant. Tests work on copies, so they may change the files.
const fs::path kModels = VX_PUNCT_MODELS_DIR;
const fs::path kRuntimeLibrary = fs::path(VX_THIRD_PARTY_DIR) / "sherpa-onnx-linux-x64" / "libonnxruntime.so";
const fs::path kVoxtane = VX_VOXTANE_BIN;
// 32 bytes is the length the worker takes; 31 and 33 are among the bad launches below.
const std::string kToken(32, 'a');
constexpr auto kDeadline = 20s;

// The worker as a real child of this test, its standard output and error caught, and the
// listener it was told to connect to.
struct Child {
  // Empty when the process could not be started; connect() and exit_code() check for that first.
  std::optional<platform::ChildProcess> process;
  platform::UniqueFd listener;
  platform::UniqueFd connection;
};

// Reads until the end of the stream or an error, so it blocks while a process still holds the
// write end. Use it once the child has ended.
std::string drain(platform::UniqueFd& pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = platform::send_some(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!sent) return false;
    // A send may take only part of the bytes, or none for now, which leaves the inner optional
    // empty. The loop goes on with the rest and gives up only on an error.
    if (*sent) bytes.remove_prefix(**sent);
  }
  return true;
}

// Exactly `size` bytes, or none when the worker closed first.
std::optional<std::string> receive_exact(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    auto got = platform::receive_some(fd, std::as_writable_bytes(std::span(out.data() + done, size - done)));
    // An error and an orderly close (zero bytes) both end the read, and what had arrived by then
    // is dropped. An empty inner optional means nothing is there yet, so the loop tries again.
    if (!got || (*got && **got == 0)) return std::nullopt;
    if (*got) done += **got;
  }
  return out;
}

class PunctuationWorkerProcess : public ::testing::Test {
 protected:
  PunctuationWorkerProcess() {
    fs::create_directories(onnx_runtime_dll_path(root()).parent_path());
    // The library is copied so that its path lies inside this test's models folder, the path the
    // evidence has to name.
    fs::copy_file(kRuntimeLibrary, onnx_runtime_dll_path(root()));
  }

  fs::path root() const { return tmp_.path() / "models"; }

  // A copy of a tiny package, chosen as the override folder.
  Selection package(const std::string& variant) {
    const fs::path folder = tmp_.path() / ("package-" + variant);
    // Copied once per test and variant: a later call selects the same folder again, with the files
    // as they are by then.
    if (!fs::exists(folder)) fs::copy(kModels / variant, folder, fs::copy_options::recursive);
    return find_punctuation_model(root(), folder);
  }

  // Starts the worker; "{address}" in the arguments stands for the listener's address.
  Child start(std::vector<std::string> arguments, std::optional<std::string> token = kToken) {
    Child child;
    auto listener = platform::bind_loopback_listener();
    // The listener must not block, because connect() alternates between looking for a connection
    // and checking whether the worker has ended. It is bound before the launch, so its address is
    // known and an early connection can wait in its queue.
    EXPECT_TRUE(listener && platform::set_socket_blocking(listener->get(), false));
    const std::string address = platform::socket_local_address(listener->get()).value();
    platform::ProcessCommand command;
    command.program = kVoxtane;
    for (std::string& argument : arguments) {
      if (argument == "{address}") argument = address;
    }
    command.arguments = std::move(arguments);
    if (token) command.set_env(kPunctuationTokenVariable, *token);
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    auto process = platform::start_process(command);
    EXPECT_TRUE(process);
    if (process) child.process.emplace(std::move(*process));
    child.listener = std::move(*listener);
    return child;
  }

  // Accepts the worker's connection and reads its token; false when the worker ended first.
  static bool connect(Child& child) {
    if (!child.process) return false;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Stops as soon as the worker has ended, so a failed launch does not use up the whole
    // deadline.
    while (std::chrono::steady_clock::now() < until && !child.process->try_wait()) {
      auto accepted = platform::accept_pending(child.listener.get());
      if (accepted && *accepted) {
        child.connection = std::move((*accepted)->socket);
        // From here on reads and writes should wait in the system; on a socket that does not
        // block, the helpers' retry loops would spin.
        if (!platform::set_socket_blocking(child.connection.get(), true)) return false;
        // The worker speaks first, and the token comes as bare bytes with no length in front.
        auto token = receive_exact(child.connection.get(), kPunctuationTokenBytes);
        return token == kToken;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // How the worker ended, and that it wrote nothing.
  static int exit_code(Child& child) {
    // Negative values keep other endings apart from a real exit code: -101 for no process, -100
    // for one still running at the deadline, and the negated signal number for a killed one, such
    // as -11 for signal 11. An expected 1 is therefore an ordinary exit.
    if (!child.process) return -101;
    auto status = child.process->wait_for(kDeadline);
    if (!status) return -100;
    // Read after the process has ended, so that drain() reaches the end of the stream.
    EXPECT_EQ(drain(child.process->stdout_pipe()), "");
    EXPECT_EQ(drain(child.process->stderr_pipe()), "");
    return status->signal != 0 ? -status->signal : status->code;
  }

  // Takes any body, well formed or not, so tests can send what the encoder would not produce.
  static bool send_frame(Child& child, std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    // Lowest byte first: a body of 300 bytes (0x12C) is announced as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    frame.append(body);
    return send_all(child.connection.get(), frame);
  }

  static bool send(Child& child, std::uint64_t number, Operation operation) {
    return send_frame(child, encode_punctuation_request(Request{1, number, std::move(operation)}).value());
  }

  // The next reply, or none when the worker closed the connection instead.
  static std::optional<Response> reply(Child& child) {
    auto header = receive_exact(child.connection.get(), 4);
    if (!header) return std::nullopt;
    std::byte bytes[4];
    std::memcpy(bytes, header->data(), 4);
    // The length is checked before a buffer of that size is made. A refused length counts as no
    // reply.
    auto length = frame_length(bytes);
    if (!length) return std::nullopt;
    auto body = receive_exact(child.connection.get(), *length);
    if (!body) return std::nullopt;
    return read_punctuation_reply(*body);
  }

  // A started, connected worker that has loaded the package.
  Child loaded(const Selection& selection) {
    // Uses up request number 1, so the caller goes on with 2.
    Child child = start({"--punctuation-worker", "{address}"});
    EXPECT_TRUE(connect(child));
    EXPECT_TRUE(send(child, 1, LoadOperation{selection}));
    auto ready = reply(child);
    EXPECT_TRUE(ready && ready->result && std::holds_alternative<ReadyReply>(*ready->result));
    return child;
  }

  // A failed send, a closed connection and a reply with another number all come back as Runtime.
  // No test here expects that value, so trouble on the connection cannot pass for the right
  // answer.
  static std::expected<Reply, F> predict(Child& child, std::uint64_t number, std::string text) {
    if (!send(child, number, PredictOperation{std::move(text)})) return std::unexpected(F::Runtime);
    auto answer = reply(child);
    if (!answer || answer->request != number) return std::unexpected(F::Runtime);
    return answer->result;
  }

  test::TempDir tmp_;
};

// The token with the byte FF is 31 + 1 = 32 bytes long, so its length is right and only the
// encoding is wrong.
TEST_F(PunctuationWorkerProcess, BadLaunchesEndAtOnceWithoutConnecting) {
  const struct {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<std::string> token;
  } cases[] = {
      {"no address", {"--punctuation-worker"}, kToken},
      {"an extra argument", {"--punctuation-worker", "{address}", "extra"}, kToken},
      {"an address that is no address", {"--punctuation-worker", "localhost"}, kToken},
      {"no token", {"--punctuation-worker", "{address}"}, std::nullopt},
      {"a token of 31 bytes", {"--punctuation-worker", "{address}"}, std::string(31, 'a')},
      {"a token of 33 bytes", {"--punctuation-worker", "{address}"}, std::string(33, 'a')},
      {"a token that is not UTF-8", {"--punctuation-worker", "{address}"}, std::string(31, 'a') + "\xff"},
  };
  for (const auto& c : cases) {
    Child child = start(c.arguments, c.token);
    EXPECT_EQ(exit_code(child), 1) << c.name;
    // Ended, so nothing can still be on its way.
    auto pending = platform::accept_pending(child.listener.get());
    // The outer result says that the accept call worked, the inner one that no connection was
    // waiting.
    ASSERT_TRUE(pending) << c.name;
    EXPECT_FALSE(*pending) << c.name;
  }
}

// The encoded bodies are each well formed but for one thing: the number, the version or a surplus
// key. A breach gets no answer, unlike a request that is understood but cannot be served.
TEST_F(PunctuationWorkerProcess, ProtocolBreachesCloseWithoutAReply) {
  const Selection selection = package("plain");
  const std::string load_2 = encode_punctuation_request(Request{1, 2, LoadOperation{selection}}).value();
  const std::string load_0 = encode_punctuation_request(Request{1, 0, LoadOperation{selection}}).value();
  const std::string version_2 = encode_punctuation_request(Request{2, 1, LoadOperation{selection}}).value();
  std::string extra_key = encode_punctuation_request(Request{1, 1, PredictOperation{"hi"}}).value();
  // Goes in just before the closing brace, so the body stays valid JSON and only the key is wrong.
  extra_key.insert(extra_key.size() - 1, R"(,"extra":1)");
  const struct {
    std::string name;
    std::string body;
  } cases[] = {
      {"a first request numbered 2", load_2},
      {"a first request numbered 0", load_0},
      {"version 2", version_2},
      {"an unknown key", extra_key},
      {"a body that is no JSON", "{"},
      {"an empty frame", ""},
  };
  for (const auto& c : cases) {
    Child child = start({"--punctuation-worker", "{address}"});
    ASSERT_TRUE(connect(child)) << c.name;
    ASSERT_TRUE(send_frame(child, c.body)) << c.name;
    EXPECT_FALSE(reply(child)) << c.name;
    EXPECT_EQ(exit_code(child), 1) << c.name;
  }

  // A length over 8 MiB is refused before any body is read.
  Child child = start({"--punctuation-worker", "{address}"});
  ASSERT_TRUE(connect(child));
  // Lowest byte first this is 0x00800001, or 8,388,609: one more than 8 MiB. The explicit size of
  // 4 is needed because the literal contains zero bytes.
  ASSERT_TRUE(send_all(child.connection.get(), std::string("\x01\x00\x80\x00", 4)));
  EXPECT_FALSE(reply(child));
  EXPECT_EQ(exit_code(child), 1);
}

// The request is well formed and carries the right number, so it is answered with Load before the
// worker closes, where a protocol breach would get silence.
TEST_F(PunctuationWorkerProcess, PredictBeforeLoadIsAnsweredLoadAndEndsTheWorker) {
  Child child = start({"--punctuation-worker", "{address}"});
  ASSERT_TRUE(connect(child));
  EXPECT_EQ(predict(child, 1, "hello there"), std::unexpected(F::Load));
  EXPECT_FALSE(reply(child));
  EXPECT_EQ(exit_code(child), 1);
}

TEST_F(PunctuationWorkerProcess, LoadsOnceWithEvidenceOfExactlyTheModelsFoldersLibrary) {
  const Selection selection = package("plain");
  Child child = start({"--punctuation-worker", "{address}"});
  ASSERT_TRUE(connect(child));
  ASSERT_TRUE(send(child, 1, LoadOperation{selection}));
  auto ready = reply(child);
  ASSERT_TRUE(ready && ready->result);
  ASSERT_TRUE(std::holds_alternative<ReadyReply>(*ready->result));
  const RuntimeEvidence& evidence = std::get<ReadyReply>(*ready->result).evidence;
  EXPECT_EQ(evidence.pid, static_cast<std::uint32_t>(child.process->pid()));
  // The whole list is compared, so a second runtime library from elsewhere would fail this as much
  // as a wrong path.
  EXPECT_EQ(evidence.libraries, std::vector<std::string>{onnx_runtime_dll_path(selection.root).string()});

  // " hello" ends in "o" (111 mod 4 = 3), " there" in "e" (101 mod 4 = 1).
  EXPECT_EQ(predict(child, 2, "hello there"), Reply(LabelsReply{{L::Question, L::Period}, std::nullopt}));
  // A worker loads once, even the same selection.
  ASSERT_TRUE(send(child, 3, LoadOperation{selection}));
  auto again = reply(child);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, std::unexpected(F::Output));
  EXPECT_FALSE(reply(child));
  EXPECT_EQ(exit_code(child), 1);
}

TEST_F(PunctuationWorkerProcess, APredictTextMayHoldOneMebibyte) {
  Child child = loaded(package("plain"));
  // One word and the rest white space, so the limit is all that matters.
  std::string text = "hello";
  // The padding counts towards the limit but adds no word, so exactly one label comes back.
  text.resize(kMaxPredictTextBytes, ' ');
  EXPECT_EQ(predict(child, 2, text), Reply(LabelsReply{{L::Question}, std::nullopt}));
  text.push_back(' ');
  // One byte more is refused. That it is answered as number 3 shows the worker was still serving
  // after the text at the limit.
  EXPECT_EQ(predict(child, 3, text), std::unexpected(F::Output));
  EXPECT_EQ(exit_code(child), 1);
}

TEST_F(PunctuationWorkerProcess, FilesChangedAfterTheSelectionAreALoadFailure) {
  // Taken before the file changes, so the load request carries the old state.
  const Selection selection = package("plain");
  const fs::path tokenizer = selection.directory / kTokenizerFile;
  std::string text;
  {
    // The block closes the reader before the same path is truncated, and the text has to be in
    // memory by then.
    std::ifstream in(tokenizer, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A single added newline is enough to count as a change.
  std::ofstream(tokenizer, std::ios::binary | std::ios::trunc) << text << "\n";
  Child child = start({"--punctuation-worker", "{address}"});
  ASSERT_TRUE(connect(child));
  ASSERT_TRUE(send(child, 1, LoadOperation{selection}));
  auto answer = reply(child);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, std::unexpected(F::Load));
  EXPECT_EQ(exit_code(child), 1);
}

TEST_F(PunctuationWorkerProcess, TheParentClosingEndsTheWorker) {
  Child child = loaded(package("plain"));
  // Closing the socket is the only signal given; the worker has to notice it while waiting for a
  // request, and exits with 1.
  child.connection.reset();
  EXPECT_EQ(exit_code(child), 1);
}

// What the model sees, shown by packages whose labels tell it: "cased" answers comma for a final
// capital and question for a final small letter; "cued" answers each word's cue.
TEST_F(PunctuationWorkerProcess, InferenceThroughTheRealRuntime) {
  std::string long_words;
  for (int i = 0; i < 41; ++i) {
    // 41 words of 101 bytes each make 4,141 bytes, past 4,096, where 40 words would stop at 4,040.
    long_words.append(100, 'k');
    long_words += ' ';
  }
  // In the cues case the slash parts "one" from "two", which gives four words. "one" has no cue,
  // "two" has the comma, "three" the question mark, and "four" closes the text with a period.
  const struct {
    std::string name;
    std::string variant;
    // BOB becomes "bob" and answers Question like "saw", while NASA keeps its final capital and
    // answers Comma.
    std::string text;
    // No spans and an empty list of spans differ: the "span" package returns a list even for an
    // empty text, the others none.
    std::expected<Reply, F> result;
  } cases[] = {
      {"a listed word keeps its capitals, others are lowered", "cased", "NASA saw BOB",
       LabelsReply{{L::Comma, L::Question, L::Question}, std::nullopt}},
      {"the cues", "cued", "one/two, -three?! four",
       LabelsReply{{L::None, L::Comma, L::Question, L::Period}, std::nullopt}},
      {"no words", "plain", " ... !? ", LabelsReply{{}, std::nullopt}},
      {"no words with spans", "span", "", LabelsReply{{}, std::vector<SpanLabel>{}}},
      {"a window of 4,096 tokens", "plain", long_words, std::unexpected(F::Tokenizer)},
      {"a NaN in the logits", "nan-word", "fizz buzz", std::unexpected(F::Output)},
  };
  for (const auto& c : cases) {
    // Each case gets a worker of its own, because one that has answered with a failure does not
    // serve again.
    Child child = loaded(package(c.variant));
    EXPECT_EQ(predict(child, 2, c.text), c.result) << c.name;
    if (!c.result) {
      EXPECT_FALSE(reply(child)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vx::punctuation

/*
 * Checks the Granite worker's wire format from the parent's side, first as pure functions and then
 * over real pipes. Requests and model sources are compared byte for byte, and responses are
 * encoded, read back and finally matched to the request they answer. The later tests use a peer
 * that plays the worker: it sends an eight-byte magic, takes length-prefixed request frames and
 * writes reply frames, while GraniteIo's thread works the other ends. The peer must send the magic
 * before a request reaches it, and once the thread has stopped, further requests are refused.
 */
#include "engines/granite_worker/protocol.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engines/granite_printers.hpp"

namespace vx::engines::granite {
namespace {

using namespace std::chrono_literals;

// The version defaults to 1, the one match_granite_outcome accepts; cases about another version
// pass it themselves.
GraniteResponse response(std::uint64_t sequence, Result<GraniteReply> result, std::uint32_t version = 1) {
  return GraniteResponse{version, sequence, std::move(result)};
}
GraniteReply ready(std::string backend) { return GraniteReply{GraniteReply::Ready{std::move(backend)}}; }
GraniteReply text(std::string words) { return GraniteReply{GraniteReply::Text{std::move(words)}}; }

TEST(GraniteProtocolTest, RequestPayloadAndNumbering) {
  // The sequence has eight different bytes, so a wrong byte order or width would show. Expected
  // are version 1 in four bytes and the sequence in eight, both lowest byte first, then one byte
  // of operation and the body: 4 + 8 + 1 + 2 = 15.
  const std::string payload = granite_request_payload(0x0102030405060708, 2, "ab");
  // The length is given because the literal holds zero bytes, and "ab" stands apart because \x02ab
  // would be read as one hex escape.
  EXPECT_EQ(payload, std::string("\x01\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01\x02" "ab", 15));
  EXPECT_EQ(granite_request_payload(1, 1, "").size(), 13u);
  EXPECT_EQ(next_granite_sequence(0), 1u);
  EXPECT_EQ(next_granite_sequence(41), 42u);
  // The last number has no successor: wrapping round to 0 would let numbers repeat, so it is an
  // error.
  EXPECT_EQ(next_granite_sequence(std::numeric_limits<std::uint64_t>::max()),
            Result<std::uint64_t>(fail("Granite request sequence exhausted.")));
}

TEST(GraniteProtocolTest, ModelSourceBody) {
  EXPECT_EQ(encode_granite_model_source("/data/models \"x\""),
            R"({"source":"Installed","root":"/data/models \"x\""})");
  // The byte 0xff never occurs in UTF-8, so such a path has no JSON form and is refused rather
  // than altered.
  EXPECT_EQ(encode_granite_model_source(std::string("/data/\xff")),
            Result<std::string>(fail("Cannot encode Granite model path.")));
  // 32 bytes around the path: a path of 32,736 bytes is the longest that fits.
  EXPECT_EQ(encode_granite_model_source("/" + std::string(32'735, 'm'))->size(), 32'768u);
  EXPECT_EQ(encode_granite_model_source("/" + std::string(32'736, 'm')),
            Result<std::string>(fail("Granite model path is too long.")));

  // Key order and spacing are free, but the object must hold exactly one "source" of "Installed"
  // and one absolute "root" string. A repeated key is refused even though a lenient parser would
  // keep one of the two values.
  const struct {
    std::string_view body;
    std::optional<std::filesystem::path> root;
  } cases[] = {
      {R"({"source":"Installed","root":"/m"})", "/m"},
      {R"({ "root" : "/m", "source" : "Installed" })", "/m"},
      {R"({"source":"Installed","root":"m"})", std::nullopt},
      {R"({"source":"Downloaded","root":"/m"})", std::nullopt},
      {R"({"source":"Installed","root":"/m","extra":1})", std::nullopt},
      {R"({"source":"Installed","root":"/m","root":"/n"})", std::nullopt},
      {R"({"source":"Installed"})", std::nullopt},
      {R"({"source":"Installed","root":7})", std::nullopt},
      {R"({"source":"Installed","root":"/m"} x)", std::nullopt},
      {R"(["Installed","/m"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_granite_model_source(c.body), c.root);
  }
}

TEST(GraniteProtocolTest, ResponsesAreWrittenCompactInOrder) {
  // Each line is checked in both directions, so writer and reader cannot drift apart together
  // unnoticed. The largest 64-bit sequence is among them because a detour through a double would
  // round it.
  const struct {
    GraniteResponse response;
    std::string_view written;
  } cases[] = {
      {response(1, ready("CUDA0")), R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"CUDA0"}}})"},
      {response(2, text("two \"words\"")),
       R"({"version":1,"sequence":2,"result":{"Ok":{"kind":"Text","text":"two \"words\""}}})"},
      {response(3, GraniteReply{GraniteReply::InputTooLong{}}),
       R"({"version":1,"sequence":3,"result":{"Ok":{"kind":"InputTooLong"}}})"},
      {response(std::numeric_limits<std::uint64_t>::max(), fail("Granite returned no model.")),
       R"({"version":1,"sequence":18446744073709551615,"result":{"Err":"Granite returned no model."}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(encode_granite_response(c.response), std::string(c.written));
    EXPECT_EQ(read_granite_reply(c.written), c.response);
  }
  // The byte 0xc3 opens a two-byte UTF-8 character that never comes, so the text cannot be written
  // as JSON.
  EXPECT_EQ(encode_granite_response(response(1, text("caf\xc3"))),
            Result<std::string>(fail("Cannot encode Granite response.")));
  // The longest transcript, every byte escaped, still fits a reply.
  const auto largest = encode_granite_response(response(1, text(std::string(kGraniteMaxTextBytes, '\x01'))));
  ASSERT_TRUE(largest);
  EXPECT_LE(largest->size(), kGraniteMaxResponseBytes);
}

TEST(GraniteProtocolTest, ReaderTakesAnyKeyOrderAndTheArrayForm) {
  // The array form gives version, sequence and result by position. Version 2 is read without
  // complaint here, because judging the version is left to match_granite_outcome.
  const struct {
    std::string_view payload;
    GraniteResponse response;
  } cases[] = {
      {R"({"result":{"Ok":{"backend":"CUDA0","kind":"Ready"}},"sequence":5,"version":1})", response(5, ready("CUDA0"))},
      {" { \"sequence\" : 6 ,\n \"version\" : 1 , \"result\" : { \"Err\" : \"No.\" } } \n",
       response(6, fail("No."))},
      {R"([1,7,{"Ok":{"kind":"Text","text":""}}])", response(7, text(""))},
      {R"([2,8,{"Ok":{"kind":"InputTooLong"}}])", response(8, GraniteReply{GraniteReply::InputTooLong{}}, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(read_granite_reply(c.payload), c.response);
  }
}

TEST(GraniteProtocolTest, ReaderRefusals) {
  // The reader is strict at each level: unknown, repeated or missing keys, fields that do not
  // belong to the kind, both or neither of Ok and Err, wrong types and anything after the value
  // are refused. The version 4294967296 is one more than 32 bits hold and must not be cut down to
  // 0.
  const std::string_view refused[] = {
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"CUDA0"}},"extra":0})",
      R"({"version":1,"version":1,"sequence":1,"result":{"Err":"x"}})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Loaded","backend":"CUDA0"}}})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready"}}})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"CUDA0","device":0}}})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"InputTooLong","text":""}}})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"text":"x"}}})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Text","text":"a","text":"b"}}})",
      R"({"version":1,"sequence":1,"result":{"Err":"x"}} trailing)",
      R"({"version":1,"sequence":1,"result":{"Err":"x"}}{})",
      R"({"version":1,"sequence":1})",
      R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"InputTooLong"},"Err":"x"}})",
      R"({"version":1,"sequence":1,"result":{}})",
      R"({"version":1,"sequence":1,"result":{"Err":7}})",
      R"({"version":-1,"sequence":1,"result":{"Err":"x"}})",
      R"({"version":1,"sequence":"1","result":{"Err":"x"}})",
      R"({"version":4294967296,"sequence":1,"result":{"Err":"x"}})",
      R"([1,1])",
      R"([1,1,{"Err":"x"},0])",
      R"("Err")",
      "",
  };
  for (std::string_view payload : refused) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(read_granite_reply(payload));
  }
  // The transcript's own limits.
  const std::string too_long = R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Text","text":")" +
                               std::string(kGraniteMaxTextBytes + 1, 'a') + "\"}}}";
  EXPECT_FALSE(read_granite_reply(too_long));
  EXPECT_FALSE(read_granite_reply(R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Text","text":"a\u0000b"}}})"));
}

TEST(GraniteProtocolTest, MatchingAnOutcome) {
  // A wrong sequence and a wrong version give the same message. An error inside a matching
  // response and a transport failure both come through with their own text, so callers handle a
  // single kind of result.
  const auto mismatched = Result<GraniteReply>(fail("Granite worker returned a mismatched response."));
  EXPECT_EQ(match_granite_outcome(response(4, ready("CUDA0")), 4), ready("CUDA0"));
  EXPECT_EQ(match_granite_outcome(response(4, ready("CUDA0")), 5), mismatched);
  EXPECT_EQ(match_granite_outcome(response(4, ready("CUDA0"), 2), 4), mismatched);
  EXPECT_EQ(match_granite_outcome(response(4, fail("Granite returned no model.")), 4),
            Result<GraniteReply>(fail("Granite returned no model.")));
  EXPECT_EQ(match_granite_outcome(GraniteOutcome(fail("Granite worker failed to start.")), 1),
            Result<GraniteReply>(fail("Granite worker failed to start.")));
}

// A scripted worker on the far ends of two real pipes, driven by the parent's I/O thread.
class IoPeer {
 public:
  // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error instead of
  // ending the test process.
  IoPeer() : previous_pipe_signal_(::signal(SIGPIPE, SIG_IGN)) {
    int to_worker[2];
    int from_worker[2];
    // In each pair, index 0 is the reading end and 1 the writing end. O_CLOEXEC keeps them out of
    // programs started later, where a stray copy of a writing end would hold back the end of file
    // the tests wait for.
    EXPECT_EQ(::pipe2(to_worker, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_worker, O_CLOEXEC), 0);
    worker_input_.reset(to_worker[0]);
    worker_output_.reset(from_worker[1]);
    // GraniteIo takes over the other two ends: it reads what the worker writes and writes what the
    // worker reads.
    auto io = GraniteIo::start(platform::UniqueFd(from_worker[0]), platform::UniqueFd(to_worker[1]));
    EXPECT_TRUE(io);
    if (io) io_.emplace(std::move(*io));
  }

  // What the worker writes.
  // False when the parent has closed the pipe.
  bool write(std::string_view bytes) {
    return platform::write_all(worker_output_.get(), std::as_bytes(std::span(bytes))).has_value();
  }
  // A frame is the payload's length in four bytes of the machine's own order, then the payload.
  // Nothing is checked here, so tests can send frames the parent must refuse.
  bool write_frame(std::string_view payload) {
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::memcpy(frame.data(), &size, 4);
    return write(frame + std::string(payload));
  }
  // One request frame as the worker reads it; none when the pipe ends first.
  std::optional<std::string> read_frame() {
    std::string length(4, '\0');
    if (!platform::read_exact(worker_input_.get(), std::as_writable_bytes(std::span(length)))) return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, length.data(), 4);
    std::string payload(size, '\0');
    if (!platform::read_exact(worker_input_.get(), std::as_writable_bytes(std::span(payload)))) return std::nullopt;
    return payload;
  }
  // Everything still written to the worker until the parent closes the pipe.
  std::string read_rest() {
    // This blocks until read reports the end of the pipe, so its return also shows that the parent
    // has closed its writing end.
    std::string rest;
    char buffer[4096];
    for (ssize_t n; (n = ::read(worker_input_.get(), buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
    return rest;
  }
  // The parent sees the end of the worker's output, as if the worker had exited, while the
  // worker's input stays open for reading.
  void end_worker_output() { worker_output_.reset(); }

  ~IoPeer() {
    // The I/O object goes while SIGPIPE is still ignored. Left to the member destructors, it would
    // end after the old handler is back, and a late write by its thread could raise the signal.
    io_.reset();
    ::signal(SIGPIPE, previous_pipe_signal_);
  }

  GraniteIo& io() { return *io_; }
  // A request refused by submit is turned into a failed outcome, so tests compare one type whether
  // the refusal comes at once or later from the thread.
  GraniteOutcome outcome(std::string payload) {
    if (auto submitted = io_->submit(std::move(payload)); !submitted) return fail(submitted.error());
    return next_outcome();
  }
  GraniteOutcome next_outcome() {
    // The wait is bounded so that a stuck thread fails the test instead of hanging it; the text
    // used for that matches no expected outcome.
    auto delivered = io_->receive_for(10s);
    if (!delivered) return fail("no outcome in time");
    return std::move(*delivered);
  }

 private:
  sighandler_t previous_pipe_signal_;
  platform::UniqueFd worker_input_;
  platform::UniqueFd worker_output_;
  std::optional<GraniteIo> io_;
};

// Sequence 1, operation 1 and a model source as body. The replies scripted below carry sequence 1
// to answer it.
const std::string kLoad = granite_request_payload(1, 1, R"({"source":"Installed","root":"/m"})");

TEST(GraniteProtocolTest, IoThreadStartUp) {
  {
    SCOPED_TRACE("the worker ends before the magic");
    IoPeer peer;
    peer.end_worker_output();
    EXPECT_EQ(peer.outcome(kLoad), GraniteOutcome(fail("Granite worker failed to start.")));
    // Nothing was written to it, and the thread closed its input.
    EXPECT_EQ(peer.read_rest(), "");
  }
  {
    SCOPED_TRACE("a wrong eighth byte");
    IoPeer peer;
    // Only the last of the eight bytes differs from the accepted VGNAR001, so the comparison must
    // cover the whole magic.
    peer.write("VGNAR002");
    EXPECT_EQ(peer.outcome(kLoad), GraniteOutcome(fail("Invalid Granite worker handshake.")));
    EXPECT_EQ(peer.read_rest(), "");
  }
  {
    SCOPED_TRACE("a request queued before the magic waits for it");
    IoPeer peer;
    // The submit succeeds although the worker has said nothing yet; the frame can be read only
    // after the magic is written.
    ASSERT_TRUE(peer.io().submit(kLoad));
    peer.write("VGNAR001");
    EXPECT_EQ(peer.read_frame(), kLoad);
    peer.write_frame(R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"CUDA0"}}})");
    EXPECT_EQ(peer.next_outcome(), GraniteOutcome(response(1, ready("CUDA0"))));
  }
}

// One exchange with a worker that answers `reply` (or, with none, ends its output after the request).
TEST(GraniteProtocolTest, IoThreadReplies) {
  const std::string ok = R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Text","text":"x"}}})";
  // Trailing spaces are legal after a JSON value, so padding changes a reply's size and not its
  // meaning. Of the two padded cases only the size can decide.
  const auto padded = [&](std::size_t size) { return ok + std::string(size - ok.size(), ' '); };
  const std::string invalid = "Granite worker returned an invalid response.";
  const std::string incomplete = "Granite worker stopped without a complete response.";
  // Bad content gives the "invalid" message; a length out of range or a reply cut short gives the
  // "incomplete" one. A well-formed reply with another sequence is delivered as it is, since the
  // thread does not compare numbers.
  const struct {
    std::string name;
    std::optional<std::string> reply;  // as a frame
    // The short reply announces 16 bytes (0x10) but only five follow, nine with the length, before
    // the output ends.
    std::string raw;                   // written as it stands, after the frame if any
    GraniteOutcome outcome;
  } cases[] = {
      {"a reply of 394,240 bytes", padded(kGraniteMaxResponseBytes), "", response(1, text("x"))},
      {"a reply of 394,241 bytes", padded(kGraniteMaxResponseBytes + 1), "", fail(incomplete)},
      {"the array form", R"([1,1,{"Ok":{"kind":"Text","text":""}}])", "", response(1, text(""))},
      {"another sequence, well formed", R"({"version":1,"sequence":9,"result":{"Err":"No."}})", "",
       response(9, fail("No."))},
      {"an extra key", R"({"version":1,"sequence":1,"result":{"Err":"No."},"more":1})", "", fail(invalid)},
      {"an unknown kind", R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Loaded"}}})", "", fail(invalid)},
      {"trailing text", ok + " ok", "", fail(invalid)},
      {"a length of 0", std::nullopt, std::string(4, '\0'), fail(incomplete)},
      {"a short reply", std::nullopt, std::string("\x10\x00\x00\x00{\"ver", 9), fail(incomplete)},
      {"no reply", std::nullopt, "", fail(incomplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoPeer peer;
    peer.write("VGNAR001");
    ASSERT_TRUE(peer.io().submit(kLoad));
    // Reading the request first makes sure that the handshake is over and the request was sent, so
    // the outcome depends on the reply alone.
    EXPECT_EQ(peer.read_frame(), kLoad);
    // The parent stops reading a reply it refuses, so the rest of such a write may fail.
    if (c.reply) (void)peer.write_frame(*c.reply);
    if (!c.raw.empty()) (void)peer.write(c.raw);
    // Without this the parent would go on waiting for the rest of a short reply, or for a reply at
    // all, and the case would run into the ten-second limit.
    if (!c.reply) peer.end_worker_output();
    EXPECT_EQ(peer.next_outcome(), c.outcome);
  }
}

TEST(GraniteProtocolTest, IoThreadRefusesAnOversizedRequestBeforeWriting) {
  IoPeer peer;
  peer.write("VGNAR001");
  // The 13 bytes before the body bring the request to 3,840,017. The body is four bytes longer
  // than the one in the next test, which is accepted.
  const std::string oversized = granite_request_payload(1, 2, std::string(3'840'004, '\0'));
  ASSERT_EQ(oversized.size(), 3'840'017u);
  EXPECT_EQ(peer.outcome(oversized), GraniteOutcome(fail("Granite worker stopped while receiving audio.")));
  // Not even the length was written: a worker that had read it would wait for a payload that never
  // comes.
  EXPECT_EQ(peer.read_rest(), "");
  // The thread has gone: the next request is refused at once.
  EXPECT_EQ(peer.io().submit(kLoad), Result<>(fail("Granite worker stopped before the request.")));
}

// A worker that reads nothing and never exits (stuck in a driver, say) cannot hold the parent:
// stopping ends the thread in the middle of a write that will never complete.
TEST(GraniteProtocolTest, StopEndsAWriteToAStuckWorker) {
  IoPeer peer;
  peer.write("VGNAR001");
  // A pipe buffers far less than 3,840,000 bytes, and nobody reads this one, so the thread blocks
  // partway through the frame.
  ASSERT_TRUE(peer.io().submit(granite_request_payload(1, 2, std::string(3'840'000, '\0'))));
  // No outcome within 100 ms shows that the write is still pending when stop is called.
  EXPECT_FALSE(peer.io().receive_for(100ms));
  const auto started = std::chrono::steady_clock::now();
  peer.io().stop();
  // The bound proves that stop interrupts the write rather than waiting for it, as the peer would
  // never drain the pipe.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(peer.io().submit(kLoad), Result<>(fail("Granite worker stopped before the request.")));
}

}  // namespace
}  // namespace vx::engines::granite

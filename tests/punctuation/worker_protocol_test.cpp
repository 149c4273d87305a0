/*
 * Pins down the wire format and number checks between a parent process and its punctuation worker.
 * The first tests work on strings alone: tokens, four-byte length headers, JSON requests and
 * replies, and the span label texts inside replies. The fixture tests then run the parent's
 * request call over a loopback connection while a thread plays the worker and sends prepared
 * bytes. That thread must be joined before the test looks at what it received, because both share
 * the fixture's socket and a string owned by the test.
 */
#include "punctuation/worker_protocol.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <thread>

#include "platform/worker_link.hpp"
#include "punctuation/worker_client.hpp"

namespace vx::punctuation {
namespace {

using written_form::SpanClass;
using F = PunctuationFailure;

// The three stamps cover the ways a stamp can be incomplete: no creation time, no stamp at all,
// and no modification time. Encoding this one selection therefore exercises each optional level.
Selection sample_selection() {
  Selection s;
  s.root = "/models";
  s.directory = "/models/punctuation/voxtane-punct-v2";
  s.overridden = false;
  s.stamps = {Stamp{10, StampTime{1'700'000'000, 123'456'700}, std::nullopt}, std::nullopt,
              Stamp{0, std::nullopt, StampTime{5, 0}}};
  return s;
}

TEST(PunctuationProtocol, TokenIsAVersionFourUuidInLowerCaseHex) {
  const std::string a = make_punctuation_token();
  const std::string b = make_punctuation_token();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Counting hex digits from zero without hyphens, digit 12 of a UUID holds the version. Digit 16
  // holds the variant, whose top two bits are binary 10, so only 8, 9, a and b can appear there.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos) << a;
}

// Writing and reading must agree on the limits: an empty body and one byte over the maximum are
// refused by both frame_message and frame_length, while 1 and the exact maximum are accepted by
// both.
TEST(PunctuationProtocol, FrameLimits) {
  struct Case {
    std::size_t bytes;
    bool framed;
  } cases[] = {{0, false}, {1, true}, {kMaxFrameBytes, true}, {kMaxFrameBytes + 1, false}};
  for (const Case& c : cases) {
    const std::string body(c.bytes, ' ');
    auto frame = frame_message(body);
    EXPECT_EQ(frame.has_value(), c.framed) << c.bytes;
    // The header is the body length as 32 bits, low byte first, built here by shifts so that the
    // expected bytes don't depend on the host's byte order. A length of 1 gives 01 00 00 00.
    const auto length = static_cast<std::uint32_t>(c.bytes);
    const std::byte header[4] = {std::byte(length & 0xFF), std::byte((length >> 8) & 0xFF),
                                 std::byte((length >> 16) & 0xFF), std::byte(length >> 24)};
    EXPECT_EQ(frame_length(header).has_value(), c.framed) << c.bytes;
    if (frame) {
      EXPECT_EQ(std::memcmp(frame->data(), header, 4), 0);
    }
  }
}

// The encoded text is compared byte for byte, so a changed key order, an added space or a missing
// null fails even though the JSON would mean the same.
TEST(PunctuationProtocol, RequestsAreCompactInKeyOrderAndRoundTrip) {
  const Request load{1, 1, LoadOperation{sample_selection()}};
  const auto text = encode_punctuation_request(load);
  ASSERT_TRUE(text);
  // Absent optionals are written as explicit nulls, both for a whole stamp and for a time inside
  // one. The "op" key tells the reader which operation follows.
  EXPECT_EQ(*text,
            R"({"version":1,"request":1,"operation":{"op":"Load","selection":{"root":"/models",)"
            R"("directory":"/models/punctuation/voxtane-punct-v2","overridden":false,"stamps":[{"bytes":10,)"
            R"("modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456700},"created":null},null,)"
            R"({"bytes":0,"modified":null,"created":{"secs_since_epoch":5,"nanos_since_epoch":0}}]}}})");
  EXPECT_EQ(read_punctuation_request(*text), load);

  // Request number 7 shows that encoding and reading carry the number through; whether it is the
  // next one due is decided separately by is_next_request.
  const Request predict{1, 7, PredictOperation{"hello there"}};
  EXPECT_EQ(*encode_punctuation_request(predict), R"({"version":1,"request":7,"operation":{"op":"Predict","text":"hello there"}})");
  EXPECT_EQ(read_punctuation_request(*encode_punctuation_request(predict)), predict);
}

TEST(PunctuationProtocol, WhatCannotBeWrittenIsNotSent) {
  // The encoder returns nothing instead of a damaged message. A time one second before the epoch
  // has no encoding here, the byte FF never occurs in UTF-8, and C3 opens a two-byte character
  // whose second byte is absent.
  Selection before_1970 = sample_selection();
  before_1970.stamps[0]->modified = StampTime{-1, 0};
  EXPECT_FALSE(encode_punctuation_request(Request{1, 1, LoadOperation{before_1970}}));
  Selection bad_path = sample_selection();
  bad_path.directory = std::string("/models/\xff");
  EXPECT_FALSE(encode_punctuation_request(Request{1, 1, LoadOperation{bad_path}}));
  EXPECT_FALSE(encode_punctuation_request(Request{1, 1, PredictOperation{"\xc3"}}));
}

// Repeated, missing or wrongly typed keys make the whole request unreadable, as do an unknown
// operation and a negative number. "overridden" and a stamp's "bytes" are required, while its two
// times may be left out. White space around the object is accepted, but other trailing text is
// not.
TEST(PunctuationProtocol, RequestKeyRules) {
  const std::string selection =
      R"({"root":"/m","directory":"/m/p","overridden":true,"stamps":[null,{"bytes":3}]})";
  struct Case {
    std::string body;
    bool read;
  } cases[] = {
      {R"({"version":1,"request":1,"operation":{"op":"Load","selection":)" + selection + "}}", true},
      // Unknown keys inside a selection and a stamp are ignored.
      {R"({"version":1,"request":1,"operation":{"op":"Load","selection":{"root":"/m","directory":"/m/p",)"
       R"("overridden":true,"stamps":[{"bytes":3,"inode":9}],"extra":1}}})",
       true},
      // ... but not in the envelope or a Load operation.
      {R"({"version":1,"request":1,"extra":0,"operation":{"op":"Load","selection":)" + selection + "}}", false},
      {R"({"version":1,"request":1,"operation":{"op":"Load","extra":0,"selection":)" + selection + "}}", false},
      {R"({"version":1,"request":1,"request":1,"operation":{"op":"Predict","text":"a"}})", false},
      {R"({"version":1,"operation":{"op":"Predict","text":"a"}})", false},
      {R"({"version":1,"request":1,"operation":{"op":"Shutdown"}})", false},
      {R"({"version":1,"request":-1,"operation":{"op":"Predict","text":"a"}})", false},
      {R"({"version":1,"request":1,"operation":{"op":"Predict","text":5}})", false},
      {R"({"version":1,"request":1,"operation":{"op":"Load","selection":{"root":"/m","directory":"/m/p","stamps":[]}}})",
       false},
      {R"({"version":1,"request":1,"operation":{"op":"Load","selection":{"root":"/m","directory":"/m/p",)"
       R"("overridden":false,"stamps":[{"modified":null}]}}})",
       false},
      {R"(  {"version":1,"request":1,"operation":{"op":"Predict","text":"a"}}  )", true},
      {R"({"version":1,"request":1,"operation":{"op":"Predict","text":"a"}} x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_punctuation_request(c.body).has_value(), c.read) << c.body;

  // Reads the first case again to check values and not just acceptance: a null entry keeps its
  // place in the list, and omitted times come out the same as null ones.
  auto read = read_punctuation_request(cases[0].body);
  ASSERT_TRUE(read);
  const auto& stamps = std::get<LoadOperation>(read->operation).selection.stamps;
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_FALSE(stamps[0]);
  EXPECT_EQ(stamps[1], (Stamp{3, std::nullopt, std::nullopt}));
}

// A request is next only if its version is 1 and its number is exactly one above the last. Repeats
// and gaps fail, and so does 0 after the largest 64-bit value, so the numbering can't wrap round.
TEST(PunctuationProtocol, WorkerRequestNumbering) {
  struct Case {
    std::uint64_t last;
    std::uint32_t version;
    std::uint64_t number;
    bool next;
  } cases[] = {{0, 1, 1, true},  {0, 1, 0, false}, {0, 1, 2, false}, {1, 1, 1, false},
               {1, 1, 2, true},  {1, 2, 2, false}, {std::numeric_limits<std::uint64_t>::max(), 1, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_next_request(c.last, Request{c.version, c.number, PredictOperation{"a"}}), c.next)
        << c.last << " " << c.number;
  }
}

// Two kinds of failure are kept apart. An empty optional means the body can't be read as a reply,
// while an unexpected value inside it is a well-formed reply that reports a worker failure. A
// missing "spans" key and an empty list also stay distinct, which the write-back comparison
// depends on.
TEST(PunctuationProtocol, ReplyKeyRules) {
  struct Case {
    std::string result;
    std::optional<std::expected<Reply, F>> read;
  } cases[] = {
      {R"({"Ok":{"kind":"Labels","labels":["none","period"]}})",
       Reply(LabelsReply{{PunctuationLabel::None, PunctuationLabel::Period}, std::nullopt})},
      {R"({"Ok":{"kind":"Labels","labels":[],"spans":[]}})", Reply(LabelsReply{{}, std::vector<SpanLabel>{}})},
      {R"({"Ok":{"kind":"Labels","labels":["comma"],"spans":["B-MONEY"]}})",
       Reply(LabelsReply{{PunctuationLabel::Comma}, std::vector<SpanLabel>{{SpanLabel::Tag::B, SpanClass::MONEY}}})},
      {R"({"Ok":{"kind":"Labels","labels":["comma"],"spans":["B-money"]}})", std::nullopt},
      {R"({"Ok":{"kind":"Labels","labels":["Comma"]}})", std::nullopt},
      {R"({"Ok":{"kind":"Labels","labels":[],"extra":1}})", std::nullopt},
      {R"({"Ok":{"kind":"Ready","evidence":{"pid":7,"libraries":["/a"]}}})",
       Reply(ReadyReply{RuntimeEvidence{7, {"/a"}}})},
      {R"({"Ok":{"kind":"Ready","evidence":{"pid":7,"libraries":["/a"],"extra":1}}})", std::nullopt},
      {R"({"Ok":{"kind":"Ready","extra":1,"evidence":{"pid":7,"libraries":[]}}})", std::nullopt},
      {R"({"Ok":{"kind":"Done"}})", std::nullopt},
      {R"({"Err":"Busy"})", std::expected<Reply, F>(std::unexpected(F::Busy))},
      {R"({"Err":"busy"})", std::nullopt},
      {R"({"Err":"Unsupported"})", std::expected<Reply, F>(std::unexpected(F::Unsupported))},
      {R"({"Fail":"Busy"})", std::nullopt},
      {R"({"Ok":{"kind":"Labels","labels":[]},"Err":"Busy"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each body is compact and in the encoder's key order, so it can serve both as input and as
    // the expected output of encoding.
    const std::string body = R"({"version":1,"request":4,"result":)" + c.result + "}";
    auto read = read_punctuation_reply(body);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << body;
    if (!read) continue;
    EXPECT_EQ(read->request, 4u);
    EXPECT_EQ(read->result, *c.read) << body;
    // What was read is written back the same way.
    EXPECT_EQ(encode_punctuation_response(*read), body);
  }
  // The failure inside is valid by itself; the unknown key beside it in the envelope is what makes
  // the reply unreadable.
  EXPECT_FALSE(read_punctuation_reply(R"({"version":1,"request":4,"extra":0,"result":{"Err":"Busy"}})"));
}

// The tag is checked before the class, and the error text shows which step failed. A bad tag
// quotes the whole label, while a bad class quotes only what follows the hyphen. "B" therefore
// fails as a label, but "B-" gets as far as the class lookup with an empty name.
TEST(PunctuationProtocol, SpanLabelTexts) {
  struct Case {
    std::string_view text;
    std::optional<SpanLabel> label;
    // Empty when a label is expected, since the error is compared only for texts that must fail.
    std::string_view error;
  } cases[] = {
      {"O", SpanLabel{}, ""},
      {"B-MONEY", SpanLabel{SpanLabel::Tag::B, SpanClass::MONEY}, ""},
      {"I-DATE", SpanLabel{SpanLabel::Tag::I, SpanClass::DATE}, ""},
      {"I-AMP", SpanLabel{SpanLabel::Tag::I, SpanClass::AMP}, ""},
      {"b-MONEY", std::nullopt, "invalid written-form BIO label: b-MONEY"},
      {"B-money", std::nullopt, "unknown written-form class: money"},
      {"B-", std::nullopt, "unknown written-form class: "},
      {"X", std::nullopt, "invalid written-form BIO label: X"},
      {"B", std::nullopt, "invalid written-form BIO label: B"},
      {"OK", std::nullopt, "invalid written-form BIO label: OK"},
      {"", std::nullopt, "invalid written-form BIO label: "},
  };
  for (const Case& c : cases) {
    auto parsed = parse_span_label(c.text);
    if (c.label) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.label);
      EXPECT_EQ(span_label_text(*parsed), c.text);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The parent's side of one exchange over a real loopback connection, against a peer thread that
// answers with the given bytes.
class PunctuationParentExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = platform::bind_loopback_listener();
    ASSERT_TRUE(listener);
    auto address = platform::socket_local_address(listener->get());
    ASSERT_TRUE(address);
    // The connection completes in the listener's queue, so one thread can connect first and accept
    // afterwards without blocking itself.
    auto client = platform::connect_loopback(*address);
    ASSERT_TRUE(client);
    peer_ = std::move(*client);
    platform::UniqueFd accepted(::accept(listener->get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(platform::set_stream_timeouts(accepted.get(), std::chrono::milliseconds(10)));
    // A placeholder child: the exchange never looks at the process.
    platform::ProcessCommand sleeper;
    sleeper.program = "sleep";
    sleeper.arguments = {"30"};
    auto process = platform::start_contained_worker(sleeper);
    ASSERT_TRUE(process);
    // The accepted end belongs to the parent's worker record and the connecting end to the peer.
    // The counter starts at 0, so the first request carries number 1.
    worker_.emplace(PunctuationWorker{std::move(*process), std::move(accepted), {}, {}, 0, std::nullopt});
  }

  // Reads one request frame on the peer's end and answers with `reply` (raw frame bytes).
  std::thread answer(std::string reply, std::string* request_seen = nullptr) {
    // The thread owns its copy of the reply but only borrows the fixture and request_seen, so both
    // must outlive it.
    return std::thread([this, reply = std::move(reply), request_seen] {
      std::byte header[4];
      // A stream may deliver a frame in pieces; MSG_WAITALL waits for the full count. A short read
      // means the connection ended or failed, and the thread then leaves without answering.
      if (::recv(peer_.get(), header, 4, MSG_WAITALL) != 4) return;
      auto length = frame_length(header);
      if (!length) return;
      std::string body(*length, '\0');
      if (::recv(peer_.get(), body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return;
      if (request_seen) *request_seen = body;
      if (reply.empty()) {
        peer_.reset();
        return;
      }
      std::size_t done = 0;
      // An 8 MiB reply may not fit into one send, so the rest is sent until done. MSG_NOSIGNAL
      // turns a closed parent end into an error return instead of a SIGPIPE that would end the
      // test process.
      while (done < reply.size()) {
        const ssize_t sent = ::send(peer_.get(), reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
      }
    });
  }

  // Builds the header by hand, so the parent's reader is tested against bytes that didn't come
  // from frame_message. A body of 300 bytes gets the header 2C 01 00 00.
  static std::string framed(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    return out + std::string(body);
  }

  PunctuationWorkers workers_;
  platform::UniqueFd peer_;
  std::optional<PunctuationWorker> worker_;
};

TEST_F(PunctuationParentExchange, RepliesAreCheckedAgainstTheRequest) {
  // Begins with a comma and closes the outer object, so each case can put its own version and
  // request number in front of it.
  const std::string labels = R"(,"result":{"Ok":{"kind":"Labels","labels":["period"]}}})";
  std::string padded = R"({"version":1,"request":1)" + labels;
  // Trailing spaces are legal after the JSON value, which brings a valid reply to exactly the
  // largest body allowed.
  padded.append(kMaxFrameBytes - padded.size(), ' ');
  struct Case {
    std::string name;
    std::string reply;  // empty: the peer closes the connection
    std::optional<F> failure;
  } cases[] = {
      {"right number", framed(R"({"version":1,"request":1)" + labels), std::nullopt},
      {"frame of exactly 8 MiB", framed(padded), std::nullopt},
      {"previous number", framed(R"({"version":1,"request":0)" + labels), F::Output},
      {"wrong version", framed(R"({"version":2,"request":1)" + labels), F::Output},
      {"zero length", std::string(4, '\0'), F::Output},
      {"over 8 MiB", std::string("\x01\x00\x80\x00", 4), F::Output},
      {"not a response", framed("[1]"), F::Output},
      {"worker failure", framed(R"({"version":1,"request":1,"result":{"Err":"Busy"}})"), F::Busy},
      {"closed", "", F::Runtime},
  };
  for (Case& c : cases) {
    // Gives each case a fresh connection and a counter at 0. Without it, a case would inherit a
    // closed socket, unread bytes or a higher number from the one before.
    SetUp();
    std::string seen;
    std::thread peer = answer(c.reply, &seen);
    auto reply = workers_.write_punctuation_request(*worker_, PredictOperation{"hi"}, nullptr);
    peer.join();
    // The request goes out as number 1 and the counter moves to 1 whatever the reply turns out to
    // be, so a bad reply doesn't free its number for reuse.
    EXPECT_EQ(seen, R"({"version":1,"request":1,"operation":{"op":"Predict","text":"hi"}})") << c.name;
    EXPECT_EQ(worker_->counter, 1u);
    if (c.failure) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(std::get<LabelsReply>(*reply).labels, std::vector{PunctuationLabel::Period});
    }
  }
}

TEST_F(PunctuationParentExchange, NumbersFollowTheCounterAndStopAtItsEnd) {
  worker_->counter = 41;
  std::string seen;
  std::thread peer = answer(framed(R"({"version":1,"request":42,"result":{"Err":"Load"}})"), &seen);
  auto reply = workers_.write_punctuation_request(*worker_, PredictOperation{"x"}, nullptr);
  peer.join();
  EXPECT_EQ(reply.error(), F::Load);
  EXPECT_NE(seen.find(R"("request":42)"), std::string::npos) << seen;

  // No number follows the largest one, so the call must fail before it writes anything.
  worker_->counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(workers_.write_punctuation_request(*worker_, PredictOperation{"x"}, nullptr).error(), F::Output);
  // Nothing was sent.
  std::byte byte;
  // With MSG_DONTWAIT, -1 means that nothing is waiting on an open connection; a closed one would
  // return 0.
  EXPECT_EQ(::recv(peer_.get(), &byte, 1, MSG_DONTWAIT), -1);
}

}  // namespace
}  // namespace vx::punctuation

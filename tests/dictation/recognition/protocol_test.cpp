/*
 * Pins down how recognition requests and responses travel as bytes: a four-byte little-endian
 * length, then a JSON body of at most 2'097'152 bytes. The frame tests read from a counting byte
 * source, while the codec tests compare exact JSON text and then parse that same text back, which
 * holds writer and reader to one form. Reading and checking are separate stages: a body may parse
 * and still be refused by validate_recognition_response, which looks for a stale answer before it
 * looks at the content. The last tests cover which reply kinds fit which operation and what
 * happens when request numbers run out.
 */
#include "dictation/recognition/protocol.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace vx::dictation {
namespace {

// JSON has no number for infinity or NaN, so these values exercise both the null the writer puts
// in their place and the range check on committed seconds.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A byte source for read_recognition_frame that counts what was asked of it.
struct ByteSource {
  std::string bytes;
  // Stays at or below bytes.size(), because it advances only after a read that fitted; the
  // subtraction in operator() therefore cannot wrap.
  std::size_t at = 0;
  // Counts calls, not bytes, and includes calls that fail.
  int reads = 0;

  // A read is all or nothing. When fewer bytes remain than the span wants, it returns false and
  // consumes none of them, which is how the tests imitate a connection that ends mid-frame.
  bool operator()(std::span<std::byte> out) {
    ++reads;
    if (bytes.size() - at < out.size()) return false;
    std::memcpy(out.data(), bytes.data() + at, out.size());
    at += out.size();
    return true;
  }
};

// Emits the lowest byte first whatever the byte order of the host. For example 2'097'152 is
// 0x00200000 and comes out as 00 00 20 00.
std::string le32(std::uint32_t n) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out;
}

TEST(RecognitionProtocolFrame, LengthIsCheckedBeforeAnyBodyByte) {
  struct Case {
    std::string header;
    // May be less than the header announces; a header of 5 with 4 bytes here gives the
    // disconnected error.
    std::size_t body_bytes;  // available after the header
    std::optional<std::string> error;
    // Compared only when a frame is expected, so the error cases leave it at zero.
    std::size_t body_size = 0;
  };
  // The limit is tried from both sides: 2'097'152 passes and 2'097'153 does not. The oversized
  // case has its whole body available, so its refusal can come only from the length and not from a
  // short read. Headers with zero bytes inside are built with an explicit length, since a plain
  // literal would end at the first zero.
  const Case cases[] = {
      {le32(0), 10, "Invalid recognition frame size."},
      {le32(2'097'153), 2'097'153, "Invalid recognition frame size."},
      {le32(0xFFFFFFFF), 10, "Invalid recognition frame size."},
      {le32(2'097'152), 2'097'152, std::nullopt, 2'097'152},
      {std::string("\x05\x00\x00\x00", 4), 5, std::nullopt, 5},
      {std::string("\x05\x00\x00\x00", 4), 4, "Recognition worker disconnected."},
      {std::string("\x05\x00", 2), 0, "Recognition worker disconnected."},
  };
  for (const Case& c : cases) {
    ByteSource source{c.header + std::string(c.body_bytes, 'x')};
    // std::ref hands over this very object; with a copy, the calls would be counted in the copy
    // and source.reads would stay zero.
    const auto frame = read_recognition_frame(std::ref(source));
    if (c.error) {
      ASSERT_FALSE(frame) << c.header.size();
      EXPECT_EQ(frame.error(), *c.error);
      // The single read is that of the header. A disconnect can happen in the header or in the
      // body, so the number of reads is not pinned for that error.
      if (*c.error == "Invalid recognition frame size.") {
        EXPECT_EQ(source.reads, 1) << "no body byte is read";
      }
    } else {
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(frame->size(), c.body_size);
    }
  }
}

TEST(RecognitionProtocolFrame, WriterPrefixesTheLittleEndianLengthAndRefusesOversizedBodies) {
  // The expected string is given its length of 9, four prefix bytes and five of text, because the
  // prefix contains zero bytes.
  const auto frame = frame_recognition_body("hello");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x05\x00\x00\x00hello", 9));

  // The limit applies to the body alone: the largest accepted frame is four bytes longer than
  // kRecognitionFrameLimit. Comparing its prefix with le32(2'097'152) also ties the constant to
  // the number used in the reader's cases.
  const std::string largest(kRecognitionFrameLimit, 'x');
  const auto accepted = frame_recognition_body(largest);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->substr(0, 4), le32(2'097'152));
  EXPECT_EQ(frame_recognition_body(largest + "x").error(), "Recognition frame exceeds its limit.");
}

// Fills in protocol version 1, the version the checks accept; a test that wants another one has to
// change the field afterwards.
Request request(std::uint64_t number, std::uint64_t session, Operation::Variant op) {
  return Request{1, number, session, Operation{std::move(op)}};
}

// The counterpart for replies; number and session are those of the request being answered, which
// the validation compares with what the caller expects.
Response response(std::uint64_t number, std::uint64_t session, Reply::Variant body) {
  return Response{1, number, session, Reply{std::move(body)}};
}

TEST(RecognitionProtocolCodec, RequestsAreCompactInTheirKeyOrderAndReadBack) {
  // The texts fix details a reader in another program could depend on: key order, no spaces, é
  // written as UTF-8 instead of an escape, 0.1f as 0.1 and 0.0f as 0. The last request number is
  // 2^64 - 1, which a path through a double would round to 2^64.
  const std::pair<Request, std::string> cases[] = {
      {request(1, 0, Operation::Load{"/models/é", "moonshine-small"}),
       R"({"version":1,"request":1,"session":0,"op":{"op":"Load","root":"/models/é","model":"moonshine-small"}})"},
      {request(2, 7, Operation::Begin{}), R"({"version":1,"request":2,"session":7,"op":{"op":"Begin"}})"},
      {request(3, 7, Operation::Audio{{0.5f, -0.25f, 0.1f, 0.0f}, 48000}),
       R"({"version":1,"request":3,"session":7,"op":{"op":"Audio","samples":[0.5,-0.25,0.1,0],"rate":48000}})"},
      {request(4, 7, Operation::Finish{true}),
       R"({"version":1,"request":4,"session":7,"op":{"op":"Finish","observed":true}})"},
      {request(5, 7, Operation::Abort{}), R"({"version":1,"request":5,"session":7,"op":{"op":"Abort"}})"},
      {request(18446744073709551615ull, 0, Operation::Shutdown{}),
       R"({"version":1,"request":18446744073709551615,"session":0,"op":{"op":"Shutdown"}})"},
  };
  for (const auto& [value, text] : cases) {
    const auto encoded = encode_recognition_request(value);
    ASSERT_TRUE(encoded) << text;
    EXPECT_EQ(*encoded, text);
    // Parses the literal text and not the encoder's output, so a mistake shared by both directions
    // cannot cancel itself out.
    const auto decoded = parse_recognition_request(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, value) << text;
  }
}

TEST(RecognitionProtocolCodec, ResponsesAreCompactInTheirKeyOrderAndReadBack) {
  // The first segment has every field set; the second has neither an end nor a speaker, to show
  // that these two absences are written differently.
  RecognitionResult full{"hello world",
                         "hello wurld",
                         {Segment{2, 0.5f, 1.25f, "A", "hello", true}, Segment{3, 1.5f, std::nullopt, {}, "world", false}},
                         RecognitionCompleteness::incomplete,
                         {"w1"}};
  // Absent values do not share one form. An absent original_text, committed_seconds or speaker
  // drops its key, while an absent end_seconds or details is written as null. Details are carried
  // as JSON text and embedded as they are, so {"a":1} appears as an object and not as a quoted
  // string.
  const std::pair<Response, std::string> cases[] = {
      {response(1, 0, Reply::Loaded{"moonshine-small"}),
       R"({"version":1,"request":1,"session":0,"body":{"kind":"Loaded","model":"moonshine-small"}})"},
      {response(2, 4, Reply::Ack{}), R"({"version":1,"request":2,"session":4,"body":{"kind":"Ack"}})"},
      {response(3, 4, Reply::Text{"hi", std::nullopt, {}, std::nullopt}),
       R"({"version":1,"request":3,"session":4,"body":{"kind":"Text","raw":"hi","warnings":[]}})"},
      {response(3, 4, Reply::Text{"hi", "ho", {"a", "b\n"}, 2.5f}),
       R"({"version":1,"request":3,"session":4,"body":{"kind":"Text","raw":"hi","original_text":"ho","warnings":["a","b\n"],"committed_seconds":2.5}})"},
      {response(5, 4, Reply::Finished{full, std::nullopt}),
       R"({"version":1,"request":5,"session":4,"body":{"kind":"Finished","result":{"text":"hello world","original_text":"hello wurld","segments":[{"id":2,"start_seconds":0.5,"end_seconds":1.25,"speaker":"A","text":"hello","complete":true},{"id":3,"start_seconds":1.5,"end_seconds":null,"text":"world","complete":false}],"completeness":"incomplete","warnings":["w1"]},"details":null}})"},
      {response(6, 4, Reply::Finished{RecognitionResult{}, R"({"a":1})"}),
       R"({"version":1,"request":6,"session":4,"body":{"kind":"Finished","result":{"text":"","segments":[],"completeness":"complete","warnings":[]},"details":{"a":1}}})"},
      {response(1, 0, Reply::Error{}), R"({"version":1,"request":1,"session":0,"body":{"kind":"Error"}})"},
  };
  for (const auto& [value, text] : cases) {
    const auto encoded = encode_recognition_response(value);
    ASSERT_TRUE(encoded) << text;
    EXPECT_EQ(*encoded, text);
    const auto decoded = read_recognition_response(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, value) << text;
  }
}

// Three kinds of malformed UTF-8: 0xFF, which occurs in no sequence; 0xC3, a lead byte with
// nothing after it; and E2 82, a three-byte sequence cut short.
TEST(RecognitionProtocolCodec, TextThatIsNotUtf8CannotBeEncoded) {
  EXPECT_EQ(encode_recognition_request(request(1, 0, Operation::Load{"/models/\xff", "m"})).error(), "Invalid recognition frame.");
  EXPECT_EQ(encode_recognition_response(response(1, 0, Reply::Text{"\xc3", {}, {}, {}})).error(), "Invalid recognition frame.");
  RecognitionResult result;
  // Puts the bad text two levels down, inside a segment of a result, so the encoder has to refuse
  // it in nested records as well as in top-level strings.
  result.segments.push_back(Segment{1, 0, {}, {}, "\xe2\x82", true});
  EXPECT_EQ(encode_recognition_response(response(1, 0, Reply::Finished{result, {}})).error(), "Invalid recognition frame.");
}

// Bodies around one record kind at a time; "ok" says whether the reader takes them.
TEST(RecognitionProtocolCodec, UnknownAndRepeatedKeysWhereEachRecordKindSays) {
  // These prefixes leave their objects open, so each case supplies the closing braces: one extra
  // after req or resp, and two extra after result_start, for the body and the envelope.
  const std::string req = R"({"version":1,"request":1,"session":0,"op":)";
  const std::string resp = R"({"version":1,"request":1,"session":0,"body":)";
  const std::string result_start = resp + R"({"kind":"Finished","details":null,"result":)";
  struct Case {
    std::string body;
    bool request;
    bool ok;
  };
  // Besides the keys, the cases fix the number rules: a rate must be an integer token that fits 32
  // bits, so 16000.0, -1 and 4294967296 (2^32) are refused. Key order and surrounding whitespace
  // are free, but a second value after the first is not. Finished may come without details, as a
  // later case shows, so the earlier refusal of Finished with an extra key is due to that key.
  const Case cases[] = {
      // Requests and the operations with fields refuse any other key.
      {R"({"version":1,"request":1,"session":0,"extra":1,"op":{"op":"Begin"}})", true, false},
      {req + R"({"op":"Audio","samples":[],"rate":16000,"gain":1}})", true, false},
      {req + R"({"op":"Load","root":"/m","model":"x","extra":null}})", true, false},
      {req + R"({"op":"Finish","observed":false,"extra":0}})", true, false},
      // Field-less operations ignore keys besides their tag.
      {req + R"({"op":"Begin","extra":[1,2]}})", true, true},
      {req + R"({"extra":{},"op":"Abort"}})", true, true},
      {req + R"({"op":"Shutdown","session":3}})", true, true},
      // Tags, repeats, required fields and layout.
      {req + R"({"op":"Pause"}})", true, false},
      {req + R"({"op":"Begin","op":"Begin"}})", true, false},
      {R"({"version":1,"version":1,"request":1,"session":0,"op":{"op":"Begin"}})", true, false},
      {req + R"({"op":"Finish"}})", true, false},
      {req + R"({"op":"Audio","samples":[0.5,null],"rate":16000}})", true, false},
      {req + R"({"op":"Audio","samples":[0.5],"rate":16000.0}})", true, false},
      {req + R"({"op":"Audio","samples":[0.5],"rate":-1}})", true, false},
      {req + R"({"op":"Audio","samples":[0.5],"rate":4294967296}})", true, false},
      {R"({"version":1,"request":-1,"session":0,"op":{"op":"Begin"}})", true, false},
      {R"({"request":1,"session":0,"op":{"op":"Begin"}})", true, false},
      {"  {\"op\":{\"op\":\"Begin\"},\n \"session\":0,\"request\":1,\"version\":1}\n", true, true},
      {req + R"({"op":"Begin"}} {})", true, false},
      {R"([1,1,0,{"op":"Begin"}])", true, false},
      // Responses and the replies with fields refuse any other key.
      {R"({"version":1,"request":1,"session":0,"body":{"kind":"Ack"},"extra":1})", false, false},
      {resp + R"({"kind":"Loaded","model":"m","extra":1}})", false, false},
      {resp + R"({"kind":"Text","raw":"","warnings":[],"extra":1}})", false, false},
      {resp + R"({"kind":"Finished","result":{"text":"","completeness":"complete","warnings":[]},"extra":1}})", false,
       false},
      // Field-less replies ignore keys besides their tag.
      {resp + R"({"kind":"Ack","extra":1}})", false, true},
      {resp + R"({"kind":"Error","message":"no"}})", false, true},
      {resp + R"({"kind":"Done"}})", false, false},
      // Optional fields may be null; `segments` may be missing; `warnings` may not.
      {resp + R"({"kind":"Text","raw":"","original_text":null,"warnings":[],"committed_seconds":null}})", false, true},
      {resp + R"({"kind":"Text","raw":"","warnings":null}})", false, false},
      {resp + R"({"kind":"Text","raw":null,"warnings":[]}})", false, false},
      {result_start + R"({"text":"","completeness":"complete","warnings":[]}}})", false, true},
      {resp + R"({"kind":"Finished","result":{"text":"","completeness":"complete","warnings":[]}}})", false, true},
      {result_start + R"({"text":"","completeness":"partial","warnings":[]}}})", false, false},
      {result_start + R"({"text":"","segments":null,"completeness":"complete","warnings":[]}}})", false, false},
      // RecognitionResult refuses other keys; Segment ignores them.
      {result_start + R"({"text":"","completeness":"complete","warnings":[],"extra":1}}})", false, false},
      {result_start +
           R"({"text":"","segments":[{"id":1,"start_seconds":0,"text":"a","complete":true,"confidence":0.9}],"completeness":"complete","warnings":[]}}})",
       false, true},
      {result_start +
           R"({"text":"","segments":[{"id":1,"start_seconds":null,"text":"a","complete":true}],"completeness":"complete","warnings":[]}}})",
       false, false},
  };
  for (const Case& c : cases) {
    // The flag picks the reader, because a request body and a response body go through different
    // parsers.
    const bool read = c.request ? parse_recognition_request(c.body).has_value()
                                : read_recognition_response(c.body).has_value();
    EXPECT_EQ(read, c.ok) << c.body;
    // The first pass kept only whether the body was read, so a refused body is read again for its
    // error. Every refusal gives the same sentence, whatever its cause.
    if (!c.ok) {
      const auto error = c.request ? parse_recognition_request(c.body).error() : read_recognition_response(c.body).error();
      EXPECT_EQ(error, "Invalid recognition frame.") << c.body;
    }
  }
}

// The two directions are not symmetric here: encoding succeeds and turns 0.5, NaN, -infinity into
// 0.5, null, null, and it is the receiving side that refuses the frame, as a sample may not be
// null.
TEST(RecognitionProtocolCodec, ANonFiniteSampleIsWrittenAsNullAndRefusedOnReading) {
  const auto body = encode_recognition_request(request(3, 1, Operation::Audio{{0.5f, kNaN, -kInf}, 16000}));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("samples":[0.5,null,null])"), std::string::npos) << *body;
  EXPECT_EQ(parse_recognition_request(*body).error(), "Invalid recognition frame.");
}

TEST(RecognitionProtocolCodec, OperationsReadOnTheirOwn) {
  // Whitespace on both sides and rate before samples are accepted. The sample -1e-45 reads as the
  // negative float closest to zero, so the parser must not flush such tiny values to zero.
  const auto op = read_recognition_operation(" \n{\"op\":\"Audio\",\"rate\":8000,\"samples\":[1,-1e-45]}\t");
  ASSERT_TRUE(op) << op.error();
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(*op, (Operation{Operation::Audio{{1.0f, -1e-45f}, 8000}}));
  // An operation must be one whole object: a second object after it is refused, and so is a bare
  // string holding just the tag.
  EXPECT_EQ(read_recognition_operation(R"({"op":"Begin"}{"op":"Begin"})").error(), "Invalid recognition frame.");
  EXPECT_EQ(read_recognition_operation(R"("Begin")").error(), "Invalid recognition frame.");
  const auto encoded = encode_recognition_operation(Operation{Operation::Finish{false}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"op":"Finish","observed":false})");
}

TEST(RecognitionProtocolCodec, FloatsTakeTheirShortestRoundTripForm) {
  // The text has as few digits as still lead back to the same float: a third needs eight, whereas
  // the smallest denormal, about 1.4e-45, needs only one. Negative zero keeps its sign, and very
  // large or small values switch to exponent form.
  const std::pair<float, std::string_view> cases[] = {
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {1.0f, "1"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216"},
      {1e20f, "1e+20"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.65f, "0.65"},
      // Read through a double, these two texts fall exactly halfway between two floats.
      {std::bit_cast<float>(0x15ae43fdu), "7.038531e-26"},
      {std::bit_cast<float>(0x95ae43fdu), "-7.038531e-26"},
      {kInf, "null"},
      {-kInf, "null"},
      {kNaN, "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_recognition_float(value), text);
    // Non-finite values are written as null, which the reader refuses, so there is no round trip
    // to test.
    if (!std::isfinite(value)) continue;
    const auto body = encode_recognition_request(request(1, 1, Operation::Audio{{value}, 1}));
    ASSERT_TRUE(body);
    const auto back = parse_recognition_request(*body);
    ASSERT_TRUE(back) << *body;
    const float read = std::get<Operation::Audio>(back->op.value).samples.at(0);
    // Compares bits and not values, because -0.0f == 0.0f holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(value)) << text;
  }
  // Beyond the float range a number rounds to the largest float or to infinity, as a cast would: the
  // second text is exactly halfway between the largest float and 2^128, and ties go to infinity.
  const std::pair<std::string, float> wide[] = {
      {"3.4028235677973362e38", std::numeric_limits<float>::max()},
      {"3.4028235677973366e38", kInf},
      {"-1e39", -kInf},
      {"1e-50", 0.0f},
  };
  for (const auto& [text, expected] : wide) {
    // The text is spliced into the JSON by hand, since the encoder starts from floats and could
    // not produce numbers outside their range.
    const auto op = read_recognition_operation(R"({"op":"Audio","rate":1,"samples":[)" + text + "]}");
    ASSERT_TRUE(op) << text;
    // An overflowing number is not an error at this stage: -1e39 reads as minus infinity, and
    // 1e-50 becomes zero. Refusing an infinite value is left to whoever checks it later, as with
    // committed seconds.
    EXPECT_EQ(std::get<Operation::Audio>(op->value).samples.at(0), expected) << text;
  }
}

TEST(RecognitionProtocolCheck, ResponsesAreCheckedInOrder) {
  // One byte over the text limit, shared by the cases for raw text, original text and finished
  // text.
  const std::string big(kRecognitionTextLimit + 1, 'x');
  const std::string model80(80, 'm');
  struct Case {
    std::string name;
    Response value;
    // The request and session the caller is waiting for; value carries those the response claims
    // to answer.
    std::uint64_t request = 8;
    std::uint64_t session = 2;
    std::optional<std::string_view> error;
  };
  // The helper builds version 1 only, so the mismatch is set by hand.
  Response wrong_version = response(8, 2, Reply::Ack{});
  wrong_version.version = 2;
  // The first three cases differ from the expected answer in one field each: request, version or
  // session. The fourth is both stale and too large and must report kStaleResponse, which fixes
  // the order of the checks. Limits are tried on both sides where a pair exists: 80 and 81 model
  // bytes, 64 and 65 warnings. A committed time of -0.0 passes because it is not less than zero.
  const Case cases[] = {
      {"answers request 7", response(7, 2, Reply::Ack{}), 8, 2, kStaleResponse},
      {"another session", response(8, 3, Reply::Ack{}), 8, 2, kStaleResponse},
      {"version 2", wrong_version, 8, 2, kStaleResponse},
      {"stale beats size", response(7, 2, Reply::Text{big, {}, {}, {}}), 8, 2, kStaleResponse},
      {"80-byte model", response(8, 2, Reply::Loaded{model80}), 8, 2, std::nullopt},
      {"81-byte model", response(8, 2, Reply::Loaded{model80 + "m"}), 8, 2, kInvalidModelIdentity},
      {"text without options", response(8, 2, Reply::Text{"a", {}, {}, {}}), 8, 2, std::nullopt},
      {"committed -0.5", response(8, 2, Reply::Text{"a", {}, {}, -0.5f}), 8, 2, kInvalidResultSize},
      {"committed infinite", response(8, 2, Reply::Text{"a", {}, {}, kInf}), 8, 2, kInvalidResultSize},
      {"committed NaN", response(8, 2, Reply::Text{"a", {}, {}, kNaN}), 8, 2, kInvalidResultSize},
      {"committed -0", response(8, 2, Reply::Text{"a", {}, {}, -0.0f}), 8, 2, std::nullopt},
      {"raw over 1 MiB", response(8, 2, Reply::Text{big, {}, {}, {}}), 8, 2, kInvalidResultSize},
      {"original over 1 MiB", response(8, 2, Reply::Text{"", big, {}, {}}), 8, 2, kInvalidResultSize},
      {"65 warnings", response(8, 2, Reply::Text{"", {}, std::vector<std::string>(65, "w"), {}}), 8, 2,
       kInvalidResultSize},
      {"64 warnings", response(8, 2, Reply::Text{"", {}, std::vector<std::string>(64, "w"), {}}), 8, 2, std::nullopt},
      {"long warning", response(8, 2, Reply::Text{"", {}, {std::string(2049, 'w')}, {}}), 8, 2, kInvalidResultSize},
      {"details array", response(8, 2, Reply::Finished{{}, "[]"}), 8, 2, kInvalidResultSize},
      {"details object", response(8, 2, Reply::Finished{{}, R"({"x":[]})"}), 8, 2, std::nullopt},
      {"details absent", response(8, 2, Reply::Finished{{}, std::nullopt}), 8, 2, std::nullopt},
      {"finished text over 1 MiB", response(8, 2, Reply::Finished{RecognitionResult{big, {}, {}, {}, {}}, {}}), 8, 2,
       kInvalidResultSize},
      {"error", response(8, 2, Reply::Error{}), 8, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto checked = validate_recognition_response(c.value, c.request, c.session);
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
  }
}

TEST(RecognitionProtocolCheck, WireValuesThatFailTheCheck) {
  // An array as details is read, then refused by the check; a committed time beyond the float range
  // reads as infinite.
  const auto details = read_recognition_response(
      R"({"version":1,"request":2,"session":1,"body":{"kind":"Finished","result":{"text":"","completeness":"complete","warnings":[]},"details":[1]}})");
  ASSERT_TRUE(details);
  // Request 2 and session 1 match the body, so the stale check passes and the refusal comes from
  // the details being an array.
  EXPECT_EQ(validate_recognition_response(*details, 2, 1).error(), "Invalid recognition result size.");
  const auto far = read_recognition_response(
      R"({"version":1,"request":2,"session":1,"body":{"kind":"Text","raw":"","warnings":[],"committed_seconds":1e39}})");
  ASSERT_TRUE(far);
  // 1e39 lies above the largest float, about 3.4e38, and so reaches the check as infinity.
  EXPECT_EQ(validate_recognition_response(*far, 2, 1).error(), "Invalid recognition result size.");
}

TEST(RecognitionProtocolCheck, RepliesPairWithTheirRequests) {
  // The position in this list is also the index into accepted below, so a new operation has to be
  // added to both at the same place.
  const Operation ops[] = {{Operation::Load{}},  {Operation::Begin{}}, {Operation::Audio{}},
                           {Operation::Finish{}}, {Operation::Abort{}}, {Operation::Shutdown{}}};
  const Reply replies[] = {{Reply::Loaded{}}, {Reply::Ack{}}, {Reply::Text{}}, {Reply::Finished{}}, {Reply::Error{}}};
  // The reply each operation accepts besides "Error".
  const std::string_view accepted[] = {"Loaded", "Ack", "Text", "Finished", "Ack", "Ack"};
  for (std::size_t o = 0; o < std::size(ops); ++o) {
    for (const Reply& reply : replies) {
      // Error fits any operation, so each of the six accepts two of the five replies: 12 of the 30
      // pairs pass and 18 must be refused. The payloads are default-constructed, as pairing
      // depends on the kind and not on the content.
      const bool expected = reply_name(reply) == accepted[o] || reply_name(reply) == "Error";
      const auto paired = check_recognition_reply_pairing(ops[o], reply);
      EXPECT_EQ(paired.has_value(), expected) << operation_name(ops[o]) << " / " << reply_name(reply);
      if (!expected) {
        EXPECT_EQ(paired.error(), "Unexpected recognition response type.");
      }
    }
  }
}

TEST(RecognitionProtocolCheck, RequestNumbersRunOutAtTheLargestValue) {
  // The counter holds the last number handed out. Taking one raises it first and returns the new
  // value, so a counter starting at 0 gives 1.
  std::uint64_t counter = 0;
  EXPECT_EQ(take_recognition_request_number(counter), 1u);
  EXPECT_EQ(counter, 1u);
  // One step before the end: the next call still succeeds with the largest value, and the one
  // after that fails.
  counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(take_recognition_request_number(counter), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(take_recognition_request_number(counter).error(), "Recognition request ID exhausted.");
  // A refused call leaves the counter where it was. If it wrapped to 0, numbers already used would
  // be handed out again.
  EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vx::dictation

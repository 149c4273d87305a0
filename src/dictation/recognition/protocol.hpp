#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "engines/recognition_types.hpp"

// The recognition worker's wire protocol, shared by the application and the worker: frames of a
// 4-byte little-endian length and one compact JSON object, the request and response records, the
// response check and the pairing of requests with replies. Pure: the socket side lives with each end.
namespace vx::dictation {

using engines::RecognitionCompleteness;
using engines::RecognitionResult;
using engines::Segment;

inline constexpr std::uint32_t kRecognitionProtocolVersion = 1;
inline constexpr std::size_t kRecognitionFrameLimit = 2'097'152;
inline constexpr std::size_t kRecognitionModelIdLimit = 80;
inline constexpr std::size_t kRecognitionTextLimit = 1'048'576;
inline constexpr std::size_t kRecognitionWarningsLimit = 64;
inline constexpr std::size_t kRecognitionWarningLimit = 2'048;

inline constexpr std::string_view kInvalidFrame = "Invalid recognition frame.";
inline constexpr std::string_view kInvalidFrameSize = "Invalid recognition frame size.";
inline constexpr std::string_view kFrameExceedsLimit = "Recognition frame exceeds its limit.";
inline constexpr std::string_view kWorkerDisconnected = "Recognition worker disconnected.";
inline constexpr std::string_view kStaleResponse = "Stale or incompatible recognition response.";
inline constexpr std::string_view kInvalidModelIdentity = "Invalid recognition model identity.";
inline constexpr std::string_view kInvalidResultSize = "Invalid recognition result size.";
inline constexpr std::string_view kUnexpectedResponseType = "Unexpected recognition response type.";
inline constexpr std::string_view kRequestIdExhausted = "Recognition request ID exhausted.";

// What the application asks of the worker; "op" names the variant on the wire.
struct Operation {
  struct Load {
    std::string root;
    std::string model;
    friend bool operator==(const Load&, const Load&) = default;
  };
  struct Begin {
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Audio {
    std::vector<float> samples;
    std::uint32_t rate = 0;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Finish {
    bool observed = false;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  struct Abort {
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  using Variant = std::variant<Load, Begin, Audio, Finish, Abort, Shutdown>;

  Variant value;
  friend bool operator==(const Operation&, const Operation&) = default;
};

struct Request {
  std::uint32_t version = kRecognitionProtocolVersion;
  std::uint64_t request = 0;
  std::uint64_t session = 0;
  Operation op;
  friend bool operator==(const Request&, const Request&) = default;
};

// What the worker answers; "kind" names the variant on the wire.
struct Reply {
  struct Loaded {
    std::string model;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Text {
    std::string raw;
    std::optional<std::string> original_text;
    std::vector<std::string> warnings;
    std::optional<float> committed_seconds;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Finished {
    RecognitionResult result;
    // The compact JSON of a `details` value that is neither missing nor null.
    std::optional<std::string> details;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  struct Error {
    friend bool operator==(const Error&, const Error&) = default;
  };
  using Variant = std::variant<Loaded, Ack, Text, Finished, Error>;

  Variant value;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct Response {
  std::uint32_t version = kRecognitionProtocolVersion;
  std::uint64_t request = 0;
  std::uint64_t session = 0;
  Reply body;
  friend bool operator==(const Response&, const Response&) = default;
};

// "Load", "Begin", ... and "Loaded", "Ack", ...: the wire names of the variants.
std::string_view operation_name(const Operation& op);
std::string_view reply_name(const Reply& reply);

// The compact JSON bodies, keys in the protocol's order; a text that is not UTF-8 gives
// "Invalid recognition frame.". Floats are written in their shortest round-trip form, null when not
// finite. The size limit is not checked here (frame_recognition_body does).
[[nodiscard]] Result<std::string> encode_recognition_request(const Request& request);
[[nodiscard]] Result<std::string> encode_recognition_response(const Response& response);
[[nodiscard]] Result<std::string> encode_recognition_operation(const Operation& op);

// The frame of a body: its length as 4 little-endian bytes, then the body; "Recognition frame
// exceeds its limit." above 2,097,152 bytes.
[[nodiscard]] Result<std::string> frame_recognition_body(std::string_view body);
// The body length a frame's first 4 bytes announce; "Invalid recognition frame size." for 0 or
// above 2,097,152.
[[nodiscard]] Result<std::uint32_t> read_recognition_frame_length(std::span<const std::byte, 4> header);

// Reads one frame through `read_exact(std::span<std::byte>) -> bool`, which fills the whole span or
// fails: the length, then exactly that many body bytes. A failed read gives "Recognition worker
// disconnected."; a bad length is refused before any body byte is read.
template <typename ReadExact>
[[nodiscard]] Result<std::string> read_recognition_frame(ReadExact&& read_exact) {
  std::array<std::byte, 4> header{};
  if (!read_exact(std::span<std::byte>(header))) return fail(std::string(kWorkerDisconnected));
  VX_ASSIGN_OR_RETURN(const std::uint32_t length, read_recognition_frame_length(header));
  std::string body(length, '\0');
  if (!read_exact(std::as_writable_bytes(std::span<char>(body)))) return fail(std::string(kWorkerDisconnected));
  return body;
}

// Bodies read back; every refusal is "Invalid recognition frame.".
[[nodiscard]] Result<Request> parse_recognition_request(std::string_view body);
[[nodiscard]] Result<Response> read_recognition_response(std::string_view body);
// One operation object that is the whole text apart from white space (the replay spool's records).
[[nodiscard]] Result<Operation> read_recognition_operation(std::string_view text);

// The response checks, in their order: version, request number and session, then the limits of
// the reply's kind.
[[nodiscard]] Result<> validate_recognition_response(const Response& response, std::uint64_t expected_request,
                                                     std::uint64_t expected_session);

// Whether `reply` may answer `op`: "Loaded" a "Load", "Ack" a "Begin", "Abort" or "Shutdown", "Text"
// an "Audio", "Finished" a "Finish", "Error" anything; else "Unexpected recognition response type.".
[[nodiscard]] Result<> check_recognition_reply_pairing(const Operation& op, const Reply& reply);

// Takes the next request number from a connection's counter (advanced before the frame is encoded,
// so a request that fails before it is sent still uses its number); "Recognition request ID
// exhausted." once the counter is at the largest 64-bit value.
[[nodiscard]] Result<std::uint64_t> take_recognition_request_number(std::uint64_t& counter);

// The shortest decimal that reads back to the same 32-bit float ("-0.0" for negative zero); "null"
// when not finite.
std::string format_recognition_float(float value);

}  // namespace vx::dictation

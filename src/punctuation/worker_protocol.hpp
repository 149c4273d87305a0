#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/file_stamp.hpp"
#include "punctuation/types.hpp"
#include "punctuation/written_form/span_class.hpp"

// Everything that passes between the application and its punctuation worker: the launch token,
// the frames, and the JSON records, written compactly in key order and read strictly.
namespace vx::punctuation {

inline constexpr std::string_view kPunctuationWorkerFlag = "--punctuation-worker";
inline constexpr char kPunctuationTokenVariable[] = "VOXTANE_PUNCTUATION_TOKEN";
inline constexpr std::size_t kPunctuationTokenBytes = 32;
inline constexpr std::size_t kMaxFrameBytes = 8'388'608;
inline constexpr std::uint32_t kProtocolVersion = 1;

// A random version-4 UUID as 32 lower-case hexadecimal digits, new for every launch.
std::string make_punctuation_token();

// A file time since 1970 in 100 ns steps, as the verification receipts keep it; seconds are
// signed so that an earlier time can be held, and refused when written.
using StampTime = models::FileTime;

// What tells both sides that a model file changed.
struct Stamp {
  std::uint64_t bytes = 0;
  std::optional<StampTime> modified;
  std::optional<StampTime> created;
  bool operator==(const Stamp&) const = default;
};

// The model folder the worker is to load, with a stamp (or none) per file.
struct Selection {
  std::filesystem::path root;
  std::filesystem::path directory;
  bool overridden = false;
  std::vector<std::optional<Stamp>> stamps;
  bool operator==(const Selection&) const = default;
};

struct LoadOperation {
  Selection selection;
  bool operator==(const LoadOperation&) const = default;
};
struct PredictOperation {
  std::string text;
  bool operator==(const PredictOperation&) const = default;
};
using Operation = std::variant<LoadOperation, PredictOperation>;

struct Request {
  std::uint32_t version = kProtocolVersion;
  std::uint64_t request = 0;
  Operation operation;
  bool operator==(const Request&) const = default;
};

// Which worker answered and which ONNX Runtime libraries it has loaded.
struct RuntimeEvidence {
  std::uint32_t pid = 0;
  std::vector<std::string> libraries;
  bool operator==(const RuntimeEvidence&) const = default;
};

// A written-form span tag: O, or B/I with a class.
struct SpanLabel {
  enum class Tag : std::uint8_t { O, B, I };
  Tag tag = Tag::O;
  written_form::SpanClass span_class = written_form::SpanClass::CARDINAL;  // meaningless for O
  bool operator==(const SpanLabel& other) const {
    return tag == other.tag && (tag == Tag::O || span_class == other.span_class);
  }
};

struct ReadyReply {
  RuntimeEvidence evidence;
  bool operator==(const ReadyReply&) const = default;
};
struct LabelsReply {
  std::vector<PunctuationLabel> labels;
  // Absent when the model has no span output; present lists have one entry per word.
  std::optional<std::vector<SpanLabel>> spans;
  bool operator==(const LabelsReply&) const = default;
};
using Reply = std::variant<ReadyReply, LabelsReply>;

struct Response {
  std::uint32_t version = kProtocolVersion;
  std::uint64_t request = 0;
  std::expected<Reply, PunctuationFailure> result;
  bool operator==(const Response&) const = default;
};

// The label's name ("none", "period", ...); and back, none for any other text.
std::string_view punctuation_label_name(PunctuationLabel label);
std::optional<PunctuationLabel> punctuation_label_from_name(std::string_view name);
// The kind for its exact wire name ("Busy"), none for any other text.
std::optional<PunctuationFailure> failure_from_name(std::string_view name);

// "O", "B-MONEY", "I-DATE".
std::string span_label_text(const SpanLabel& label);
// The label of a span text, or "unknown written-form class: {class}" / "invalid written-form BIO
// label: {text}".
std::expected<SpanLabel, std::string> parse_span_label(std::string_view text);

// Compact JSON of one record; none when it cannot be written (a path or text that is not UTF-8,
// a time before 1970). The length limit is the framing's business.
std::optional<std::string> encode_punctuation_request(const Request& request);
std::optional<std::string> encode_punctuation_response(const Response& response);

// One record from a frame body under the key rules; none for anything that breaks them. The
// envelope's version and number are the caller's to check.
std::optional<Request> read_punctuation_request(std::string_view body);
std::optional<Response> read_punctuation_reply(std::string_view body);

// The worker's envelope check: version 1 and the number after the last one (1 on a new connection).
bool is_next_request(std::uint64_t last_number, const Request& request);

// The 4-byte little-endian length followed by the body; none when the body is empty or over
// kMaxFrameBytes.
std::optional<std::string> frame_message(std::string_view body);
// The length a frame header announces, none when it is 0 or over kMaxFrameBytes.
std::optional<std::uint32_t> frame_length(const std::byte (&header)[4]);

}  // namespace vx::punctuation

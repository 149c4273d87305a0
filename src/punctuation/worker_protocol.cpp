/*
 * Converts the requests and replies that pass between the application and its punctuation worker
 * to compact JSON and back, and puts the length header on a message. Writing builds the record
 * from the inside out and gives up as a whole when one part cannot be represented. Reading goes
 * from the envelope inward, and one unreadable required part makes the entire record none, so a
 * caller does not get a half-filled one. A sender encodes and then frames; a receiver decodes the
 * header with `frame_length`, reads that many bytes and hands them to the matching reader. Nothing
 * is remembered between calls, so the caller keeps the last request number for `is_next_request`.
 */
#include "punctuation/worker_protocol.hpp"

#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "store/store.hpp"

namespace vx::punctuation {

namespace {

using json::Value;
using written_form::SpanClass;

// Exclusive upper bound for the nanosecond part, applied both when writing and when reading, so
// 999,999,999 passes and 1,000,000,000 does not.
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A label's position here is its numeric enum value, and both lookups below cast between the two.
// Reordering this list or the enum alone would silently swap labels on the wire. Index 0 is also
// the fallback name.
constexpr std::array<std::string_view, 5> kLabelNames = {"none", "period", "comma", "question", "semicolon"};

// Every key of the object is one of `allowed`.
bool only_keys(const Value& object, std::initializer_list<std::string_view> allowed) {
  // This refuses extra keys only; a missing key goes unnoticed here, and an empty object passes.
  // Readers therefore still look up each member they need.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

// Null means the key is absent, which is different from a key whose value is JSON null. The
// pointer leads into `object`, so it must not be used after that object is changed or destroyed.
const Value* member(const Value& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// An absent key and a value that is not a suitable number both end as none, and the converter's
// error text is dropped. This lets callers pass the result of `member` straight in without testing
// it first.
std::optional<std::uint64_t> read_u64(const Value* value) {
  if (value == nullptr) return std::nullopt;
  auto number = json::to_u64(*value, "");
  if (!number) return std::nullopt;
  return *number;
}

std::optional<std::uint32_t> read_u32(const Value* value) {
  if (value == nullptr) return std::nullopt;
  auto number = json::to_u32(*value, "");
  if (!number) return std::nullopt;
  return *number;
}

// The text is copied out, so the result outlives the parsed document. The type test comes first
// because `get` throws on a value that is not a string.
std::optional<std::string> read_string(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// ---- writing

std::optional<Value> time_value(const std::optional<StampTime>& time) {
  // There are two kinds of nothing here: a missing time is a valid JSON null, while an outer none
  // means that the time cannot be written and the record must be given up.
  if (!time) return Value(nullptr);
  // Seconds below zero have to go before the cast to unsigned, which would turn -1 into
  // 18,446,744,073,709,551,615.
  if (time->secs < 0 || time->nanos >= kNanosPerSecond) return std::nullopt;
  Value v = Value::object();
  v["secs_since_epoch"] = static_cast<std::uint64_t>(time->secs);
  v["nanos_since_epoch"] = time->nanos;
  return v;
}

std::optional<Value> path_value(const std::filesystem::path& path) {
  const std::string text = path.string();
  // JSON text is UTF-8, so a path with other bytes is refused instead of being altered into the
  // name of a different folder.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return Value(text);
}

std::optional<Value> selection_value(const Selection& selection) {
  Value v = Value::object();
  auto root = path_value(selection.root);
  auto directory = path_value(selection.directory);
  if (!root || !directory) return std::nullopt;
  v["root"] = std::move(*root);
  v["directory"] = std::move(*directory);
  v["overridden"] = selection.overridden;
  Value stamps = Value::array();
  for (const auto& stamp : selection.stamps) {
    // A file without a stamp still takes its place as null. Skipping it would move later stamps to
    // the wrong position, and the selection read back would differ from the one sent.
    if (!stamp) {
      stamps.push_back(nullptr);
      continue;
    }
    auto modified = time_value(stamp->modified);
    auto created = time_value(stamp->created);
    if (!modified || !created) return std::nullopt;
    Value s = Value::object();
    s["bytes"] = stamp->bytes;
    s["modified"] = std::move(*modified);
    s["created"] = std::move(*created);
    stamps.push_back(std::move(s));
  }
  v["stamps"] = std::move(stamps);
  return v;
}

// The "op" text chooses the alternative when `read_operation` reads the record back, so the names
// here and there must change together.
std::optional<Value> operation_value(const Operation& operation) {
  Value v = Value::object();
  if (const auto* load = std::get_if<LoadOperation>(&operation)) {
    auto selection = selection_value(load->selection);
    if (!selection) return std::nullopt;
    v["op"] = "Load";
    v["selection"] = std::move(*selection);
    return v;
  }
  // With two alternatives, whatever is not a load is a prediction. A third alternative added to
  // `Operation` would make this `std::get` throw until it has a branch of its own.
  const auto& predict = std::get<PredictOperation>(operation);
  if (!text::is_valid_utf8(predict.text)) return std::nullopt;
  v["op"] = "Predict";
  v["text"] = predict.text;
  return v;
}

std::optional<Value> reply_value(const Reply& reply) {
  Value v = Value::object();
  if (const auto* ready = std::get_if<ReadyReply>(&reply)) {
    Value libraries = Value::array();
    for (const auto& library : ready->evidence.libraries) {
      // One library name that is not UTF-8 gives up the whole reply, since a shortened list would
      // be false evidence of what is loaded.
      if (!text::is_valid_utf8(library)) return std::nullopt;
      libraries.push_back(library);
    }
    Value evidence = Value::object();
    evidence["pid"] = ready->evidence.pid;
    evidence["libraries"] = std::move(libraries);
    v["kind"] = "Ready";
    v["evidence"] = std::move(evidence);
    return v;
  }
  const auto& labels = std::get<LabelsReply>(reply);
  v["kind"] = "Labels";
  Value names = Value::array();
  for (PunctuationLabel label : labels.labels) names.push_back(punctuation_label_name(label));
  v["labels"] = std::move(names);
  // The key is left out when the model has no span output. An empty list is still written as an
  // empty array, so the reader can tell the two cases apart.
  if (labels.spans) {
    Value spans = Value::array();
    for (const SpanLabel& span : *labels.spans) spans.push_back(span_label_text(span));
    v["spans"] = std::move(spans);
  }
  return v;
}

// ---- reading

std::optional<StampTime> read_time(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto secs = read_u64(member(value, "secs_since_epoch"));
  auto nanos = read_u32(member(value, "nanos_since_epoch"));
  // The upper limit on seconds keeps the cast to the signed field lossless; a larger count would
  // come out negative.
  if (!secs || !nanos || *nanos >= kNanosPerSecond || *secs > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return StampTime{static_cast<std::int64_t>(*secs), *nanos};
}

// A time key that may be absent or null; false when present and unreadable.
bool read_optional_time(const Value& stamp, std::string_view key, std::optional<StampTime>& out) {
  const Value* value = member(stamp, key);
  // `out` is left untouched here, so the caller must pass it in empty for an absent time to read
  // as none.
  if (value == nullptr || value->is_null()) return true;
  out = read_time(*value);
  return out.has_value();
}

// Unknown keys inside a selection and its stamps are ignored, so that a newer parent's additions
// still load.
std::optional<Selection> read_selection(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto root = read_string(member(value, "root"));
  auto directory = read_string(member(value, "directory"));
  const Value* overridden = member(value, "overridden");
  const Value* stamps = member(value, "stamps");
  if (!root || !directory || overridden == nullptr || !overridden->is_boolean() || stamps == nullptr ||
      !stamps->is_array()) {
    return std::nullopt;
  }
  // The values are given in the order in which `Selection` declares its fields, so reordering the
  // fields there affects this line.
  Selection selection{*root, *directory, overridden->get<bool>(), {}};
  for (const Value& entry : *stamps) {
    if (entry.is_null()) {
      // An empty entry keeps the positions of the stamps as they were sent.
      selection.stamps.emplace_back();
      continue;
    }
    if (!entry.is_object()) return std::nullopt;
    auto bytes = read_u64(member(entry, "bytes"));
    if (!bytes) return std::nullopt;
    Stamp stamp{*bytes, std::nullopt, std::nullopt};
    if (!read_optional_time(entry, "modified", stamp.modified) || !read_optional_time(entry, "created", stamp.created)) {
      return std::nullopt;
    }
    selection.stamps.emplace_back(stamp);
  }
  return selection;
}

std::optional<Operation> read_operation(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto op = read_string(member(value, "op"));
  if (!op) return std::nullopt;
  if (*op == "Load") {
    const Value* selection = member(value, "selection");
    // The operation object is strict about its keys, unlike the selection inside it, so an
    // addition for newer parents belongs in the selection.
    if (selection == nullptr || !only_keys(value, {"op", "selection"})) return std::nullopt;
    auto read = read_selection(*selection);
    if (!read) return std::nullopt;
    return Operation(LoadOperation{std::move(*read)});
  }
  if (*op == "Predict") {
    auto text = read_string(member(value, "text"));
    if (!text) return std::nullopt;
    return Operation(PredictOperation{std::move(*text)});
  }
  return std::nullopt;
}

std::optional<Reply> read_reply(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = read_string(member(value, "kind"));
  if (!kind) return std::nullopt;
  if (*kind == "Ready") {
    const Value* evidence = member(value, "evidence");
    // The object test has to precede the key check on `evidence`, which walks its members. Both
    // levels refuse unknown keys.
    if (evidence == nullptr || !evidence->is_object() || !only_keys(value, {"kind", "evidence"}) ||
        !only_keys(*evidence, {"pid", "libraries"})) {
      return std::nullopt;
    }
    auto pid = read_u32(member(*evidence, "pid"));
    const Value* libraries = member(*evidence, "libraries");
    if (!pid || libraries == nullptr) return std::nullopt;
    auto list = json::to_string_list(*libraries, "libraries");
    if (!list) return std::nullopt;
    return Reply(ReadyReply{RuntimeEvidence{*pid, std::move(*list)}});
  }
  if (*kind == "Labels") {
    if (!only_keys(value, {"kind", "labels", "spans"})) return std::nullopt;
    const Value* labels = member(value, "labels");
    if (labels == nullptr || !labels->is_array()) return std::nullopt;
    LabelsReply reply;
    for (const Value& entry : *labels) {
      // The type is tested first because `get` throws on a non-string entry. One unknown name
      // refuses the whole list, since dropping it would shift the labels after it onto the wrong
      // words.
      auto name = entry.is_string() ? punctuation_label_from_name(entry.get<std::string>()) : std::nullopt;
      if (!name) return std::nullopt;
      reply.labels.push_back(*name);
    }
    if (const Value* spans = member(value, "spans")) {
      if (!spans->is_array()) return std::nullopt;
      // The list is created before the loop so that an empty array reads as a present, empty list
      // and not as an absent one.
      reply.spans.emplace();
      for (const Value& entry : *spans) {
        if (!entry.is_string()) return std::nullopt;
        auto span = parse_span_label(entry.get<std::string>());
        if (!span) return std::nullopt;
        reply.spans->push_back(*span);
      }
    }
    return Reply(std::move(reply));
  }
  return std::nullopt;
}

// The envelope's version and number, shared by both records.
bool read_envelope(const Value& value, std::initializer_list<std::string_view> keys, std::uint32_t& version,
                   std::uint64_t& number) {
  // Each record passes its own key list. The outputs are assigned only after both numbers have
  // been read, and the version is passed on whatever its value.
  if (!value.is_object() || !only_keys(value, keys)) return false;
  auto v = read_u32(member(value, "version"));
  auto n = read_u64(member(value, "request"));
  if (!v || !n) return false;
  version = *v;
  number = *n;
  return true;
}

}  // namespace

// The worker quits at once unless its token has exactly `kPunctuationTokenBytes` bytes, so a
// change to the length of the store's record ids would stop it from starting its work.
std::string make_punctuation_token() { return store::new_record_id(); }

std::string_view punctuation_label_name(PunctuationLabel label) {
  const auto index = static_cast<std::size_t>(label);
  // A value outside the table is written as "none" instead of reading past its end.
  return index < kLabelNames.size() ? kLabelNames[index] : kLabelNames[0];
}

std::optional<PunctuationLabel> punctuation_label_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kLabelNames.size(); ++i) {
    if (kLabelNames[i] == name) return static_cast<PunctuationLabel>(i);
  }
  return std::nullopt;
}

std::optional<PunctuationFailure> failure_from_name(std::string_view name) {
  // Walks the numeric values from 0 through `Unsupported`, which relies on the kinds being
  // numbered without gaps and on that one being last. A kind added after it would be written by
  // name but not recognised when read.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(PunctuationFailure::Unsupported); ++i) {
    const auto kind = static_cast<PunctuationFailure>(i);
    if (failure_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string span_label_text(const SpanLabel& label) {
  // The class is left out for O, where the field has no meaning and equality ignores it.
  if (label.tag == SpanLabel::Tag::O) return "O";
  return std::string(label.tag == SpanLabel::Tag::B ? "B-" : "I-") +
         std::string(written_form::span_class_name(label.span_class));
}

std::expected<SpanLabel, std::string> parse_span_label(std::string_view text) {
  if (text == "O") return SpanLabel{};
  if (text.size() >= 2 && (text.starts_with("B-") || text.starts_with("I-"))) {
    // "B-MONEY" splits into the tag B and the class name "MONEY"; the first character alone
    // decides between B and I.
    const std::string_view name = text.substr(2);
    auto span_class = written_form::span_class_from_name(name);
    if (!span_class) return std::unexpected("unknown written-form class: " + std::string(name));
    return SpanLabel{text[0] == 'B' ? SpanLabel::Tag::B : SpanLabel::Tag::I, *span_class};
  }
  return std::unexpected("invalid written-form BIO label: " + std::string(text));
}

std::optional<std::string> encode_punctuation_request(const Request& request) {
  auto operation = operation_value(request.operation);
  if (!operation) return std::nullopt;
  Value v = Value::object();
  v["version"] = request.version;
  v["request"] = request.request;
  v["operation"] = std::move(*operation);
  return json::write_compact(v);
}

// The result object gets exactly one key, "Ok" or "Err", which is the shape
// `read_punctuation_reply` insists on. A failure travels by name, not by number.
std::optional<std::string> encode_punctuation_response(const Response& response) {
  Value result = Value::object();
  if (response.result) {
    auto reply = reply_value(*response.result);
    if (!reply) return std::nullopt;
    result["Ok"] = std::move(*reply);
  } else {
    result["Err"] = failure_name(response.result.error());
  }
  Value v = Value::object();
  v["version"] = response.version;
  v["request"] = response.request;
  v["result"] = std::move(result);
  return json::write_compact(v);
}

std::optional<Request> read_punctuation_request(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::nullopt;
  // A fresh `Request` already holds an empty load operation, so it must not be returned before the
  // operation that was read replaces it.
  Request request;
  if (!read_envelope(*parsed, {"version", "request", "operation"}, request.version, request.request)) {
    return std::nullopt;
  }
  const Value* operation = member(*parsed, "operation");
  if (operation == nullptr) return std::nullopt;
  auto read = read_operation(*operation);
  if (!read) return std::nullopt;
  request.operation = std::move(*read);
  return request;
}

std::optional<Response> read_punctuation_reply(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::nullopt;
  Response response;
  if (!read_envelope(*parsed, {"version", "request", "result"}, response.version, response.request)) {
    return std::nullopt;
  }
  const Value* result = member(*parsed, "result");
  // Requiring exactly one key rules out a reply that claims both success and failure, as well as
  // one with an unknown key beside the result.
  if (result == nullptr || !result->is_object() || result->size() != 1) return std::nullopt;
  if (const Value* ok = member(*result, "Ok")) {
    auto reply = read_reply(*ok);
    if (!reply) return std::nullopt;
    response.result = std::move(*reply);
    return response;
  }
  if (const Value* err = member(*result, "Err")) {
    auto kind = err->is_string() ? failure_from_name(err->get<std::string>()) : std::nullopt;
    if (!kind) return std::nullopt;
    response.result = std::unexpected(*kind);
    return response;
  }
  return std::nullopt;
}

bool is_next_request(std::uint64_t last_number, const Request& request) {
  // The test for the largest number comes before the addition, which would otherwise wrap to 0 and
  // accept request 0. After request 7 only 8 passes, so a repeated or skipped number is refused.
  return request.version == kProtocolVersion && last_number != std::numeric_limits<std::uint64_t>::max() &&
         request.request == last_number + 1;
}

std::optional<std::string> frame_message(std::string_view body) {
  // The size limit also makes the cast below lossless, as 8,388,608 fits easily in 32 bits.
  if (body.empty() || body.size() > kMaxFrameBytes) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  // Lowest byte first, whatever the machine's own byte order: a body of 300 bytes (0x012C) gets
  // the header 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame.append(body);
  return frame;
}

std::optional<std::uint32_t> frame_length(const std::byte (&header)[4]) {
  std::uint32_t length = 0;
  // Reverses `frame_message`: 2C 01 00 00 gives 44 + 1 * 256 = 300. The range check below lets a
  // receiver refuse a length before it reads or reserves anything for the body.
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  if (length == 0 || length > kMaxFrameBytes) return std::nullopt;
  return length;
}

}  // namespace vx::punctuation

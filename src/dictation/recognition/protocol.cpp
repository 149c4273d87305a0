/*
 * Turns recognition requests and replies into compact JSON and back, puts a four-byte length in
 * front of a body, and checks that a reply fits the request it answers. Writing appends straight
 * to one string through small object writers, nested for bodies, results and segments, and a
 * failure shows up as a false return at the end. Reading parses the whole text first, then takes
 * the envelope and its body apart with strict typed readers that all report the same refusal.
 * Limits, stale identifiers and the pairing of reply with operation are checked by separate
 * functions, so a successfully read response has passed none of those checks yet.
 */
#include "dictation/recognition/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"

namespace vx::dictation {

namespace {

using json::Value;

// The position of a name is its index in the variant inside Operation: operation_name() looks
// names up by index(), and the case numbers in read_operation_value() count the same positions.
// Reordering or inserting a name therefore means changing the variant and that switch together.
constexpr std::array<std::string_view, 6> kOperationNames = {"Load", "Begin", "Audio", "Finish", "Abort", "Shutdown"};
// Tied by position to the variant inside Reply and to the case numbers in read_reply_value(), in
// the same way as the operation names.
constexpr std::array<std::string_view, 5> kReplyNames = {"Loaded", "Ack", "Text", "Finished", "Error"};

// ---- writing ----

// Builds one compact object; the first failure (a text that is not UTF-8) sticks.
class ObjectWriter {
 public:
  // Appends to whatever the string already holds, so a second writer on the same string, started
  // right after key(), produces a nested object in place.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  // Leaves the object waiting for a value: exactly one JSON value has to be appended next, either
  // by the typed methods or directly to the string. The comma goes before each name except the
  // first, so no trailing comma has to be removed when the object closes.
  ObjectWriter& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);  // keys are the protocol's own ASCII names
    out_.append("\":");
    return *this;
  }
  ObjectWriter& string(std::string_view name, std::string_view text) {
    key(name);
    append_string(text);
    return *this;
  }
  // The text goes in unescaped and unchecked, so it must already be one complete JSON value, such
  // as null or the stored details of a finished reply.
  ObjectWriter& raw(std::string_view name, std::string_view json_text) {
    key(name);
    out_.append(json_text);
    return *this;
  }
  ObjectWriter& number(std::string_view name, std::uint64_t value) {
    key(name);
    out_.append(std::to_string(value));
    return *this;
  }
  // A value that is not finite comes out as null, since JSON has no notation for NaN or infinity.
  ObjectWriter& real(std::string_view name, float value) {
    key(name);
    out_.append(format_recognition_float(value));
    return *this;
  }
  ObjectWriter& boolean(std::string_view name, bool value) {
    key(name);
    out_.append(value ? "true" : "false");
    return *this;
  }
  ObjectWriter& strings(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out_.push_back(',');
      append_string(texts[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // The check comes before dump() because the JSON library throws on invalid UTF-8 by default.
  // After a refusal the name stands without a value, so the output is broken JSON and must be
  // dropped when close() returns false.
  void append_string(std::string_view text) {
    if (!text::is_valid_utf8(text)) {
      ok_ = false;
      return;
    }
    out_.append(Value(std::string(text)).dump());
  }
  std::string& out() { return out_; }
  // Closes the object; false when a text could not be written.
  bool close() {
    out_.push_back('}');
    return ok_;
  }

 private:
  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

// Begin, Abort and Shutdown have no fields and consist of the tag alone. Finish with observed set
// gives {"op":"Finish","observed":true}.
bool write_operation(std::string& out, const Operation& op) {
  ObjectWriter w(out);
  w.string("op", operation_name(op));
  if (const auto* load = std::get_if<Operation::Load>(&op.value)) {
    w.string("root", load->root).string("model", load->model);
  } else if (const auto* audio = std::get_if<Operation::Audio>(&op.value)) {
    w.key("samples");
    // The array is written to the string directly, which works because the writer keeps a
    // reference to that same string and key() has just put the name there.
    out.push_back('[');
    for (std::size_t i = 0; i < audio->samples.size(); ++i) {
      if (i != 0) out.push_back(',');
      // A sample that is not finite is written as null, and read_operation_value() refuses an
      // Audio operation holding one.
      out.append(format_recognition_float(audio->samples[i]));
    }
    out.push_back(']');
    w.number("rate", audio->rate);
  } else if (const auto* finish = std::get_if<Operation::Finish>(&op.value)) {
    w.boolean("observed", finish->observed);
  }
  return w.close();
}

// An open end is written as an explicit null while a missing speaker is left out altogether. The
// reader treats both forms alike, as no value.
bool write_segment(std::string& out, const Segment& segment) {
  ObjectWriter w(out);
  w.number("id", segment.id).real("start_seconds", segment.start_seconds);
  if (segment.end_seconds) {
    w.real("end_seconds", *segment.end_seconds);
  } else {
    w.raw("end_seconds", "null");
  }
  if (segment.speaker) w.string("speaker", *segment.speaker);
  w.string("text", segment.text).boolean("complete", segment.complete);
  return w.close();
}

bool write_result(std::string& out, const RecognitionResult& result) {
  ObjectWriter w(out);
  w.string("text", result.text);
  if (result.original_text) w.string("original_text", *result.original_text);
  w.key("segments");
  out.push_back('[');
  bool ok = true;
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    if (i != 0) out.push_back(',');
    // The call stands before the && so that later segments are still written after one has failed,
    // while the failure stays in ok. The segment has its own writer, so its failure would not
    // reach the result's close() by itself.
    ok = write_segment(out, result.segments[i]) && ok;
  }
  out.push_back(']');
  w.string("completeness", engines::completeness_text(result.completeness)).strings("warnings", result.warnings);
  return w.close() && ok;
}

// Ack and Error carry nothing but their kind. The nested result reports its failure through ok,
// apart from the outer writer's own state.
bool write_reply(std::string& out, const Reply& reply) {
  ObjectWriter w(out);
  w.string("kind", reply_name(reply));
  bool ok = true;
  if (const auto* loaded = std::get_if<Reply::Loaded>(&reply.value)) {
    w.string("model", loaded->model);
  } else if (const auto* text = std::get_if<Reply::Text>(&reply.value)) {
    w.string("raw", text->raw);
    if (text->original_text) w.string("original_text", *text->original_text);
    w.strings("warnings", text->warnings);
    if (text->committed_seconds) w.real("committed_seconds", *text->committed_seconds);
  } else if (const auto* finished = std::get_if<Reply::Finished>(&reply.value)) {
    w.key("result");
    ok = write_result(out, finished->result);
    // The details are already JSON text and are inserted as they are; passing them through
    // string() would turn the object into a quoted string.
    w.raw("details", finished->details ? std::string_view(*finished->details) : std::string_view("null"));
  }
  return w.close() && ok;
}

// Writes the three numbers, then the name of the body, and lets the callback append the body as
// its value. A Begin request looks like {"version":1,"request":7,"session":3,"op":{"op":"Begin"}}.
template <typename Body>
Result<std::string> write_envelope(std::uint32_t version, std::uint64_t request, std::uint64_t session,
                                   std::string_view body_key, Body&& write_body) {
  std::string out;
  ObjectWriter w(out);
  w.number("version", version).number("request", request).number("session", session).key(body_key);
  // The body must be written before the envelope is closed, and its result is kept separately
  // because the body's writer has its own failure flag. Either failure discards the whole string,
  // so no half-written body gets out.
  const bool body_ok = write_body(out);
  if (!w.close() || !body_ok) return fail(std::string(kInvalidFrame));
  return out;
}

// ---- reading ----

struct Refused {};
// Every refusal of a body is the one frame error; the reason is not kept.
template <typename T>
using Read = std::expected<T, Refused>;
// One shared value that converts to a refused Read of whatever type the returning function has.
const auto refused = std::unexpected<Refused>(Refused{});

// Refuses unknown keys but does not notice missing ones; those turn up when the member itself is
// read. Callers make sure first that the value is an object.
bool has_only_keys(const Value& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// member that is present but null gives a pointer to the null value, not nullptr.
const Value* member(const Value& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A member that may be missing or null.
const Value* optional_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Accepts only what the JSON library holds as an unsigned integer: -1, 1.5 and "1" are all
// refused, as is a missing member.
Read<std::uint64_t> read_u64(const Value* value) {
  if (value == nullptr || !value->is_number_unsigned()) return refused;
  return value->get<std::uint64_t>();
}

Read<std::uint32_t> read_u32(const Value* value) {
  const auto n = read_u64(value);
  // The range is tested before the cast, so 4294967296 is refused instead of wrapping to 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return refused;
  return static_cast<std::uint32_t>(*n);
}

// Whether the float's shortest text reads as exactly `value` in double precision.
bool text_reads_back_as(float f, double value) {
  const std::string text = format_recognition_float(f);
  double read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  return error == std::errc() && read == value;
}

// A JSON number as the 32-bit float nearest to it; beyond the float range it is infinite only where
// rounding takes it there, so that no out-of-range conversion happens.
Read<float> read_float(const Value* value) {
  // Whole numbers count as well, which is needed because format_recognition_float() writes 1.0 as
  // "1".
  if (value == nullptr || !value->is_number()) return refused;
  const double d = value->get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: from here on rounding gives infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  // The largest float has the shortest text 3.4028235e+38, which as a double lies slightly above
  // kMax. It is below kOverflow and so becomes the largest float again, whereas 3.5e38 becomes
  // infinity.
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float magnitude = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                      : std::numeric_limits<float>::max();
    return d < 0 ? -magnitude : magnitude;
  }
  const float nearest = static_cast<float>(d);
  // Read as a double first, the shortest text of a few floats lands exactly halfway between two
  // floats (7.038531e-26 is one), and the tie would pick the wrong one: take the float whose own
  // text reads back to that double.
  if (static_cast<double>(nearest) != d && std::isfinite(nearest)) {
    // The only other candidate is the neighbouring float on the side where the double lies.
    const float other = std::nextafter(nearest, d > nearest ? std::numeric_limits<float>::infinity()
                                                            : -std::numeric_limits<float>::infinity());
    // The sum of two neighbouring floats is exact in double precision, so comparing the midpoint
    // with == is reliable here.
    const bool halfway = std::isfinite(other) && (static_cast<double>(nearest) + static_cast<double>(other)) / 2 == d;
    // The neighbour wins only when its text gives this double and the text of the first choice
    // does not; in every other case ordinary rounding stands.
    if (halfway && text_reads_back_as(other, d) && !text_reads_back_as(nearest, d)) return other;
  }
  return nearest;
}

Read<std::string> read_string(const Value* value) {
  if (value == nullptr || !value->is_string()) return refused;
  return value->get<std::string>();
}

// Has three outcomes: a missing or null member succeeds with an empty optional, a string succeeds
// with its text, and any other type is refused. Callers must test for the refusal before looking
// at the optional inside.
Read<std::optional<std::string>> read_optional_string(const Value& object, std::string_view key) {
  const Value* value = optional_member(object, key);
  if (value == nullptr) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return refused;
  return std::optional<std::string>(std::move(*text));
}

// Works like read_optional_string(): absence is a success with no value, a wrong type is a
// refusal.
Read<std::optional<float>> read_optional_float(const Value& object, std::string_view key) {
  const Value* value = optional_member(object, key);
  if (value == nullptr) return std::optional<float>();
  const auto number = read_float(value);
  if (!number) return refused;
  // Built in place: GCC 12 takes a moved temporary here for uninitialised.
  Read<std::optional<float>> read(std::in_place, *number);
  return read;
}

Read<bool> read_bool(const Value* value) {
  if (value == nullptr || !value->is_boolean()) return refused;
  return value->get<bool>();
}

// A single item that is not a string refuses the whole list. An empty array is fine, but a missing
// or null member is not.
Read<std::vector<std::string>> read_strings(const Value* value) {
  if (value == nullptr || !value->is_array()) return refused;
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const Value& item : *value) {
    auto text = read_string(&item);
    if (!text) return refused;
    texts.push_back(std::move(*text));
  }
  return texts;
}

// The variant index of a tag among `names`.
Read<std::size_t> read_tag(const Value& object, std::string_view key, std::span<const std::string_view> names) {
  const auto tag = read_string(member(object, key));
  if (!tag) return refused;
  // The match is exact and case-sensitive, so "load" is refused where "Load" gives 0.
  const auto it = std::find(names.begin(), names.end(), *tag);
  if (it == names.end()) return refused;
  return static_cast<std::size_t>(it - names.begin());
}

Read<Operation> read_operation_value(const Value& object) {
  if (!object.is_object()) return refused;
  const auto tag = read_tag(object, "op", kOperationNames);
  if (!tag) return refused;
  // The cases are positions in kOperationNames: 0 is Load, 2 is Audio, 3 is Finish.
  switch (*tag) {
    case 0: {
      if (!has_only_keys(object, {"op", "root", "model"})) return refused;
      auto root = read_string(member(object, "root"));
      auto model = read_string(member(object, "model"));
      if (!root || !model) return refused;
      return Operation{Operation::Load{std::move(*root), std::move(*model)}};
    }
    // Keys besides the tag are ignored for Begin, Abort and Shutdown, while the operations with
    // fields refuse unknown ones.
    case 1: return Operation{Operation::Begin{}};
    case 2: {
      if (!has_only_keys(object, {"op", "samples", "rate"})) return refused;
      const Value* samples = member(object, "samples");
      const auto rate = read_u32(member(object, "rate"));
      if (samples == nullptr || !samples->is_array() || !rate) return refused;
      Operation::Audio audio;
      audio.rate = *rate;
      audio.samples.reserve(samples->size());
      // One unreadable sample refuses the whole operation, so audio is never passed on with gaps.
      // An empty array is accepted.
      for (const Value& sample : *samples) {
        const auto value = read_float(&sample);
        if (!value) return refused;
        audio.samples.push_back(*value);
      }
      return Operation{std::move(audio)};
    }
    case 3: {
      if (!has_only_keys(object, {"op", "observed"})) return refused;
      const auto observed = read_bool(member(object, "observed"));
      if (!observed) return refused;
      return Operation{Operation::Finish{*observed}};
    }
    case 4: return Operation{Operation::Abort{}};
    // Stands for position 5, Shutdown: read_tag() returns nothing beyond the last name, so no
    // unknown tag can end up here.
    default: return Operation{Operation::Shutdown{}};
  }
}

// Segments ignore keys they do not know.
Read<Segment> read_segment(const Value& object) {
  if (!object.is_object()) return refused;
  Segment segment;
  const auto id = read_u64(member(object, "id"));
  const auto start = read_float(member(object, "start_seconds"));
  auto end = read_optional_float(object, "end_seconds");
  auto speaker = read_optional_string(object, "speaker");
  auto text = read_string(member(object, "text"));
  const auto complete = read_bool(member(object, "complete"));
  // All members are read first and tested together, so none of the dereferences below can touch a
  // refused value.
  if (!id || !start || !end || !speaker || !text || !complete) return refused;
  segment.id = *id;
  segment.start_seconds = *start;
  segment.end_seconds = *end;
  segment.speaker = std::move(*speaker);
  segment.text = std::move(*text);
  segment.complete = *complete;
  return segment;
}

// Takes a pointer so that a missing result and one of the wrong type are refused in the same
// place.
Read<RecognitionResult> read_result(const Value* value) {
  if (value == nullptr || !value->is_object()) return refused;
  const Value& object = *value;
  if (!has_only_keys(object, {"text", "original_text", "segments", "completeness", "warnings"})) return refused;
  RecognitionResult result;
  auto text = read_string(member(object, "text"));
  auto original = read_optional_string(object, "original_text");
  auto warnings = read_strings(member(object, "warnings"));
  const auto completeness = read_string(member(object, "completeness"));
  if (!text || !original || !warnings || !completeness) return refused;
  // The two words must match what engines::completeness_text() supplies to write_result(); a new
  // completeness value needs a branch here, or results carrying it are refused.
  if (*completeness == "complete") {
    result.completeness = RecognitionCompleteness::complete;
  } else if (*completeness == "incomplete") {
    result.completeness = RecognitionCompleteness::incomplete;
  } else {
    return refused;
  }
  // A missing list leaves the segments empty, but an explicit null is refused, because member()
  // returns it as a value that is not an array.
  if (const Value* segments = member(object, "segments"); segments != nullptr) {
    if (!segments->is_array()) return refused;
    result.segments.reserve(segments->size());
    for (const Value& item : *segments) {
      auto segment = read_segment(item);
      if (!segment) return refused;
      result.segments.push_back(std::move(*segment));
    }
  }
  result.text = std::move(*text);
  result.original_text = std::move(*original);
  result.warnings = std::move(*warnings);
  return result;
}

// The cases follow the positions in kReplyNames. Loaded, Text and Finished refuse unknown keys,
// while Ack and Error ignore them.
Read<Reply> read_reply_value(const Value& object) {
  if (!object.is_object()) return refused;
  const auto tag = read_tag(object, "kind", kReplyNames);
  if (!tag) return refused;
  switch (*tag) {
    case 0: {
      if (!has_only_keys(object, {"kind", "model"})) return refused;
      auto model = read_string(member(object, "model"));
      if (!model) return refused;
      return Reply{Reply::Loaded{std::move(*model)}};
    }
    case 1: return Reply{Reply::Ack{}};
    case 2: {
      if (!has_only_keys(object, {"kind", "raw", "original_text", "warnings", "committed_seconds"})) return refused;
      auto raw = read_string(member(object, "raw"));
      auto original = read_optional_string(object, "original_text");
      auto warnings = read_strings(member(object, "warnings"));
      const auto committed = read_optional_float(object, "committed_seconds");
      if (!raw || !original || !warnings || !committed) return refused;
      return Reply{Reply::Text{std::move(*raw), std::move(*original), std::move(*warnings), *committed}};
    }
    case 3: {
      if (!has_only_keys(object, {"kind", "result", "details"})) return refused;
      auto result = read_result(member(object, "result"));
      if (!result) return refused;
      Reply::Finished finished{std::move(*result), std::nullopt};
      // Missing and null details both mean none. Anything else is turned back into compact text
      // whatever its type; that it must be an object is checked later, in
      // validate_recognition_response().
      if (const Value* details = optional_member(object, "details"); details != nullptr) {
        finished.details = json::write_compact(*details);
      }
      return Reply{std::move(finished)};
    }
    default: return Reply{Reply::Error{}};
  }
}

// The envelope shared by requests and responses: version, request, session and one body member.
struct Envelope {
  std::uint32_t version = 0;
  std::uint64_t request = 0;
  std::uint64_t session = 0;
  // Points into the parsed document, which therefore has to outlive the envelope.
  const Value* body = nullptr;
};

// The version only has to be a 32-bit number here; its value is not compared. A null body passes
// as present and is then refused by the body reader, which wants an object.
Read<Envelope> read_envelope(const Value& object, std::string_view body_key) {
  if (!object.is_object() || !has_only_keys(object, {"version", "request", "session", body_key})) return refused;
  const auto version = read_u32(member(object, "version"));
  const auto request = read_u64(member(object, "request"));
  const auto session = read_u64(member(object, "session"));
  const Value* body = member(object, body_key);
  if (!version || !request || !session || body == nullptr) return refused;
  return Envelope{*version, *request, *session, body};
}

std::expected<Value, Refused> parse_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return refused;
  return std::move(*parsed);
}

// A request or response: the envelope, then its body member read by `read_body`.
template <typename Record, typename Body>
Result<Record> read_record(std::string_view text, std::string_view body_key, Read<Body> (*read_body)(const Value&),
                           Body Record::*member) {
  // Has to stay alive until the body has been read, since the envelope holds only a pointer into
  // it.
  const auto value = parse_body(text);
  if (!value) return fail(std::string(kInvalidFrame));
  const auto envelope = read_envelope(*value, body_key);
  if (!envelope) return fail(std::string(kInvalidFrame));
  auto read = read_body(*envelope->body);
  if (!read) return fail(std::string(kInvalidFrame));
  // Filled in place: GCC 12 takes a moved temporary here for uninitialised.
  Result<Record> record(std::in_place);
  record->version = envelope->version;
  record->request = envelope->request;
  record->session = envelope->session;
  (*record).*member = std::move(*read);
  return record;
}

// Limits count bytes of UTF-8, not characters, and a text of exactly the limit still passes.
bool within(std::string_view text, std::size_t limit) { return text.size() <= limit; }

// Bounds both the number of warnings and the size of each one.
bool warnings_within(const std::vector<std::string>& warnings) {
  return warnings.size() <= kRecognitionWarningsLimit &&
         std::all_of(warnings.begin(), warnings.end(),
                     [](const std::string& w) { return within(w, kRecognitionWarningLimit); });
}

bool optional_within(const std::optional<std::string>& text, std::size_t limit) {
  return !text || within(*text, limit);
}

}  // namespace

std::string_view operation_name(const Operation& op) { return kOperationNames[op.value.index()]; }
std::string_view reply_name(const Reply& reply) { return kReplyNames[reply.value.index()]; }

// Gives the shortest decimal text that reads back as the same float, so 0.1f becomes "0.1" and not
// the longer digits of its double value. The reader relies on this as well: text_reads_back_as()
// uses it to settle ties.
std::string format_recognition_float(float value) {
  if (!std::isfinite(value)) return "null";
  // JSON readers take "-0" for the integer 0 and lose the sign; the fraction keeps it.
  if (value == 0.0f && std::signbit(value)) return "-0.0";
  // The shortest form of a float fits easily in 32 characters, so the conversion cannot run out of
  // room.
  std::array<char, 32> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), written.ptr);
}

// Writes the operation alone, without version, request or session; read_recognition_operation() is
// its counterpart.
Result<std::string> encode_recognition_operation(const Operation& op) {
  std::string out;
  if (!write_operation(out, op)) return fail(std::string(kInvalidFrame));
  return out;
}

Result<std::string> encode_recognition_request(const Request& request) {
  return write_envelope(request.version, request.request, request.session, "op",
                        [&](std::string& out) { return write_operation(out, request.op); });
}

Result<std::string> encode_recognition_response(const Response& response) {
  return write_envelope(response.version, response.request, response.session, "body",
                        [&](std::string& out) { return write_reply(out, response.body); });
}

// Puts the length in front as four bytes, lowest byte first: a body of 300 bytes (0x012C) starts
// with 2C 01 00 00. The limit is checked before the size is narrowed to 32 bits.
Result<std::string> frame_recognition_body(std::string_view body) {
  if (body.size() > kRecognitionFrameLimit) return fail(std::string(kFrameExceedsLimit));
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(body);
  return frame;
}

Result<std::uint32_t> read_recognition_frame_length(std::span<const std::byte, 4> header) {
  std::uint32_t length = 0;
  // Starts at the last byte because that is the highest one: 2C 01 00 00 builds up as 0, 0, 1 and
  // then 1 * 256 + 44 = 300.
  for (int i = 3; i >= 0; --i) length = (length << 8) | std::to_integer<std::uint32_t>(header[i]);
  // A returned length is thus between 1 and the limit, and a header announcing an empty body
  // counts as an error.
  if (length == 0 || length > kRecognitionFrameLimit) return fail(std::string(kInvalidFrameSize));
  return length;
}

// Checks form only: the version, request and session numbers come back as received, for the caller
// to compare.
Result<Request> parse_recognition_request(std::string_view body) {
  return read_record(body, "op", read_operation_value, &Request::op);
}

// Success means the text is well formed. Whether it answers the right request, keeps to the limits
// and has the fitting kind is decided by validate_recognition_response() and
// check_recognition_reply_pairing().
Result<Response> read_recognition_response(std::string_view body) {
  return read_record(body, "body", read_reply_value, &Response::body);
}

Result<Operation> read_recognition_operation(std::string_view text) {
  const auto value = parse_body(text);
  if (!value) return fail(std::string(kInvalidFrame));
  auto op = read_operation_value(*value);
  if (!op) return fail(std::string(kInvalidFrame));
  return std::move(*op);
}

Result<> validate_recognition_response(const Response& response, std::uint64_t expected_request,
                                       std::uint64_t expected_session) {
  // Comes before the body checks, so a reply to another request or session is reported as stale
  // even when its contents are oversized too.
  if (response.version != kRecognitionProtocolVersion || response.request != expected_request ||
      response.session != expected_session) {
    return fail(std::string(kStaleResponse));
  }
  if (const auto* loaded = std::get_if<Reply::Loaded>(&response.body.value)) {
    if (!within(loaded->model, kRecognitionModelIdLimit)) return fail(std::string(kInvalidModelIdentity));
  } else if (const auto* text = std::get_if<Reply::Text>(&response.body.value)) {
    // Negative zero passes: it is not below zero.
    const bool committed_ok =
        !text->committed_seconds || (std::isfinite(*text->committed_seconds) && !(*text->committed_seconds < 0.0f));
    // The test for a finite value matters because read_float() turns a number such as 1e39 into
    // infinity, which is not below zero.
    if (!within(text->raw, kRecognitionTextLimit) || !committed_ok ||
        !optional_within(text->original_text, kRecognitionTextLimit) || !warnings_within(text->warnings)) {
      return fail(std::string(kInvalidResultSize));
    }
  } else if (const auto* finished = std::get_if<Reply::Finished>(&response.body.value)) {
    const RecognitionResult& result = finished->result;
    // The details come from compact JSON without leading blanks, so looking at the first character
    // is enough to tell an object from an array, a string or a number.
    const bool details_ok = !finished->details || finished->details->starts_with('{');
    if (!within(result.text, kRecognitionTextLimit) || !optional_within(result.original_text, kRecognitionTextLimit) ||
        !warnings_within(result.warnings) || !details_ok) {
      return fail(std::string(kInvalidResultSize));
    }
  }
  return {};
}

Result<> check_recognition_reply_pairing(const Operation& op, const Reply& reply) {
  // An error may answer any operation and so counts as paired; the caller still has to look for
  // it.
  if (std::holds_alternative<Reply::Error>(reply.value)) return {};
  const bool paired = std::visit(
      [&](const auto& operation) {
        using T = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<T, Operation::Load>) {
          return std::holds_alternative<Reply::Loaded>(reply.value);
        } else if constexpr (std::is_same_v<T, Operation::Audio>) {
          return std::holds_alternative<Reply::Text>(reply.value);
        } else if constexpr (std::is_same_v<T, Operation::Finish>) {
          return std::holds_alternative<Reply::Finished>(reply.value);
        } else {
          // Covers Begin, Abort and Shutdown. An operation added to the variant also lands here
          // and expects Ack unless it gets a branch of its own.
          return std::holds_alternative<Reply::Ack>(reply.value);
        }
      },
      op.value);
  if (!paired) return fail(std::string(kUnexpectedResponseType));
  return {};
}

// Numbers start one above the counter's initial value, so a counter at 0 gives 1 first. The
// largest 64-bit value is still handed out once; after that the call fails and leaves the counter
// alone, so it never wraps round to numbers already used.
Result<std::uint64_t> take_recognition_request_number(std::uint64_t& counter) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kRequestIdExhausted));
  return ++counter;
}

}  // namespace vx::dictation

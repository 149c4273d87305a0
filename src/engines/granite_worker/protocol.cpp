/*
 * Carries requests and replies over two pipes and turns them into typed values. On the
 * application's side GraniteIo queues frames for one thread, which checks the magic, then writes
 * one request and reads its reply before it takes the next; match_granite_outcome ties the outcome
 * to its request. On the worker's side read_granite_request and write_granite_reply do the
 * mirrored work directly on a descriptor. Requests are binary and replies are JSON, both behind a
 * 4-byte length that is checked before memory is set aside for the payload. A broken frame ends
 * the thread, since the start of the next one can no longer be found.
 */
#include "engines/granite_worker/protocol.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <pthread.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/threads.hpp"
#include "common/unicode.hpp"

namespace vx::engines::granite {

namespace {

constexpr std::string_view kFailedToStart = "Granite worker failed to start.";
constexpr std::string_view kBadHandshake = "Invalid Granite worker handshake.";
constexpr std::string_view kStoppedReceiving = "Granite worker stopped while receiving audio.";
// The client gives the same sentence when the outcome queue ends without an outcome, so both ways
// of losing a reply read alike.
constexpr std::string_view kNoCompleteResponse = "Granite worker stopped without a complete response.";
constexpr std::string_view kInvalidResponse = "Granite worker returned an invalid response.";
constexpr std::string_view kInputMalformed = "Granite input pipe closed or malformed.";
constexpr std::string_view kOutputClosed = "Granite output pipe closed.";
constexpr std::string_view kCannotEncode = "Cannot encode Granite response.";

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// Shifting makes the bytes independent of the machine's own order: 300 in width 4 becomes 2c 01 00
// 00. Higher bytes that do not fit `width` are dropped silently, so callers check sizes first.
void put_le(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_le(const void* data, std::size_t width) {
  // Read as unsigned, because a plain char of 0x80 or more can be negative and would set all the
  // higher bits when widened. `width` may be at most 8, or the shift would exceed the 64-bit
  // value.
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::span<std::byte> writable(std::string& bytes) { return std::as_writable_bytes(std::span(bytes.data(), bytes.size())); }
std::span<const std::byte> readable(std::string_view bytes) { return std::as_bytes(std::span(bytes.data(), bytes.size())); }

// The members of a tagged object other than its tag must be exactly `fields`.
Result<> exact_fields(const json::Value& object, std::initializer_list<std::string_view> fields) {
  // The tag counts as one member, so Ready with its `backend` must have exactly two. Equal counts
  // and the presence of each listed field together leave no room for an unknown one.
  if (object.size() != fields.size() + 1) return fail("unexpected fields in the reply");
  for (std::string_view field : fields) {
    if (!object.contains(std::string(field))) return fail(fmt::format("missing field `{}`", field));
  }
  return {};
}

Result<GraniteReply> read_reply(const json::Value& value) {
  if (!value.is_object()) return fail("the reply is not an object");
  auto kind_member = value.find("kind");
  if (kind_member == value.end()) return fail("missing field `kind`");
  VX_ASSIGN_OR_RETURN(const std::string kind, json::to_string(*kind_member, "kind"));
  if (kind == "Ready") {
    VX_RETURN_IF_ERROR(exact_fields(value, {"backend"}));
    VX_ASSIGN_OR_RETURN(std::string backend, json::to_string(value.at("backend"), "backend"));
    return GraniteReply{GraniteReply::Ready{std::move(backend)}};
  }
  if (kind == "Text") {
    VX_RETURN_IF_ERROR(exact_fields(value, {"text"}));
    VX_ASSIGN_OR_RETURN(std::string text, json::to_string(value.at("text"), "text"));
    // The limit counts bytes after the JSON escapes are resolved, not characters: 40,000 two-byte
    // letters are 80,000 bytes and are refused. A zero byte can arrive as an escape, so it is
    // looked for in the decoded text.
    if (text.size() > kGraniteMaxTextBytes || text.find('\0') != std::string::npos) {
      return fail("the transcript breaks its limits");
    }
    return GraniteReply{GraniteReply::Text{std::move(text)}};
  }
  if (kind == "InputTooLong") {
    VX_RETURN_IF_ERROR(exact_fields(value, {}));
    // This is an `Ok` reply, so the client stays usable after it, whereas an `Err` makes the
    // client shut down.
    return GraniteReply{GraniteReply::InputTooLong{}};
  }
  return fail(fmt::format("unknown variant `{}`", kind));
}

}  // namespace

Result<std::string> encode_granite_model_source(const std::filesystem::path& root) {
  // A Linux path is a string of bytes that need not be UTF-8, but JSON text has to be.
  if (!text::is_valid_utf8(root.native())) return fail("Cannot encode Granite model path.");
  json::Value source = json::Value::object();
  source["source"] = "Installed";
  source["root"] = root.native();
  std::string body = json::write_compact(source);
  // Measured after escaping, so a path with quotes or backslashes counts for more than its own
  // length.
  if (body.size() > kGraniteMaxLoadBodyBytes) return fail("Granite model path is too long.");
  return body;
}

std::optional<std::filesystem::path> decode_granite_model_source(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return std::nullopt;
  auto source = parsed->find("source");
  auto root = parsed->find("root");
  if (source == parsed->end() || root == parsed->end() || !source->is_string() || !root->is_string() ||
      source->get<std::string>() != "Installed") {
    return std::nullopt;
  }
  std::filesystem::path path(root->get<std::string>());
  // A relative path would be resolved against the worker's working directory, which the starting
  // side sets to the runtime folder.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Result<std::uint64_t> next_granite_sequence(std::uint64_t last) {
  // One more than the largest value would wrap to 0 and start the numbering over.
  if (last == std::numeric_limits<std::uint64_t>::max()) return fail("Granite request sequence exhausted.");
  return last + 1;
}

std::string granite_request_payload(std::uint64_t sequence, std::uint8_t operation, std::string_view body) {
  std::string payload;
  // The fixed part is 4 + 8 + 1 = 13 bytes, which puts the operation at index 12, where
  // read_granite_request picks it up. The client passes an empty body here and sends the real one
  // beside the payload, uncopied.
  payload.reserve(kGraniteRequestHeaderBytes + body.size());
  put_le(payload, kGraniteProtocolVersion, 4);
  put_le(payload, sequence, 8);
  payload.push_back(static_cast<char>(operation));
  payload.append(body);
  return payload;
}

Result<GraniteResponse> read_granite_reply(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed) return fail(parsed.error().describe());
  // These point into `parsed`, which therefore has to outlive every use of them below.
  const json::Value* version = nullptr;
  const json::Value* sequence = nullptr;
  const json::Value* result = nullptr;
  if (parsed->is_array()) {
    if (parsed->size() != 3) return fail("the response array must hold three values");
    version = &(*parsed)[0];
    sequence = &(*parsed)[1];
    result = &(*parsed)[2];
  } else if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) {
      if (key == "version") {
        version = &value;
      } else if (key == "sequence") {
        sequence = &value;
      } else if (key == "result") {
        result = &value;
      } else {
        return fail(fmt::format("unknown field `{}`", key));
      }
    }
    if (version == nullptr || sequence == nullptr || result == nullptr) return fail("a field is missing");
  } else {
    return fail("the response is not an object");
  }
  GraniteResponse response;
  VX_ASSIGN_OR_RETURN(response.version, json::to_u32(*version, "version"));
  VX_ASSIGN_OR_RETURN(response.sequence, json::to_u64(*sequence, "sequence"));
  // Exactly one member, so a result that holds both `Ok` and `Err` is refused instead of one of
  // them winning.
  if (!result->is_object() || result->size() != 1) return fail("the result must be Ok or Err");
  if (auto ok = result->find("Ok"); ok != result->end()) {
    VX_ASSIGN_OR_RETURN(GraniteReply reply, read_reply(*ok));
    response.result = std::move(reply);
  } else if (auto err = result->find("Err"); err != result->end()) {
    VX_ASSIGN_OR_RETURN(std::string text, json::to_string(*err, "Err"));
    // A decoded `Err` is a success of this function: the worker's text travels inside the
    // response. An error returned from here means that the bytes themselves were not understood.
    response.result = fail(std::move(text));
  } else {
    return fail("the result must be Ok or Err");
  }
  return response;
}

Result<GraniteReply> match_granite_outcome(GraniteOutcome outcome, std::uint64_t sequence) {
  if (!outcome) return fail(std::move(outcome).error());
  // Checked before the result is looked at, so an `Err` that carries another number is reported as
  // a mismatch and its text is not taken for this request's.
  if (outcome->version != kGraniteProtocolVersion || outcome->sequence != sequence) {
    return fail("Granite worker returned a mismatched response.");
  }
  return std::move(outcome->result);
}

void granite_io_thread(platform::UniqueFd from_worker, platform::UniqueFd to_worker,
                       std::shared_ptr<const platform::WakeSignal> wake, Channel<GraniteFrame>::Receiver requests,
                       Channel<GraniteOutcome>::Sender outcomes) noexcept {
  // A write to a worker that has gone fails with EPIPE here, whatever the process does with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask belongs to this thread alone; other threads keep their own handling of the signal.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Once woken, the requester has stopped waiting: nothing is delivered.
  const auto deliver = [&](std::string_view text) {
    if (!wake->raised()) (void)outcomes.send(GraniteOutcome(refuse(text)));
  };
  const auto read = [&](std::span<std::byte> bytes) {
    return platform::read_exact_until_woken(from_worker.get(), *wake, bytes).has_value();
  };
  const auto write = [&](std::string_view bytes) {
    return platform::write_all_until_woken(to_worker.get(), *wake, readable(bytes)).has_value();
  };
  try {
    // Read before any request is taken. A request submitted early waits in the queue meanwhile,
    // and a failed start becomes its outcome. Each `return deliver(...)` below reports one text
    // and ends the thread.
    std::string magic(kGraniteMagic.size(), '\0');
    if (!read(writable(magic))) return deliver(kFailedToStart);
    if (magic != kGraniteMagic) return deliver(kBadHandshake);
    for (;;) {
      std::optional<GraniteFrame> frame = requests.receive();
      if (!frame) return;
      const std::size_t frame_size = frame->size();
      if (frame_size == 0 || frame_size > kGraniteMaxRequestBytes) return deliver(kStoppedReceiving);
      std::string head;
      head.reserve(4 + frame->owned.size());
      // The length covers both parts, though they are written separately. With a 13-byte head and
      // a 100-byte body it says 113; the first write is 17 bytes and the second is the 100 bytes
      // of the body.
      put_le(head, frame_size, 4);
      head += frame->owned;
      if (!write(head) || (!frame->borrowed.empty() && !write(frame->borrowed))) return deliver(kStoppedReceiving);
      // Lets go of the view of the requester's body before the outcome is sent, because the
      // requester may free those bytes once it has the outcome.
      frame.reset();

      std::string reply_length(4, '\0');
      if (!read(writable(reply_length))) return deliver(kNoCompleteResponse);
      const std::uint64_t size = get_le(reply_length.data(), 4);
      // Checked before the allocation, because four arbitrary bytes could ask for almost 4 GiB. An
      // empty reply cannot be JSON either.
      if (size == 0 || size > kGraniteMaxResponseBytes) return deliver(kNoCompleteResponse);
      std::string reply(static_cast<std::size_t>(size), '\0');
      if (!read(writable(reply))) return deliver(kNoCompleteResponse);
      auto response = read_granite_reply(reply);
      if (!response) return deliver(kInvalidResponse);
      // A decoded response goes out even when it holds an `Err`, and the loop goes on. The send
      // fails once the receiver is gone, and then nobody is left to serve.
      if (!outcomes.send(GraniteOutcome(std::move(*response)))) return;
    }
  } catch (...) {
    // Out of memory for a frame: this exchange ends like a broken pipe.
    deliver(kNoCompleteResponse);
  }
}

Result<GraniteIo> GraniteIo::start(platform::UniqueFd from_worker, platform::UniqueFd to_worker) {
  constexpr std::string_view kCannotStart = "Cannot start Granite IPC reader.";
  // A pipe call that blocks could not be ended by the wake signal, and stop() would then hang in
  // its join.
  if (!from_worker || !to_worker || !platform::set_non_blocking(from_worker.get()) ||
      !platform::set_non_blocking(to_worker.get())) {
    return refuse(kCannotStart);
  }
  auto signal = platform::WakeSignal::create();
  if (!signal) return refuse(kCannotStart);
  // Shared by the thread and the GraniteIo object, so the signal lives as long as either still
  // uses it.
  auto wake = std::make_shared<const platform::WakeSignal>(std::move(*signal));
  auto [request_sender, request_receiver] = Channel<GraniteFrame>::create();
  auto [outcome_sender, outcome_receiver] = Channel<GraniteOutcome>::create();
  // The closure is mutable so that it can move its captures into the thread function's parameters.
  // Pipes and queue ends are therefore released as that function returns.
  auto thread = start_named_thread<std::thread>(
      thread_names::kGraniteIpc, [from = std::move(from_worker), to = std::move(to_worker), wake,
                                  requests = std::move(request_receiver), outcomes = std::move(outcome_sender)]() mutable {
        granite_io_thread(std::move(from), std::move(to), std::move(wake), std::move(requests), std::move(outcomes));
      });
  if (!thread) return refuse(kCannotStart);
  return GraniteIo(std::move(request_sender), std::move(outcome_receiver), std::move(wake), std::move(*thread));
}

Result<> GraniteIo::submit(std::string payload) { return submit(std::move(payload), {}); }

Result<> GraniteIo::submit(std::string head, std::string_view body) {
  if (requests_.send(GraniteFrame{std::move(head), body})) return {};
  // The thread has ended: what it delivered before it went says why.
  if (auto delivered = outcomes_.receive_for(std::chrono::milliseconds(0)); delivered && !*delivered) {
    return fail(std::move(*delivered).error());
  }
  // Reached when no failure text is waiting, for example because an earlier receive_for has
  // already taken it.
  return fail("Granite worker stopped before the request.");
}

std::expected<GraniteOutcome, ReceiveError> GraniteIo::receive_for(std::chrono::milliseconds timeout) {
  return outcomes_.receive_for(timeout);
}

void GraniteIo::stop() noexcept {
  // The thread may be waiting for a request or on a pipe. Closing the queue ends the first wait
  // and the signal ends the second, so both must come before the join. After a move the signal is
  // null and the thread not joinable, so the lines for them do nothing.
  requests_.close();
  if (wake_) wake_->raise();
  if (thread_.joinable()) thread_.join();
}

Result<> read_granite_request(int fd, std::uint64_t& counter, GraniteRequest& request) {
  char length[4];
  if (!platform::read_exact(fd, std::as_writable_bytes(std::span(length)))) return refuse(kInputMalformed);
  const std::uint64_t size = get_le(length, 4);
  if (size == 0 || size > kGraniteMaxRequestBytes) return refuse(kInputMalformed);
  // The header and the body are read apart, so that a 3.8 MB body lands where it stays.
  char header[kGraniteRequestHeaderBytes];
  // A frame may be shorter than the header. A size of 5 gives 5 header bytes and an empty body,
  // and is refused below; a size of 20 gives 13 and 7.
  const std::size_t header_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kGraniteRequestHeaderBytes));
  if (!platform::read_exact(fd, std::as_writable_bytes(std::span(header, header_size)))) return refuse(kInputMalformed);
  // The read overwrites every byte, so the body is not cleared first.
  request.body.resize_and_overwrite(static_cast<std::size_t>(size - header_size),
                                    [](char*, std::size_t count) { return count; });
  if (!platform::read_exact(fd, writable(request.body))) return refuse(kInputMalformed);
  if (counter == std::numeric_limits<std::uint64_t>::max()) return fail("Granite request sequence exhausted.");
  // The header size is tested first, so that a short frame does not lead get_le to bytes that were
  // never read. The exhaustion check above keeps `counter + 1` from wrapping.
  if (header_size < kGraniteRequestHeaderBytes || get_le(header, 4) != kGraniteProtocolVersion ||
      get_le(header + 4, 8) != counter + 1) {
    return fail("Invalid Granite request sequence or version.");
  }
  // Moves on only after all the checks, so a refused frame leaves the counter as it was, although
  // `request.body` has already been overwritten.
  counter += 1;
  request.sequence = counter;
  // Passed on as the raw byte; whether it names a known operation is not checked here.
  request.operation = static_cast<std::uint8_t>(header[12]);
  return {};
}

Result<std::string> encode_granite_response(const GraniteResponse& response) {
  json::Value result = json::Value::object();
  if (response.result) {
    json::Value ok = json::Value::object();
    if (const auto* ready = std::get_if<GraniteReply::Ready>(&response.result->value)) {
      ok["kind"] = "Ready";
      if (!text::is_valid_utf8(ready->backend)) return refuse(kCannotEncode);
      ok["backend"] = ready->backend;
    } else if (const auto* text = std::get_if<GraniteReply::Text>(&response.result->value)) {
      ok["kind"] = "Text";
      if (!text::is_valid_utf8(text->text)) return refuse(kCannotEncode);
      ok["text"] = text->text;
    } else {
      ok["kind"] = "InputTooLong";
    }
    result["Ok"] = std::move(ok);
  } else {
    // The error text is held to the same UTF-8 rule as the other strings, since it goes into the
    // same JSON.
    if (!text::is_valid_utf8(response.result.error())) return refuse(kCannotEncode);
    result["Err"] = response.result.error();
  }
  json::Value value = json::Value::object();
  value["version"] = response.version;
  value["sequence"] = response.sequence;
  value["result"] = std::move(result);
  try {
    return json::write_compact(value);
  } catch (...) {
    return refuse(kCannotEncode);
  }
}

Result<> write_granite_reply(int fd, std::uint64_t sequence, const Result<GraniteReply>& result) {
  VX_ASSIGN_OR_RETURN(const std::string payload,
                      encode_granite_response(GraniteResponse{kGraniteProtocolVersion, sequence, result}));
  // The reading side refuses anything longer, so it is not sent. A text of 65,536 bytes that all
  // need a six-byte escape takes 393,216 bytes, which leaves 1,024 of the limit for the rest.
  if (payload.empty() || payload.size() > kGraniteMaxResponseBytes) return refuse(kOutputClosed);
  std::string frame;
  frame.reserve(4 + payload.size());
  put_le(frame, payload.size(), 4);
  frame += payload;
  if (!platform::write_all(fd, readable(frame))) return refuse(kOutputClosed);
  // Comes after the write, so that the parent has been sent the error text before the caller here
  // learns of the failure.
  if (!result) return fail("Granite request failed.");
  return {};
}

}  // namespace vx::engines::granite

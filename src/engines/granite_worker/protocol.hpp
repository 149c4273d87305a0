#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

// The bytes on the Granite worker's two pipes, for both sides: the start-up magic, frames of a
// 4-byte little-endian length and their payload, the binary request with its numbering, the JSON
// response, and the checks each side makes, with the texts they report.
namespace vx::engines::granite {

inline constexpr std::string_view kGraniteMagic = "VGNAR001";
inline constexpr std::uint32_t kGraniteProtocolVersion = 1;
inline constexpr std::size_t kGraniteRequestHeaderBytes = 13;
inline constexpr std::size_t kGraniteMaxRequestBytes = 3'840'013;
inline constexpr std::size_t kGraniteMaxLoadBodyBytes = 32'768;
inline constexpr std::size_t kGraniteMaxResponseBytes = 394'240;
inline constexpr std::size_t kGraniteMaxTextBytes = 65'536;

enum class GraniteOperation : std::uint8_t { Load = 1, Transcribe = 2 };

// A request as the worker reads it.
struct GraniteRequest {
  std::uint64_t sequence = 0;
  std::uint8_t operation = 0;
  std::string body;
};

struct GraniteReply {
  struct Ready {
    std::string backend;
    bool operator==(const Ready&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct InputTooLong {
    bool operator==(const InputTooLong&) const = default;
  };
  std::variant<Ready, Text, InputTooLong> value;
  bool operator==(const GraniteReply&) const = default;
};

// One response: `Ok` with a reply or `Err` with the sentence that says why the request failed.
struct GraniteResponse {
  std::uint32_t version = kGraniteProtocolVersion;
  std::uint64_t sequence = 0;
  Result<GraniteReply> result;
  bool operator==(const GraniteResponse&) const = default;
};

// ---- Parent side ----

// The `Load` body for the models folder `root`: {"source":"Installed","root":...}, compact, tag
// first; "Cannot encode Granite model path." for a path that is not UTF-8 and "Granite model path
// is too long." past 32,768 bytes.
[[nodiscard]] Result<std::string> encode_granite_model_source(const std::filesystem::path& root);

// The number after `last`; "Granite request sequence exhausted." when `last` is the largest one.
[[nodiscard]] Result<std::uint64_t> next_granite_sequence(std::uint64_t last);
// The payload of one request: version 1, the sequence, the operation byte, then the body.
std::string granite_request_payload(std::uint64_t sequence, std::uint8_t operation, std::string_view body);

// Decodes one reply payload: the three keys in any order (or their values as an array in order),
// white space around values, nothing unknown, repeated or missing, nothing after the value.
[[nodiscard]] Result<GraniteResponse> read_granite_reply(std::string_view payload);

// One request frame as "granite-ipc" writes it: `owned` and then `borrowed`, whose bytes belong to
// the requester and stay alive until its outcome is received or the thread is stopped.
struct GraniteFrame {
  std::string owned;
  std::string_view borrowed;
  std::size_t size() const { return owned.size() + borrowed.size(); }
};

// What "granite-ipc" delivers for one request: the response, or a transport failure's text.
using GraniteOutcome = Result<GraniteResponse>;

// The reply for request `sequence`: a transport text unchanged, "Granite worker returned a
// mismatched response." for another version or sequence, and an `Err` as its own text.
[[nodiscard]] Result<GraniteReply> match_granite_outcome(GraniteOutcome outcome, std::uint64_t sequence);

// The body of "granite-ipc": reads the magic, then for each payload of `requests` writes its frame,
// reads one reply frame and delivers the outcome, until a transport failure (delivered, then the
// end), the queue's close, the outcomes' receiver going, or `wake`. Closes both pipes as it ends.
void granite_io_thread(platform::UniqueFd from_worker, platform::UniqueFd to_worker,
                       std::shared_ptr<const platform::WakeSignal> wake, Channel<GraniteFrame>::Receiver requests,
                       Channel<GraniteOutcome>::Sender outcomes) noexcept;

// The requesting side of "granite-ipc": its two queues, the wake-up that ends any wait of the
// thread, and the thread itself, ended and joined when dropped.
class GraniteIo {
 public:
  // Starts the thread on the read end of the worker's standard output and the write end of its
  // standard input (both made non-blocking); "Cannot start Granite IPC reader.".
  [[nodiscard]] static Result<GraniteIo> start(platform::UniqueFd from_worker, platform::UniqueFd to_worker);

  GraniteIo(GraniteIo&&) noexcept = default;
  GraniteIo& operator=(GraniteIo&&) = delete;
  ~GraniteIo() { stop(); }

  // Queues one payload. Once the thread has gone, the failure it delivered (a worker that never
  // started, for one) or "Granite worker stopped before the request.".
  [[nodiscard]] Result<> submit(std::string payload);
  // The same for a payload of `head` and then `body`, which is not copied: it must stay alive until
  // this request's outcome has been received or `stop` has returned.
  [[nodiscard]] Result<> submit(std::string head, std::string_view body);
  // The next outcome within `timeout`.
  std::expected<GraniteOutcome, ReceiveError> receive_for(std::chrono::milliseconds timeout);
  // Closes the request queue, wakes the thread out of any pipe wait and joins it; idempotent.
  void stop() noexcept;

 private:
  GraniteIo(Channel<GraniteFrame>::Sender requests, Channel<GraniteOutcome>::Receiver outcomes,
            std::shared_ptr<const platform::WakeSignal> wake, std::thread thread)
      : requests_(std::move(requests)), outcomes_(std::move(outcomes)), wake_(std::move(wake)),
        thread_(std::move(thread)) {}

  Channel<GraniteFrame>::Sender requests_;
  Channel<GraniteOutcome>::Receiver outcomes_;
  std::shared_ptr<const platform::WakeSignal> wake_;
  std::thread thread_;
};

// ---- Worker side ----

// The `Load` body's models folder; none for anything but the one object with an absolute `root`.
std::optional<std::filesystem::path> decode_granite_model_source(std::string_view body);

// Reads one request frame from `fd` and checks its header against `counter`, which then takes the
// request's sequence: "Granite input pipe closed or malformed.", "Granite request sequence
// exhausted." or "Invalid Granite request sequence or version.".
// `request` is reused from one request to the next, so that its body's memory is not allocated and
// faulted in again for every 3.8 MB section.
[[nodiscard]] Result<> read_granite_request(int fd, std::uint64_t& counter, GraniteRequest& request);

// The compact response with its keys in order; "Cannot encode Granite response.".
[[nodiscard]] Result<std::string> encode_granite_response(const GraniteResponse& response);
// Encodes and writes the response to `sequence`: "Cannot encode Granite response.", "Granite
// output pipe closed.", and "Granite request failed." once an `Err` has been written.
[[nodiscard]] Result<> write_granite_reply(int fd, std::uint64_t sequence, const Result<GraniteReply>& result);

}  // namespace vx::engines::granite

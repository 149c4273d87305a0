#include "punctuation/worker_process.hpp"

#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "common/unicode.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/ort_runtime.hpp"

namespace vx::punctuation {

using F = PunctuationFailure;

namespace {

// The connection has no time-outs: a receive or send waits until it moves bytes or fails.
bool read_exact(int fd, std::span<std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto got = platform::receive_some(fd, bytes.subspan(done));
    if (!got) return false;
    if (!*got) continue;
    if (**got == 0) return false;
    done += **got;
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto sent = platform::send_some(fd, bytes.subspan(done));
    if (!sent) return false;
    if (!*sent) continue;
    if (**sent == 0) return false;
    done += **sent;
  }
  return true;
}

// The token, once: absent or not UTF-8 leaves it in place; otherwise it is removed before its
// length is judged.
std::optional<std::string> take_launch_token() {
  const char* value = std::getenv(kPunctuationTokenVariable);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  auto token = platform::take_environment_variable(kPunctuationTokenVariable);
  if (!token || token->size() != kPunctuationTokenBytes) return std::nullopt;
  return token;
}

// Requests until the parent closes, a request breaks the protocol or a failure has been answered.
void serve(int fd) {
  ModelCell& cell = punctuation_model_cell();
  std::optional<Selection> loaded_selection;
  std::uint64_t last_number = 0;
  for (;;) {
    std::byte header[4];
    if (!read_exact(fd, header)) break;
    const auto length = frame_length(header);
    if (!length) break;
    std::string body(*length, '\0');
    if (!read_exact(fd, std::as_writable_bytes(std::span(body.data(), body.size())))) break;
    const auto request = read_punctuation_request(body);
    if (!request || !is_next_request(last_number, *request)) break;
    last_number = request->request;

    Response response;
    response.request = request->request;
    response.result = answer_punctuation_request(cell, request->operation, loaded_selection);
    const auto encoded = encode_punctuation_response(response);
    if (!encoded) break;
    const auto frame = frame_message(*encoded);
    if (!frame || !write_all(fd, *frame)) break;
    // The application starts a new worker after any failure.
    if (!response.result) break;
  }
  // The session goes while the runtime that made it is still there.
  (*cell.lock_even_if_poisoned()).reset();
}

}  // namespace

PunctuationResult<void> handle_load_request(ModelCell& cell, const Selection& selection) {
  const CancelFlag never = false;
  auto model = load_punctuation_model(selection, never);
  if (!model) return std::unexpected(model.error());
  if (!selection_is_current(selection)) return std::unexpected(F::Load);
  auto guard = cell.lock();
  if (!guard) return std::unexpected(F::Busy);
  **guard = LoadedModel{std::move(*model), selection, std::chrono::system_clock::now()};
  return {};
}

std::expected<Reply, PunctuationFailure> make_load_reply(const PunctuationResult<void>& outcome,
                                                         const Selection& selection,
                                                         std::optional<Selection>& loaded_selection) {
  if (!outcome) return std::unexpected(outcome.error());
  auto evidence = collect_runtime_evidence(selection.root);
  if (!evidence) return std::unexpected(evidence.error());
  loaded_selection = selection;
  return ReadyReply{std::move(*evidence)};
}

std::expected<Reply, PunctuationFailure> answer_punctuation_request(ModelCell& cell, const Operation& operation,
                                                                    std::optional<Selection>& loaded_selection) {
  if (const auto* predict = std::get_if<PredictOperation>(&operation)) {
    if (predict->text.size() > kMaxPredictTextBytes) return std::unexpected(F::Output);
    if (!loaded_selection) return std::unexpected(F::Load);
    auto labels = predict_punctuation(cell, *loaded_selection, predict->text);
    if (!labels) return std::unexpected(labels.error());
    return std::move(*labels);
  }
  // A worker loads once.
  if (loaded_selection) return std::unexpected(F::Output);
  const Selection& selection = std::get<LoadOperation>(operation).selection;
  return make_load_reply(handle_load_request(cell, selection), selection, loaded_selection);
}

void punctuation_worker_main(std::optional<std::string_view> address) {
  try {
    if (!address || !platform::is_loopback_address(*address)) return;
    const auto token = take_launch_token();
    if (!token) return;
    auto connection = platform::connect_loopback(*address);
    if (!connection || !write_all(connection->get(), *token)) return;
    mark_punctuation_worker();
    serve(connection->get());
  } catch (...) {
    // The parent sees the connection end; the process exits with code 1 like any other ending.
  }
}

}  // namespace vx::punctuation

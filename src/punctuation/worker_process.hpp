#pragma once

#include <optional>
#include <string_view>

#include "punctuation/inference.hpp"
#include "punctuation/types.hpp"
#include "punctuation/worker_protocol.hpp"

// The punctuation worker: the application executable started with "--punctuation-worker" and the
// address of the application's loopback listener. It connects back, sends its launch token, loads
// the model once and answers predictions one at a time until the connection ends or it has
// answered its first failure. It writes nothing to standard output or to any log; the process
// always exits with code 1.
namespace vx::punctuation {

// A `Predict` text may hold at most this many bytes.
inline constexpr std::size_t kMaxPredictTextBytes = 1'048'576;

// The whole worker; returns when it is done (at once without a loopback address or a 32-byte
// token in VOXTANE_PUNCTUATION_TOKEN, which is removed from the environment when read).
void punctuation_worker_main(std::optional<std::string_view> address);

// Loads the selection's model into the cell: the load's failure, Load when the files changed
// since the selection was made, Busy when the cell is poisoned.
[[nodiscard]] PunctuationResult<void> handle_load_request(ModelCell& cell, const Selection& selection);

// The reply to a `Load`: the failure, or `Ready` with the evidence of this process's runtime
// (Runtime when it is not exactly the library of the selection's root), which also makes the
// selection the loaded one.
std::expected<Reply, PunctuationFailure> make_load_reply(const PunctuationResult<void>& outcome,
                                                         const Selection& selection,
                                                         std::optional<Selection>& loaded_selection);

// The result for one accepted request, given what has been loaded so far.
std::expected<Reply, PunctuationFailure> answer_punctuation_request(ModelCell& cell, const Operation& operation,
                                                                    std::optional<Selection>& loaded_selection);

}  // namespace vx::punctuation

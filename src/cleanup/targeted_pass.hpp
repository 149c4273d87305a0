#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cleanup/chunks.hpp"
#include "cleanup/generation_control.hpp"
#include "cleanup/text_engine.hpp"
#include "cleanup/types.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// The targeted pass on the local text engine: scope by scope, the model answers with at most
// eight small edits, each quoting one unique span of its scope, under a strict JSON schema. Every
// edit is checked on its own and then together with everything accepted before it; what passes
// becomes proposals with the origin "targeted_...". It blocks: call it from a blocking worker.
namespace vx::cleanup {

inline constexpr std::size_t kTargetedScopeBytes = 512;
inline constexpr std::size_t kTargetedContextBytes = 96;
inline constexpr std::size_t kAnchoredEditLimit = 8;
inline constexpr std::size_t kAnchorBytes = 512;
inline constexpr std::size_t kAnchoredReplacementBytes = 1'024;
inline constexpr std::uint32_t kAnchoredAnswerTokens = 1'024;
inline constexpr std::uint64_t kTargetedTokenBudget = 2'496;
inline constexpr std::string_view kTargetedOriginPrefix = "targeted_";

// What all scopes of one run share. The accepted list only grows, and every group is checked
// together with all of it, so a later edit can never undo an earlier one.
struct TargetedPassContext {
  std::string_view source;
  GenerationControl control;
  std::span<const VocabularyTerm> terms;
  std::vector<CleanupProposal> accepted;
  std::size_t rejections = 0;
  std::size_t answered_scopes = 0;
  // The instants each request's own deadline is measured on.
  const GenerationClock* clock = &system_generation_clock();
};

// One validated edit: its error, or its proposals and the byte range of its (widened) anchor.
struct EditGroup {
  std::optional<std::string> error;
  std::vector<CleanupProposal> proposals;
  ChunkSpan anchor;
};

// "s" and the scope's number.
std::string anchored_scope_id(const CleanupChunk& scope);

// The user message of a scope: compact JSON, keys sorted, the owned text with both read-only contexts.
std::string anchored_user_message(std::string_view source, const CleanupChunk& scope, std::string_view revision);

// The answer schema that pins the revision and the scope id.
nlohmann::json anchored_response_schema(std::string_view revision, std::string_view scope_id);

// The chat request of a scope: the copy-edit request with 1,024 answer tokens and the schema.
nlohmann::json anchored_request_body(std::string_view user_message, std::string_view revision,
                                     std::string_view scope_id);

// The edits of a scope's answer: exactly `source_revision` (the offered one) and `edits` (at most
// eight), or the sentence that rejects the whole answer.
[[nodiscard]] Result<json::Value> read_anchored_answer(std::string_view reply, std::string_view revision);

// One edit of the model's answer checked against its scope of the source: the group (whose error
// is the first failing check), or the stop check's sentence, which ends the run.
[[nodiscard]] Result<EditGroup> validate_anchored_edit(std::string_view source, std::string_view revision,
                                                       const CleanupChunk& scope, const json::Value& edit,
                                                       std::span<const VocabularyTerm> terms, const StopCheck& stop);

// Appends copies of the group's proposals, their origin prefixed with "targeted_".
void add_targeted_proposals(std::vector<CleanupProposal>& accepted, std::span<const CleanupProposal> group);

// Every scope of the context's source on the running server; a rejected answer, edit or
// skipped scope only counts. The sentence that ended the run early, if any.
[[nodiscard]] Result<> request_anchored_cleanup(const TextServerProcess& server, TargetedPassContext& context);

// The whole pass under the clean-up worker lock on the engine's server for the model; its slots
// are erased before the lock is released, or the server is stopped when a request ran past its
// own deadline (measured on `clock`). Never fails: the outcome code says how it ended.
CleanupOutcome run_targeted_local_pass(LocalTextEngine& engine, CleanupOutcome base,
                                       const std::filesystem::path& models_dir, std::string_view model,
                                       std::span<const VocabularyTerm> terms, const GenerationControl& control,
                                       const GenerationClock& clock = system_generation_clock());

}  // namespace vx::cleanup

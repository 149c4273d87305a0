#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/chunks.hpp"
#include "cleanup/generation_control.hpp"
#include "cleanup/pipeline.hpp"
#include "cleanup/text_engine.hpp"
#include "cleanup/types.hpp"
#include "common/result.hpp"

// The model passes of the clean-up pipeline on the local text engine: the copy-edit pass in
// planned chunks under the policy's prompt, the punctuation model pass in fixed segments under
// the boundary prompt, and the one-shot smart pass of the small formatting model. Every reply is
// validated before any edit is applied, and no pass fails: each ends as an outcome code with the
// best text reached. Every pass blocks: call it from a blocking worker or a thread of its own.
namespace vx::cleanup {

inline constexpr std::string_view kCleanupModelUnavailable = "Local cleanup model is unavailable.";
inline constexpr std::string_view kPauseHintOrigin = "model_input_pause_hint";
inline constexpr std::string_view kSmartProposalOrigin = "smart_cleanup_guarded";
inline constexpr std::size_t kPunctuationSegmentBytes = 1'200;

// The engine's server lock, tried every 10 ms with the stop check between tries; the check's
// sentence, or "Cleanup worker lock failed." when a holder failed inside.
[[nodiscard]] Result<LocalTextEngine::SlotGuard> lock_cleanup_worker(LocalTextEngine& engine, const StopCheck& stop);

// The control's check as a stop check: its sentence, or nothing while the work may go on.
StopCheck stop_check_for(const GenerationControl& control);

// What a model pass works under: the held server lock and the engine serving the pass's model.
struct HeldPassServer {
  LocalTextEngine::SlotGuard slot;
  TextServerProcess* server = nullptr;
};

// The worker lock, then the engine for `model` under it (the slot's when it can serve, else a
// fresh start under the control), then the stop check; the first failure's sentence otherwise.
[[nodiscard]] Result<HeldPassServer> hold_pass_server(LocalTextEngine& engine, const std::filesystem::path& models_dir,
                                                      std::string_view model, const GenerationControl& control,
                                                      const StopCheck& stop);

// What `model_status` says of a pass whose generation ran past its own deadline.
inline constexpr std::string_view kGenerationTimedOutStatus = "timeout";

// The end of a pass under the held lock: the server's slots erased, or, when a generation ran past
// its deadline (`error`), the server stopped as a failed one, so that the next user starts a fresh
// one, and `out` told why.
void settle_pass_server(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot,
                        const std::optional<std::string>& error, CleanupOutcome& out);

// The base as a pass that ended on `error` leaves it: the sentence's stop reason as its code.
CleanupOutcome end_pass(CleanupOutcome base, std::string_view error);

// Whether a proposal turns the comma before a comma-delimited "no" (both neighbours plain words)
// into a sentence end, which detaches the spoken correction the "no" announces.
bool detaches_spoken_no(std::string_view text, std::span<const CleanupWord> words,
                        std::span<const CleanupProposal> proposals);

// The user message of a chunk: the owned text alone without context, else the mode's
// instruction with the owned text and both read-only contexts in their tags.
std::string copy_edit_user_message(std::string_view text, const CleanupChunk& chunk, CleanupMode mode);

// What the chunks of one pass left: the kept proposals (against the whole text), the marks and
// the sentence that ended the loop early, if any.
struct ChunkTally {
  std::vector<CleanupProposal> proposals;
  std::size_t validated = 0;
  bool failed = false;
  bool chunk_limit = false;
  std::optional<std::string> error;
};

// The base with the kept proposals spliced into its text and the outcome code of the tally; a
// splice that fails keeps the base text with "safe_formatting_validation_failed".
CleanupOutcome finish_chunk_pass(CleanupOutcome base, const ChunkTally& tally, const StopCheck& stop);

struct ModelPassOptions {
  // The instants the smart pass's deadline, and each generation's own, are measured on.
  const GenerationClock* clock = &system_generation_clock();
};

// The pipeline's passes on one local text engine.
class LocalModelPasses final : public CleanupModelPasses {
 public:
  explicit LocalModelPasses(LocalTextEngine& engine, ModelPassOptions options = {});

  CleanupOutcome run_smart_model_pass(const std::filesystem::path& models_dir, CleanupOutcome base, CleanupMode mode,
                                      std::span<const VocabularyTerm> terms, const std::atomic<bool>& cancel,
                                      const std::atomic<bool>& stop) override;
  CleanupOutcome run_targeted_local_pass(CleanupOutcome base, const std::filesystem::path& models_dir,
                                         std::string_view model, std::span<const VocabularyTerm> terms,
                                         const GenerationControl& control) override;
  CleanupOutcome run_copy_edit_pass(const std::filesystem::path& models_dir, std::string_view model,
                                    std::string_view system_prompt, CleanupMode mode, CleanupOutcome base,
                                    std::span<const VocabularyTerm> terms, ModelPassFlags flags,
                                    const GenerationControl& control) override;
  CleanupOutcome run_punctuation_model_pass(const std::filesystem::path& models_dir, std::string_view model,
                                            CleanupOutcome base, std::span<const VocabularyTerm> terms,
                                            ModelPassFlags flags, const GenerationControl& control) override;

 private:
  LocalTextEngine& engine_;
  ModelPassOptions options_;
};

}  // namespace vx::cleanup

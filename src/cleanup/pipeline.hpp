#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cleanup/generation_control.hpp"
#include "cleanup/spoken_address.hpp"
#include "cleanup/types.hpp"
#include "common/result.hpp"
#include "punctuation/proposal_stage.hpp"

// The one road by which recognised text is cleaned, for dictations and meeting segments alike:
// structured edits, rules, the punctuation and written-form proposals, then at most one model
// pass. It never fails: every stop, cancellation or rejected output ends as an outcome code with
// the best text reached so far.
namespace vx::cleanup {

inline constexpr std::string_view kCleanupModelOff = "off";
inline constexpr std::string_view kCleanupModelLocalRules = "local-rules";
inline constexpr std::string_view kSmallFormattingModel = "lumenquill-mini-q4_k_m";

// The three flags that act inside the copy-edit and punctuation model passes.
struct ModelPassFlags {
  bool preserve_input_punctuation = false;
  bool preserve_terminal_punctuation = false;
  bool force_rejection = false;
  friend bool operator==(const ModelPassFlags&, const ModelPassFlags&) = default;
};

// The passes on the local text engine. Each takes the pipeline's outcome so far as its base and
// answers with the outcome to keep; none fails. The control holds the pipeline's flags: the
// engine's start and requests poll it while they wait.
class CleanupModelPasses {
 public:
  virtual ~CleanupModelPasses() = default;
  virtual CleanupOutcome run_smart_model_pass(const std::filesystem::path& models_dir, CleanupOutcome base,
                                              CleanupMode mode, std::span<const VocabularyTerm> terms,
                                              const std::atomic<bool>& cancel, const std::atomic<bool>& stop) = 0;
  virtual CleanupOutcome run_targeted_local_pass(CleanupOutcome base, const std::filesystem::path& models_dir,
                                                 std::string_view model, std::span<const VocabularyTerm> terms,
                                                 const GenerationControl& control) = 0;
  virtual CleanupOutcome run_copy_edit_pass(const std::filesystem::path& models_dir, std::string_view model,
                                            std::string_view system_prompt, CleanupMode mode, CleanupOutcome base,
                                            std::span<const VocabularyTerm> terms, ModelPassFlags flags,
                                            const GenerationControl& control) = 0;
  virtual CleanupOutcome run_punctuation_model_pass(const std::filesystem::path& models_dir, std::string_view model,
                                                    CleanupOutcome base, std::span<const VocabularyTerm> terms,
                                                    ModelPassFlags flags, const GenerationControl& control) = 0;
};

// The passes on the process-wide local text engine.
CleanupModelPasses& installed_model_passes();

// What the pipeline reaches besides its arguments; the defaults are the application's.
struct CleanupPipelineServices {
  punctuation::ProposalStageServices proposals{.find_address_spans = spoken_address_protected_spans,
                                               .workers = punctuation::punctuation_workers(),
                                               .retention = {},
                                               .slot_wait = std::chrono::milliseconds(30'000)};
  CleanupModelPasses* passes = nullptr;  // installed_model_passes() when null
};

// Whether a language-model pass runs: never in original mode, never for "off" or "local-rules",
// the small formatting model only in clean mode, any other model id in clean and format mode.
bool cleanup_uses_generation_model(std::string_view model, CleanupMode mode);

// "cleanup_stopped" for "Local cleanup stopped.", "cancelled" for "Local generation cancelled.",
// "safe_formatting_model_error" for every other text.
std::string_view stop_reason_code(std::string_view error);

// Cleans one text on the caller's thread; the flags are set by other threads and only read here.
// `written_form` is the proposals' level, 0 or 2.
CleanupOutcome run_cleanup_pipeline(const std::filesystem::path& models_dir, std::string_view text, CleanupMode mode,
                                    std::span<const VocabularyTerm> terms,
                                    std::span<const DictationVocabularyRecord> records, std::string_view model,
                                    const CleanupPolicy& policy, const std::atomic<bool>& cancel,
                                    const std::atomic<bool>& stop, std::uint8_t written_form,
                                    const CleanupPipelineServices& services = {});

// What a meeting's clean-up hands over for each segment or paragraph.
struct MeetingCleanupContext {
  const std::atomic<bool>& cancel;  // the meeting operation's
  std::filesystem::path models_dir;  // resolved by the caller from the application data folder
  std::span<const VocabularyTerm> terms;
  std::span<const DictationVocabularyRecord> records;
  const std::atomic<bool>& stop;
  bool written_form = true;  // the `writtenForm` setting
};

// The segment cleaned by structured edits, rules and proposals (never a model), or
// "AI operation cancelled." when the operation was cancelled before or during it.
[[nodiscard]] Result<std::string> clean_meeting_transcript(const MeetingCleanupContext& context, std::string_view text,
                                                           const CleanupPipelineServices& services = {});

}  // namespace vx::cleanup

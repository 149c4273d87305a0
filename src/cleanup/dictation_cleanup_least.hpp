#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cleanup/types.hpp"

// The clean-up of one dictation as far as this version of Voxtane carries it: the rule pass under
// the dictation's policy, with the stop and cancel flags, and the choices the dictation makes
// around it (whether a language-model pass would run, the policy fingerprint). The structured edit
// accounting, the punctuation and written-form proposals and the model passes join this road when
// they are part of the application.
namespace vx::cleanup {

inline constexpr std::string_view kCleanupModelOff = "off";
inline constexpr std::string_view kCleanupModelLocalRules = "local-rules";
inline constexpr std::string_view kSmallFormattingModel = "lumenquill-mini-q4_k_m";

inline constexpr std::string_view kLocalGenerationCancelled = "Local generation cancelled.";
inline constexpr std::string_view kLocalCleanupStopped = "Local cleanup stopped.";

// Whether a language-model pass runs for the clean-up model and mode: never in "original", never
// for "off" or "local-rules", and the small formatting model only in "clean".
bool cleanup_uses_generation_model(std::string_view model, CleanupMode mode);

// "cleanup_stopped", "cancelled" or "safe_formatting_model_error" for a stop text.
std::string_view stop_reason_code(std::string_view error);

// Cleans one text; never fails: a stop or a cancel ends as an outcome code with the text reached.
// `written_form` is 0 or 2 (the level the proposals take).
CleanupOutcome run_cleanup_pipeline(const std::filesystem::path& models_dir, std::string_view text, CleanupMode mode,
                                    std::span<const VocabularyTerm> terms,
                                    std::span<const DictationVocabularyRecord> records, std::string_view model,
                                    const CleanupPolicy& policy, const std::atomic<bool>* cancel,
                                    const std::atomic<bool>* stop, std::uint8_t written_form);

// 64 lower-case hexadecimal digits naming the policy with its flags; the prompt part stays empty
// until the clean-up prompts are part of the application.
std::string cleanup_policy_fingerprint(const CleanupPolicy& policy);
// The fingerprint of the small formatting model's pass over "conservative-v1".
std::string conservative_policy_fingerprint();

}  // namespace vx::cleanup

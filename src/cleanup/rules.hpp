#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "cleanup/targeted_rules.hpp"
#include "cleanup/types.hpp"
#include "common/result.hpp"

// The deterministic, model-free clean-up of one transcript: spoken pause marks, fillers,
// doubled filler phrases, a restarted article, common misspellings, confirmed vocabulary,
// sentence casing and a final period, every change a proposal against the unchanged source.
namespace vx::cleanup {

inline constexpr std::string_view kSpokenPausePunctuation = "spoken_pause_punctuation";
inline constexpr std::string_view kRestartedSpokenArticle = "restarted_spoken_article";
inline constexpr std::string_view kObviousSpokenFiller = "obvious_spoken_filler";
inline constexpr std::string_view kRepeatedSpokenFiller = "repeated_spoken_filler";
inline constexpr std::string_view kObviousNonwordTypo = "obvious_nonword_typo";
inline constexpr std::string_view kConfirmedVocabularyOccurrence = "confirmed_vocabulary_occurrence";
inline constexpr std::string_view kSentenceCapitalization = "sentence_capitalization";
inline constexpr std::string_view kProseFunctionWordCase = "prose_function_word_case";
inline constexpr std::string_view kTerminalPeriod = "terminal_period";

// A copy of the text with the given code, no edits, an empty policy and no optional texts.
CleanupOutcome unchanged_cleanup_result(std::string_view text, std::string_view reason);

// The words a pass may drop as spoken disfluencies: stand-alone pause marks in every mode;
// in the clean mode also a restarted "the.", "um" and "uh", and doubled filler phrases.
[[nodiscard]] Result<WordLabels> label_spoken_disfluencies(std::string_view text, std::span<const CleanupWord> words,
                                                           CleanupMode mode, const StopCheck& stop);

// The rule pass. Original mode gives the text unchanged with code "original"; otherwise the
// cleaned text with code "safe_formatting" and every proposal in the order it was made.
// `targeted` adds the doubled function word and the spoken number correction rules (clean
// mode). Fails with the stop check's sentence, or "Scan cancelled." during the address scan.
[[nodiscard]] Result<CleanupOutcome> apply_rule_cleanup(std::string_view text, CleanupMode mode,
                                                        std::span<const VocabularyTerm> terms, const StopCheck& stop,
                                                        bool targeted);

}  // namespace vx::cleanup

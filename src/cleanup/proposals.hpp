#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"

// No text a model returns is used directly: the candidate is compared word by word with its
// source, and what passes becomes proposals against the source; anything else is refused
// with one sentence.
namespace vx::cleanup {

// Compact JSON array of {startByte, endByte, source, replacement, origin, sourceRevision}.
std::string write_cleanup_proposals_json(std::span<const CleanupProposal> proposals);

// The candidate kept every source word and changed at most casing and the punctuation after
// a word: the proposals for those changes, or the first failing rule's sentence.
[[nodiscard]] Result<std::vector<CleanupProposal>> validate_copy_edit_candidate(std::string_view source,
                                                                                std::string_view claimed_revision,
                                                                                std::string_view candidate,
                                                                                std::span<const VocabularyTerm> terms,
                                                                                const StopCheck& stop);

// Which repairs a daily-clean candidate may drop: plain (self-corrections and filler
// repetitions) or targeted (explicit spoken number corrections and filler repetitions).
enum class RepairMode : std::uint8_t { Plain, Targeted };

// Like the copy-edit check, but the candidate may also retire spoken self-corrections,
// filler-separated repetitions and spoken disfluencies; those become deletion proposals.
[[nodiscard]] Result<std::vector<CleanupProposal>> validate_daily_clean_candidate(
    std::string_view source, std::string_view claimed_revision, std::string_view candidate,
    std::span<const VocabularyTerm> terms, const StopCheck& stop, RepairMode mode);

}  // namespace vx::cleanup

#pragma once

#include <span>
#include <string>
#include <vector>

#include "engines/recognition_types.hpp"
#include "meetings/record.hpp"

// How a recognition result's completeness and warnings are read: whether recognition stopped
// early, whether it is incomplete only because repeated text was reduced, and which stretches
// became "recognition" outages.
namespace vx::meetings {

// False for a complete result; for an incomplete one, false only when every warning explains the
// gap (omission, repetition, token limit, retained text) or is a speaker-labelling failure, and
// at least one explains it.
bool recognition_stopped_early(RecognitionCompleteness completeness, std::span<const std::string> warnings);
// An incomplete result whose only explanation is the repetition note.
bool recognition_only_repetition(const RecognitionResult& result);
// The "recognition" outages that omission and token-limit notes give, within 0 to `duration_seconds`.
std::vector<AudioOutage> recognition_outages(const RecognitionResult& result, double duration_seconds);

}  // namespace vx::meetings

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "meetings/record.hpp"

// The meeting commands' results as commands return them. Values keep the order of their keys;
// the console sorts them when it writes its reply.
namespace vx::meetings {

// One speaker of a meeting's transcript and how many passages carry the label.
struct SpeakerPassages {
  std::string label;
  std::uint64_t passages = 0;
};

// [{label, passages}, …] in the given order.
json::Value meeting_speakers_value(const std::vector<SpeakerPassages>& speakers);
// [{id, title, createdAt, durationSeconds, status, hasAudio, hasTranscript}, …].
json::Value meeting_summaries_value(const std::vector<MeetingSummary>& summaries);

// The console's encoders: a failure passes through unchanged.
[[nodiscard]] Result<json::Value> encode_meeting_detail(const Result<MeetingDetail>& outcome);
[[nodiscard]] Result<json::Value> encode_meeting_speakers(const Result<std::vector<SpeakerPassages>>& outcome);

}  // namespace vx::meetings

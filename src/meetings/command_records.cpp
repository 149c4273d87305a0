/*
 * Turns speaker counts, meeting summaries and details into JSON values; the encoders pass a failed
 * outcome on and hand a good one to its converter.
 */
#include "meetings/command_records.hpp"

#include <nlohmann/json.hpp>

namespace vx::meetings {

// An empty list gives an empty array, not null.
json::Value meeting_speakers_value(const std::vector<SpeakerPassages>& speakers) {
  json::Value out = json::Value::array();
  for (const SpeakerPassages& speaker : speakers) {
    json::Value item = json::Value::object();
    item["label"] = speaker.label;
    item["passages"] = speaker.passages;
    out.push_back(std::move(item));
  }
  return out;
}

json::Value meeting_summaries_value(const std::vector<MeetingSummary>& summaries) {
  json::Value out = json::Value::array();
  for (const MeetingSummary& summary : summaries) out.push_back(meeting_summary_to_value(summary));
  return out;
}

// The outcome is only lent, so the failure text is copied and the caller's result stays usable.
Result<json::Value> encode_meeting_detail(const Result<MeetingDetail>& outcome) {
  if (!outcome) return fail(outcome.error());
  return meeting_detail_to_value(*outcome);
}

Result<json::Value> encode_meeting_speakers(const Result<std::vector<SpeakerPassages>>& outcome) {
  if (!outcome) return fail(outcome.error());
  return meeting_speakers_value(*outcome);
}

}  // namespace vx::meetings

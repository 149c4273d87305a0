#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// The recording reminder's texts, carried inside the application as one JSON document, and the
// system-audio note that goes with a source and a system-audio status.
namespace vx::commands {

inline constexpr std::string_view kMeetingConsentDocument = "meetings/meeting-consent.json";
// The whole answer of a meeting start from the screen tab that did not go ahead.
inline constexpr std::string_view kMeetingStartCancelled = "MEETING_START_CANCELLED";

// The eleven texts the screen tab's reminder dialog uses.
struct MeetingConsentCopy {
  std::string reminder;
  std::string microphone;
  std::string system;
  std::string systemPermission;
  std::string systemUnsupported;
  std::string systemOnlyBlocked;
  std::string title;
  std::string gotIt;
  std::string gotItRecordBoth;
  std::string gotItStartAnyway;
  std::string cancel;
};

// The copy read from a consent document; keys that are not fields are ignored. A reader error
// gives "The recording reminder could not be read: " and the reader's message.
[[nodiscard]] Result<MeetingConsentCopy> parse_meeting_consent_copy(std::string_view document);
// The same for the embedded document, parsed afresh at every call.
[[nodiscard]] Result<MeetingConsentCopy> read_meeting_consent_copy();

// The note on system audio for a source ("both", "microphone", "system") and a system-audio
// status ("ready", "notDetermined", "denied", "unsupported"); none when nothing needs saying.
std::optional<std::string> consent_system_note(const MeetingConsentCopy& copy, std::string_view source,
                                               std::string_view status);

// The reminder as the screen tab's native dialog shows it.
struct ConsentReminder {
  std::string title;
  std::string message;
  // Left to right; the label of the one pressed is the answer.
  std::vector<std::string> buttons;
};

// The reminder for a meeting source and system-audio status: `reminder`, then for a single
// source what it leaves out, then the system-audio note, each after a blank line; a single
// source offers to record both, to start anyway or to cancel, "both" to go on or to cancel.
ConsentReminder consent_reminder(const MeetingConsentCopy& copy, std::string_view source, std::string_view status);

}  // namespace vx::commands

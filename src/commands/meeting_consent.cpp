/*
 * Reads the reminder's texts from a JSON document and puts together the dialog's title, message
 * and buttons for a recording source and system-audio status. Reading runs from the embedded
 * document through a strict parse to a copy driven by a key table, and both steps put the same
 * prefix before their errors. Building the reminder needs only a copy already read and keeps no
 * state.
 */
#include "commands/meeting_consent.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "common/json.hpp"

namespace vx::commands {

namespace {

constexpr std::string_view kUnreadable = "The recording reminder could not be read: ";

// A key's position here decides which field receives its text, so this list and the field list in
// read_copy must keep the same order and length.
constexpr std::array<std::string_view, 11> kCopyKeys = {
    "reminder", "microphone", "system",          "systemPermission", "systemUnsupported", "systemOnlyBlocked",
    "title",    "gotIt",      "gotItRecordBoth", "gotItStartAnyway", "cancel",
};

Result<MeetingConsentCopy> read_copy(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      json::RecordReader::open(value, "struct MeetingConsentCopy", kCopyKeys, false));
  MeetingConsentCopy copy;
  std::string* const fields[] = {&copy.reminder,          &copy.microphone,        &copy.system, &copy.systemPermission,
                                 &copy.systemUnsupported, &copy.systemOnlyBlocked, &copy.title,  &copy.gotIt,
                                 &copy.gotItRecordBoth,   &copy.gotItStartAnyway,  &copy.cancel};
  for (std::size_t i = 0; i < kCopyKeys.size(); ++i) {
    VX_ASSIGN_OR_RETURN(const json::Value* text, reader.require(kCopyKeys[i]));
    VX_ASSIGN_OR_RETURN(*fields[i], json::to_string(*text, kCopyKeys[i]));
  }
  return copy;
}

}  // namespace

Result<MeetingConsentCopy> parse_meeting_consent_copy(std::string_view document) {
  auto value = json::parse_strict(document);
  if (!value) return fail(std::string(kUnreadable) + value.error().describe());
  auto copy = read_copy(*value);
  if (!copy) return fail(std::string(kUnreadable) + copy.error());
  return copy;
}

Result<MeetingConsentCopy> read_meeting_consent_copy() {
  const std::optional<std::string_view> document = embedded_document(kMeetingConsentDocument);
  // Only a broken build lacks it; the reader's own message names what it found.
  return parse_meeting_consent_copy(document.value_or(std::string_view()));
}

std::optional<std::string> consent_system_note(const MeetingConsentCopy& copy, std::string_view source,
                                               std::string_view status) {
  // The order of the tests matters: a microphone source gets no note even when the status is
  // unsupported, and unsupported wins over the system source. With denied, system gives
  // systemOnlyBlocked and both gives systemPermission.
  if (source == "microphone" || status == "ready") return std::nullopt;
  if (status == "unsupported") return copy.systemUnsupported;
  if (source == "system") return copy.systemOnlyBlocked;
  return copy.systemPermission;
}

ConsentReminder consent_reminder(const MeetingConsentCopy& copy, std::string_view source, std::string_view status) {
  ConsentReminder reminder;
  reminder.title = copy.title;
  reminder.message = copy.reminder;
  if (source == "system") reminder.message += "\n\n" + copy.system;
  if (source == "microphone") reminder.message += "\n\n" + copy.microphone;
  if (auto note = consent_system_note(copy, source, status)) reminder.message += "\n\n" + *note;
  // Any other source text gets the two-button form, just as consent_system_note handles it like
  // both.
  if (source == "system" || source == "microphone") {
    reminder.buttons = {copy.gotItRecordBoth, copy.gotItStartAnyway, copy.cancel};
  } else {
    reminder.buttons = {copy.gotIt, copy.cancel};
  }
  return reminder;
}

}  // namespace vx::commands

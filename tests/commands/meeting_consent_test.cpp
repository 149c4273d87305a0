/*
 * Checks the recording reminder from its embedded JSON text up to the finished dialog. The
 * document is first compared with the full wording, then broken copies of it go through the parser
 * to pin the error messages. The last test combines the parsed texts with an audio source and a
 * system audio status. The wording is thus written out in one table, and the combination cases are
 * built from the parsed copy.
 */
#include "commands/meeting_consent.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/embedded.hpp"

namespace vx::commands {
namespace {

TEST(MeetingConsentCopy, TheEmbeddedDocumentHoldsTheTwentyOneTextsInOrder) {
  const auto document = embedded_document(kMeetingConsentDocument);
  ASSERT_TRUE(document);
  // ordered_json keeps the order of the document; the plain json type would sort the keys and hide
  // a change of order.
  const auto parsed = nlohmann::ordered_json::parse(*document);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"reminder", "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where "
                   "the law requires it."},
      {"microphone", "Only your microphone will be recorded. Other people on a Zoom, Teams or Meet call won't be in "
                     "the recording."},
      {"system", "Only sound from this computer will be recorded. Your own voice won't be in the recording."},
      {"systemPermission", "Voxtane needs your permission to record system audio. If you allow it after the meeting "
                           "starts, the other side is recorded from then on."},
      {"systemUnsupported", "Recording system audio needs a PulseAudio or PipeWire sound server."},
      {"systemOnlyBlocked", "Nothing from this computer can be recorded until you allow system audio."},
      {"title", "Before you record"},
      {"microphoneTitle", "Record only your microphone?"},
      {"systemTitle", "Record only this computer's sound?"},
      {"systemOffTitle", "System audio is off"},
      {"fix", "Fix system audio"},
      {"recordBoth", "Record both sides"},
      {"recordMicrophone", "Record microphone only"},
      {"recordSystem", "Record system audio only"},
      {"recordingPermission", "System audio is off. Other people on the call aren't being recorded."},
      {"recordingUnsupported", "Only your microphone is being recorded. System audio needs a PulseAudio or PipeWire "
                               "sound server."},
      {"allow", "Allow system audio"},
      {"gotIt", "Got it"},
      {"gotItRecordBoth", "Got it, record both sides"},
      {"gotItStartAnyway", "Got it, start anyway"},
      {"cancel", "Cancel"},
  };
  // Stops the test on a different size, because the loop below indexes expected by the position in
  // the document and could run past its end.
  ASSERT_EQ(parsed.size(), expected.size());
  std::size_t i = 0;
  for (auto it = parsed.begin(); it != parsed.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), expected[i].first);
    EXPECT_EQ(it.value(), expected[i].second) << it.key();
  }

  auto copy = read_meeting_consent_copy();
  ASSERT_TRUE(copy) << copy.error();
  // The indexes 0 to 5 follow the rows of expected, so inserting or moving a row there means
  // adjusting them here.
  EXPECT_EQ(copy->reminder, expected[0].second);
  EXPECT_EQ(copy->microphone, expected[1].second);
  EXPECT_EQ(copy->system, expected[2].second);
  EXPECT_EQ(copy->systemPermission, expected[3].second);
  EXPECT_EQ(copy->systemUnsupported, expected[4].second);
  EXPECT_EQ(copy->systemOnlyBlocked, expected[5].second);
  EXPECT_EQ(copy->title, "Before you record");
  EXPECT_EQ(copy->gotIt, "Got it");
  EXPECT_EQ(copy->gotItRecordBoth, "Got it, record both sides");
  EXPECT_EQ(copy->gotItStartAnyway, "Got it, start anyway");
  EXPECT_EQ(copy->cancel, "Cancel");
}

TEST(MeetingConsentCopy, ABrokenDocumentNamesWhatTheReaderFound) {
  std::string without_cancel(*embedded_document(kMeetingConsentDocument));
  // Cuts out the last field together with the comma before it, so the rest is still valid JSON and
  // fails on the missing field alone. The search depends on the line break and two-space indent of
  // the document; without a match, replace throws.
  without_cancel.replace(without_cancel.find(",\n  \"cancel\""), std::string(",\n  \"cancel\": \"Cancel\"").size(), "");
  const std::string prefix = "The recording reminder could not be read: ";
  // The number in place of a text is reported before the many missing fields, and a list is
  // refused as a whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {without_cancel, prefix + "missing field `cancel`"},
      {R"({"reminder": 5})", prefix + "invalid type for `reminder`: integer, expected a string"},
      {R"(["r"])", prefix + "invalid type: sequence, expected struct MeetingConsentCopy"},
      {"", prefix + "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& [document, error] : cases) {
    auto copy = parse_meeting_consent_copy(document);
    ASSERT_FALSE(copy) << document;
    // Only the start is compared, so a message may go on after the expected part.
    EXPECT_EQ(copy.error().substr(0, error.size()), error) << copy.error();
  }
  // Keys that are not fields are ignored.
  std::string extra(*embedded_document(kMeetingConsentDocument));
  // Position 1 is just after the opening brace, and the trailing comma joins the new key to the
  // existing ones.
  extra.insert(1, R"("later": 7,)");
  EXPECT_TRUE(parse_meeting_consent_copy(extra));
}

TEST(MeetingConsentCopy, SystemNoteAndReminderBySourceAndStatus) {
  const MeetingConsentCopy copy = *read_meeting_consent_copy();
  struct Case {
    std::string source, status;
    // No value means that system audio needs no remark, either because it is ready or because only
    // the microphone is recorded.
    std::optional<std::string> note;
    std::string message;
    std::vector<std::string> buttons;
  };
  // The buttons depend on the source alone. Recording one side adds the choice to record both
  // instead, while "both" has nothing more to offer.
  const std::vector<std::string> three = {copy.gotItRecordBoth, copy.gotItStartAnyway, copy.cancel};
  const std::vector<std::string> two = {copy.gotIt, copy.cancel};
  const std::string blank = "\n\n";
  // A message is the reminder, then the text for a single source, then the note, with a blank line
  // between parts. For "system" and "denied" that gives reminder, system and systemOnlyBlocked,
  // whereas "both" and "denied" gives reminder and systemPermission. With "microphone" the status
  // changes nothing.
  const std::vector<Case> cases = {
      {"both", "ready", std::nullopt, copy.reminder, two},
      {"both", "denied", copy.systemPermission, copy.reminder + blank + copy.systemPermission, two},
      {"both", "notDetermined", copy.systemPermission, copy.reminder + blank + copy.systemPermission, two},
      {"both", "unsupported", copy.systemUnsupported, copy.reminder + blank + copy.systemUnsupported, two},
      {"system", "denied", copy.systemOnlyBlocked, copy.reminder + blank + copy.system + blank + copy.systemOnlyBlocked,
       three},
      {"system", "unsupported", copy.systemUnsupported,
       copy.reminder + blank + copy.system + blank + copy.systemUnsupported, three},
      {"system", "ready", std::nullopt, copy.reminder + blank + copy.system, three},
      {"microphone", "ready", std::nullopt, copy.reminder + blank + copy.microphone, three},
      {"microphone", "denied", std::nullopt, copy.reminder + blank + copy.microphone, three},
      {"microphone", "unsupported", std::nullopt, copy.reminder + blank + copy.microphone, three},
  };
  for (const Case& c : cases) {
    // The note is also checked by itself, so a failure shows whether the choice of note or the
    // joining of the message went wrong.
    EXPECT_EQ(consent_system_note(copy, c.source, c.status), c.note) << c.source << " " << c.status;
    const ConsentReminder reminder = consent_reminder(copy, c.source, c.status);
    EXPECT_EQ(reminder.title, "Before you record");
    EXPECT_EQ(reminder.message, c.message) << c.source << " " << c.status;
    EXPECT_EQ(reminder.buttons, c.buttons) << c.source << " " << c.status;
  }
}

}  // namespace
}  // namespace vx::commands

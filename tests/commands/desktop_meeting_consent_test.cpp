// The meetings page's reminder module in a real WebKitGTK view: loaded from the embedded front end,
// and the start it guards refused by the real dispatcher until the reminder is acknowledged.

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/app_folders.hpp"
#include "support/fixture_page.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Loads a fixture page in a real web view on a private X display and compares the JSON it reports
// with the expected reminder dialogs. The page does the work: it collects one result under each
// name, and the test reads them once the run has ended. The wording is compared in full, so a
// change to the reminder's text has to be made here too. The last check covers the start command
// itself, which must be refused while the reminder is not acknowledged.
TEST(DesktopMeetingConsent, ThePagesReminderTableRunsInTheViewAndTheStartWaitsForIt) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  AppFolders folders;
  const FixturePageRun run = run_fixture_page(display, folders, "meeting_consent.html", 60s);
  const std::optional<json>& results = run.results;
  const std::string& transcript = run.transcript;
  ASSERT_TRUE(results && results->is_object()) << transcript;
  // Checked before the single results, so that an error reported by the page is shown as such.
  ASSERT_FALSE(results->contains("failure")) << results->dump();
  const json start_microphone = {{"kind", "start"}, {"source", "microphone"}};
  EXPECT_EQ((*results)["systemUnsupported"],
            (json{{"title", "Record only your microphone?"},
                  {"detail",
                   "Recording system audio needs a PulseAudio or PipeWire sound server.\n\nOnly your microphone will "
                   "be recorded. Other people on a Zoom, Teams or Meet call won't be in the recording."},
                  {"primary", {{"label", "Record microphone only"}, {"result", start_microphone}}},
                  {"alternative", nullptr},
                  {"cancel", "Cancel"}}));
  EXPECT_EQ((*results)["firstBoth"],
            (json{{"title", "Before you record"},
                  {"detail", "Recording laws vary. Tell everyone in the meeting you're recording and get their "
                             "consent where the law requires it."},
                  {"primary", {{"label", "Got it"}, {"result", {{"kind", "start"}, {"source", "both"}}}}},
                  {"alternative", nullptr},
                  {"cancel", "Cancel"}}));
  // Null means no dialog is due, in contrast to firstBoth for the same source.
  EXPECT_EQ((*results)["givenBoth"], nullptr);
  // The refusal carries a readable error and a separate flag, so a caller need not parse the text.
  EXPECT_EQ((*results)["start"],
            (json{{"error", "MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting."},
                  {"consentRequired", true}}));
}

}  // namespace
}  // namespace vx::test

// The client's meetings commands against the real application on a private X server, over meeting
// records the test writes into the data folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "meetings/record.hpp"
#include "support/cli_desktop_app.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kFirst = "aaaa1111000000000000000000000001";
constexpr std::string_view kSecond = "aaaa1111000000000000000000000002";
constexpr std::string_view kLatest = "bbbb2222000000000000000000000003";

using ClientRun = test::CliDesktopApp::Run;

class DesktopCliMeetings : public ::testing::Test {
 protected:
  fs::path meetings() const { return app_.meetings(); }
  void start_app() { app_.start(); }
  ClientRun cli(std::vector<std::string> arguments) const { return app_.cli(std::move(arguments)); }
  // Built a piece at a time: g++ 12 takes the joined temporary for an out-of-bounds copy.
  fs::path file(std::string_view id) const {
    fs::path path = meetings();
    path /= std::string(id);
    path += ".json";
    return path;
  }

  void write(std::string_view id, const std::string& created_at, const std::string& status,
             const std::string& transcript, std::optional<std::string> cleaned = std::nullopt,
             std::optional<std::string> error = std::nullopt) const {
    meetings::MeetingRecord r;
    r.detail.summary.id = std::string(id);
    r.detail.summary.title = "Meeting " + std::string(id.substr(0, 4));
    r.detail.summary.created_at = created_at;
    r.detail.summary.status = status;
    r.detail.transcript = transcript;
    r.detail.cleaned_transcript = std::move(cleaned);
    r.detail.error = std::move(error);
    r.detail.source = "microphone";
    r.outages_recorded = true;
    auto bytes = meetings::write_meeting_record(r);
    ASSERT_TRUE(bytes) << bytes.error();
    // Written beside it and renamed, as the application saves records: a client polling the
    // meeting meanwhile must never read it half written.
    fs::path partial = file(id);
    partial += ".partial";
    test::write_text_file(partial, *bytes);
    fs::rename(partial, file(id));
  }
  json record(std::string_view id) const {
    return json::parse(test::read_text_file(file(id)), nullptr, false);
  }

  test::CliDesktopApp app_;
};

TEST_F(DesktopCliMeetings, IdsTextsEditsAndWaits) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  write(kFirst, "2026-01-01T10:00:00Z", "transcribed", "Hello.");
  write(kSecond, "2026-01-02T10:00:00Z", "transcribed", "Hi.");
  write(kLatest, "2026-01-03T10:00:00Z", "transcribed", "Grüße, Ana.", std::string("Grüße."));

  const ClientRun bare = cli({"meetings"});
  EXPECT_EQ(bare.code, 0) << bare.output;
  EXPECT_EQ(cli({"meetings", "list"}).output, bare.output);
  const json list = json::parse(bare.output, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 3) << bare.output;
  EXPECT_EQ(list[0]["id"], std::string(kLatest));

  // Prefixes: ambiguous, unknown, unique.
  const ClientRun ambiguous = cli({"meetings", "show", "aaaa"});
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_EQ(ambiguous.output, "error: `aaaa` matches 2 meetings; use more characters.\n");
  const ClientRun unknown = cli({"meeting", "show", "cccc"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.output, "error: No meeting ID starts with `cccc`. Run `voxtane-cli meetings list`.\n");
  const ClientRun shown = cli({"meetings", "show", "aaaa1111000000000000000000000002"});
  EXPECT_EQ(json::parse(shown.output, nullptr, false).value("transcript", ""), "Hi.") << shown.output;

  // The texts themselves, each with a line feed.
  EXPECT_EQ(cli({"meetings", "transcript", "latest"}).output, "Grüße, Ana.\n");
  EXPECT_EQ(cli({"meetings", "transcript", "latest", "--cleaned"}).output, "Grüße.\n");
  EXPECT_EQ(cli({"meetings", "notes", "bbbb"}).output, "\n");

  // A deletion needs --confirm, checked before anything is asked.
  const ClientRun unconfirmed = cli({"meetings", "delete", "latest"});
  EXPECT_EQ(unconfirmed.code, 2);
  EXPECT_TRUE(unconfirmed.output.starts_with(
      "error: Deleting a meeting removes its audio and transcript. Add --confirm.\n"))
      << unconfirmed.output;
  EXPECT_TRUE(fs::exists(file(kLatest)));

  // A new title keeps the cleaned transcript; the answer is the summary.
  const ClientRun renamed = cli({"meetings", "rename", "latest", "Planning"});
  ASSERT_EQ(renamed.code, 0) << renamed.output;
  const json summary = json::parse(renamed.output, nullptr, false);
  EXPECT_EQ(summary["title"], "Planning") << renamed.output;
  EXPECT_EQ(summary["transcriptChars"], 11) << renamed.output;
  EXPECT_FALSE(summary.contains("transcript"));
  EXPECT_EQ(record(kLatest)["detail"]["cleanedTranscript"], "Grüße.");
  EXPECT_EQ(record(kLatest)["detail"]["transcript"], "Grüße, Ana.");

  // Waits: a busy meeting at once, then one that the test finishes while the client waits.
  write(kFirst, "2026-01-01T10:00:00Z", "transcribing", "");
  const ClientRun timed_out = cli({"meetings", "wait", "aaaa1111000000000000000000000001", "--timeout", "0"});
  EXPECT_EQ(timed_out.code, 1);
  EXPECT_EQ(timed_out.output, "error: Still transcribing after 0 s.\n");
  auto waiting = std::async(std::launch::async, [&] { return cli({"meetings", "wait", std::string(kFirst)}); });
  write(kFirst, "2026-01-01T10:00:00Z", "transcribed", "Ça va.");
  const ClientRun waited = waiting.get();
  EXPECT_EQ(waited.code, 0) << waited.output;
  const json done = json::parse(waited.output, nullptr, false);
  EXPECT_EQ(done["status"], "transcribed") << waited.output;
  EXPECT_EQ(done["transcriptChars"], 6) << waited.output;

  write(kSecond, "2026-01-02T10:00:00Z", "failed", "", std::nullopt, std::string("The model returned no text."));
  const ClientRun failed = cli({"meetings", "wait", std::string(kSecond)});
  EXPECT_EQ(failed.code, 1);
  const std::size_t end = failed.output.find("}\n");
  ASSERT_NE(end, std::string::npos) << failed.output;
  EXPECT_EQ(json::parse(failed.output.substr(0, end + 2), nullptr, false)["status"], "failed") << failed.output;
  EXPECT_EQ(failed.output.substr(end + 2), "error: The model returned no text.\n");
}

// A detached job that the application refuses before it begins leaves the meeting as it was; the
// wait that follows reports the refusal instead of the unchanged record's success.
TEST_F(DesktopCliMeetings, AWaitReportsTheRefusalOfADetachedJob) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  write(kLatest, "2026-01-03T10:00:00Z", "transcribed", "Hello.");
  const ClientRun started = cli({"meetings", "transcribe", "latest", "--detach"});
  EXPECT_EQ(started.code, 0) << started.output;
  EXPECT_EQ(json::parse(started.output, nullptr, false), json({{"started", true}})) << started.output;
  const ClientRun waited = cli({"meetings", "wait", "latest"});
  EXPECT_EQ(waited.code, 1) << waited.output;
  const std::size_t end = waited.output.find("}\n");
  ASSERT_NE(end, std::string::npos) << waited.output;
  EXPECT_EQ(json::parse(waited.output.substr(0, end + 2), nullptr, false)["status"], "transcribed");
  EXPECT_EQ(waited.output.substr(end + 2), "error: This meeting has no saved audio for the selected source.\n");
  // Once the meeting's status changes, the old refusal no longer speaks for it.
  write(kLatest, "2026-01-03T10:00:00Z", "processed", "Hello.");
  EXPECT_EQ(cli({"meetings", "wait", "latest"}).code, 0);
}

}  // namespace
}  // namespace vx::cli

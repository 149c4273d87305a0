/*
 * Drives the meetings and dictation subcommands without a running application. Argument lists go
 * through parse_command_line, the command functions run against a scripted transport, and the
 * tests compare the requests sent, the printed text, the exit code and the error message. run()
 * ties this together: it passes FakeApp::call() as the transport and, for meetings,
 * FakeClock::clock() as the time source. A FakeApp keeps its request log and its place in the
 * scripted records from one run to the next, so a test that reuses one has to clear them or reckon
 * with them. Exit code 1 marks a failure met while running, 2 a usage error found before any
 * request.
 */
#include "cli/meetings.hpp"

#include "cli/dictation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Thirty-two hex digits with letters in both cases. An ID of this form is used without a lookup,
// so a command given it sends no list_meetings request first.
constexpr std::string_view kHexId = "0123456789abcdef0123456789ABCDEF";

struct Request {
  std::string command;
  // Kept as a nlohmann value so that a comparison goes by members and values, not by the order or
  // spacing in which the command wrote them.
  json args;
  bool detach = false;
};

// A transport that answers from a script and counts what was asked.
struct FakeApp {
  std::vector<Request> requests;
  json meetings = json::array();
  // The get_meeting answers in turn (the last one repeats); none: a record for the id.
  std::vector<json> records;
  // Goes on counting when a test assigns a new records list. The clamp in call() then picks the
  // last entry of the new list, so a list of one always answers with that entry.
  std::size_t record_reads = 0;

  // The returned callable captures this, so the FakeApp must outlive the command that uses it.
  AppCall call() {
    return [this](const ParsedCommandLine&, std::string_view command, const vx::json::Value& args,
                  bool detach) -> ClientResult<vx::json::Value> {
      // The compact text is the bridge between the two JSON types; the request is logged before
      // the answer is chosen.
      requests.push_back({std::string(command), json::parse(vx::json::write_compact(args)), detach});
      json answer;
      if (command == "list_meetings") {
        answer = meetings;
      } else if (command == "get_meeting" && !records.empty()) {
        // With two records, four reads use the indexes 0, 1, 1, 1. The branch requires a non-empty
        // list, because size() - 1 is unsigned and would wrap on an empty one.
        answer = records[std::min(record_reads++, records.size() - 1)];
      } else if (command == "get_meeting" || command == "save_meeting") {
        // save_meeting is answered here even when records are scripted. Title, transcript and
        // notes are fixed texts, so an edit of one of them can be seen to send the other two back
        // unchanged.
        answer = {{"id", args.value("id", "")}, {"title", "T"}, {"transcript", "Hello"}, {"notes", "N"},
                  {"cleanedTranscript", "Clean"}};
      } else {
        // Carries none of the members a command might print, which is how the dictation test gets
        // its nulls.
        answer = {{"answered", std::string(command)}};
      }
      return vx::json::Value::parse(answer.dump());
    };
  }
};

struct Outcome {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// A parse failure marks the test as failed but does not end it; the default command line returned
// then keeps run() from dereferencing an absent result.
ParsedCommandLine parse(std::vector<std::string> arguments) {
  auto parsed = parse_command_line(arguments);
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? *parsed : ParsedCommandLine{};
}

// A fake clock that moves on only when the wait sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point at{};
  std::vector<std::chrono::steady_clock::duration> sleeps;
  WaitClock clock() {
    return WaitClock{[this] { return at; },
                     [this](std::chrono::steady_clock::duration pause) {
                       // Returns at once after moving the fake time, so a wait of several seconds
                       // costs the test no real time.
                       sleeps.push_back(pause);
                       at += pause;
                     }};
  }
};

// The first positional picks the command function: `dictation` goes to one, anything else,
// including `meeting` and no word at all, to the other. That word is cut off before the call.
Outcome run(FakeApp& app, std::vector<std::string> arguments, FakeClock* clock = nullptr) {
  FakeClock own;
  const ParsedCommandLine line = parse(std::move(arguments));
  // gtest allows one stdout capture at a time, so there must be no early return between this and
  // GetCapturedStdout.
  testing::internal::CaptureStdout();
  ClientResult<> result;
  // A view into line.positionals; line has to stay alive until the command has returned.
  std::span<const std::string> words(line.positionals);
  if (!words.empty() && words[0] == "dictation") {
    result = run_dictation_command(line, words.subspan(1), app.call());
  } else {
    // An empty span is passed as it is, since subspan(1) on it would be out of range.
    result = run_meetings_command(line, words.empty() ? words : words.subspan(1), app.call(),
                                  (clock != nullptr ? clock : &own)->clock());
  }
  Outcome outcome;
  outcome.out = testing::internal::GetCapturedStdout();
  // The captured output is kept on failure too: a failed wait both prints a summary and returns an
  // error.
  if (!result) {
    outcome.exit_code = result.error().exit_code();
    outcome.err = result.error().message;
  }
  return outcome;
}

json meeting(std::string id) { return {{"id", std::move(id)}, {"title", "x"}}; }

TEST(CliMeetingIds, AWholeHexIdIsTakenAsItIsAndOtherTextsAreLookedUp) {
  FakeApp app;
  // The order counts, because `latest` resolves to the first entry. Two IDs share the prefix aaaa,
  // which makes it ambiguous, while bbbb fits one.
  app.meetings = json::array({meeting("aaaa1111-newer"), meeting("aaaa2222-older"), meeting("bbbb0000")});
  const struct {
    std::string id;
    // Two requests are a list_meetings lookup followed by get_meeting. One is either the direct
    // read of a whole hex ID or a lookup that ended in a failure. AAAA fails because prefixes are
    // compared with their letter case.
    std::size_t requests;
    std::string resolved;  // or the failure
  } cases[] = {
      {std::string(kHexId), 1, std::string(kHexId)},
      {"bbbb", 2, "bbbb0000"},
      {"aaaa1111-newer", 2, "aaaa1111-newer"},
      {"latest", 2, "aaaa1111-newer"},
      {"aaaa", 1, "`aaaa` matches 2 meetings; use more characters."},
      {"AAAA", 1, "No meeting ID starts with `AAAA`. Run `voxtane-cli meetings list`."},
  };
  for (const auto& c : cases) {
    // The same app serves the whole table, so the log has to be emptied for the count to be that
    // of one row.
    app.requests.clear();
    const Outcome outcome = run(app, {"meetings", "show", c.id});
    EXPECT_EQ(app.requests.size(), c.requests) << c.id;
    // The whole hex ID is the one row that succeeds with a single request; the other rows with one
    // request are failed lookups.
    if (c.requests == 2 || c.id == kHexId) {
      EXPECT_EQ(outcome.exit_code, 0) << c.id << outcome.err;
      EXPECT_EQ(app.requests.back().command, "get_meeting");
      EXPECT_EQ(app.requests.back().args, json({{"id", c.resolved}}));
    } else {
      EXPECT_EQ(outcome.exit_code, 1) << c.id;
      EXPECT_EQ(outcome.err, c.resolved);
      EXPECT_EQ(outcome.out, "");
    }
  }
  FakeApp empty;
  const Outcome none = run(empty, {"meetings", "show", "latest"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "There are no meetings yet.");
}

TEST(CliMeetingCommands, TheSubcommandsSendTheirArgumentObjects) {
  // Relative paths are expected in the request joined to the client's working directory: call.mp4
  // becomes here + "/call.mp4", while /abs/call.mp4 stays as given.
  const std::string here = std::filesystem::current_path().string();
  const std::string id(kHexId);
  // For exports the format comes from the extension in either letter case, so out.PDF gives pdf,
  // unless --format names one; htm is sent as html. A limit of +2 is sent as the number 2.
  const struct {
    std::vector<std::string> arguments;
    std::string command;
    // Compared as a whole object, so options left out must appear with their defaults: null for
    // the join title and the model, an empty string for the recording title and the instructions.
    json args;
    bool detach = false;
  } cases[] = {
      {{"meetings"}, "list_meetings", json::object()},
      {{"meeting", "list"}, "list_meetings", json::object()},
      {{"meetings", "record", "start"}, "start_meeting", {{"title", ""}, {"source", "both"}}},
      {{"meetings", "record", "start", "--title", "Sync", "--source", "mic"}, "start_meeting",
       {{"title", "Sync"}, {"source", "mic"}}},
      {{"meetings", "record", "stop"}, "stop_meeting", json::object()},
      {{"meetings", "import", "call.mp4"}, "import_media", {{"path", here + "/call.mp4"}}},
      {{"meetings", "import", "/abs/call.mp4"}, "import_media", {{"path", "/abs/call.mp4"}}},
      {{"meetings", "join", id, "bbbb"}, "join_meetings", {{"ids", {id, "bbbb0000"}}, {"title", nullptr}}},
      {{"meetings", "join", "bbbb", id, "--title", "Both"}, "join_meetings",
       {{"ids", {"bbbb0000", id}}, {"title", "Both"}}},
      {{"meetings", "transcribe", id, "--detach"}, "transcribe_meeting", {{"id", id}, {"model", nullptr}}, true},
      {{"meetings", "transcribe", id, "--model", "m"}, "transcribe_meeting", {{"id", id}, {"model", "m"}}},
      {{"meetings", "cancel", id}, "cancel_meeting", {{"id", id}}},
      {{"meetings", "delete", id, "--yes"}, "delete_meeting", {{"id", id}}},
      {{"meetings", "speakers", id}, "meeting_speakers", {{"id", id}}},
      {{"meetings", "clean", id}, "clean_meeting", {{"id", id}}},
      {{"meetings", "rename", id, "New title"}, "save_meeting",
       {{"id", id}, {"title", "New title"}, {"transcript", "Hello"}, {"notes", "N"}}},
      {{"meetings", "set-notes", id, "--text", "Mine"}, "save_meeting",
       {{"id", id}, {"title", "T"}, {"transcript", "Hello"}, {"notes", "Mine"}}},
      {{"meetings", "set-transcript", id, "--text", "Said"}, "save_meeting",
       {{"id", id}, {"title", "T"}, {"transcript", "Said"}, {"notes", "N"}}},
      {{"meetings", "labels", id, "on"}, "set_meeting_speaker_labels", {{"id", id}, {"enabled", true}, {"confirmed", false}}},
      {{"meetings", "labels", id, "off", "--confirm"}, "set_meeting_speaker_labels",
       {{"id", id}, {"enabled", false}, {"confirmed", true}}},
      {{"meetings", "rename-speaker", id, "Speaker 1", "Ana"}, "rename_meeting_speaker",
       {{"id", id}, {"from", "Speaker 1"}, {"to", "Ana"}}},
      {{"meetings", "generate-notes", id}, "generate_notes", {{"id", id}, {"preset", "summary"}, {"instructions", ""}}},
      {{"meetings", "generate-notes", id, "--preset", "formatted-transcript", "--instructions", "Short"},
       "generate_notes", {{"id", id}, {"preset", "formattedTranscript"}, {"instructions", "Short"}}},
      {{"meetings", "export", id, "out.PDF"}, "export_meeting",
       {{"id", id}, {"path", here + "/out.PDF"}, {"format", "pdf"}, {"transcriptVersion", "recognized"}}},
      {{"meetings", "export", id, "/tmp/call.wav", "--cleaned"}, "export_meeting",
       {{"id", id}, {"path", "/tmp/call.wav"}, {"format", "wav"}, {"transcriptVersion", "cleaned"}}},
      {{"meetings", "export", id, "/tmp/x", "--format", "htm"}, "export_meeting",
       {{"id", id}, {"path", "/tmp/x"}, {"format", "html"}, {"transcriptVersion", "recognized"}}},
      {{"meetings", "export-audio", id, "/tmp/a.wav"}, "export_meeting_audio", {{"id", id}, {"path", "/tmp/a.wav"}}},
      {{"dictation", "start"}, "start_dictation", json::object()},
      {{"dictation", "history"}, "list_dictations", {{"limit", 20}}},
      {{"dictation", "history", "--limit", "+2"}, "list_dictations", {{"limit", 2}}},
      {{"dictation", "copy-last"}, "copy_last_dictation", json::object()},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // Lets the prefix bbbb in the join rows resolve to bbbb0000.
    app.meetings = json::array({meeting("bbbb0000")});
    const Outcome outcome = run(app, c.arguments);
    EXPECT_EQ(outcome.exit_code, 0) << c.command << ": " << outcome.err;
    ASSERT_FALSE(app.requests.empty()) << c.command;
    // Earlier requests are passed over on purpose: a prefix needs a lookup, and rename, set-notes
    // and set-transcript need the stored texts before they can save.
    const Request& last = app.requests.back();
    EXPECT_EQ(last.command, c.command);
    EXPECT_EQ(last.args, c.args) << c.command;
    EXPECT_EQ(last.detach, c.detach) << c.command;
  }
}

TEST(CliMeetingCommands, RecordsPrintAsSummariesAndTextsAsText) {
  FakeApp app;
  app.records = {{{"id", std::string(kHexId)},
                  {"title", "Sync"},
                  {"transcript", "Grüße"},
                  {"notes", "N1"},
                  {"cleanedTranscript", "Clean."},
                  {"status", "transcribed"},
                  {"speakerCount", 2}}};
  // A command answering with a record prints its summary: the fifteen members, no texts.
  const json printed = json::parse(run(app, {"meetings", "rename", std::string(kHexId), "x"}).out);
  // The save_meeting answer has neither status nor speakerCount, yet the count is still fifteen:
  // the summary has a fixed set of members, whatever the record holds.
  EXPECT_EQ(printed.size(), 15u) << printed.dump();
  EXPECT_FALSE(printed.contains("transcript"));
  const json summary = meeting_summary(vx::json::Value::parse(app.records[0].dump()));
  EXPECT_EQ(summary.size(), 15u) << summary.dump();
  // Characters are counted, not bytes: Grüße has five characters but takes seven bytes in UTF-8.
  EXPECT_EQ(summary["transcriptChars"], 5) << summary.dump();
  EXPECT_EQ(summary["notesChars"], 2);
  EXPECT_EQ(summary["speakerCount"], 2);
  EXPECT_EQ(summary["createdAt"], nullptr);

  EXPECT_EQ(run(app, {"meetings", "transcript", std::string(kHexId)}).out, "Grüße\n");
  EXPECT_EQ(run(app, {"meetings", "transcript", std::string(kHexId), "--cleaned"}).out, "Clean.\n");
  EXPECT_EQ(run(app, {"meetings", "notes", std::string(kHexId)}).out, "N1\n");
  app.records = {json::object()};
  // The record has no cleanedTranscript, which prints as an empty text followed by the usual
  // newline.
  EXPECT_EQ(run(app, {"meetings", "transcript", std::string(kHexId), "--cleaned"}).out, "\n");

  // Even a value that is no object gives the fifteen members, with counts of 0 and the rest null
  // where there is nothing to read.
  const json all_null = meeting_summary(vx::json::Value::parse("[1]"));
  EXPECT_EQ(all_null.size(), 15u);
  EXPECT_EQ(all_null["transcriptChars"], 0);
  EXPECT_EQ(all_null["status"], nullptr);

  // A dictation command prints three members of the snapshot.
  FakeApp dictation;
  const Outcome started = run(dictation, {"dictation", "stop"});
  EXPECT_EQ(json::parse(started.out), json({{"error", nullptr}, {"outputText", nullptr}, {"state", nullptr}}));
}

TEST(CliMeetingCommands, UsageErrorsComeBeforeAnyRequest) {
  const std::string id(kHexId);
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit number holds,
  // so it must be refused and not wrap to 0. /tmp/notes. has an empty extension, hence the empty
  // name in its message. An explicit --format MD is refused although an extension may be in
  // capitals.
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"meetings", "wait", id, "--timeout", "-5"}, "--timeout is a number of seconds."},
      {{"meetings", "wait", id, "--timeout", ""}, "--timeout is a number of seconds."},
      {{"meetings", "wait", id, "--timeout", "18446744073709551616"}, "--timeout is a number of seconds."},
      {{"meetings", "export", id, "/tmp/x", "--format", "MD"}, "Unknown export format `MD`. Use md, txt, html, pdf or wav."},
      {{"meetings", "export", id, "/tmp/notes."}, "Unknown export format ``. Use md, txt, html, pdf or wav."},
      {{"meetings", "labels", id, "maybe"}, "Unknown meetings command: labels " + id + " maybe"},
      {{"meetings", "generate-notes", id, "--preset", "x"},
       "--preset is summary, tasks, speakers, brief, formatted-transcript or custom."},
      {{"meetings", "delete", "latest"}, "Deleting a meeting removes its audio and transcript. Add --confirm."},
      {{"meetings", "show"}, "Unknown meetings command: show"},
      {{"meetings", "join", id}, "Unknown meetings command: join " + id},
      {{"meetings", "set-notes", id}, "Pass --text \"...\" or --file <path> (use - for stdin)."},
      {{"dictation"}, "Use `dictation start|stop|cancel|history|copy-last`."},
      {{"dictation", "start", "now"}, "Use `dictation start|stop|cancel|history|copy-last`."},
      {{"dictation", "history", "--limit", "5x"}, "--limit must be a number."},
  };
  for (const auto& c : cases) {
    FakeApp app;
    const Outcome outcome = run(app, c.arguments);
    EXPECT_EQ(outcome.exit_code, 2) << c.error;
    EXPECT_EQ(outcome.err, c.error);
    // Deleting `latest` without confirmation must fail before the ID is looked up; with this app's
    // empty list a lookup would give a different error.
    EXPECT_TRUE(app.requests.empty()) << c.error;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(CliMeetingWait, PollsEveryTwoSecondsUntilTheMeetingIsNoLongerBusy) {
  const std::string id(kHexId);
  const json transcribing = {{"id", id}, {"status", "transcribing"}, {"transcript", ""}};
  {
    FakeApp app;
    FakeClock clock;
    // Two busy reads, each followed by a pause of 2 s, and a third read that ends the wait: three
    // requests, two sleeps.
    app.records = {transcribing, transcribing, {{"id", id}, {"status", "ready"}, {"transcript", "é"}}};
    const Outcome outcome = run(app, {"meetings", "wait", id}, &clock);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::steady_clock::duration>{2s, 2s}));
    EXPECT_EQ(json::parse(outcome.out)["transcriptChars"], 1);
    EXPECT_EQ(app.requests.size(), 3u);
  }
  {
    FakeApp app;
    FakeClock clock;
    app.records = {transcribing};
    // A timeout of zero still reads the meeting once, then gives up without sleeping.
    const Outcome zero = run(app, {"meetings", "wait", id, "--timeout", "0"}, &clock);
    EXPECT_EQ(zero.exit_code, 1);
    EXPECT_EQ(zero.err, "Still transcribing after 0 s.");
    EXPECT_EQ(zero.out, "");
    EXPECT_TRUE(clock.sleeps.empty());
    const Outcome five = run(app, {"meetings", "wait", id, "--timeout", "+5"}, &clock);
    EXPECT_EQ(five.err, "Still transcribing after 5 s.");
    // Two pauses of 2 s reach just 4 s, so five seconds take a third. The first run added none, so
    // the three belong to this one.
    EXPECT_EQ(clock.sleeps.size(), 3u);
  }
  {
    FakeApp app;
    app.records = {{{"id", id}, {"status", "failed"}, {"error", "The model returned no text."}}};
    const Outcome failed = run(app, {"meetings", "wait", id});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "The model returned no text.");
    // The failed record is still printed as a summary, next to the error message and exit code 1.
    EXPECT_EQ(json::parse(failed.out)["status"], "failed");
    // Without an error member in the record, a general message takes its place.
    app.records = {{{"id", id}, {"status", "failed"}}};
    EXPECT_EQ(run(app, {"meetings", "wait", id}).err, "The operation failed.");
  }
}

// The application marks a meeting while a detached job on it has not begun, and keeps a refusal
// that left the meeting as it was: the wait waits for the one and fails with the other.
TEST(CliMeetingWait, ADetachedJobsMarkIsWaitedForOrReported) {
  const std::string id(kHexId);
  // The status alone would end the wait; the running mark is what keeps it going.
  const json running = {{"id", id}, {"status", "ready"}, {"detachedJob", {{"state", "running"}}}};
  {
    FakeApp app;
    FakeClock clock;
    // Three reads with two pauses between them: the mark, then the busy status, then the finished
    // one.
    app.records = {running, {{"id", id}, {"status", "transcribing"}}, {{"id", id}, {"status", "transcribed"}}};
    const Outcome outcome = run(app, {"meetings", "wait", id}, &clock);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(clock.sleeps.size(), 2u);
    EXPECT_EQ(json::parse(outcome.out)["status"], "transcribed");
  }
  {
    FakeApp app;
    app.records = {running};
    // The message says starting, not ready, because the mark and not the status is what the wait
    // is held up by.
    EXPECT_EQ(run(app, {"meetings", "wait", id, "--timeout", "0"}).err, "Still starting after 0 s.");
  }
  {
    FakeApp app;
    app.records = {{{"id", id},
                    {"status", "ready"},
                    {"detachedJob", {{"state", "refused"}, {"error", "This meeting already has an active operation."}}}}};
    const Outcome refused = run(app, {"meetings", "wait", id});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "This meeting already has an active operation.");
    const json summary = json::parse(refused.out);
    EXPECT_EQ(summary["status"], "ready");
    // The mark decides the outcome but is not among the printed members.
    EXPECT_FALSE(summary.contains("detachedJob"));
  }
}

}  // namespace
}  // namespace vx::cli

// The meeting job commands of the application's own row table, on both channels (the pages'
// dispatcher and the console's), over a real Runtime on folders of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli_rows.hpp"
#include "app/events.hpp"
#include "app/test_runtime.hpp"
#include "cli_server/dispatcher.hpp"
#include "commands/dispatcher.hpp"
#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "meetings/library.hpp"
#include "meetings/library_fixture.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vx::test::read_text_file;
using vx::test::write_text_file;

// Clears the process-wide update restart however the test ends.
struct UpdateRestart {
  // The expectation reports a begin that is turned down but lets construction finish, so the
  // destructor still runs and clears the state.
  UpdateRestart() { EXPECT_TRUE(models::resource_manager().begin_update_restart()); }
  ~UpdateRestart() { models::resource_manager().clear_update_restart(); }
  // A copy would clear the pending restart when it is destroyed, while the scope holding the first
  // guard still counts on it.
  UpdateRestart(const UpdateRestart&) = delete;
  UpdateRestart& operator=(const UpdateRestart&) = delete;
};

// What one call answered: the result as JSON, or the failure text.
struct Outcome {
  // Empty means the call was refused. A command that succeeds with nothing to tell answers JSON
  // null, which is still a set value here, so success and refusal stay distinct.
  std::optional<json> result;
  std::string error;
};

std::string channel_name(Channel channel) { return channel == Channel::page ? "page" : "console"; }

// Both dispatchers share one row table, so a test can send the same command and arguments through
// each channel and expect the same answer from the same library.
class MeetingJobCommands : public ::testing::Test {
 protected:
  // The gtest ASSERT macros return a void expression, which a constructor cannot do, so failures
  // are reported with EXPECT and the early return is written out by hand.
  MeetingJobCommands() {
    app::DesktopCommands commands;
    commands.runtime = runtime_.shared();
    commands.events = events_;
    auto rows = app::desktop_command_rows(std::move(commands));
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return;
    rows_ = *rows;
    auto console = cli_server::Dispatcher::create(rows_, [] { return true; }, cli_server::AppIdentity{"test", 1});
    EXPECT_TRUE(console) << console.error();
    if (console) console_.emplace(std::move(*console));
    // The pages' dispatcher is given the task pool and answers through callbacks, while the
    // console's returns its answer from dispatch.
    pages_.emplace(rows_, task_pool());
    // The tests put their records and recordings straight into this folder, so it has to exist
    // before the first test body runs.
    fs::create_directories(meetings());
  }

  // Asked of the running library rather than rebuilt from a path, so the tests look in the same
  // folder as the commands.
  fs::path meetings() const { return runtime_->meetings().store.data_dir() / "meetings"; }
  // Exports go to a temporary folder of their own, so a file found there cannot be mistaken for
  // one the library keeps.
  fs::path outside(std::string_view name) const { return out_ / name; }

  // One call as the channel makes it; the page's answer text must be the compact form of its value.
  Outcome call(Channel channel, const std::string& command, const json& args) const {
    // The console takes the project's own JSON value, so the arguments are dumped and parsed again
    // on the way in, and the answer makes the same trip on the way out.
    if (channel == Channel::console) {
      auto answered = console_->dispatch(command, *vx::json::parse_strict(args.dump()));
      if (!answered) return {std::nullopt, answered.error()};
      return {json::parse(vx::json::write_compact(*answered)), ""};
    }
    // The promise is shared with both callbacks because they may run on another thread, and even
    // after the wait below has given up and this frame is gone.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    // A page call carries its arguments as text and has two callbacks, one for a result and one
    // for a failure. Either one settles the promise.
    PageCall page{command, args.dump(), "main",
                  [promise](std::string result) {
                    promise->set_value(Outcome{json::parse(result), ""});
                  },
                  [promise](std::string text) { promise->set_value(Outcome{std::nullopt, std::move(text)}); }};
    EXPECT_TRUE(pages_->invoke_handler(page)) << command;
    // The limit turns a lost answer into a test failure instead of a hang. The empty Outcome
    // returned then has neither a result nor an error text.
    if (answer.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return {};
    }
    return answer.get();
  }
  // A refusal is reported here and comes back as JSON null. Callers that compare with json() would
  // see that as equal, so it is the expectation inside this method that catches the failure.
  json ok(Channel channel, const std::string& command, const json& args) const {
    Outcome outcome = call(channel, command, args);
    EXPECT_TRUE(outcome.result) << channel_name(channel) << " " << command << ": " << outcome.error;
    return outcome.result.value_or(json());
  }
  // The message dereferences the result, which is sound because gtest evaluates streamed text only
  // when the expectation fails, and here that means a result is present.
  std::string refused(Channel channel, const std::string& command, const json& args) const {
    Outcome outcome = call(channel, command, args);
    EXPECT_FALSE(outcome.result) << channel_name(channel) << " " << command << ": " << outcome.result->dump();
    return outcome.error;
  }

  // Builds a record and writes its file directly, without going through a command, so a test can
  // start from any state. With audio it also writes the recording next to it.
  meetings::MeetingRecord write_record(const std::string& id, std::string transcript, bool audio = true) {
    meetings::MeetingRecord r;
    r.detail.summary.id = id;
    r.detail.summary.title = "Meeting " + id;
    r.detail.summary.created_at = "2026-01-02T03:04:05Z";
    // The status follows the text: an empty transcript gives "ready", anything else "transcribed".
    r.detail.summary.status = transcript.empty() ? "ready" : "transcribed";
    r.detail.transcript = std::move(transcript);
    r.detail.source = "microphone";
    r.outages_recorded = true;
    if (audio) {
      // The recording is written to match the duration of 1.0 second set below. The join test
      // depends on this when it expects 1.0 + 1.0 = 2.0 seconds.
      meetings::test::write_meeting_wav(meetings() / (id + ".wav"), 16'000);
      r.detail.summary.has_audio = true;
      r.detail.summary.duration_seconds = 1.0;
    }
    write_text_file(meetings() / (id + ".json"), *meetings::write_meeting_record(r));
    return r;
  }
  // Comparing the raw bytes shows any rewrite of the record, even one that would parse to the same
  // values.
  std::string record_bytes(const std::string& id) const { return read_text_file(meetings() / (id + ".json")); }
  // Asks the library itself instead of a command row, so the count of meetings does not depend on
  // the channels under test.
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    auto listed = meetings::list_meetings(runtime_->meetings());
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& m : listed->meetings) ids.push_back(m.id);
    }
    return ids;
  }

  // Members are destroyed in reverse order, so the dispatchers go before the row table, the event
  // bus and the runtime they were built from. Keep the runtime first.
  app::test::TestRuntime runtime_;
  std::shared_ptr<app::EventBus> events_ = std::make_shared<app::EventBus>();
  std::shared_ptr<const RowTable> rows_;
  std::optional<cli_server::Dispatcher> console_;
  std::optional<FrontendDispatcher> pages_;
  vx::test::TempDir out_;
};

constexpr Channel kChannels[] = {Channel::page, Channel::console};

// The recording is read once, and every export must equal it byte for byte, so a re-encoded file
// would fail. The formats "audio" and "wav" give the same copy.
TEST_F(MeetingJobCommands, AudioExportsCopyTheRecordingAndOnlyTheAudioCommandWaitsForAnUpdate) {
  write_record("m1", "Hello there.");
  const std::string wav = read_text_file(meetings() / "m1.wav");
  for (Channel channel : kChannels) {
    const std::string tag = channel_name(channel);
    for (std::string format : {"audio", "wav"}) {
      const fs::path path = outside(tag + "-" + format + ".wav");
      EXPECT_EQ(ok(channel, "export_meeting", {{"id", "m1"}, {"path", path.string()}, {"format", format}}), json())
          << tag;
      EXPECT_EQ(read_text_file(path), wav) << tag << " " << format;
    }
    const fs::path audio = outside(tag + "-audio-command.wav");
    EXPECT_EQ(ok(channel, "export_meeting_audio", {{"id", "m1"}, {"path", audio.string()}}), json()) << tag;
    EXPECT_EQ(read_text_file(audio), wav) << tag;

    // While an update restart is pending the export still writes; the audio command is refused
    // before it touches anything.
    UpdateRestart restart;
    // The guard above lasts until the end of this pass of the loop, so the next channel makes its
    // first exports with no restart pending and can begin one of its own.
    const fs::path during = outside(tag + "-during.wav");
    EXPECT_EQ(ok(channel, "export_meeting", {{"id", "m1"}, {"path", during.string()}, {"format", "audio"}}), json())
        << tag;
    EXPECT_EQ(read_text_file(during), wav) << tag;
    const fs::path refused_path = outside(tag + "-refused.wav");
    EXPECT_EQ(refused(channel, "export_meeting_audio", {{"id", "m1"}, {"path", refused_path.string()}}),
              "Voxtane is restarting to install an update.")
        << tag;
    EXPECT_FALSE(fs::exists(refused_path)) << tag;
  }
}

// The record holds a recognized transcript and no cleaned one, so each choice of version has one
// definite outcome.
TEST_F(MeetingJobCommands, DocumentExportsWriteTheChosenTranscript) {
  meetings::MeetingRecord r = write_record("m2", "Recognized words.");
  struct Case {
    // Holds only what differs between cases. The loop adds the id and the path to a copy.
    json args;
    std::string error;  // empty: written, holding `contains`
    std::string contains;
  };
  // A missing version, a null one and "recognized" all select the recognized text. "raw" is
  // refused as an unknown choice, and "cleaned" because this meeting has no cleaned text yet.
  const std::vector<Case> cases = {
      {{{"format", "text"}}, "", "Recognized words"},
      {{{"format", "markdown"}, {"transcriptVersion", nullptr}}, "", "Recognized words"},
      {{{"format", "html"}, {"transcriptVersion", "recognized"}}, "", "Recognized words"},
      {{{"format", "text"}, {"transcriptVersion", "raw"}}, "Choose the cleaned or recognized transcript.", ""},
      {{{"format", "text"}, {"transcriptVersion", "cleaned"}},
       "Clean this meeting before exporting its cleaned transcript.",
       ""},
  };
  for (Channel channel : kChannels) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // The channel and the case index give each call its own file, so the check that a refusal
      // wrote nothing cannot be misled by an earlier export.
      const fs::path path = outside(channel_name(channel) + "-" + std::to_string(i));
      json args = c.args;
      args["id"] = "m2";
      args["path"] = path.string();
      if (c.error.empty()) {
        EXPECT_EQ(ok(channel, "export_meeting", args), json()) << args.dump();
        EXPECT_NE(read_text_file(path).find(c.contains), std::string::npos) << args.dump();
      } else {
        EXPECT_EQ(refused(channel, "export_meeting", args), c.error) << args.dump();
        EXPECT_FALSE(fs::exists(path)) << args.dump();
      }
    }
  }
}

// Two limits apply in turn: the command accepts up to 16 × 1,024 = 16,384 bytes, then the task
// applies its own of 2,000. The sentence that comes back tells which one stopped the call.
TEST_F(MeetingJobCommands, NoteInstructionsUpToSixteenKibibytesReachTheTask) {
  write_record("n1", "We agreed to ship on Friday.");
  for (Channel channel : kChannels) {
    const std::string tag = channel_name(channel);
    // Past the command's own limit: nothing is read or written.
    const std::string before = record_bytes("n1");
    // Both snapshots are taken inside the loop, because the page's pass leaves an error in the
    // record before the console's pass begins.
    const std::uint64_t revision = runtime_->meetings().revision.load();
    EXPECT_EQ(refused(channel, "generate_notes",
                      {{"id", "n1"}, {"preset", "summary"}, {"instructions", std::string(16'385, 'a')}}),
              "Note instructions are limited to 16 KiB.")
        << tag;
    EXPECT_EQ(record_bytes("n1"), before) << tag;
    EXPECT_EQ(runtime_->meetings().revision.load(), revision) << tag;
    // Exactly at the limit the task runs, and the model's own 2,000-byte limit answers.
    EXPECT_EQ(refused(channel, "generate_notes",
                      {{"id", "n1"}, {"preset", "summary"}, {"instructions", std::string(16'384, 'a')}}),
              "Keep note instructions under 2,000 bytes.")
        << tag;
    // A failure inside the task is also stored in the record, so a later read shows it, while the
    // transcript is left as it was.
    const json stored = ok(channel, "get_meeting", {{"id", "n1"}});
    EXPECT_EQ(stored["error"], "Keep note instructions under 2,000 bytes.") << tag;
    EXPECT_EQ(stored["transcript"], "We agreed to ship on Friday.") << tag;
  }
}

TEST_F(MeetingJobCommands, JoinTakesTwoToThirtyTwoMeetingsAndAnswersTheNewOne) {
  write_record("j1", "");
  write_record("j2", "");
  std::vector<std::string> many;
  // Builds 33 different ids: j1, j2, j1x, j2x and so on, up to j1 followed by sixteen x. As none
  // repeats, dropping duplicates could not bring the list back within the limit.
  for (int i = 0; i < 33; ++i) many.push_back("j" + std::to_string(i % 2 + 1) + std::string(i / 2, 'x'));
  for (Channel channel : kChannels) {
    const std::string tag = channel_name(channel);
    // One id and 33 ids lie just outside the range on either side. Most of the 33 have no record,
    // yet the answer is about the count, so the count is checked before the meetings are looked
    // up.
    for (const std::vector<std::string>& ids : {std::vector<std::string>{"j1"}, many}) {
      EXPECT_EQ(refused(channel, "join_meetings", {{"ids", ids}}), "Choose 2–32 meetings to join.") << tag;
    }
    EXPECT_EQ(listed_ids().size(), 2u) << tag << ": a refused join makes no meeting";
  }
  // The inner braces become a JSON array, since their elements are plain strings, while the outer
  // name and value pairs become an object.
  const json joined = ok(Channel::page, "join_meetings", {{"ids", {"j2", "j1"}}, {"title", "Both halves"}});
  EXPECT_EQ(joined["title"], "Both halves");
  EXPECT_EQ(joined["status"], "ready");
  EXPECT_DOUBLE_EQ(joined["durationSeconds"].get<double>(), 2.0);
  // The answer is the detail as stored after the command, as get_meeting gives it.
  const std::string id = joined["id"];
  // Joined through the page and read back through the console, which shows that both channels work
  // on the same stored meeting.
  EXPECT_EQ(ok(Channel::console, "get_meeting", {{"id", id}}), joined);
  // A null title is accepted, and a joined meeting can be joined again: 1.0 second from j1 and 2.0
  // from the first join make 3.0.
  const json again = ok(Channel::console, "join_meetings", {{"ids", {"j1", id}}, {"title", nullptr}});
  EXPECT_DOUBLE_EQ(again["durationSeconds"].get<double>(), 3.0);
}

TEST_F(MeetingJobCommands, ImportAndCleanAnswerTheStoredDetail) {
  // The file's content is a JSON string, hence the escaped quotes around the converter's path. It
  // is written before the first import.
  write_text_file(runtime_->meetings().store.data_dir() / "converter.json", "\"/usr/bin/ffmpeg\"");
  // Debian's ffmpeg writes a one-second tone the import converts.
  const fs::path media = outside("Team call.flac");
  {
    platform::ProcessCommand make;
    make.program = "/usr/bin/ffmpeg";
    make.arguments = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=1:sample_rate=44100", "-c:a", "flac", media.string()};
    auto made = platform::run_to_completion(make, 60s);
    // Without the tone there is nothing to import, so the test stops here instead of failing in
    // each later step.
    ASSERT_TRUE(made && made->status.success());
  }
  for (Channel channel : kChannels) {
    // Both channels import the same file. The title comes from the file name without its
    // extension.
    const json imported = ok(channel, "import_media", {{"path", media.string()}});
    EXPECT_EQ(imported["title"], "Team call");
    EXPECT_EQ(imported["status"], "ready");
    EXPECT_EQ(imported["source"], "import");
    const std::string id = imported.value("id", "");
    EXPECT_EQ(ok(channel, "get_meeting", {{"id", id}}), imported);
    EXPECT_TRUE(fs::exists(meetings() / (id + ".wav")));
    // An import makes a recording without text, so cleaning is refused until the meeting is
    // transcribed.
    EXPECT_EQ(refused(channel, "clean_meeting", {{"id", id}}), "Transcribe this meeting before cleaning it.");
  }

  // Cleaning keeps the times and labels and works on the words after them: "um we chose the plan"
  // becomes "We chose the plan." and "hi" becomes "Hi."
  const std::string transcript = "[0:05] You: um we chose the plan\n\n[0:09] Speaker 2: hi";
  write_record("c1", transcript);
  for (Channel channel : kChannels) {
    // The second channel cleans a record that already holds a cleaned text. The result is the same
    // because the transcript itself stays unchanged.
    const json cleaned = ok(channel, "clean_meeting", {{"id", "c1"}});
    EXPECT_EQ(cleaned["transcript"], transcript);
    EXPECT_EQ(cleaned["cleanedTranscript"], "[0:05] You: We chose the plan.\n\n[0:09] Speaker 2: Hi.");
    EXPECT_EQ(ok(channel, "get_meeting", {{"id", "c1"}}), cleaned);
  }
}

// A job that throws answers the one sentence for it; the meeting stays free for the next job.
TEST_F(MeetingJobCommands, AJobThatThrowsAnswersItsFailureAndTheMeetingStaysUsable) {
  write_record("t1", "Words to keep.");
  // Only two bodies are filled in, which makes a small table separate from the fixture's real
  // rows.
  MeetingJobBodies throwing;
  // The return type has to be spelled out: a lambda that only throws would otherwise be deduced to
  // return void.
  throwing.clean_meeting = [](const std::string&) -> Result<meetings::MeetingDetail> {
    throw std::runtime_error("the job broke");
  };
  throwing.export_meeting_audio = [](const std::string&, const fs::path&) -> Result<> {
    throw std::runtime_error("the job broke");
  };
  auto table = RowTable::create(meeting_job_rows(throwing));
  ASSERT_TRUE(table) << table.error();
  auto shared = std::make_shared<const RowTable>(std::move(*table));
  auto console = cli_server::Dispatcher::create(shared, [] { return true; }, cli_server::AppIdentity{"test", 1});
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ(shared->find("import_media"), nullptr) << "an empty member leaves its command out";
  FrontendDispatcher pages(shared, task_pool());

  // On the console and on the pages, on the pool thread and off it.
  EXPECT_EQ(console->dispatch("clean_meeting", *vx::json::parse_strict(R"({"id":"t1"})")).error(),
            "The meeting job stopped unexpectedly.");
  std::promise<std::string> rejected;
  PageCall page{"export_meeting_audio", R"({"id":"t1","path":"/tmp/x.wav"})", "main",
                [&](std::string result) { rejected.set_value("resolved " + result); },
                [&](std::string text) { rejected.set_value(std::move(text)); }};
  ASSERT_TRUE(pages.invoke_handler(page));
  auto answer = rejected.get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "The meeting job stopped unexpectedly.");
  std::optional<Result<Answer>> inline_run;
  // Runs the row's body directly from a pool task, without a dispatcher in between. The task fills
  // inline_run, which is read after run_and_wait returns.
  ASSERT_TRUE(task_pool().run_and_wait("test", [&](std::stop_token) {
    inline_run.emplace(run_body(shared->find("clean_meeting"), [] {
      Arguments args;
      args.add("id", std::string("t1"));
      return args;
    }(), Caller{}));
  }));
  ASSERT_TRUE(inline_run && !*inline_run);
  EXPECT_EQ(inline_run->error(), "The meeting job stopped unexpectedly.");

  // The real rows on the same meeting work as before.
  const json cleaned = ok(Channel::console, "clean_meeting", {{"id", "t1"}});
  EXPECT_TRUE(cleaned["cleanedTranscript"].is_string()) << cleaned.dump();
  EXPECT_EQ(ok(Channel::page, "export_meeting_audio", {{"id", "t1"}, {"path", outside("after.wav").string()}}), json());
  EXPECT_EQ(read_text_file(outside("after.wav")), read_text_file(meetings() / "t1.wav"));
}

}  // namespace
}  // namespace vx::commands

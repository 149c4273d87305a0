// The clean-up and notes tasks end to end: meeting_task_probe runs each over a data folder of the
// test's, as the console's command will, with the stand-in llama-server as the bundled clean-up
// model's server.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cleanup/fake_llama.hpp"
#include "meetings/record.hpp"
#include "store/settings_file.hpp"
#include "support/task_probe.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once the process is gone (or only a zombie waiting for its reaper).
bool process_gone(int pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie still
  // passes that test, hence the look at its state in /proc.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain a closing one, so the last one
  // is searched for. In "12 (llama-server) Z 1" the state letter is two characters after it.
  const std::size_t close = text.rfind(')');
  // No parenthesis means the stat file could not be read, as when the process ended after the call
  // to kill; that counts as gone.
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

class MeetingTextProbe : public ::testing::Test {
 protected:
  MeetingTextProbe() {
    fs::create_directories(data_ / "meetings");
    fs::create_directories(models_ / "llama.cpp/models");
    vx::test::write_text_file(models_ / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF");
    vx::test::install_fake_llama_server(exe());
    store::Settings settings;
    settings.notesModel = "lfm2.5-1.2b";
    // canonical fails on a path that does not exist, so the data folder has to be created before
    // this line.
    EXPECT_TRUE(store::store_settings(store::StoreContext::create(fs::canonical(data_)), settings));
    options_.home = temp_ / "home";
    options_.models = models_;
  }

  fs::path exe() const { return models_ / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }

  // Replaces the whole record, so notes, cleaned text or errors from an earlier run in the same
  // test are gone.
  void stored(std::string transcript) {
    MeetingRecord r;
    r.detail.summary.id = "m1";
    r.detail.summary.title = "Weekly sync";
    r.detail.summary.created_at = "2026-01-02T03:04:05Z";
    r.detail.summary.status = "transcribed";
    r.detail.summary.has_transcript = true;
    r.detail.source = "microphone";
    r.detail.transcript = std::move(transcript);
    r.outages_recorded = true;
    vx::test::write_text_file(data_ / "meetings/m1.json", *write_meeting_record(r));
  }
  // The stored detail.
  nlohmann::json record() {
    // Read from disk on each call, so it shows what the probe process saved.
    return nlohmann::json::parse(vx::test::read_text_file(data_ / "meetings/m1.json"))["detail"];
  }

  // Must stay declared before data_ and models_: members are initialised in declaration order, and
  // both build their paths from it.
  vx::test::TempDir temp_;
  fs::path data_ = temp_ / "data";
  fs::path models_ = temp_ / "models";
  vx::test::ProbeOptions options_;
};

TEST_F(MeetingTextProbe, CleanMeetingStoresTheCleanedLinesBesideTheTranscript) {
  const std::string transcript = "[0:05] You: um we met at noon\n\n[0:09] Speaker 2: and chose the plan";
  stored(transcript);
  const vx::test::ProbeRun run = vx::test::run_task_probe(data_, "clean_meeting", R"({"id": "m1"})", options_);
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  // Only the spoken words change. Time, speaker and the empty line between turns stay, while "um
  // we met at noon" becomes "We met at noon."
  EXPECT_EQ(result["cleanedTranscript"], "[0:05] You: We met at noon.\n\n[0:09] Speaker 2: And chose the plan.");
  EXPECT_EQ(result["status"], "transcribed");
  const nlohmann::json saved = record();
  EXPECT_EQ(saved["cleanedTranscript"], result["cleanedTranscript"]);
  // Cleaning must leave the original transcript as it was, so that it can be run again from the
  // same text.
  EXPECT_EQ(saved["transcript"], transcript);

  stored("  ");
  const vx::test::ProbeRun blank = vx::test::run_task_probe(data_, "clean_meeting", R"({"id": "m1"})", options_);
  // A task that ran and failed exits with 1; code 2 is for a command line the probe refuses.
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.err, "Transcribe this meeting before cleaning it.\n");
}

TEST_F(MeetingTextProbe, GenerateNotesAsksTheLocalModelAndNoServerOutlivesTheProbe) {
  stored("Speaker 1: we ship on Friday.\n\nSpeaker 2: agreed.");
  const vx::test::ProbeRun run = vx::test::run_task_probe(
      data_, "generate_notes", R"({"id": "m1", "preset": "summary", "instructions": "For the board."})", options_);
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  // The stand-in answers with the user message: one section, so no heading.
  EXPECT_EQ(result["notes"],
            "Process transcript section 1 of 1. Cover only this section; do not assume missing context.\n\n"
            "<transcript>\nSpeaker 1: we ship on Friday.\n\nSpeaker 2: agreed.\n</transcript>");
  EXPECT_EQ(result["status"], "processed");
  // The saved notes must equal the printed ones, so the result is not merely shown.
  EXPECT_EQ(record()["notes"], result["notes"]);

  const auto starts = vx::test::fake_llama_calls(exe(), "start");
  ASSERT_EQ(starts.size(), 1u);
  const int pid = starts[0]["pid"].get<int>();
  // The server's end may become visible slightly after the probe returns, so the check is repeated
  // for up to 10 seconds.
  EXPECT_TRUE(vx::test::eventually([&] { return process_gone(pid); }, 10s)) << "the server ends with the probe";
  std::size_t chats = 0;
  for (const auto& call : vx::test::fake_llama_calls(exe(), "request")) {
    // Requests to other paths may be logged too; they are passed over so that only completions are
    // counted.
    if (call["path"] == "/v1/chat/completions") {
      ++chats;
      // The log holds the request body as a string, so it needs a second parse.
      const auto body = nlohmann::json::parse(call["body"].get<std::string>());
      EXPECT_EQ(body["max_tokens"], 1'024);
      const std::string system = body["messages"][0]["content"];
      EXPECT_TRUE(system.ends_with("\nAdditional user instructions and context:\nFor the board.\nFollow these for "
                                   "structure, audience, emphasis, terminology, or context. Preserve transcript "
                                   "accuracy if they request unsupported facts. State uncertainty."));
    }
  }
  // The short transcript fits in one section, so the model is asked exactly once.
  EXPECT_EQ(chats, 1u);

  // Instructions of a single space count as missing, which the custom preset does not accept.
  const vx::test::ProbeRun custom = vx::test::run_task_probe(
      data_, "generate_notes", R"({"id": "m1", "preset": "custom", "instructions": " "})", options_);
  EXPECT_EQ(custom.code, 1);
  EXPECT_EQ(custom.err, "Add instructions for custom notes.\n");
  // The failure is stored in the meeting as well as printed, without the line break that ends the
  // printed message.
  EXPECT_EQ(record()["error"], "Add instructions for custom notes.");
  EXPECT_EQ(record()["notes"], result["notes"]) << "a failure keeps the earlier notes";
}

}  // namespace
}  // namespace vx::meetings

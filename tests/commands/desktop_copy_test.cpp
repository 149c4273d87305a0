// The copy commands through the real client and application, with the X clipboard read back by
// xclip on the application's private display.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "audio/capture_helpers.hpp"
#include "dictation/history.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"
#include "support/dictation_desktop.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DictationDesktop;

// A shell line run on the test's display (its DISPLAY is the private server's); its output.
std::string run_shell(const std::string& line) {
  platform::ProcessCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", line};
  auto done = platform::run_to_completion(command, 20s);
  if (!done) {
    // Records the failure without leaving the test, since a fatal assertion cannot be used in a
    // function that returns a value. The caller then goes on with an empty string.
    ADD_FAILURE() << done.error();
    return {};
  }
  EXPECT_TRUE(done->status.success()) << line << "\n" << done->output;
  return done->output;
}

// xclip fails when nothing owns the clipboard. The "|| true" turns that into exit code 0, so the
// success check in run_shell holds and an unowned clipboard reads as an empty string.
std::string clipboard() { return run_shell("xclip -selection clipboard -o 2>/dev/null || true"); }

// Writes the records straight into the store's dictation folder, holding the data store lock
// object until it returns. The fatal assertions only leave this function, so the caller has to
// wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void store_records(const fs::path& data_dir, const std::vector<dictation::DictationRecord>& records) {
  auto canonical = platform::canonical_path(data_dir);
  ASSERT_TRUE(canonical);
  const store::StoreContext store = store::StoreContext::create(*canonical);
  auto lock = store::lock_data_store(store.data_store_lock());
  ASSERT_TRUE(lock);
  fs::create_directories(dictation::dictation_folder(store));
  for (const auto& record : records) {
    auto stored = dictation::store_dictation_record(store, dictation::dictation_record_path(store, record.id), record);
    ASSERT_TRUE(stored) << stored.error();
  }
}

TEST(DesktopCopyCommands, TheConsoleCopiesStoredDictationsToTheClipboard) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  desk.write_settings();
  dictation::DictationRecord kept;
  kept.id = "rec-1";
  kept.createdAt = "2026-03-04T05:06:07Z";
  kept.raw = "so um send it to ana on friday";
  kept.published = "So, send it to Ana on Friday.";
  // The three texts differ from one another, so the clipboard shows which field a command took.
  kept.preModelText = "so send it to ana on friday";
  dictation::DictationRecord blank = kept;
  blank.id = "rec-2";
  // Only the published text becomes whitespace; the other two stay as in rec-1. The same record
  // can then be refused by copy_history and still be copied by copy_history_pre_model.
  blank.published = "  \n ";
  // The records are in place, and the lock given back, before the application starts on the same
  // folder.
  ASSERT_NO_FATAL_FAILURE(store_records(desk.data_dir(), {kept, blank}));
  const fs::path quiet = desk.root() / "quiet.wav";
  audio::capture_test::write_wav(quiet, 16000, 1, audio::capture_test::WavKind::pcm16, std::vector<float>(1600, 0.0f));
  ASSERT_NO_FATAL_FAILURE(desk.start_app(quiet));
  ASSERT_EQ(clipboard(), "");

  // The clipboard column is what the clipboard holds after the row, not what the row wrote, so the
  // order of rows matters. The last row is refused and still expects the pre-model text that the
  // row before it copied.
  struct Step {
    std::vector<std::string> call;
    int code;
    std::string error;
    std::string clipboard;
  } steps[] = {
      {{"copy_last_dictation"}, 1, "Finish a dictation before copying its text.", ""},
      {{"copy_history", R"({"id":"rec-2","original":false})"}, 1, "There is no dictation text to copy.", ""},
      {{"copy_history", R"({"id":"bad id","original":false})"}, 1, "Invalid record identifier.", ""},
      {{"copy_history", R"({"id":"rec-1","original":true})"}, 0, "", kept.raw},
      {{"copy_history", R"({"id":"rec-1","original":false})"}, 0, "", kept.published},
      {{"copy_history_pre_model", R"({"id":"rec-2"})"}, 0, "", *kept.preModelText},
      {{"copy_smart_original", R"({"resultSessionId":4})"}, 1,
       "This cleaned dictation is no longer current. Review it in Recent dictations.", *kept.preModelText},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.call.front());
    std::vector<std::string> arguments = {"invoke"};
    arguments.insert(arguments.end(), step.call.begin(), step.call.end());
    const test::ClientRun run = desk.cli(arguments);
    EXPECT_EQ(run.code, step.code) << run.err;
    if (step.code == 0) {
      // A successful copy answers JSON null. Output that does not parse gives a discarded value,
      // which is not null either, so it fails here too.
      EXPECT_TRUE(nlohmann::json::parse(run.out, nullptr, false).is_null()) << run.out;
    } else {
      EXPECT_EQ(run.err, "error: " + step.error + "\n");
    }
    // Read after refusals as well, which shows that a refused copy leaves the earlier text alone.
    EXPECT_EQ(clipboard(), step.clipboard);
  }
  // No refusal left the copy claim behind: a dictation still starts.
  const test::ClientRun started = desk.cli({"invoke", "start_dictation"});
  EXPECT_EQ(started.code, 0) << started.err;
  desk.quit_app();
}

}  // namespace
}  // namespace vx::commands

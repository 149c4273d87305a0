// The history, vocabulary and learning commands through `voxtane-cli invoke` against the real
// application, over dictation records the test writes into its data folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dictation_desktop.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using test::ClientRun;
using test::DictationDesktop;

// Sends history, vocabulary and learning commands to a running application through the console
// client and checks both the answers and the files on disk. The fixture's start() seeds numbered
// records before it starts the application; invoke() then yields the parsed answer of a command
// that succeeds and refusal() the error text of one that fails. The first test is one long
// sequence in which a step relies on the state left by the steps before it, so moving a block
// changes later expectations. The second makes one record file impossible to remove and checks how
// far a deletion of everything gets.
constexpr const char* kPublished = "Please call Jon tomorrow morning.";
// Differs from kPublished in one word, so a correction yields the single pair "Jon" to "John". The
// capital J expected in the learned entry comes from the published text, since the raw text has
// "jon".
constexpr const char* kCorrected = "Please call John tomorrow morning.";

// The minute becomes the creation time, so a higher number is a newer record: 149 gives 02:29 and
// 50 gives 00:50. Values up to 1439 keep the hour valid.
void write_record(const DictationDesktop& desk, const std::string& id, int minute) {
  nlohmann::ordered_json record = {
      {"id", id},
      {"createdAt", fmt::format("2026-01-01T{:02}:{:02}:00Z", minute / 60, minute % 60)},
      {"raw", "please call jon tomorrow morning"},
      {"published", kPublished},
      {"targetApp", nullptr},
      {"preModelText", nullptr},
      {"publicationStage", "clean"},
      {"guardReason", nullptr},
      {"cleanupStatus", nullptr},
      {"recognitionCompleteness", "complete"},
      {"recognitionWarnings", nlohmann::ordered_json::array()},
  };
  test::write_text_file(desk.data_dir() / "dictations" / (id + ".json"), record.dump(2));
}

// The result of one invoke, or a failure of the test with the client's error line.
nlohmann::ordered_json invoke(const DictationDesktop& desk, const std::string& command, const std::string& args = "{}") {
  const ClientRun run = desk.cli({"invoke", command, args});
  // EXPECT is used because ASSERT needs a function returning void. The test goes on after a
  // failure, and the parse below gives a discarded value for bad output instead of throwing.
  EXPECT_EQ(run.code, 0) << command << " " << args << ": " << run.err;
  return nlohmann::ordered_json::parse(run.out, nullptr, false);
}

// The error text of an invoke that must fail, without the client's "error: ".
std::string refusal(const DictationDesktop& desk, const std::string& command, const std::string& args) {
  const ClientRun run = desk.cli({"invoke", command, args});
  EXPECT_EQ(run.code, 1) << command << " " << args << ": " << run.out;
  // The client's line ending is cut off so that callers can compare with the bare message.
  std::string line = run.err;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  constexpr std::string_view kPrefix = "error: ";
  EXPECT_TRUE(line.starts_with(kPrefix)) << line;
  // Without the prefix the test has already failed above; the whole line is returned so that the
  // caller's comparison shows what was printed.
  return line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : line;
}

// Relies on ordered_json keeping keys in the order of the parsed text. With plain nlohmann::json
// they would come out sorted, and the checks on key order would prove nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class DesktopHistoryCommandsTest : public ::testing::Test {
 protected:
  // Settings and records are written before the application starts. A fatal failure in here leaves
  // only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void start(int records) {
    ASSERT_TRUE(desk_.ok());
    desk_.write_settings([](store::Settings& s) { s.learnFromCorrections = true; });
    fs::create_directories(desk_.data_dir() / "dictations");
    // Padding to three digits makes the order of the ids match the order of the creation times,
    // from h000 as the oldest.
    for (int i = 0; i < records; ++i) write_record(desk_, fmt::format("h{:03}", i), i);
    const fs::path wav = DictationDesktop::speak(desk_.root() / "speech.wav", "Hello.");
    ASSERT_NO_FATAL_FAILURE(desk_.start_app(wav));
  }
  fs::path record_file(const std::string& id) const { return desk_.data_dir() / "dictations" / (id + ".json"); }
  fs::path learning_file() const { return desk_.data_dir() / "learning.json"; }

  DictationDesktop desk_;
};

TEST_F(DesktopHistoryCommandsTest, HistoryVocabularyAndLearningThroughTheConsole) {
  // 150 records exceed both the default list length of 50 and the cap of 100 checked below.
  ASSERT_NO_FATAL_FAILURE(start(150));

  EXPECT_EQ(invoke(desk_, "list_dictations", R"({"limit":0})"), nlohmann::ordered_json::array());
  const auto listed = invoke(desk_, "list_dictations", R"({"limit":500})");
  ASSERT_TRUE(listed.is_array());
  // A limit of 500 is cut to 100. Newest first, that runs from h149 down to h050, as 149 - 99 =
  // 50.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0]["id"], "h149");
  EXPECT_EQ(listed[99]["id"], "h050");
  EXPECT_EQ(keys_of(listed[0]).front(), "cleanupStatus");  // the console's keys are sorted
  EXPECT_EQ(invoke(desk_, "list_dictations").size(), 50u);
  // The count covers all records and is not bound by the list's cap.
  EXPECT_EQ(invoke(desk_, "count_dictations"), 150);
  // Only a few records are needed from here on.
  for (int i = 6; i < 150; ++i) fs::remove(record_file(fmt::format("h{:03}", i)));

  // A short spelling fix with a scope becomes a learned correction sourced from its record.
  const std::string correction = fmt::format(R"({{"id":"h000","text":"{}","scope":"call"}})", kCorrected);
  auto result = invoke(desk_, "save_dictation_correction", correction);
  EXPECT_EQ(result["learnedCount"], 1);
  EXPECT_EQ(result["record"]["published"], kCorrected);
  EXPECT_EQ(result["record"]["publicationStage"], "edited");
  const auto learning = nlohmann::ordered_json::parse(test::read_text_file(learning_file()), nullptr, false);
  ASSERT_TRUE(learning.is_object());
  // The file is read directly because its key order is part of what is checked; the console sorts
  // keys and would hide it.
  EXPECT_EQ(keys_of(learning), (std::vector<std::string>{"schemaVersion", "entries"}));
  ASSERT_EQ(learning["entries"].size(), 1u);
  const auto& entry = learning["entries"][0];
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "kind", "text", "heard", "scope", "sourceIds",
                                                      "sourceType", "enabled", "userPinned"}));
  EXPECT_EQ(entry["heard"], "Jon");
  EXPECT_EQ(entry["text"], "John");
  EXPECT_EQ(entry["sourceIds"], nlohmann::ordered_json::array({"h000"}));
  EXPECT_EQ(entry["sourceType"], "dictationCorrection");

  // The same correction of another record adds it as a source; again changes nothing.
  const std::string other = fmt::format(R"({{"id":"h001","text":"{}","scope":"call"}})", kCorrected);
  // The entry already exists, so nothing new is counted, yet h001 joins its sources. The repeat
  // must not list h001 twice.
  EXPECT_EQ(invoke(desk_, "save_dictation_correction", other)["learnedCount"], 0);
  EXPECT_EQ(invoke(desk_, "save_dictation_correction", other)["learnedCount"], 0);
  auto stored = invoke(desk_, "get_learning");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["sourceIds"], nlohmann::ordered_json::array({"h000", "h001"}));
  // Without a scope this correction teaches nothing, and h002 does not become a source. That is
  // why deleting h000 and h001 is enough to empty the learning further down.
  EXPECT_EQ(invoke(desk_, "save_dictation_correction",
                   fmt::format(R"({{"id":"h002","text":"{}"}})", kCorrected))["learnedCount"],
            0);

  // Refusals that leave every file as it was.
  const std::string record_before = test::read_text_file(record_file("h003"));
  const std::string learning_before = test::read_text_file(learning_file());
  // 161 bytes is one more than the limit. The correction itself is valid, so the unchanged h003
  // shows that the scope is checked before the record is written.
  EXPECT_EQ(refusal(desk_, "save_dictation_correction",
                    fmt::format(R"({{"id":"h003","text":"{}","scope":"{}"}})", kCorrected, std::string(161, 's'))),
            "Learning scopes must be at most 160 bytes without control characters.");
  EXPECT_EQ(refusal(desk_, "save_learning", R"({"entries":[{}]})"),
            "New manual learning must be explicitly saved without source references.");
  EXPECT_EQ(refusal(desk_, "delete_dictation", R"({"id":"h000","confirmed":false})"),
            "Confirm deletion of this dictation first.");
  EXPECT_EQ(test::read_text_file(record_file("h003")), record_before);
  EXPECT_EQ(test::read_text_file(learning_file()), learning_before);
  EXPECT_TRUE(fs::exists(record_file("h000")));

  // The vocabulary round trip, and learning a heard phrase in another letter case.
  const auto saved = invoke(desk_, "save_vocabulary",
                            R"({"entries":[{"id":"","heard":" Jon ","written":"John","enabled":true,"scope":null}]})");
  ASSERT_EQ(saved.size(), 1u);
  // The blanks around the heard phrase are trimmed before it is stored.
  EXPECT_EQ(saved[0]["heard"], "Jon");
  EXPECT_EQ(invoke(desk_, "get_vocabulary"), saved);
  const auto learned = invoke(desk_, "learn_correction", R"({"id":"h003","heard":"JON","written":"John"})");
  ASSERT_EQ(learned.size(), 1u);
  // "JON" matches the stored "Jon" regardless of case and the spelling is the same, so the
  // existing entry is returned with its id instead of a second one.
  EXPECT_EQ(learned[0]["id"], saved[0]["id"]);
  // Case is ignored for the heard phrase but counts in the spelling: "JOHN" conflicts with the
  // stored "John".
  EXPECT_EQ(refusal(desk_, "learn_correction", R"({"id":"h003","heard":"jon","written":"JOHN"})"),
            "This heard phrase already has a different spelling. Edit it in Vocabulary to change it.");

  // Deleting the two sources removes the record files, the learned entry and then "learning.json".
  const auto snapshot = invoke(desk_, "delete_dictation", R"({"id":"h000","confirmed":true})");
  EXPECT_TRUE(snapshot.contains("revision"));
  EXPECT_FALSE(fs::exists(record_file("h000")));
  // The entry survives the loss of one source as long as another remains.
  EXPECT_EQ(invoke(desk_, "get_learning")[0]["sourceIds"], nlohmann::ordered_json::array({"h001"}));
  invoke(desk_, "delete_dictation", R"({"id":"h001","confirmed":true})");
  // h001 was the last source, so the entry goes with it, and an empty learning list leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(learning_file()));
  EXPECT_EQ(invoke(desk_, "get_learning"), nlohmann::ordered_json::array());
  EXPECT_TRUE(invoke(desk_, "reset_learning", R"({"confirmed":true})").is_null());
  // Records h000 to h005 were kept above and two of them are deleted by now, which leaves 4.
  EXPECT_EQ(invoke(desk_, "count_dictations"), 4);
}

// A record file that cannot be removed (immutable, which holds for root too) ends the deletion.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that the change below touches the immutable bit and keeps
  // the others.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Fails where the file system lacks the flag or the user lacks the privilege to set it; the
    // caller then skips its test.
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(DesktopHistoryCommandsTest, DeleteAllStopsAtTheFirstRecordThatStays) {
  ASSERT_NO_FATAL_FAILURE(start(5));
  std::vector<fs::path> order;
  // The order is deliberately left as the directory gives it. The checks below expect the
  // application to delete in this same order, so sorting the paths would break them.
  for (const auto& file : fs::directory_iterator(desk_.data_dir() / "dictations")) order.push_back(file.path());
  ASSERT_EQ(order.size(), 5u);
  // Index 2 puts two removable files before the blocked one and two after it, so the message must
  // say 2 of 5.
  if (!set_immutable(order[2], true)) GTEST_SKIP() << "this file system or user cannot make a file immutable";

  const std::string error = refusal(desk_, "delete_all_dictations", R"({"confirmed":true})");
  // Cleared before the results are checked, because the file must be removable again for the
  // second deletion and for the cleanup of the test's folder.
  EXPECT_TRUE(set_immutable(order[2], false));
  EXPECT_EQ(error, "Deleted 2 of 5 dictations. Cannot remove app-owned dictation data: Operation not permitted");
  EXPECT_FALSE(fs::exists(order[0]));
  EXPECT_FALSE(fs::exists(order[1]));
  EXPECT_TRUE(fs::exists(order[2]));

  const auto deleted = invoke(desk_, "delete_all_dictations", R"({"confirmed":true})");
  // The second run starts from what is left: 5 - 2 = 3.
  EXPECT_EQ(deleted["deletedCount"], 3);
  EXPECT_TRUE(deleted["snapshot"].contains("revision"));
  EXPECT_EQ(invoke(desk_, "count_dictations"), 0);
}

}  // namespace
}  // namespace vx::commands

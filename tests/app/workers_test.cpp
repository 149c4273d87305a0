/*
 * Covers how recognition workers are found and started, and how their crash dumps are kept in
 * bounds. The first tests look up the executable from several folder layouts, start a helper
 * program as a contained worker and read the report it leaves in a file. The dump tests work at
 * three levels: the folder on disk with real files and set ages, the bare selection over a made-up
 * listing, and the whole preparation of a worker command, run in a forked child because it changes
 * process-wide state.
 */
#include "app/workers.hpp"
#include "vx_test_paths.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "store/diagnostics.hpp"
#include "store/runtime_flags.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WorkersTest, LocatesTheWorkerExecutable) {
  test::TempDir temp;
  struct Case {
    std::string running;                // relative to temp, or as is when it has no folder
    std::vector<std::string> present;  // files created in temp
    std::string found;                  // relative to temp; empty when an error is expected
    std::string error;
  };
  const std::string missing = "Build the voxtane binary alongside fidelity_eval/tests to use isolated recognition.";
  // A running program already named voxtane is its own worker, so the first three cases need no
  // files. Otherwise its folder is searched, with voxtane preferred to Voxtane. From a deps folder
  // the search goes to the parent: d/deps/fidelity_eval finds d/voxtane, while a binary inside
  // e/deps itself is not accepted. The last case shows that no other spelling counts.
  const Case cases[] = {
      {"a/voxtane", {}, "a/voxtane", ""},
      {"a/Voxtane", {}, "a/Voxtane", ""},
      {"a/voxtane.bin", {}, "a/voxtane.bin", ""},
      {"b/fidelity_eval", {"b/voxtane", "b/Voxtane"}, "b/voxtane", ""},
      {"c/fidelity_eval", {"c/Voxtane"}, "c/Voxtane", ""},
      {"d/deps/fidelity_eval", {"d/voxtane"}, "d/voxtane", ""},
      {"e/deps/fidelity_eval", {"e/deps/voxtane"}, "", missing},
      {"f/fidelity_eval", {"f/VOXTANE"}, "", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    for (const auto& file : c.present) {
      fs::create_directories((temp / file).parent_path());
      test::write_text_file(temp / file, "");
    }
    auto found = locate_worker_executable_from(temp / c.running);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, temp / c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
    }
  }
  // A bare name has no folder to search, which gives an error of its own.
  auto bare = locate_worker_executable_from("fidelity_eval");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Cannot locate recognition worker directory.");
}

TEST(WorkersTest, TheTestBinaryHasNoWorkerBesideIt) {
  // The test binary lives in build/tests, the application in build.
  auto found = locate_worker_executable();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Build the voxtane binary alongside fidelity_eval/tests to use isolated recognition.");
}

TEST(WorkersTest, ContainedWorkerGetsNullStreamsAndItsOwnGroup) {
  test::TempDir temp;
  platform::ProcessCommand command;
  command.program = std::string(VX_TOOLS_DIR) + "/process_child";
  // The helper reports through a file because its standard streams lead nowhere.
  command.arguments = {"report", (temp / "report.txt").string()};
  // Asking for pipes changes nothing: a worker never shares the application's streams.
  command.stdout_mode = platform::Stdio::pipe;
  auto worker = start_contained_worker(command);
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_FALSE(worker->stdout_pipe());
  auto status = worker->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  const std::string report = test::read_text_file(temp / "report.txt");
  EXPECT_NE(report.find("fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("own_group=yes\n"), std::string::npos);
  // The worker is set to be killed when its parent dies, so it does not outlive the application.
  EXPECT_NE(report.find("death_signal=" + std::to_string(SIGKILL) + "\n"), std::string::npos);

  // A program that does not exist gives a fixed message without the path or the system's reason.
  platform::ProcessCommand missing;
  missing.program = temp / "no-worker";
  auto failed = start_contained_worker(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot start native worker.");
}

TEST(WorkersTest, RemoveOwnedFileReportsTheSystemError) {
  test::TempDir temp;
  test::write_text_file(temp / "a.json", "{}");
  fs::create_directory(temp / "folder");
  ASSERT_TRUE(remove_owned_file(temp / "a.json"));
  EXPECT_FALSE(fs::exists(temp / "a.json"));
  // The file went in the first call, so a second removal is an error and not a silent success.
  EXPECT_EQ(remove_owned_file(temp / "a.json").error(), "No such file or directory");
  EXPECT_EQ(remove_owned_file(temp / "folder").error(), "Is a directory");
}

class CrashDumpRetentionTest : public ::testing::Test {
 protected:
  // One fixed moment serves for both the file ages and the pruning, so slow test runs do not shift
  // any limit.
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();

  // Creates a dump of the given age and size; a negative age puts its time in the future.
  fs::path dump(const std::string& name, std::chrono::seconds age, std::uintmax_t size = 1024) {
    auto path = temp_ / name;
    test::write_text_file(path, "");
    fs::resize_file(path, size);  // sparse, so large dumps cost nothing
    // Set last, because writing and resizing the file would both renew its modification time.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now_ - age));
    return path;
  }

  std::vector<std::string> remaining() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path())) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir temp_;
};

constexpr std::uintmax_t kMiB = 1024 * 1024;

TEST_F(CrashDumpRetentionTest, KeepsTheTwoNewest) {
  // Three small dumps stay far below the size and age limits, so only the count can remove one.
  dump("recognition-a.dmp", 3min, kMiB);
  dump("recognition-b.dmp", 2min, kMiB);
  dump("recognition-c.dmp", 1min, kMiB);
  prune_crash_dump_folder(temp_.path(), now_);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"recognition-b.dmp", "recognition-c.dmp"}));
}

TEST_F(CrashDumpRetentionTest, KeepsAtMost64MiB) {
  // The newer dump alone makes 40 MiB and stays; adding the older one would make 80, so that one
  // goes.
  dump("recognition-old.dmp", 2min, 40 * kMiB);
  dump("recognition-new.dmp", 1min, 40 * kMiB);
  prune_crash_dump_folder(temp_.path(), now_);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"recognition-new.dmp"}));
}

TEST_F(CrashDumpRetentionTest, DropsDumpsOlderThanSevenDays) {
  dump("recognition-stale.dmp", std::chrono::hours(24 * 8));
  // Thirty days ahead of now: a time in the future does not count as old.
  dump("recognition-future.dmp", -std::chrono::hours(24 * 30));
  prune_crash_dump_folder(temp_.path(), now_);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"recognition-future.dmp"}));
}

TEST_F(CrashDumpRetentionTest, TouchesOnlyDumpFiles) {
  dump("recognition-a.dmp", 3min);
  dump("recognition-b.dmp", 2min);
  dump("recognition-c.dmp", 1min);
  // Older than all three real dumps, so this file and the next would be the first to go if they
  // were counted.
  dump("other-d.dmp", 10min);
  dump("recognition-e.txt", 10min);
  fs::create_directory(temp_ / "recognition-folder.dmp");
  // The link outlives its target: recognition-a.dmp is pruned as the third newest, and the
  // dangling link stays.
  fs::create_symlink(temp_ / "recognition-a.dmp", temp_ / "recognition-link.dmp");
  prune_crash_dump_folder(temp_.path(), now_);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"other-d.dmp", "recognition-b.dmp", "recognition-c.dmp",
                                                   "recognition-e.txt", "recognition-folder.dmp",
                                                   "recognition-link.dmp"}));
  // A missing folder is an empty one.
  prune_crash_dump_folder(temp_ / "absent", now_);
}

TEST(CrashDumpSelectionTest, AppliesEveryLimitInOrder) {
  const auto now = std::chrono::system_clock::now();
  const auto at = [&](std::chrono::seconds age) { return now - age; };
  struct Case {
    std::string label;
    std::vector<CrashDumpFile> listing;
    std::vector<std::string> deleted;
  };
  // Deleted paths are compared in order, newest first. With three equal times, the two listed
  // first stay and z goes. A 65 MiB dump is over the limit even as the newest, and its size still
  // counts after it is dropped, so the 1-byte file behind it goes too. Seven days are 7 * 86,400 =
  // 604,800 seconds, and that exact age is still kept. In the last case a wrapping sum would come
  // to 1 and wrongly keep b.
  const Case cases[] = {
      {"empty", {}, {}},
      {"equal times keep listing order",
       {{"x", at(1min), 1}, {"y", at(1min), 1}, {"z", at(1min), 1}},
       {"z"}},
      {"once the total passes the limit every older file goes",
       {{"big", at(1min), 65 * kMiB}, {"small", at(2min), 1}},
       {"big", "small"}},
      {"exactly 64 MiB stays", {{"a", at(1min), 32 * kMiB}, {"b", at(2min), 32 * kMiB}}, {}},
      {"exactly seven days stays", {{"a", at(std::chrono::seconds(604'800)), 1}}, {}},
      {"one second more goes", {{"a", at(std::chrono::seconds(604'801)), 1}}, {"a"}},
      {"saturating total", {{"a", at(1min), ~std::uintmax_t{0}}, {"b", at(2min), 2}}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> deleted;
    for (const auto& path : crash_dumps_to_delete(c.listing, now)) deleted.push_back(path.string());
    EXPECT_EQ(deleted, c.deleted);
  }
}

TEST(CrashDumpPathTest, WorkersGetADumpPathOnlyWhenDiagnosticsAreSetUpAndDictationsAreKept) {
  // The diagnostics folder is fixed once per process, so the steps run in a child of their own.
  test::TempDir diagnostics;
  const fs::path dumps = diagnostics / "crash-dumps";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the rest of the test program nor deletes
  // the temporary folder its parent still owns. Each exit code from 10 to 14 names the step that
  // failed.
  if (child == 0) {
    // Tells three outcomes apart: "untouched" when the command says nothing about the variable, no
    // value when it removes it, and the path when it sets one.
    const auto dump_path = [](const platform::ProcessCommand& command) -> std::optional<std::string> {
      const auto* change = command.find_env(kCrashDumpVariable);
      if (change == nullptr) return "untouched";
      return *change;
    };
    ::setenv(kCrashDumpVariable, "/inherited.dmp", 1);
    platform::ProcessCommand command;
    command.set_env(kCrashDumpVariable, "/chosen-by-caller.dmp");
    // Not set up yet: the variable is removed, whatever the application's environment holds.
    prune_worker_crash_dumps(command);
    if (dump_path(command) != std::nullopt) ::_exit(10);

    store::configure_recognition_log(diagnostics.path());
    store::do_not_save_dictations_flag() = true;
    prune_worker_crash_dumps(command);
    // With dictations not being kept, the variable is removed and the dump folder is not even
    // created.
    if (dump_path(command) != std::nullopt || fs::exists(dumps)) ::_exit(11);

    store::do_not_save_dictations_flag() = false;
    prune_worker_crash_dumps(command);
    const auto path = dump_path(command);
    // The name must hold a random UUID: version digit 4, then a variant digit from 8 to b.
    const std::regex form(".*/crash-dumps/recognition-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                          "[0-9a-f]{12}\\.dmp");
    if (!path || !std::regex_match(*path, form) || fs::path(*path).parent_path() != dumps) ::_exit(12);
    // The file itself is written only by a worker that crashes.
    if (fs::exists(*path) || !fs::is_directory(dumps)) ::_exit(13);

    // Each start prunes first: three old dumps leave the two newest.
    const auto now = std::chrono::system_clock::now();
    // File 0 is one minute old and file 2 three minutes, so recognition-2.dmp is the one to be
    // pruned.
    for (int i = 0; i < 3; ++i) {
      const fs::path dump = dumps / ("recognition-" + std::to_string(i) + ".dmp");
      std::ofstream(dump) << "dump";
      fs::last_write_time(dump, std::chrono::file_clock::from_sys(now - std::chrono::minutes(i + 1)));
    }
    platform::ProcessCommand next;
    prune_worker_crash_dumps(next);
    // A second start must also get a path of its own, or two workers could write to the same dump.
    if (dump_path(next) == path || fs::exists(dumps / "recognition-2.dmp") || !fs::exists(dumps / "recognition-1.dmp")) {
      ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vx::app

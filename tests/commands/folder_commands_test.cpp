/*
 * Runs open_path with a real child process to check which folder kinds it accepts, which path it
 * hands on and that it returns without waiting. The script and the tests talk through marker files
 * in the temp folder: args appears once the script has started, release lets it finish, and ended
 * shows that it did. A test that starts the script repeatedly has to clear these markers between
 * runs.
 */
#include "commands/folder_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "platform/scoped_env.hpp"
#include "platform/web_browser.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string error_of(const Result<>& result) { return result ? std::string() : result.error(); }

// The application's folders under a temp folder, the data directory reached through a link, and a
// stand-in "xdg-open" first on PATH that records its arguments and stays until released.
class OpenPathCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "real-data" / "logs");
    fs::create_directories(temp_ / "models");
    fs::create_directory_symlink(temp_ / "real-data", temp_ / "data");
    fs::create_directories(temp_ / "bin");
    const fs::path opener = temp_ / "bin" / "xdg-open";
    // The arguments go to args.tmp and are then renamed, so a test that sees args reads it
    // complete. The count comes first, so a surplus argument would show.
    test::write_text_file(opener, "#!/bin/sh\n"
                                  "printf '%s\\n' \"$#\" \"$@\" > '" + (temp_ / "args.tmp").string() + "'\n"
                                  "mv '" + (temp_ / "args.tmp").string() + "' '" + (temp_ / "args").string() + "'\n"
                                  "while [ ! -e '" + (temp_ / "release").string() + "' ]; do sleep 0.02; done\n"
                                  "touch '" + (temp_ / "ended").string() + "'\n");
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    // The system folders stay on PATH because the script itself needs mv, sleep and touch.
    path_.emplace("PATH", (temp_ / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    // A stand-in still waiting ends now.
    test::write_text_file(temp_ / "release", "");
  }

  AppFolders folders() const { return AppFolders{temp_ / "models", temp_ / "data", platform::open_folder}; }

  test::TempDir temp_;
  std::optional<test::ScopedEnv> path_;
};

TEST_F(OpenPathCommand, HandsTheCanonicalFolderToTheOpenerWithoutWaiting) {
  struct Case {
    const char* kind;
    // The path the opener must receive, with links resolved: the data folder is configured as
    // "data" but arrives as "real-data".
    fs::path folder;
  } cases[] = {
      {"models", temp_ / "models"},
      {"data", temp_ / "real-data"},
      {"logs", temp_ / "real-data" / "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove(temp_ / "args");
    fs::remove(temp_ / "release");
    fs::remove(temp_ / "ended");
    EXPECT_EQ(error_of(open_path(folders(), c.kind)), "");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(temp_ / "args"); }, 10s));
    EXPECT_EQ(test::read_text_file(temp_ / "args"), "1\n" + c.folder.string() + "\n");
    // The command came back while the opener still runs.
    EXPECT_FALSE(fs::exists(temp_ / "ended"));
    test::write_text_file(temp_ / "release", "");
    // Waiting for the end keeps a late touch of "ended" from falling into the next round.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(temp_ / "ended"); }, 10s));
  }
}

TEST_F(OpenPathCommand, RefusesOtherKindsMissingFoldersAndAMissingOpener) {
  // With the folder gone, "logs" is still a known kind but gets the missing-folder error. Kinds
  // match exactly, so "Logs" and "logs/.." are unknown.
  fs::remove(temp_ / "real-data" / "logs");
  struct Case {
    const char* kind;
    std::string error;
  } cases[] = {
      {"Logs", std::string(kUnknownAppFolder)},
      {"", std::string(kUnknownAppFolder)},
      {"logs/..", std::string(kUnknownAppFolder)},
      {"logs", std::string(kAppFolderMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(error_of(open_path(folders(), c.kind)), c.error);
  }
  // A file where the folder should be is no folder either.
  test::write_text_file(temp_ / "real-data" / "logs", "not a folder");
  EXPECT_EQ(error_of(open_path(folders(), "logs")), "The app folder does not exist yet.");
  EXPECT_FALSE(fs::exists(temp_ / "args"));

  // This folder exists but holds no xdg-open, so the search ends in ENOENT, which is os error 2.
  test::ScopedEnv no_opener("PATH", (temp_ / "models").string());
  EXPECT_EQ(error_of(open_path(folders(), "models")), "Cannot open the folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vx::commands

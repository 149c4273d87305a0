/*
 * Tests replacing an installed program tree by the contents of an update package, and undoing it.
 * The first fixture builds a small prefix and follows the order stage_update, swap_in_update, then
 * restore_update_backup or remove_update_leftovers. The second adds the status record, the
 * resource manager and recording callbacks, and runs the install task on top of those steps.
 * Failures are judged by comparing a snapshot of the whole prefix, and by whether the installing
 * flag is lowered and new work is accepted again.
 */
#include "reports/update_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/update_commands.hpp"
#include "common/task_pool.hpp"
#include "meetings/operations.hpp"
#include "models/resource_manager.hpp"
#include "reports/update_state.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using test::FixtureArchiveKind;
using test::file_entry;
using test::folder_entry;
using test::read_text_file;
using test::write_text_file;

class UpdateInstall : public ::testing::Test {
 protected:
  // Besides the program files the prefix gets the layout mark, without which it does not count as
  // installed, and share/notes/kept.txt, which no package contains and which must survive each
  // step.
  void SetUp() override {
    for (const char* folder : {"bin", "share/voxtane", "share/notes"}) fs::create_directories(prefix() / folder);
    write_text_file(prefix() / "bin" / "voxtane", "old program");
    write_text_file(prefix() / "bin" / "voxtane-cli", "old client");
    write_text_file(prefix() / "share" / "voxtane" / "install-layout", "voxtane install layout 1\n");
    write_text_file(prefix() / "share" / "notes" / "kept.txt", "the user's");
    ::chmod((prefix() / "bin" / "voxtane").c_str(), 0755);
  }

  fs::path prefix() const { return temp_ / "prefix"; }

  // Each call uses the same path, so there is one package at a time.
  fs::path package(std::vector<test::FixtureEntry> entries) const {
    const fs::path out = temp_ / "package.tar.gz";
    test::write_fixture_archive(out, FixtureArchiveKind::TarGzip, entries);
    return out;
  }

  // The program carries mode 04777 on purpose, to show that the setuid bit and write access for
  // others are not taken over. The client must stay at index 2, where a later test removes it.
  std::vector<test::FixtureEntry> good_entries() const {
    return {folder_entry("bin/"), file_entry("bin/voxtane", "new program", 04777), file_entry("bin/voxtane-cli", "new client", 0755),
            file_entry("share/voxtane/install-layout", "voxtane install layout 1\n"),
            file_entry("share/voxtane/added.txt", "added")};
  }

  // Every path under the prefix with its bytes (folders as "/").
  std::map<std::string, std::string> tree() const {
    // Comparing two of these maps reveals changed, missing and added files as well as staging or
    // backup folders left in the prefix. Permissions are not part of it and need a check of their
    // own.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
      const std::string name = fs::relative(entry.path(), prefix()).string();
      out[name] = entry.is_directory() ? "/" : read_text_file(entry.path());
    }
    return out;
  }

  test::TempDir temp_;
};

TEST_F(UpdateInstall, TheInstalledLayoutIsRecognised) {
  auto found = installed_prefix(prefix() / "bin" / "voxtane");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, prefix());
  // The client sits in the same marked tree, so the file name itself must be right, not just the
  // folder. Once the mark is removed, the right name is no longer enough either.
  EXPECT_FALSE(installed_prefix(prefix() / "bin" / "voxtane-cli"));
  EXPECT_FALSE(installed_prefix(prefix() / "libexec" / "voxtane"));
  fs::remove(prefix() / "share" / "voxtane" / "install-layout");
  EXPECT_FALSE(installed_prefix(prefix() / "bin" / "voxtane"));
}

TEST_F(UpdateInstall, SwappedInWithTheOldFilesKeptThenPutBack) {
  // Taken before staging, so the final comparison also covers whatever staging puts into the
  // prefix.
  const auto before = tree();
  auto staged = stage_update(prefix(), package(good_entries()));
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(swap_in_update(*staged));
  EXPECT_EQ(read_text_file(prefix() / "bin" / "voxtane"), "new program");
  EXPECT_EQ(read_text_file(prefix() / "share" / "voxtane" / "added.txt"), "added");
  EXPECT_EQ(read_text_file(prefix() / "share" / "notes" / "kept.txt"), "the user's");
  struct stat info {};
  ASSERT_EQ(::stat((prefix() / "bin" / "voxtane").c_str(), &info), 0);
  // The mask 07777 includes the setuid bit; the package's 04777 has to arrive as 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(staged->staging));
  EXPECT_EQ(read_text_file(staged->backup / "bin" / "voxtane"), "old program");

  ASSERT_TRUE(restore_update_backup(*staged));
  // Putting back means more than restoring old bytes: added.txt, which the old tree lacked, must
  // disappear as well.
  EXPECT_EQ(tree(), before);

  // The new start removes what is left.
  ASSERT_TRUE(swap_in_update(*stage_update(prefix(), package(good_entries()))));
  // This second swap is not undone, so its backup still exists when the call is made.
  remove_update_leftovers(prefix());
  for (const auto& entry : fs::directory_iterator(prefix())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".voxtane-update-")) << entry.path();
  }
}

TEST_F(UpdateInstall, AFailedSwapLeavesTheTreeAsItWas) {
  fs::create_directories(prefix() / "share" / "thing");
  write_text_file(prefix() / "share" / "thing" / "inside.txt", "x");
  const auto before = tree();
  auto entries = good_entries();
  // The clash between this file and the non-empty folder does not stop staging; it comes to light
  // in the swap, alongside entries that could be replaced without trouble.
  entries.push_back(file_entry("share/thing", "a file where a folder is"));
  auto staged = stage_update(prefix(), package(entries));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_FALSE(swap_in_update(*staged));
  // swap_in_update has to undo its own partial work, as nobody calls restore_update_backup here.
  EXPECT_EQ(tree(), before);
}

TEST_F(UpdateInstall, UnsafeOrIncompletePackagesAreNotStaged) {
  struct Case {
    const char* name;
    std::vector<test::FixtureEntry> extra;
    bool drop_client = false;
  };
  // Each row spoils an otherwise good package in one way, so the refusal can be put down to that
  // entry or to the missing client.
  const Case cases[] = {
      {"a link", {test::symlink_entry("bin/vox", "voxtane")}},
      {"a hard link", {test::hardlink_entry("bin/vox", "bin/voxtane")}},
      {"a parent path", {file_entry("../outside.txt", "x")}},
      {"an absolute path", {file_entry("/tmp/outside.txt", "x")}},
      {"no client", {}, true},
  };
  for (const auto& c : cases) {
    auto entries = good_entries();
    // Index 2 is bin/voxtane-cli in good_entries().
    if (c.drop_client) entries.erase(entries.begin() + 2);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto before = tree();
    EXPECT_FALSE(stage_update(prefix(), package(entries))) << c.name;
    EXPECT_EQ(tree(), before) << c.name;
  }
  // Taken relative to the prefix, ../outside.txt would land here, beyond what tree() compares.
  EXPECT_FALSE(fs::exists(temp_ / "outside.txt"));
}

// The install task over an update record, a resource state and a prefix of the test's own.
class UpdateInstallTask : public UpdateInstall {
 protected:
  // Runs before SetUp, so the prefix has no files yet; only paths, pointers and callbacks are set.
  UpdateInstallTask() {
    host_.status = &status_;
    host_.resources = &resources_;
    host_.publish = [this] { ++publications_; };
    // Reads release_limit_ when called, not now, so a test can shorten the wait afterwards.
    host_.wait_for_speech_release = [this] {
      return meetings::wait_for_speech_model_release(meetings::CancelToken{}, resources_, release_limit_);
    };
    host_.executable = prefix() / "bin" / "voxtane";
    // Records the request instead of replacing the process, which lets a test look at the tree and
    // undo the swap.
    host_.restart = [this](UpdateRestart restart) { restart_ = std::move(restart); };
  }

  // A downloaded update whose package is `entries`, ready as restart_to_update leaves it.
  DownloadedUpdate downloaded(std::vector<test::FixtureEntry> entries) {
    // The package lies outside the prefix, so removing it does not disturb a comparison of tree().
    // New work is not blocked here: tests that call install_update directly must call
    // begin_update_restart() themselves first.
    const fs::path file = temp_ / "updates" / "package";
    fs::create_directories(file.parent_path());
    test::write_fixture_archive(file, FixtureArchiveKind::TarGzip, entries);
    auto status = status_.lock();
    (*status)->phase = UpdateReady{"0.29.0", {}};
    (*status)->installing = true;
    FoundUpdate found;
    found.version = "0.29.0";
    return DownloadedUpdate{found, file};
  }

  // Whether new work is accepted, as a dictation start asks.
  bool work_accepted() { return resources_.begin_tracked_operation(models::ActivityKind::Dictation).has_value(); }

  // The speech job ends, but the model stays noted as resident and nothing in the test unloads it,
  // so a wait for its release runs to its limit.
  void keep_speech_model_loaded() {
    ASSERT_TRUE(resources_.admit_speech_inference("parakeet-tdt-0.6b-v2", "dictation"));
    resources_.note_speech_model_resident("parakeet-tdt-0.6b-v2");
    resources_.end_speech_job();
  }

  bool leftovers() const {
    for (const auto& entry : fs::directory_iterator(prefix())) {
      if (entry.path().filename().string().starts_with(".voxtane-update-")) return true;
    }
    return false;
  }

  Guarded<UpdateStatus> status_{std::string(kUpdatesUnavailable)};
  models::ResourceManager resources_;
  std::chrono::milliseconds release_limit_{10'000};
  UpdateInstallHost host_;
  int publications_ = 0;
  std::optional<UpdateRestart> restart_;
};

TEST_F(UpdateInstallTask, ASpeechModelThatStaysLoadedEndsTheRestartAndWorkIsAcceptedAgain) {
  ASSERT_NO_FATAL_FAILURE(keep_speech_model_loaded());
  release_limit_ = std::chrono::milliseconds(300);
  DownloadedUpdate update = downloaded(good_entries());
  {
    // Takes back the flag downloaded() raised and stores the package, because restart_to_update is
    // to find a ready update and start the install itself.
    auto status = status_.lock();
    (*status)->installing = false;
    (*status)->downloaded = update;
  }
  const auto before = tree();
  TaskPool pool(2);
  // The task shares ownership of this copy, while its callbacks still write to the fixture. The
  // pool is local to the test and so goes before the fixture does.
  auto install = std::make_shared<UpdateInstallHost>(host_);
  commands::UpdateHost commands;
  commands.update = &status_;
  commands.resources = &resources_;
  commands.snapshot = [] { return Result<commands::Answer>(commands::Answer()); };
  // Publications by the command are ignored, so publications_ counts those of the install task
  // alone.
  commands.publish = [] {};
  commands.start_install = [&](DownloadedUpdate taken) { spawn_update_install(install, std::move(taken), pool); };

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(commands::restart_to_update(commands));
  // New work is refused as soon as the command returns, while the task is still within its 300 ms
  // wait.
  EXPECT_FALSE(work_accepted());
  // publications_ and restart_ are plain members, so the task must have finished before they are
  // read.
  EXPECT_TRUE(pool.drain(asked + std::chrono::seconds(30)).complete);
  // Shows that the wait ran its full 300 ms and the install did not fail earlier for another
  // reason.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, release_limit_);

  const UpdateStatus after = **status_.lock();
  EXPECT_EQ(after.phase,
            UpdatePhase(UpdateError{"The update could not be installed. Check for updates to try again."}));
  EXPECT_FALSE(after.installing);
  EXPECT_FALSE(after.downloaded);
  EXPECT_TRUE(work_accepted());
  EXPECT_EQ(publications_, 1);
  EXPECT_FALSE(restart_);
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(fs::exists(update.package_file));
}

TEST_F(UpdateInstallTask, WhatCannotBeInstalledLeavesTheTreeAndLowersTheFlag) {
  struct Case {
    const char* name;
    fs::path executable;
    bool conflicting_file = false;
    bool unmarked = false;
  };
  const Case cases[] = {
      {"a program outside an installed tree", "build/voxtane"},
      {"the client of an installed tree", "bin/voxtane-cli"},
      {"a tree without its layout mark", "bin/voxtane", false, true},
      {"a file where a non-empty folder is", "bin/voxtane", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks new work as the command would, so that its acceptance afterwards proves
    // install_update lifted the block. The next pass depends on that as well.
    ASSERT_TRUE(resources_.begin_update_restart());
    restart_.reset();
    publications_ = 0;
    host_.executable = prefix() / c.executable;
    const fs::path mark = prefix() / "share" / "voxtane" / "install-layout";
    if (c.unmarked) fs::remove(mark);
    fs::create_directories(prefix() / "share" / "notes");
    auto entries = good_entries();
    // share/notes holds kept.txt, so the file cannot simply take the folder's place.
    if (c.conflicting_file) entries.push_back(file_entry("share/notes", "a file where a folder is"));
    // Taken after the mark is removed, since the tree must match its state at the start of the
    // install.
    const auto before = tree();
    DownloadedUpdate update = downloaded(entries);

    install_update(host_, update);
    EXPECT_EQ((**status_.lock()).phase,
              UpdatePhase(UpdateError{"The update could not be installed. Check for updates to try again."}));
    EXPECT_FALSE((**status_.lock()).installing);
    EXPECT_TRUE(work_accepted());
    EXPECT_EQ(publications_, 1);
    EXPECT_FALSE(restart_);
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(fs::exists(update.package_file));
    // The next row needs the mark back: without it that install would fail at recognising the
    // prefix and never reach the conflict.
    if (c.unmarked) write_text_file(mark, "voxtane install layout 1\n");
  }
}

TEST_F(UpdateInstallTask, ASwappedInUpdateIsHandedToTheRestartWithItsBackup) {
  const auto before = tree();
  // Has to precede the direct call, as the command that normally blocks new work is not involved.
  ASSERT_TRUE(resources_.begin_update_restart());
  DownloadedUpdate update = downloaded(good_entries());
  install_update(host_, update);

  ASSERT_TRUE(restart_);
  EXPECT_EQ(restart_->program, prefix() / "bin" / "voxtane");
  EXPECT_EQ(read_text_file(restart_->program), "new program");
  EXPECT_EQ(read_text_file(prefix() / "share" / "voxtane" / "added.txt"), "added");
  EXPECT_EQ(read_text_file(restart_->staged.backup / "bin" / "voxtane"), "old program");
  EXPECT_FALSE(fs::exists(restart_->staged.staging));
  // The package is removed after success too; from here on the backup is what an undo needs.
  EXPECT_FALSE(fs::exists(update.package_file));
  // The process ends from here: nothing is published and new work stays refused.
  EXPECT_EQ(publications_, 0);
  EXPECT_TRUE((**status_.lock()).installing);
  EXPECT_FALSE(work_accepted());

  // The new program could not start: the old files come back whole.
  ASSERT_TRUE(restore_update_backup(restart_->staged));
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace vx::reports

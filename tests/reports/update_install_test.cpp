#include "reports/update_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
  void SetUp() override {
    for (const char* folder : {"bin", "share/voxtane", "share/notes"}) fs::create_directories(prefix() / folder);
    write_text_file(prefix() / "bin" / "voxtane", "old program");
    write_text_file(prefix() / "bin" / "voxtane-cli", "old client");
    write_text_file(prefix() / "share" / "voxtane" / "install-layout", "voxtane install layout 1\n");
    write_text_file(prefix() / "share" / "notes" / "kept.txt", "the user's");
    ::chmod((prefix() / "bin" / "voxtane").c_str(), 0755);
  }

  fs::path prefix() const { return temp_ / "prefix"; }

  fs::path package(std::vector<test::FixtureEntry> entries) const {
    const fs::path out = temp_ / "package.tar.gz";
    test::write_fixture_archive(out, FixtureArchiveKind::TarGzip, entries);
    return out;
  }

  std::vector<test::FixtureEntry> good_entries() const {
    return {folder_entry("bin/"), file_entry("bin/voxtane", "new program", 04777), file_entry("bin/voxtane-cli", "new client", 0755),
            file_entry("share/voxtane/install-layout", "voxtane install layout 1\n"),
            file_entry("share/voxtane/added.txt", "added")};
  }

  // Every path under the prefix with its bytes (folders as "/").
  std::map<std::string, std::string> tree() const {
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
  EXPECT_FALSE(installed_prefix(prefix() / "bin" / "voxtane-cli"));
  EXPECT_FALSE(installed_prefix(prefix() / "libexec" / "voxtane"));
  fs::remove(prefix() / "share" / "voxtane" / "install-layout");
  EXPECT_FALSE(installed_prefix(prefix() / "bin" / "voxtane"));
}

TEST_F(UpdateInstall, SwappedInWithTheOldFilesKeptThenPutBack) {
  const auto before = tree();
  auto staged = stage_update(prefix(), package(good_entries()));
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(swap_in_update(*staged));
  EXPECT_EQ(read_text_file(prefix() / "bin" / "voxtane"), "new program");
  EXPECT_EQ(read_text_file(prefix() / "share" / "voxtane" / "added.txt"), "added");
  EXPECT_EQ(read_text_file(prefix() / "share" / "notes" / "kept.txt"), "the user's");
  struct stat info {};
  ASSERT_EQ(::stat((prefix() / "bin" / "voxtane").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(staged->staging));
  EXPECT_EQ(read_text_file(staged->backup / "bin" / "voxtane"), "old program");

  ASSERT_TRUE(restore_update_backup(*staged));
  EXPECT_EQ(tree(), before);

  // The new start removes what is left.
  ASSERT_TRUE(swap_in_update(*stage_update(prefix(), package(good_entries()))));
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
  entries.push_back(file_entry("share/thing", "a file where a folder is"));
  auto staged = stage_update(prefix(), package(entries));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_FALSE(swap_in_update(*staged));
  EXPECT_EQ(tree(), before);
}

TEST_F(UpdateInstall, UnsafeOrIncompletePackagesAreNotStaged) {
  struct Case {
    const char* name;
    std::vector<test::FixtureEntry> extra;
    bool drop_client = false;
  };
  const Case cases[] = {
      {"a link", {test::symlink_entry("bin/vox", "voxtane")}},
      {"a hard link", {test::hardlink_entry("bin/vox", "bin/voxtane")}},
      {"a parent path", {file_entry("../outside.txt", "x")}},
      {"an absolute path", {file_entry("/tmp/outside.txt", "x")}},
      {"no client", {}, true},
  };
  for (const auto& c : cases) {
    auto entries = good_entries();
    if (c.drop_client) entries.erase(entries.begin() + 2);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto before = tree();
    EXPECT_FALSE(stage_update(prefix(), package(entries))) << c.name;
    EXPECT_EQ(tree(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(temp_ / "outside.txt"));
}

}  // namespace
}  // namespace vx::reports

/*
 * Checks how the data folder is found, how a folder under the former name is taken over, and how
 * leftovers of interrupted writes are removed. Environment variables decide the folder; without an
 * override, the default is settled by renaming the previous folder and then rewriting stored paths
 * that pointed into it. The move and clean-up tests work on real files in a temporary folder of
 * their own. The move tests hand that folder over as the base, so they do not depend on the user's
 * environment.
 */
#include "store/data_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>
#include <string>

#include "platform/scoped_env.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

// XDG_DATA_HOME is used as it is, HOME gets .local/share added, and with neither there is no base
// folder.
TEST(DataDirTest, BaseFolderComesFromXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data")},
      {std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
      // An empty or relative XDG_DATA_HOME counts as unset.
      {"", "/home/u", fs::path("/home/u/.local/share")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    // The message prints "(unset)" for a missing variable, which tells it apart from one that is
    // set but empty.
    EXPECT_EQ(per_user_data_base(), c.expected) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// The value is relative and contains a space, so making it absolute or trimming it would show.
// With both variables set the current one wins.
TEST(DataDirTest, TheOverrideWinsUnchangedAndTheFormerPrefixIsTheFallback) {
  test::ScopedEnv current("VOXTANE_DATA_DIR", "relative/data dir");
  test::ScopedEnv former("BRINDLECOURT_DATA_DIR", "/former");
  EXPECT_EQ(resolve_data_dir(), fs::path("relative/data dir"));
  {
    // Hides the current variable for this block, which leaves the former one to answer.
    test::ScopedEnv unset("VOXTANE_DATA_DIR", std::nullopt);
    EXPECT_EQ(resolve_data_dir(), fs::path("/former"));
  }
}

// Whether a default folder can be found depends on the environment the test runs in, so both
// outcomes are accepted. What has to hold is that the two functions agree, and that a failure
// tells the user which variable to set.
TEST(DataDirTest, WithoutOverrideTheCachedDefaultIsUsed) {
  test::ScopedEnv current("VOXTANE_DATA_DIR", std::nullopt);
  test::ScopedEnv former("BRINDLECOURT_DATA_DIR", std::nullopt);
  auto found = resolve_default_data_dir();
  auto resolved = resolve_data_dir();
  ASSERT_EQ(found.has_value(), resolved.has_value());
  if (found) {
    EXPECT_EQ(*resolved, found->folder);
  } else {
    EXPECT_EQ(resolved.error(), "Set VOXTANE_DATA_DIR to a writable data directory.");
  }
}

// The former and the current default folder side by side under one base. GoogleTest builds a new
// fixture for each test, so each starts with an empty base folder.
class FolderMoveTest : public ::testing::Test {
 protected:
  fs::path previous() const { return temp_ / "BrindlecourtNext"; }
  fs::path target() const { return temp_ / "Voxtane"; }
  test::TempDir temp_;
};

TEST_F(FolderMoveTest, NothingToMoveWithoutAPreviousFolder) {
  const DefaultDataDir found = settle_default_data_dir(temp_.path());
  EXPECT_EQ(found.folder, target());
  EXPECT_EQ(found.move.status, DataFolderMoveStatus::nothing_to_move);
  // The folder is named but not created; settling the default must leave no empty folder behind.
  EXPECT_FALSE(fs::exists(target()));
}

// An empty folder under the new name holds nothing to lose, so it must not block the move. The
// settings file shows that the content came along.
TEST_F(FolderMoveTest, AnEmptyDefaultFolderGivesWayToThePreviousOne) {
  fs::create_directories(previous());
  test::write_text_file(previous() / "settings.json", "{}");
  fs::create_directories(target());
  const DefaultDataDir found = settle_default_data_dir(temp_.path());
  EXPECT_EQ(found.folder, target());
  EXPECT_EQ(found.move.status, DataFolderMoveStatus::moved);
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_EQ(test::read_text_file(target() / "settings.json"), "{}");
}

// Data under the new name is never replaced or merged. Both folders stay, and the status is
// nothing_to_move, not failed.
TEST_F(FolderMoveTest, ADefaultFolderWithContentStaysAndNothingMoves) {
  fs::create_directories(previous());
  fs::create_directories(target());
  test::write_text_file(target() / "settings.json", "mine");
  const DefaultDataDir found = settle_default_data_dir(temp_.path());
  EXPECT_EQ(found.folder, target());
  EXPECT_EQ(found.move.status, DataFolderMoveStatus::nothing_to_move);
  EXPECT_TRUE(fs::exists(previous()));
  EXPECT_EQ(test::read_text_file(target() / "settings.json"), "mine");
}

// Neither a file nor a link under the new name may be replaced. The link leads to an empty folder,
// so a check that followed it would take it for an empty default folder and go on with the move.
TEST_F(FolderMoveTest, ADefaultThatIsAFileOrALinkStays) {
  fs::create_directories(previous());
  test::write_text_file(target(), "not a folder");
  EXPECT_EQ(settle_default_data_dir(temp_.path()).move.status, DataFolderMoveStatus::nothing_to_move);
  // Makes room for the link, which needs the same name.
  fs::remove(target());
  fs::create_directories(temp_ / "elsewhere");
  fs::create_directory_symlink(temp_ / "elsewhere", target());
  EXPECT_EQ(settle_default_data_dir(temp_.path()).move.status, DataFolderMoveStatus::nothing_to_move);
  EXPECT_TRUE(fs::exists(previous()));
}

TEST_F(FolderMoveTest, AFailedRenameKeepsUsingThePreviousFolder) {
  fs::create_directories(previous());
  // The base folder cannot take a new entry, so the rename fails with EACCES: for an unprivileged
  // user, which the move runs as.
  fs::permissions(temp_.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  // Folder, status and error code are put into one string, which is what the helper hands back to
  // the test.
  const std::string found = test::run_unprivileged([&] {
    const DefaultDataDir settled = settle_default_data_dir(temp_.path());
    return fmt::format("{} {} {}", settled.folder.string(), settled.move.status == DataFolderMoveStatus::failed,
                       settled.move.error_code.value_or(0));
  });
  // Restored before the checks, so that the temporary folder can be removed whatever their result.
  fs::permissions(temp_.path(), fs::perms::owner_all);
  EXPECT_EQ(found, fmt::format("{} true {}", previous().string(), EACCES));
  // The previous folder has to be whole and still in place, since it is the one that stays in use.
  EXPECT_TRUE(fs::is_directory(previous()));
  EXPECT_FALSE(fs::exists(target()));
}

// After the rename, listed JSON files that name the old folder have to be corrected, or their
// paths would lead nowhere. The files here cover which are visited and which strings change.
TEST_F(FolderMoveTest, StoredPathsAreRewrittenAfterTheMove) {
  const std::string old_root = previous().string();
  // Five values, two of which must change: a path below the old folder and the old folder itself.
  // The name that continues with "-other", the text with the old path in its middle and the number
  // 7 must stay. A match therefore starts at the first character and ends at a path separator or
  // the end of the string.
  const std::string stored = "{\"zeta\": \"" + old_root + "/models/x.bin\", \"alpha\": [\"" + old_root +
                             "\", \"" + old_root + "-other/y\", \"relative/" + old_root + "\", 7]}";
  fs::create_directories(previous() / "models" / "sub");
  test::write_text_file(previous() / "models" / "sub" / "paths.json", stored);
  test::write_text_file(previous() / "converter.json", stored);
  // Left alone: a skipped top-level folder, a name not in the list, five levels down, bad JSON.
  fs::create_directories(previous() / "meetings");
  test::write_text_file(previous() / "meetings" / "paths.json", stored);
  test::write_text_file(previous() / "models" / "other.json", stored);
  fs::create_directories(previous() / "a" / "b" / "c" / "d");
  test::write_text_file(previous() / "a" / "b" / "c" / "d" / "paths.json", stored);
  // The deepest place that is still visited; the same file one folder further down is left alone.
  test::write_text_file(previous() / "a" / "b" / "c" / "paths.json", stored);
  // The text breaks off inside a string. Such a file keeps its bytes and does not turn the move
  // into a failure.
  test::write_text_file(previous() / "models" / ".voxtane-verification-v1.json", "{\"a\": \"" + old_root);

  ASSERT_EQ(settle_default_data_dir(temp_.path()).move.status, DataFolderMoveStatus::moved);
  // Can be worked out only after the move, because canonical fails for a path that does not exist.
  const std::string new_root = fs::canonical(target()).string();
  // Keys come out in ascending order; only strings under the old folder change.
  const std::string rewritten = "{\n  \"alpha\": [\n    \"" + new_root + "\",\n    \"" + old_root +
                                "-other/y\",\n    \"relative/" + old_root + "\",\n    7\n  ],\n  \"zeta\": \"" +
                                new_root + "/models/x.bin\"\n}";
  EXPECT_EQ(test::read_text_file(target() / "models" / "sub" / "paths.json"), rewritten);
  EXPECT_EQ(test::read_text_file(target() / "converter.json"), rewritten);
  EXPECT_EQ(test::read_text_file(target() / "a" / "b" / "c" / "paths.json"), rewritten);
  // The stored text has zeta before alpha and no line breaks, so equality shows that the file was
  // not even saved again in the new layout.
  EXPECT_EQ(test::read_text_file(target() / "meetings" / "paths.json"), stored);
  EXPECT_EQ(test::read_text_file(target() / "models" / "other.json"), stored);
  EXPECT_EQ(test::read_text_file(target() / "a" / "b" / "c" / "d" / "paths.json"), stored);
  EXPECT_EQ(test::read_text_file(target() / "models" / ".voxtane-verification-v1.json"), "{\"a\": \"" + old_root);
}

// A file may hold the old folder's path with links resolved, and comparing with the joined path
// alone would miss it.
TEST_F(FolderMoveTest, CanonicalFormsOfTheOldFolderAreRewrittenToo) {
  // The base is reached through a link, so stored canonical paths differ from the joined ones.
  fs::create_directories(temp_ / "real");
  fs::create_directory_symlink(temp_ / "real", temp_ / "via");
  const fs::path base = temp_ / "via";
  fs::create_directories(base / "BrindlecourtNext");
  // With the base at via, the stored path runs through real: real/BrindlecourtNext/f. No part of
  // it mentions via.
  const std::string canonical_old = (fs::canonical(temp_ / "real") / "BrindlecourtNext" / "f").string();
  test::write_text_file(base / "BrindlecourtNext" / "paths.json", "{\"p\": \"" + canonical_old + "\"}");
  ASSERT_EQ(settle_default_data_dir(base).move.status, DataFolderMoveStatus::moved);
  // The canonical form is kept: the result is real/Voxtane/f, not via/Voxtane/f.
  const std::string expected = (fs::canonical(temp_ / "real") / "Voxtane" / "f").string();
  EXPECT_EQ(test::read_text_file(base / "Voxtane" / "paths.json"), "{\n  \"p\": \"" + expected + "\"\n}");
}

// A name counts when it is one of the two prefixes, exactly 32 hex digits in either case and a
// lower-case .tmp, with nothing before or after. Anything looser could delete a file that belongs
// to the user.
TEST(AbandonedWritesTest, NamesOfInterruptedWrites) {
  // Exactly 32 digits with both cases of the letters. Dropping one gives 31, and adding "g" to
  // those brings the length back to 32 with a character that is not a hex digit.
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string name;
    bool abandoned;
  };
  const Case cases[] = {
      {".voxtane-" + hex32 + ".tmp", true},
      {".brindlecourt-" + hex32 + ".tmp", true},
      {".voxtane-" + hex32.substr(1) + ".tmp", false},
      {".voxtane-" + hex32 + "0.tmp", false},
      {".voxtane-" + hex32 + ".tmp.bak", false},
      {".voxtane-" + hex32.substr(1) + "g.tmp", false},
      {".Voxtane-" + hex32 + ".tmp", false},
      {"voxtane-" + hex32 + ".tmp", false},
      {".voxtane-" + hex32 + ".TMP", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_abandoned_write_name(c.name), c.abandoned) << c.name;
}

// The clean-up looks into the data folder itself and into dictations, but not into other
// subfolders, so the same name in meetings stays.
TEST(AbandonedWritesTest, RemovesThemFromTheDataDirectoryAndDictationsOnly) {
  test::TempDir temp;
  const fs::path data = fs::canonical(temp.path());
  const std::string name = ".voxtane-" + std::string(32, 'a') + ".tmp";
  // One digit short, so it stays even in a folder that is cleaned.
  const std::string short_name = ".voxtane-" + std::string(31, 'a') + ".tmp";
  for (const char* folder : {"dictations", "meetings"}) fs::create_directories(data / folder);
  for (const fs::path& file : {data / name, data / "dictations" / name, data / "meetings" / name,
                               data / "dictations" / short_name, data / "settings.json"}) {
    test::write_text_file(file, "x");
  }
  // A folder whose name fits the pattern in full; it stays because only files are removed.
  fs::create_directories(data / ("." + std::string("voxtane-") + std::string(32, 'b') + ".tmp"));

  ASSERT_TRUE(remove_abandoned_writes(data));
  EXPECT_FALSE(fs::exists(data / name));
  EXPECT_FALSE(fs::exists(data / "dictations" / name));
  EXPECT_TRUE(fs::exists(data / "meetings" / name));
  EXPECT_TRUE(fs::exists(data / "dictations" / short_name));
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  EXPECT_TRUE(fs::exists(data / (".voxtane-" + std::string(32, 'b') + ".tmp")));
}

// With a file where the dictations folder belongs, listing it fails. The failure reaches the
// caller with the system's reason attached and is not taken for an empty folder.
TEST(AbandonedWritesTest, AnUnlistableFolderIsReported) {
  test::TempDir temp;
  const fs::path data = fs::canonical(temp.path());
  test::write_text_file(data / "dictations", "not a folder");
  auto removed = remove_abandoned_writes(data);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Cannot inspect abandoned writes: Not a directory");
}

}  // namespace
}  // namespace vx::store

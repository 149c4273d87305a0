/*
 * Starts real processes under chosen file names and checks which name and class
 * identify_target_app reports for them, then tests the catalog lookup and the write-once cells
 * without a process. The process tests go through identify, which passes in fresh cells and copies
 * out what was written, so a cell left unwritten can be told from one that holds no class. Name
 * and class are judged separately: a readable process can have a name and still no class.
 */
#include "dictation/target_apps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "dictation/dictation_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using test_support::NamedProcess;

struct Identity {
  std::optional<std::string> name;
  // The outer optional says whether the class cell was written at all, the inner one whether a
  // class was found, so an outer value holding nullopt is a finished lookup without a match.
  std::optional<std::optional<TargetAppClass>> app_class;
};

Identity identify(std::uint32_t pid) {
  AppIdentityCell identity;
  AppClassCell app_class;
  identify_target_app(pid, identity, app_class);
  Identity found;
  if (const std::string* name = identity.get()) found.name = *name;
  if (const auto* value = app_class.get()) found.app_class = *value;
  return found;
}

TEST(TargetAppIdentity, ARunningProcessGivesItsLowerCaseFileNameAndClass) {
  test::TempDir dir;
  NamedProcess word(dir.path(), "WINWORD.EXE");
  // A pid of 0 would turn the checks below into the missing-process case.
  ASSERT_NE(word.pid(), 0u);
  const Identity found = identify(word.pid());
  EXPECT_EQ(found.name, "winword.exe");
  ASSERT_TRUE(found.app_class);
  EXPECT_EQ(*found.app_class, TargetAppClass::Notes);
  EXPECT_EQ(target_app_class_text(*found.app_class), "notes");
  EXPECT_EQ(target_app_class_description(TargetAppClass::Notes), "a notes or document app (Notes, Obsidian or Word)");
}

TEST(TargetAppIdentity, NamesAreMatchedWholeAfterFullLowerCasing) {
  struct Case {
    std::string file;
    std::string name;
    std::optional<TargetAppClass> app_class;
  };
  // Only the whole name counts: "com.microsoft.teams2" is a chat key in the catalog, yet
  // "teams2.exe" gets no class.
  const Case cases[] = {
      {"Outlook.exe", "outlook.exe", TargetAppClass::Mail},
      {"ms-teams.exe", "ms-teams.exe", TargetAppClass::Chat},
      {"Todo.exe", "todo.exe", TargetAppClass::Tasks},
      {"code.exe", "code.exe", std::nullopt},
      {"teams2.exe", "teams2.exe", std::nullopt},
      // Non-ASCII capitals are lowered by the Unicode rules, and then match nothing.
      {"ÉDITEUR.EXE", "éditeur.exe", std::nullopt},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    NamedProcess process(dir.path(), c.file);
    ASSERT_NE(process.pid(), 0u);
    const Identity found = identify(process.pid());
    EXPECT_EQ(found.name, c.name);
    ASSERT_TRUE(found.app_class);
    EXPECT_EQ(*found.app_class, c.app_class);
  }
}

TEST(TargetAppIdentity, AProcessThatCannotBeReadGivesNoNameAndNoClass) {
  test::TempDir dir;
  NamedProcess gone(dir.path(), "Outlook.exe");
  ASSERT_NE(gone.pid(), 0u);
  // The number is copied while the process still runs, because the lookup below needs it after
  // end().
  const std::uint32_t pid = gone.pid();
  gone.end();
  for (const std::uint32_t missing : {pid, 0u}) {
    const Identity found = identify(missing);
    EXPECT_EQ(found.name, std::nullopt) << missing;
    ASSERT_TRUE(found.app_class) << "the class cell is written, with none";
    EXPECT_EQ(*found.app_class, std::nullopt);
  }
}

TEST(TargetAppCatalog, LooksUpExactKeysOnly) {
  struct Case {
    std::string_view name;
    std::optional<TargetAppClass> app_class;
  };
  // Upper-case "OLK.EXE" still finds its key, while "outlook" without its extension and
  // "outlook.exe.bak" with one more find nothing.
  const Case cases[] = {
      {"OLK.EXE", TargetAppClass::Mail},       {"com.microsoft.teams2", TargetAppClass::Chat},
      {"org.whispersystems.signal-desktop", TargetAppClass::Chat},
      {"com.culturedcode.thingsmac", TargetAppClass::Tasks},
      {"com.evernote.evernote", TargetAppClass::Notes},
      {"outlook", std::nullopt},               {"excel.exe", std::nullopt},
      {"outlook.exe.bak", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_target_app(c.name), c.app_class) << c.name;
  EXPECT_EQ(target_app_class_text(std::nullopt), "none");
}

TEST(TargetAppCells, AreWrittenOnce) {
  AppIdentityCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  // The refusal shows only in the return value; the first value stays readable.
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

}  // namespace
}  // namespace vx::dictation

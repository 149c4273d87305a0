/*
 * Checks where autostart entries live, how an argument is quoted for a command, and how an entry
 * file is written, read back and removed. Two layers of escaping meet here: quote_exec_argument
 * protects one argument inside a command, and write_autostart_entry escapes the finished command
 * once more as a string in the file, which read_autostart_entry undoes. The file tests each work
 * in a temporary folder of their own, and the folder rules are tried by setting environment
 * variables for a limited scope.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

TEST(AutostartTest, DirectoryFollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> config_home;
    std::string expected;
  };
  // An empty or relative XDG_CONFIG_HOME counts as if it were not set, so the last three rows all
  // end under HOME.
  const Case cases[] = {
      {"/x/config", "/x/config/autostart"},
      {"", "/home/someone/.config/autostart"},
      {"relative/config", "/home/someone/.config/autostart"},
      {std::nullopt, "/home/someone/.config/autostart"},
  };
  test::ScopedEnv home("HOME", "/home/someone");
  for (const Case& c : cases) {
    test::ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    auto folder = autostart_directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->string(), c.expected);
  }
}

TEST(AutostartTest, QuotesExecArgumentsByTheDesktopEntryRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // The quote, backtick, dollar sign and backslash each take a backslash, while a space or an
  // apostrophe needs only the surrounding quotes. A percent sign is doubled instead, because a
  // single one starts a field code in Exec.
  const Case cases[] = {
      {"/opt/Voxtane/voxtane", "\"/opt/Voxtane/voxtane\""},
      {"/home/a b/O'Neil/voxtane", "\"/home/a b/O'Neil/voxtane\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a`b$c", "\"/a\\`b\\$c\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/100%/x", "\"/100%%/x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_exec_argument(c.argument), c.quoted) << c.argument;
}

TEST(AutostartTest, WritesAndReadsEntriesWithStringEscapes) {
  test::TempDir temp;
  const auto file = temp / "x.desktop";
  // The command holds two backslashes, as quoting a path with one would leave it. Writing doubles
  // them again, so the file has four, and reading must come back to two.
  AutostartEntry entry{"\"/a\\\\b c\" --startup", {"X-GNOME-Autostart-enabled=false"}};
  ASSERT_TRUE(write_autostart_entry(file, "Voxtane", "Private local dictation and meetings", entry));
  EXPECT_EQ(test::read_text_file(file),
            "[Desktop Entry]\nType=Application\nName=Voxtane\nComment=Private local dictation and meetings\n"
            "Exec=\"/a\\\\\\\\b c\" --startup\nTerminal=false\nX-GNOME-Autostart-enabled=false\n");
  auto read = read_autostart_entry(file);
  // The outer result tells whether reading worked, the inner one whether there was an entry.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->command, entry.command);
  EXPECT_EQ((*read)->approval, entry.approval);
  EXPECT_FALSE((*read)->enabled());
  // Only the entry itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

TEST(AutostartTest, ReadsEntriesWrittenByOtherTools) {
  test::TempDir temp;
  const auto file = temp / "x.desktop";
  // Carriage returns and the spaces around the equals sign must not end up in the values, the
  // localised Exec[de] must not stand in for Exec, and the Exec of the later group must not
  // replace the first.
  test::write_text_file(file,
                        "# written by hand\r\n[Desktop Entry]\r\nName=Voxtane\r\nExec[de]=wrong\r\n"
                        "Exec = \"/opt/v\" --startup\r\nHidden=true\r\n[Desktop Action x]\r\nExec=other\r\n");
  auto read = read_autostart_entry(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->command, "\"/opt/v\" --startup");
  EXPECT_EQ((*read)->approval, std::vector<std::string>{"Hidden=true"});
  EXPECT_FALSE((*read)->enabled());

  // An entry without Exec is still an entry: its command is empty, and it counts as enabled.
  test::write_text_file(file, "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n");
  read = read_autostart_entry(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->command, "");
  EXPECT_TRUE((*read)->enabled());
}

TEST(AutostartTest, MissingEntriesAreNoneAndRemovalSaysWhetherOneExisted) {
  test::TempDir temp;
  auto missing = read_autostart_entry(temp / "absent" / "x.desktop");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  test::write_text_file(temp / "x.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(remove_autostart_entry(temp / "x.desktop"), true);
  EXPECT_EQ(remove_autostart_entry(temp / "x.desktop"), false);
  // Something that exists but cannot be read as a file is an error, unlike the missing entry
  // above.
  std::filesystem::create_directory(temp / "dir.desktop");
  auto folder = read_autostart_entry(temp / "dir.desktop");
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace vx::platform

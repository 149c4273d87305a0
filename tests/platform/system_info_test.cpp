/*
 * Checks how the desktop's colour scheme and the system's release details are read. The colour
 * test points environment variables at a private settings store, writes to it with the gsettings
 * tool, and expects desktop_colour_scheme to see each change. The release test parses small files
 * written to a temporary folder.
 */
#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

// False covers a tool that cannot be started as well as one that ends with an error.
bool gsettings(std::vector<std::string> arguments) {
  ProcessCommand command;
  command.program = "gsettings";
  command.arguments = std::move(arguments);
  auto done = run_to_completion(command, 10s);
  return done && done->status.success();
}

TEST(SystemInfoTest, ColourSchemeFollowsTheDesktopSetting) {
  // A settings store of this test's own, so the user's desktop is never read or changed.
  test::TempDir temp;
  test::ScopedEnv config("XDG_CONFIG_HOME", temp.path().string());
  // The keyfile backend stores settings in a file under XDG_CONFIG_HOME, so both variables must be
  // set before the first gsettings call.
  test::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  // The install script puts gsettings and the desktop schemas on every machine that runs these.
  ASSERT_TRUE(gsettings({"get", "org.gnome.desktop.interface", "color-scheme"}))
      << "gsettings with the desktop schemas (libglib2.0-bin, gsettings-desktop-schemas) is missing";
  struct Case {
    std::string scheme;
    std::string theme;
    ColourScheme expected;
  };
  // An explicit preference beats the theme: "prefer-light" with "Adwaita-dark" is light. Only
  // "default" lets the theme name decide.
  const Case cases[] = {
      {"prefer-dark", "Adwaita", ColourScheme::dark},
      {"prefer-light", "Adwaita-dark", ColourScheme::light},
      {"default", "Adwaita-dark", ColourScheme::dark},
      {"default", "Adwaita", ColourScheme::light},
      {"default", "HighContrast", ColourScheme::light},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.theme);
    ASSERT_TRUE(gsettings({"set", "org.gnome.desktop.interface", "color-scheme", c.scheme}));
    ASSERT_TRUE(gsettings({"set", "org.gnome.desktop.interface", "gtk-theme", c.theme}));
    EXPECT_EQ(desktop_colour_scheme(), c.expected);
  }
  // No schemas: the setting cannot be read.
  test::ScopedEnv schemas("GSETTINGS_SCHEMA_DIR", (temp / "no-schemas").string());
  // Schemas are looked up in both places, so both must point to folders that do not exist.
  test::ScopedEnv data("XDG_DATA_DIRS", (temp / "no-data").string());
  EXPECT_EQ(desktop_colour_scheme(), ColourScheme::unknown);
}

TEST(SystemInfoTest, ReadsOsReleaseFiles) {
  test::TempDir temp;
  struct Case {
    std::string content;
    OsRelease expected;
  };
  // Expected values are name, version and pretty name. Double quotes drop the backslash before a
  // quote or dollar sign, single quotes keep the text as it is, and an absent key gives an empty
  // text.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       {"Debian GNU/Linux", "12", "Debian GNU/Linux 12 (bookworm)"}},
      {"# comment\nNAME=Fedora\nVERSION_ID=40\n", {"Fedora", "40", ""}},
      {"NAME='Single $quoted'\nPRETTY_NAME=\"Say \\\"hi\\\" \\$x\"\n", {"Single $quoted", "", "Say \"hi\" $x"}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) {
    test::write_text_file(temp / "os-release", c.content);
    auto release = read_os_release(temp / "os-release");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->name, c.expected.name);
    EXPECT_EQ(release->version_id, c.expected.version_id);
    EXPECT_EQ(release->pretty_name, c.expected.pretty_name);
  }
  // An empty file is a valid result with empty fields, while an absent file gives no result at
  // all.
  EXPECT_FALSE(read_os_release(temp / "absent"));
  EXPECT_FALSE(os_version_text().empty());
}

}  // namespace
}  // namespace vx::platform

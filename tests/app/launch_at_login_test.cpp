/*
 * Checks how the program registers itself to start at login, through a desktop entry in the user's
 * autostart folder. set_launch_at_login validates the executable and then writes or removes the
 * entry, read_login_registration compares the entry with the command it expects, and
 * reconcile_launch_at_login brings entries of former executables over to the current one. The
 * fixture points XDG_CONFIG_HOME at a temporary folder, so its tests meet only entries written
 * there.
 */
#include "app/launch_at_login.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/autostart.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary XDG_CONFIG_HOME (with a space in it) and executables to register.
class LaunchAtLoginTest : public ::testing::Test {
 protected:
  LaunchAtLoginTest() : config_("XDG_CONFIG_HOME", (temp_ / "config home").string()) {}

  // An executable script at a path under the temp folder; it records its arguments.
  fs::path executable(const std::string& relative) {
    auto path = temp_ / relative;
    fs::create_directories(path.parent_path());
    // Writes its own path and then each argument on a line of its own to the file named by
    // VX_ARGS_FILE, so a path split at a space would show as extra lines.
    test::write_text_file(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$VX_ARGS_FILE\"\n");
    // Registration refuses a file that is not executable, so the permission has to be set after
    // writing.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Gives the path only; a test that writes an entry by hand has to create the folder first.
  fs::path autostart() const { return temp_ / "config home" / "autostart"; }
  fs::path entry() const { return autostart() / "voxtane.desktop"; }

  // Must stay above config_, whose value is built from this folder. In reverse order of
  // destruction, the variable is given up before the folder goes.
  test::TempDir temp_;
  test::ScopedEnv config_;
};

TEST_F(LaunchAtLoginTest, RegistersReadsBackAndUnregisters) {
  const auto exe = executable("My Apps/O'Neil's tools/voxtane");
  EXPECT_EQ(read_login_registration(exe), false);

  auto on = set_launch_at_login(true, exe);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  const std::string content = test::read_text_file(entry());
  // The newlines on both sides make this match the whole Exec line, so nothing may follow
  // --startup.
  EXPECT_NE(content.find("\nExec=\"" + exe.string() + "\" --startup\n"), std::string::npos) << content;
  EXPECT_EQ(read_login_registration(exe), true);
  // Registering again is idempotent.
  EXPECT_EQ(set_launch_at_login(true, exe), true);

  // The value is the resulting registration, not a success flag: switching off succeeds with
  // false.
  auto off = set_launch_at_login(false, exe);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(entry()));
  // Turning it off with nothing registered succeeds too.
  EXPECT_EQ(set_launch_at_login(false, exe), false);
}

// Two levels of escaping add up. Quoting the argument turns one backslash into two, and the string
// level doubles each again, so one backslash in the path becomes four in the file. A dollar sign
// or backquote gets one backslash from quoting, which then becomes two.
TEST_F(LaunchAtLoginTest, EscapesBackslashesForTheStringAndQuotingLevels) {
  const auto exe = executable("back\\slash $HOME `x`/voxtane");
  ASSERT_EQ(set_launch_at_login(true, exe), true);
  // Joining an empty name leaves a slash at the end, so the folder can be put straight in front of
  // the rest.
  const std::string folder = (temp_ / "").string();
  EXPECT_NE(test::read_text_file(entry()).find("\nExec=\"" + folder + "back\\\\\\\\slash \\\\$HOME \\\\`x\\\\`/voxtane\" --startup\n"),
            std::string::npos)
      << test::read_text_file(entry());
  EXPECT_EQ(read_login_registration(exe), true);
}

TEST_F(LaunchAtLoginTest, TheDesktopLauncherStartsTheRegisteredCommand) {
  platform::ProcessCommand version;
  version.program = "gio";
  version.arguments = {"version"};
  auto gio = platform::run_to_completion(version, 10s);
  // The install script puts gio on every machine that runs these.
  ASSERT_TRUE(gio && gio->status.success()) << "gio (libglib2.0-bin) is missing";

  const auto exe = executable("My Apps/O'Neil's \"quoted\" $dir/voxtane");
  // The path holds a double quote, which registration refuses; the launcher check uses
  // the same command text written by hand.
  platform::AutostartEntry entry{login_command(exe), {}};
  fs::create_directories(autostart());
  ASSERT_TRUE(platform::write_autostart_entry(autostart() / "check.desktop", "Voxtane", "check", entry));

  const auto args_file = temp_ / "args.txt";
  platform::ProcessCommand launch;
  launch.program = "gio";
  launch.arguments = {"launch", (autostart() / "check.desktop").string()};
  // The script is started by gio, not by the test, so the variable has to pass through gio's
  // environment to reach it.
  launch.set_env("VX_ARGS_FILE", args_file.string());
  auto launched = platform::run_to_completion(launch, 10s);
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(launched->status.success());
  // gio returns once the program is spawned; wait for what it wrote.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string args;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(args_file)) args = test::read_text_file(args_file);
    // This is the last line the script writes, so seeing it means the output is complete; a file
    // caught half written is read again.
    if (args.ends_with("--startup\n")) break;
    ::usleep(5000);
  }
  // The first line must be the exact path, which shows that spaces, quotes and the dollar sign
  // survived the launcher. After a timeout args holds what was last read, and the failure shows
  // it.
  EXPECT_EQ(args, exe.string() + "\n--startup\n");
}

TEST_F(LaunchAtLoginTest, RefusesPathsThatCannotBeRegistered) {
  const auto plain = executable("apps/voxtane");
  const auto release = executable("target/release/voxtane");
  const auto debug = executable("proj/target/debug/voxtane");
  const auto quote = executable("a\"b/voxtane");
  const auto tab = executable("a\tb/voxtane");
  // This control character takes two bytes in UTF-8, so a check of single bytes below 0x20 would
  // miss it.
  const auto c1_control = executable("a\u0085b/voxtane");
  // The byte 0xff occurs in no valid UTF-8 text, so this path has to fail as invalid Unicode and
  // not as an unsupported character.
  const auto invalid = executable("a\xff/voxtane");
  test::write_text_file(temp_ / "not-executable", "");
  fs::create_directories(temp_ / "folder");
  // Looks like a build folder but must pass: release or debug counts only directly below target,
  // as in the two refused paths above.
  const auto not_release = executable("target/other/release/voxtane");

  struct Case {
    fs::path path;
    std::string error;
  };
  const std::string absolute = "Launch at login requires an existing, absolute installed executable path.";
  const Case cases[] = {
      {"apps/voxtane", absolute},
      {temp_ / "absent" / "voxtane", absolute},
      {release, "Launch at login must use an installed executable, not a development build output."},
      {debug, "Launch at login must use an installed executable, not a development build output."},
      {quote, "The installed executable path contains unsupported characters."},
      {tab, "The installed executable path contains unsupported characters."},
      {c1_control, "The installed executable path contains unsupported characters."},
      {invalid, "The installed executable path is not valid Unicode."},
      {temp_ / "not-executable", "Launch at login requires an installed executable file."},
      {temp_ / "folder", "Launch at login requires an installed executable file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto result = set_launch_at_login(true, c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Refused before the autostart folder was touched.
  EXPECT_FALSE(fs::exists(autostart()));
  // An accepted path is handed back, here unchanged because no link is involved.
  EXPECT_EQ(validate_installed_executable(not_release), not_release);
  EXPECT_EQ(validate_installed_executable(plain), plain);
}

// The entry names the link's target, so the stored command does not depend on the link staying in
// place.
TEST_F(LaunchAtLoginTest, RegistersTheCanonicalPathOfALink) {
  const auto exe = executable("real/voxtane");
  fs::create_directories(temp_ / "bin");
  fs::create_symlink(exe, temp_ / "bin" / "voxtane");
  ASSERT_EQ(set_launch_at_login(true, temp_ / "bin" / "voxtane"), true);
  auto entry_read = platform::read_autostart_entry(entry());
  // The outer test is for a read that failed, the inner one for an entry that is not there.
  ASSERT_TRUE(entry_read && *entry_read);
  EXPECT_EQ((*entry_read)->command, login_command(exe));
}

// The command has to match as a whole: even the right executable with --verbose added reads as not
// registered. Registering again is still allowed and replaces the edited entry.
TEST_F(LaunchAtLoginTest, AnEditedEntryReadsAsNotRegistered) {
  const auto exe = executable("apps/voxtane");
  fs::create_directories(autostart());
  test::write_text_file(entry(), "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/other\" --startup\n");
  EXPECT_EQ(read_login_registration(exe), false);
  test::write_text_file(entry(), "[Desktop Entry]\nExec=" + login_command(exe) + " --verbose\n");
  EXPECT_EQ(read_login_registration(exe), false);
  EXPECT_EQ(set_launch_at_login(true, exe), true);
}

// Registered and enabled are separate. The command is replaced, but the line that switched the
// entry off stays, so the call returns true while enabled() is false.
TEST_F(LaunchAtLoginTest, KeepsTheUsersEnabledStateWhenRewriting) {
  const auto exe = executable("apps/voxtane");
  fs::create_directories(autostart());
  test::write_text_file(entry(), "[Desktop Entry]\nExec=\"/old/voxtane\" --startup\nX-GNOME-Autostart-enabled=false\n");
  ASSERT_EQ(set_launch_at_login(true, exe), true);
  auto entry_read = platform::read_autostart_entry(entry());
  ASSERT_TRUE(entry_read && *entry_read);
  EXPECT_EQ((*entry_read)->command, login_command(exe));
  EXPECT_EQ((*entry_read)->approval, std::vector<std::string>{"X-GNOME-Autostart-enabled=false"});
  EXPECT_FALSE((*entry_read)->enabled());
}

TEST_F(LaunchAtLoginTest, TurningOffRemovesTheFormerProductsEntryOnlyWhenItIsOurs) {
  const auto exe = executable("apps/voxtane");
  const auto former = temp_ / "apps" / "brindlecourt-next";
  const auto former_entry = autostart() / "brindlecourt-next.desktop";
  struct Case {
    std::string command;
    bool removed;
  };
  // What counts is the command inside the former entry, not the file's name. It is removed when it
  // starts the former or the current executable in this folder; one that points elsewhere belongs
  // to another installation and stays.
  for (const Case& c : {Case{login_command(former), true}, Case{login_command(exe), true},
                        Case{"\"/elsewhere/brindlecourt-next\" --startup", false}}) {
    SCOPED_TRACE(c.command);
    fs::create_directories(autostart());
    ASSERT_TRUE(platform::write_autostart_entry(former_entry, "Brindlecourt", "", {c.command, {}}));
    EXPECT_EQ(set_launch_at_login(false, exe), false);
    EXPECT_EQ(fs::exists(former_entry), !c.removed);
  }
}

// A plain file stands where the folder belongs. Reading must give an error here and not false,
// which would pass for "not registered".
TEST_F(LaunchAtLoginTest, UnusableAutostartFolderIsReported) {
  const auto exe = executable("apps/voxtane");
  fs::create_directories(autostart().parent_path());
  test::write_text_file(autostart(), "not a folder");
  auto on = set_launch_at_login(true, exe);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().rfind("Cannot open launch-at-login registration: ", 0), 0u) << on.error();
  auto read = read_login_registration(exe);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Cannot read launch-at-login registration: Not a directory");
}

// The file name decides, and case counts: the lowercase name has one former name, the capitalised
// one also has the lowercase spelling, and a suffix or all capitals gives none.
TEST(LaunchAtLoginNamesTest, FormerExecutablesAndOwnCommands) {
  struct Case {
    std::string path;
    std::vector<std::string> formers;
  };
  const Case cases[] = {
      {"/opt/v/voxtane", {"/opt/v/brindlecourt-next"}},
      {"/opt/v/Voxtane", {"/opt/v/brindlecourt-next", "/opt/v/voxtane"}},
      {"/opt/v/voxtane-beta", {}},
      {"/opt/v/VOXTANE", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> formers;
    for (const auto& path : former_executables(c.path)) formers.push_back(path.string());
    EXPECT_EQ(formers, c.formers) << c.path;
  }
  EXPECT_EQ(login_command("/opt/My Apps/voxtane"), "\"/opt/My Apps/voxtane\" --startup");
  EXPECT_TRUE(is_own_login_command("\"/opt/v/brindlecourt-next\" --startup", "/opt/v/Voxtane"));
  EXPECT_TRUE(is_own_login_command("\"/opt/v/voxtane\" --startup", "/opt/v/Voxtane"));
  EXPECT_TRUE(is_own_login_command("\"/opt/v/Voxtane\" --startup", "/opt/v/Voxtane"));
  // An own command needs both the --startup argument and the same folder; this line lacks the
  // first, the next one the second.
  EXPECT_FALSE(is_own_login_command("\"/opt/v/Voxtane\"", "/opt/v/Voxtane"));
  EXPECT_FALSE(is_own_login_command("\"/opt/w/brindlecourt-next\" --startup", "/opt/v/Voxtane"));
}

// Takes no path, so the entry is for the test binary itself, compared in its canonical form
// because that is what gets registered. The result works like an exit code, with 0 for success.
TEST_F(LaunchAtLoginTest, RegisterStartupRegistersTheRunningExecutable) {
  EXPECT_EQ(register_startup(), 0);
  auto running = platform::current_executable_path();
  ASSERT_TRUE(running);
  EXPECT_EQ(read_login_registration(fs::canonical(*running)), true);

  // A registration that cannot be written gives 1.
  fs::remove_all(autostart());
  test::write_text_file(autostart(), "");
  EXPECT_EQ(register_startup(), 1);
}

// Hidden=true switches an entry off. It has to move along with the registration, or a user who had
// turned the start at login off would find it on again.
TEST_F(LaunchAtLoginTest, TheFormerRegistrationIsCarriedOverWithItsApproval) {
  const auto exe = executable("apps/voxtane");
  const auto former_entry = autostart() / "brindlecourt-next.desktop";
  fs::create_directories(autostart());
  ASSERT_TRUE(platform::write_autostart_entry(former_entry, "Brindlecourt", "",
                                              {login_command(temp_ / "apps" / "brindlecourt-next"), {"Hidden=true"}}));
  EXPECT_EQ(reconcile_launch_at_login(exe), true);
  EXPECT_FALSE(fs::exists(former_entry));
  auto carried = platform::read_autostart_entry(entry());
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ((*carried)->command, login_command(exe));
  EXPECT_EQ((*carried)->approval, std::vector<std::string>{"Hidden=true"});
  EXPECT_FALSE((*carried)->enabled());
}

// An entry that starts a program in another folder is neither moved nor counted, so the result is
// false and no new entry appears.
TEST_F(LaunchAtLoginTest, AFormerEntryOfAnotherInstallationStays) {
  const auto exe = executable("apps/voxtane");
  const auto former_entry = autostart() / "brindlecourt-next.desktop";
  fs::create_directories(autostart());
  ASSERT_TRUE(platform::write_autostart_entry(former_entry, "Brindlecourt", "",
                                              {"\"/elsewhere/brindlecourt-next\" --startup", {}}));
  EXPECT_EQ(reconcile_launch_at_login(exe), false);
  EXPECT_TRUE(fs::exists(former_entry));
  EXPECT_FALSE(fs::exists(entry()));
}

// The entry already has the current file name and only its command may be out of date. A command
// for a former executable in the same folder is rewritten; one for a different folder stays as it
// was and gives false.
TEST_F(LaunchAtLoginTest, AnEntryOfAFormerExecutableBesideIsRePointed) {
  const auto exe = executable("apps/Voxtane");
  struct Case {
    std::string command;
    bool registered;
  };
  const Case cases[] = {
      {login_command(temp_ / "apps" / "voxtane"), true},
      {login_command(temp_ / "apps" / "brindlecourt-next"), true},
      {login_command(exe), true},
      {"\"/elsewhere/voxtane\" --startup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::create_directories(autostart());
    ASSERT_TRUE(platform::write_autostart_entry(entry(), "Voxtane", "", {c.command, {}}));
    EXPECT_EQ(reconcile_launch_at_login(exe), c.registered);
    auto now = platform::read_autostart_entry(entry());
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->command, c.registered ? login_command(exe) : c.command);
  }
}

// An empty result means the state could not be found out, for a relative path or an unusable
// folder, and keeps that apart from false, which means not registered.
TEST_F(LaunchAtLoginTest, AReconcileThatCannotTellGivesNothing) {
  EXPECT_EQ(reconcile_launch_at_login("relative/voxtane"), std::nullopt);
  const auto exe = executable("apps/voxtane");
  fs::create_directories(autostart().parent_path());
  test::write_text_file(autostart(), "not a folder");
  EXPECT_EQ(reconcile_launch_at_login(exe), std::nullopt);
}

}  // namespace
}  // namespace vx::app

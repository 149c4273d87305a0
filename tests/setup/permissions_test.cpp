/*
 * Checks the permission rows of the setup screen on a platform that has nothing to grant: their
 * texts and JSON, the refusal of unknown names, the assistant's events and the opening of the
 * sound settings. The two outcome helpers flatten a result to a string, so a success and an error
 * are compared in the same way. The pane test puts shell scripts in temporary folders and hands
 * those folders over as the search path, so its outcome does not depend on the desktop programs
 * installed. Because a started program runs on its own, that test polls for the file the script
 * leaves behind.
 */
#include "setup/permissions.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

TEST(PermissionStatusEncoding, TheConsoleValueHasItsKeysSortedAndAnErrorPassesThrough) {
  // The flags are left untouched, so the expected JSON also pins their defaults: granted is true,
  // the other four are false.
  PermissionStatus status;
  status.kind = "microphone";
  status.title = "Allow Voxtane to use the microphone";
  status.body = "Switch Voxtane on in the Microphone list.";
  status.staleHint = "Already on but not hearing you?";
  auto value = encode_permission_status(status);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(json::write_compact(*value),
            R"({"assistantOpen":false,"body":"Switch Voxtane on in the Microphone list.","canReset":false,)"
            R"("draggable":false,"granted":true,"kind":"microphone","required":false,)"
            R"("staleHint":"Already on but not hearing you?","title":"Allow Voxtane to use the microphone"})");

  // A failed lookup goes through the same call, and its text must come out unchanged instead of
  // wrapped in a JSON value.
  const Result<PermissionStatus> unknown = fail(std::string("Unknown permission: camera."));
  auto refused = encode_permission_status(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown permission: camera.");
}

}  // namespace
}  // namespace vx::setup

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes through permission_status_value, which keeps the order kind, required, granted and so on,
// unlike the sorted keys above. A comparison therefore covers the key order too.
std::string outcome(const Result<PermissionStatus>& r) { return r ? json::write_compact(permission_status_value(*r)) : r.error(); }
std::string outcome(const Result<>& r) { return r ? "ok" : r.error(); }

TEST(PermissionScreen, EveryRowIsGrantedAndNotRequiredWithItsTexts) {
  // The bytes \xc2\xa0 are a UTF-8 non-breaking space, which keeps "click" and "+" on one line.
  // The hex escape ends at the plus; a hex digit in that place would be read as part of the
  // escape.
  EXPECT_EQ(outcome(permission_status("accessibility")),
            "{\"kind\":\"accessibility\",\"required\":false,\"granted\":true,\"assistantOpen\":false,"
            "\"title\":\"Allow Voxtane to paste\",\"body\":\"Switch Voxtane on in the list. If it isn't listed, "
            "click\xc2\xa0+ under the list and choose Voxtane in Applications, or drag this icon into the list.\","
            "\"staleHint\":\"Already on but not working?\",\"canReset\":false,\"draggable\":true}");
  EXPECT_EQ(outcome(permission_status("system_audio")),
            "{\"kind\":\"system_audio\",\"required\":false,\"granted\":true,\"assistantOpen\":false,"
            "\"title\":\"Allow Voxtane to record system audio\",\"body\":\"Switch Voxtane on under System Audio "
            "Recording Only. If it isn't listed, click\xc2\xa0+ under that list and choose Voxtane in Applications, "
            "or drag this icon in.\",\"staleHint\":\"Already on but not recording?\",\"canReset\":false,"
            "\"draggable\":true}");
  EXPECT_EQ(outcome(permission_status("microphone")),
            "{\"kind\":\"microphone\",\"required\":false,\"granted\":true,\"assistantOpen\":false,"
            "\"title\":\"Allow Voxtane to use the microphone\",\"body\":\"Switch Voxtane on in the Microphone list.\","
            "\"staleHint\":\"Already on but not hearing you?\",\"canReset\":false,\"draggable\":false}");
  // Kinds match exactly: a capital, a trailing space or an empty name is unknown. The name is
  // quoted as given, so the empty one yields "Unknown permission: ."
  for (const char* kind : {"Microphone", "", "camera", "microphone "}) {
    EXPECT_EQ(outcome(permission_status(kind)), fmt::format("Unknown permission: {}.", kind));
    EXPECT_EQ(outcome(permission_reset(kind)), fmt::format("Unknown permission: {}.", kind));
  }
  // Known kinds get past the name check and reach the platform refusal. Looping over the table
  // itself covers rows that are added later.
  for (const PermissionEntry& row : permission_table()) {
    EXPECT_EQ(outcome(permission_reset(row.kind)), "This permission is needed only on macOS.");
  }
}

TEST(PermissionScreen, TheAssistantChecksTheRowFirstAndSendsOneEventPerAction) {
  std::vector<PermissionStatus> sent;
  const auto emit = [&sent](const PermissionStatus& status) -> Result<> {
    sent.push_back(status);
    return {};
  };
  // Both the kind and the action are wrong here, and the kind is the one reported. The next two
  // calls have a known kind, so they reach the action check, which is case-sensitive.
  EXPECT_EQ(outcome(permission_assistant("camera", "toggle", emit)), "Unknown permission: camera.");
  EXPECT_EQ(outcome(permission_assistant("microphone", "toggle", emit)), "Unknown permission assistant action.");
  EXPECT_EQ(outcome(permission_assistant("microphone", "Open", emit)), "Unknown permission assistant action.");
  EXPECT_TRUE(sent.empty());
  // Opening and closing both answer with the plain status, so assistantOpen stays false even after
  // "open".
  const std::string status = outcome(permission_status("microphone"));
  EXPECT_EQ(outcome(permission_assistant("microphone", "open", emit)), status);
  EXPECT_EQ(outcome(permission_assistant("microphone", "close", emit)), status);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  // An event that cannot be delivered fails the whole call, with the emitter's own text.
  const auto failing = [](const PermissionStatus&) -> Result<> { return fail(std::string("The window is gone.")); };
  EXPECT_EQ(outcome(permission_assistant("accessibility", "open", failing)), "The window is gone.");
}

// Whether this process has a child that ended and was not reaped.
bool has_zombie_child() {
  const std::string own = std::to_string(::getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one. In "42 (a) b) Z 7", skipping that ")" and the space after it
    // leaves "Z 7": state Z, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (state == "Z" && parent == own) return true;
  }
  return false;
}

TEST(PermissionScreen, TheMicrophonePaneOpensTheSoundSettingsFoundOnThePath) {
  test::TempDir tmp;
  const fs::path first = tmp / "first";
  const fs::path second = tmp / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  const fs::path record = tmp / "arguments";
  // The script records its own path and its arguments, each followed by "|", since printf repeats
  // its format for every argument. It writes to a ".part" file and renames it, so a reader that
  // sees the record sees it complete.
  const auto stand_in = [&](const fs::path& folder, std::string_view name) {
    const fs::path program = folder / name;
    test::write_text_file(program, fmt::format("#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '{}.part'\nmv '{}.part' '{}'\n",
                                               record.string(), record.string(), record.string()));
    fs::permissions(program, fs::perms::owner_all);
  };
  stand_in(second, "pavucontrol");
  const std::string search = first.string() + ":" + second.string();

  // A known row without a pane and a misspelt kind give the same refusal.
  EXPECT_EQ(outcome(open_permission_settings("accessibility", search)),
            "This permission pane is unavailable on this platform.");
  EXPECT_EQ(outcome(open_permission_settings("Microphone", search)),
            "This permission pane is unavailable on this platform.");
  EXPECT_FALSE(fs::exists(record));

  // pavucontrol alone, then gnome-control-center first.
  ASSERT_EQ(outcome(open_permission_settings("microphone", search)), "ok");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, 10s));
  EXPECT_EQ(test::read_text_file(record), (second / "pavucontrol").string() + "|");
  // Without this the next wait would be satisfied at once by the record of the first run.
  fs::remove(record);
  stand_in(first, "gnome-control-center");
  ASSERT_EQ(outcome(open_permission_settings("microphone", search)), "ok");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, 10s));
  EXPECT_EQ(test::read_text_file(record), (first / "gnome-control-center").string() + "|sound|");
  // Both are reaped by the application, not left for the next look.
  EXPECT_TRUE(test::wait_until([] { return !has_zombie_child(); }, 10s));

  // That folder was not created, so a missing search folder counts as one without programs.
  EXPECT_EQ(outcome(open_permission_settings("microphone", (tmp / "empty").string())),
            "Neither gnome-control-center nor pavucontrol was found to open the sound settings.");
  // Found but not startable: the system's text.
  fs::remove(first / "gnome-control-center");
  // The file exists and is executable, but its interpreter does not exist, so starting it fails
  // with "No such file or directory". pavucontrol still stands in the second folder, which shows
  // that a failed start is returned and the next program is not tried.
  test::write_text_file(first / "gnome-control-center", "#!/nonexistent/interpreter\n");
  fs::permissions(first / "gnome-control-center", fs::perms::owner_all);
  EXPECT_EQ(outcome(open_permission_settings("microphone", search)), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vx::setup

// The main window's pages in the real application: xdotool presses keys and clicks on the real
// window under a private X server, and the test reads what the window shows from screenshots and
// what the application keeps from its files and the console client. Every page leaves a screenshot
// among the test artefacts.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/dictation_desktop.hpp"
#include "support/main_window.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

nlohmann::json stored_settings(const fs::path& data_dir) {
  auto file = nlohmann::json::parse(file_bytes(data_dir / "settings.json"), nullptr, false);
  return file.is_object() && file.contains("settings") ? file["settings"] : nlohmann::json();
}

// The page list's order.
enum Page {
  kDictation = 0, kHistory = 1, kMeetings = 2, kSettings = 3, kModels = 4, kAi = 5, kVocabulary = 6, kDiagnostics = 7,
  kReport = 8
};

TEST(DesktopMainWindowPages, SettingsTypedAndSavedReachTheFileAndARefusalStaysBesideItsField) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  desk.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk.start_app({}));
  MainWindow window(desk);

  // The shortcut page lands in the shortcut box; the keys pressed there are the new shortcut.
  ASSERT_TRUE(window.open("shortcuts"));
  // A focused field has a focus-coloured border; a clicked button has none, so after a click on
  // Save this holds only once a page opened by name has put the focus in its first field.
  const auto focus_on_a_field = [](const RgbImage& image) {
    return find_colour(image, kFocus, kSidebarWidth, 0, image.width, image.height).pixels > 300;
  };
  std::string hotkey;
  // On a busy machine the web process can miss a key of the chord or the click on Save: the
  // whole step is given again, since typing and saving the same shortcut twice changes nothing.
  for (int attempt = 0; attempt < 3 && hotkey != "Ctrl+Alt+K"; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(window.open("shortcuts"));
    }
    ASSERT_TRUE(window.wait_for(focus_on_a_field)) << "the shortcut box never took the focus";
    window.keys({"ctrl+alt+k"});
    auto save = window.enabled_save_button();
    ASSERT_TRUE(save) << "the change did not enable Save";
    if (attempt == 0) window.keep("settings-shortcut-typed");
    window.click(save->centre_x(), save->centre_y());
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && hotkey != "Ctrl+Alt+K") {
      const auto settings = stored_settings(desk.data_dir());
      hotkey = settings.is_object() ? settings.value("hotkey", "") : "";
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(hotkey, "Ctrl+Alt+K");
  window.keep("settings-saved");

  // The microphone page lands on its first control: the device list, then the cue and preview
  // switches, then the auto-stop seconds. A cue change and an auto-stop past the limit go together.
  const std::string before = file_bytes(desk.data_dir() / "settings.json");
  ASSERT_FALSE(stored_settings(desk.data_dir()).value("audioCues", true));
  ASSERT_EQ(desk.cli({"open", "microphone"}).code, 0);
  ASSERT_TRUE(window.wait_for(focus_on_a_field)) << "the microphone page did not take the focus";
  // Enter saves from a field; it comes in the same stream as the typed digits, after them.
  window.keys({"Tab", "space", "Tab", "Tab", "ctrl+a"});
  window.type("301");
  window.keys({"Return"});
  auto refused = window.wait_for([](const RgbImage& image) {
    return find_colour(image, kDanger, kSidebarWidth, 0, image.width, image.height).pixels > 150;
  });
  ASSERT_TRUE(refused) << "no refusal showed";
  window.keep("settings-refused");
  // The sentence sits with its field, below the save bar, not on the form as a whole.
  const Box danger = find_colour(*refused, kDanger, kSidebarWidth, 0, refused->width, refused->height);
  const Box bar = find_colour(*refused, kPine, kSidebarWidth + 10, 0, refused->width, 200, 4);
  EXPECT_GT(danger.top, bar.bottom + 20);
  EXPECT_EQ(file_bytes(desk.data_dir() / "settings.json"), before) << "a refused save changed the file";
  EXPECT_EQ(desk.state()["settings"]["autoStopSeconds"], 0);

  // Nothing was lost: the cue change is still in the form and goes with the corrected value.
  // Enter left the focus in the auto-stop field: the page has moved it once the focused field is
  // another one.
  const Box typed_in = find_colour(*refused, kFocus, kSidebarWidth, 0, refused->width, refused->height);
  ASSERT_GT(typed_in.pixels, 300u);
  ASSERT_EQ(desk.cli({"open", "microphone"}).code, 0);
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) {
    const Box now = find_colour(image, kFocus, kSidebarWidth, 0, image.width, image.height);
    return now.pixels > 300 && std::abs(now.top - typed_in.top) > 20;
  })) << "the microphone page did not take the focus again";
  window.keys({"Tab", "Tab", "Tab", "ctrl+a"});
  window.type("45");
  window.keys({"Return"});
  nlohmann::json settings;
  const auto saved_by = Clock::now() + 30s;
  while (Clock::now() < saved_by) {
    settings = stored_settings(desk.data_dir());
    if (settings.is_object() && settings.value("autoStopSeconds", 0) == 45) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(settings.value("autoStopSeconds", 0), 45);
  EXPECT_TRUE(settings.value("audioCues", false));
  EXPECT_EQ(settings.value("hotkey", ""), "Ctrl+Alt+K");
  auto cleared = window.wait_for([](const RgbImage& image) {
    return find_colour(image, kDanger, kSidebarWidth, 0, image.width, image.height).pixels < 50;
  });
  EXPECT_TRUE(cleared) << "the refusal stayed after the field was corrected";
  window.keep("settings-corrected");
}

TEST(DesktopMainWindowPages, TheDictationPageFollowsADictationFromTheConsoleAndEveryPageShows) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", "Send the notes to the team today.");
  const std::string expected = DictationDesktop::expected_text(wav);
  ASSERT_FALSE(expected.empty());
  desk.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
  MainWindow window(desk);
  ASSERT_TRUE(window.open("dictation"));

  // Idle: only the Start button is pine in the page.
  auto idle = window.wait_for([](const RgbImage& image) {
    return find_colour(image, kPine, kSidebarWidth + 10, 60, image.width, image.height, 4).pixels > 500;
  });
  ASSERT_TRUE(idle);
  const std::size_t idle_pine = find_colour(*idle, kPine, kSidebarWidth + 10, 60, idle->width, idle->height, 4).pixels;
  window.keep("dictation-idle");

  const ClientRun started = desk.cli({"invoke", "start_dictation"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
    return find_colour(image, kListening, kSidebarWidth, 0, image.width, image.height).pixels > 50;
  })) << "the page never showed the dictation listening";
  window.keep("dictation-listening");
  ASSERT_TRUE(desk.wait_for_state([&](const nlohmann::json& s) { return s.value("interimText", "") == expected; }, 60s));
  const ClientRun stopped = desk.cli({"invoke", "stop_dictation"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  auto done = desk.wait_for_state(
      [](const nlohmann::json& s) { return s.value("state", "") == "idle" && !s.value("outputText", "").empty(); }, 60s);
  ASSERT_TRUE(done);

  // The result: the listening dot is gone and the result's pine edge came with the Start button.
  auto result = window.wait_for([&](const RgbImage& image) {
    return find_colour(image, kListening, kSidebarWidth, 0, image.width, image.height).pixels == 0 &&
           find_colour(image, kPine, kSidebarWidth + 10, 60, image.width, image.height, 4).pixels > idle_pine + 200;
  });
  EXPECT_TRUE(result) << "the page never showed the result";
  window.keep("dictation-result");

  // Every other page, reached through the page list.
  const std::pair<Page, const char*> pages[] = {
      {kHistory, "history"}, {kMeetings, "meetings"}, {kSettings, "settings"}, {kModels, "models"}, {kAi, "ai"},
      {kVocabulary, "vocabulary"}, {kDiagnostics, "diagnostics"}, {kReport, "report"}};
  int at = kDictation;
  for (const auto& [page, name] : pages) {
    ASSERT_TRUE(window.go(at, page)) << name;
    at = page;
    // The page's own reads answer quickly; the look is kept once the window has settled.
    auto first = window.look();
    ASSERT_TRUE(first);
    std::vector<std::uint8_t> previous = first->pixels;
    window.wait_for([&](const RgbImage& image) {
      const bool same = image.pixels == previous;
      previous = image.pixels;
      return same;
    }, 10s);
    window.keep(std::string("page-") + name);
  }
}

// The report page: a report prepared, described in its notes and copied lands on the clipboard
// with those notes, indented, and nothing was sent.
TEST(DesktopMainWindowPages, TheReportPagePreparesAReportWhoseNotesGoWithItsCopy) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  desk.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk.start_app({}));
  MainWindow window(desk);
  // The console opens settings pages only: the report page is reached through the page list.
  ASSERT_TRUE(window.open("dictation"));
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
    return find_colour(image, kPine, 0, 110, kSidebarWidth, image.height, 4).pixels >= 500;
  }));
  ASSERT_TRUE(window.go(kDictation, kReport));
  const auto pine_below = [](const RgbImage& image, int top) {
    return find_colour(image, kPine, kSidebarWidth + 10, top, image.width, image.height, 4);
  };
  // The page's only main button until a report is prepared.
  auto page = window.wait_for([&](const RgbImage& image) { return pine_below(image, 60).pixels > 500; });
  ASSERT_TRUE(page) << "the report page never showed its Prepare button";
  window.keep("report-page");
  const Box prepare = pine_below(*page, 60);
  window.click(prepare.centre_x(), prepare.centre_y());
  // Prepared: the notes and the review came below the button.
  auto prepared = window.wait_for([&](const RgbImage& image) {
    return image.height > prepare.bottom + 300 && image.pixels != page->pixels;
  });
  ASSERT_TRUE(prepared);
  // Short and without spaces: a space that reaches the page instead of the field scrolls it.
  const std::string notes = "Froze.";
  const std::string copied_notes = "  \"notes\": \"" + notes + "\",\n";
  const auto pasted = [] {
    platform::ProcessCommand c;
    c.program = "xclip";
    c.arguments = {"-o", "-selection", "clipboard"};
    auto done = platform::run_to_completion(c, 10s);
    return done && done->status.success() ? done->output : std::string();
  };
  std::string copied;
  // A busy web process may drop a click or a key: the whole step is given again, since typing the
  // same notes into the cleared field and copying twice changes nothing.
  for (int attempt = 0; attempt < 3 && copied.find(copied_notes) == std::string::npos; ++attempt) {
    // The notes field lies right below the button: its label, then the field.
    window.click(prepare.left + 20, prepare.bottom + 80);
    window.keys({"ctrl+a", "BackSpace"});
    window.type(notes);
    // Copy waits until Send (the second main button, enabled by the notes) shows and has stayed in
    // place for three looks. Only the button is compared: the field's caret blinks, and on a slow
    // machine three whole looks never fall within one of its phases.
    std::optional<Box> send;
    std::optional<Box> previous;
    int same_looks = 0;
    window.wait_for([&](const RgbImage& image) {
      const Box below = pine_below(image, prepare.bottom + 100);
      const bool same = previous && previous->left == below.left && previous->top == below.top &&
                        previous->right == below.right && previous->bottom == below.bottom &&
                        previous->pixels == below.pixels;
      same_looks = same ? same_looks + 1 : 0;
      previous = below;
      if (below.pixels < 300 || same_looks < 3) return false;
      send = below;
      return true;
    }, 20s);
    if (!send) continue;
    if (attempt == 0) window.keep("report-notes");
    // Copy sits left of Send.
    window.click(send->left - 30, send->centre_y());
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && copied.find(copied_notes) == std::string::npos) {
      copied = pasted();
      std::this_thread::sleep_for(50ms);
    }
  }
  window.keep("report-copied");
  ASSERT_NE(copied.find(copied_notes), std::string::npos) << copied;
  EXPECT_TRUE(copied.starts_with("{\n  \"schema\": 1,\n  \"kind\": \"bug\",\n")) << copied;
  EXPECT_TRUE(copied.ends_with("\n}")) << copied;
  desk.quit_app();
}

}  // namespace
}  // namespace vx::test

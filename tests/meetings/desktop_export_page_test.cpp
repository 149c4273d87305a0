// The exported HTML page in a real web view under a private X server: the policy lets the page
// use its own font and paper and nothing else.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "meetings/export_documents.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::meetings::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms until the limit. The check after the loop catches a file that appeared during
// the last sleep, and a zero limit still gets one look.
bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fs::exists(file);
}

TEST(DesktopExportPage, TheFontAndPaperLoadUnderThePageSecurityPolicy) {
  vx::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  vx::test::TempDir temp;
  MeetingDetail d;
  // The title, the script element and the javascript: link put markup from meeting data into the
  // page, which must still load without a policy violation.
  d.summary = {"m1", "Planning <review>", "2026-01-02T03:04:05Z", 150, "transcribed", true, true};
  d.notes = "## Agenda\n\n1. **Budget**\n2. Hiring <script>alert(1)</script> [link](javascript:x)\n\n| A | B |\n|---|---|\n| 1 | 2 |";
  d.transcript = "[0:05] You: Good morning, everyone.\n\n[0:12] Speaker 1: Morning! Shall we start?";
  auto page = render_meeting_document(d, "html");
  ASSERT_TRUE(page) << page.error();
  vx::test::write_text_file(temp / "page.html", *page);

  platform::ProcessCommand command;
  command.program = VX_TOOLS_DIR "/export_page_host";
  command.arguments = {(temp / "page.html").string(), (temp / "result.json").string()};
  // The host draws on the private display and keeps its home, cache and data inside the temporary
  // directory, away from the user's own profile.
  command.set_env("DISPLAY", display.display());
  command.set_env("HOME", temp.path().string());
  command.set_env("XDG_RUNTIME_DIR", temp.path().string());
  command.set_env("XDG_CACHE_HOME", (temp / "cache").string());
  command.set_env("XDG_DATA_HOME", (temp / "data").string());
  command.set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  auto host = platform::start_process(command);
  ASSERT_TRUE(host) << host.error().message;
  // The result file is the signal that the page has loaded; reading it earlier would fail.
  ASSERT_TRUE(wait_for_file(temp / "result.json", 60s)) << "the page did not finish loading";

  const auto result = nlohmann::json::parse(vx::test::read_text_file(temp / "result.json"));
  // value() returns its default for an absent key, so a missing fontReady, paper or policyActive
  // fails its check, while a missing violations list reads as empty.
  EXPECT_EQ(result.value("fontReady", false), true) << result.dump();
  EXPECT_EQ(result.value("paper", ""), "1254x1254") << result.dump();
  EXPECT_EQ(result.value("violations", nlohmann::json::array()), nlohmann::json::array()) << result.dump();
  EXPECT_EQ(result.value("policyActive", false), true) << result.dump();

  const auto window = display.wait_for_window("^Exported meeting page$", 10s);
  ASSERT_TRUE(window);
  const fs::path shot = temp / "export-page.ppm";
  ASSERT_TRUE(display.screenshot(*window, shot));
  const auto image = vx::test::RgbImage::read_ppm(shot);
  ASSERT_TRUE(image);
  // The sheet is off-white paper (#f9f7ef give or take its texture), framed by the page's #e5e5db.
  EXPECT_GT(image->count_near(0xf9, 0xf7, 0xef, 8), static_cast<std::size_t>(image->width * image->height / 5));
  // The frame is matched within 3 per channel, against 8 for the textured paper.
  EXPECT_GT(image->count_near(0xe5, 0xe5, 0xdb, 3), 1000u);
  vx::test::keep_artefact(shot, fs::path(VX_ARTEFACTS_DIR) / "export" / "export-page.ppm");

  // Removing the result file is the host's cue to exit, so this has to come after the screenshot;
  // the window would be gone otherwise.
  fs::remove(temp / "result.json");
  EXPECT_TRUE(host->wait_for(10s));
}

}  // namespace
}  // namespace vx::meetings::test

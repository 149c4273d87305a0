#include "commands/pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PagesTest, OnlyTheSixSettingsPagesAreShown) {
  std::vector<std::string> shown;
  // Notes the page before failing for "microphone", which is why that page still ends the list of
  // shown pages below.
  const ShowPage show = [&](const std::string& page) -> Result<> {
    shown.push_back(page);
    if (page == "microphone") return fail("The window could not be shown.");
    return {};
  };
  // Near misses on purpose: a capital letter, a trailing space and a singular form show that names
  // are matched exactly.
  for (const char* refused : {"Setup", "report", "", "dictation ", "meeting"}) {
    auto result = show_page(show, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), "Choose a settings page.") << refused;
  }
  EXPECT_TRUE(shown.empty());
  for (const char* page : {"setup", "meetings", "dictation", "shortcuts", "appearance"}) {
    EXPECT_TRUE(show_page(show, page)) << page;
  }
  // The window's own failure is the command's.
  EXPECT_EQ(show_page(show, "microphone").error(), "The window could not be shown.");
  EXPECT_EQ(shown, (std::vector<std::string>{"setup", "meetings", "dictation", "shortcuts", "appearance", "microphone"}));
}

TEST(PagesTest, PunctuationPagesByIdOrByWhatIsInstalled) {
  test::TempDir models;
  const std::string hub = "https://huggingface.co/Voxtane/";
  // With no id and an empty models folder, the v2 page is the default.
  EXPECT_EQ(punctuation_model_page(models.path(), std::nullopt).value(), hub + "voxtane-punct-v2");
  EXPECT_EQ(punctuation_model_page(models.path(), "voxtane-punct-v1").value(), hub + "voxtane-punct-v1");
  EXPECT_EQ(punctuation_model_page(models.path(), "voxtane-punct-v2").value(), hub + "voxtane-punct-v2");
  // An unknown id is refused instead of falling back to the default, and a full address is not
  // passed through.
  for (const char* unknown : {"", "voxtane-punct-v3", "Voxtane-punct-v1", "https://example.com"}) {
    auto page = punctuation_model_page(models.path(), std::string(unknown));
    ASSERT_FALSE(page) << unknown;
    EXPECT_EQ(page.error(), "Unknown punctuation package.");
  }
}

TEST(PagesTest, ThePageGoesToTheBrowserAsItsOneArgument) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path record = dir / "record";
  // The script writes to a temporary name and then renames it, so the record appears complete.
  // Waiting for the file to exist is then enough before reading it.
  test::write_text_file(dir / "bin" / "xdg-open",
                        "#!/bin/sh\n{ echo \"argc $#\"; for a in \"$@\"; do echo \"arg $a\"; done; } > '" +
                            record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  // The old PATH is kept behind the new folder because the script itself needs mv.
  test::ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));

  auto unknown = open_punctuation_model_page(dir / "models", std::string("nothing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown punctuation package.");
  EXPECT_FALSE(fs::exists(record)) << "a refused id opens nothing";

  ASSERT_TRUE(open_punctuation_model_page(dir / "models", std::nullopt));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, 10s));
  // "argc 1" shows that the address arrived whole, as a single argument with nothing added.
  EXPECT_EQ(test::read_text_file(record), "argc 1\narg https://huggingface.co/Voxtane/voxtane-punct-v2\n");
}

}  // namespace
}  // namespace vx::commands

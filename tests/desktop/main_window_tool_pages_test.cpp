// The AI, vocabulary and diagnostics pages and the Terms of Use gate in the real application:
// xdotool clicks and types into the real window under a private X server, OpenRouter and the
// maker's relay are the stand-in (reached through the test seam), the browser and file manager are
// the browser stand-in as xdg-open, the keyring is a private one; what the application kept is read
// back through `voxtane-cli` and its files. Every page leaves a screenshot among the test artefacts.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/dictation_desktop.hpp"
#include "support/keyring.hpp"
#include "support/main_window.hpp"
#include "support/test_ca.hpp"
#include "support/xvfb_display.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page list's order.
enum Page { kDictation = 0, kModels = 4, kAi = 5, kVocabulary = 6, kDiagnostics = 7 };
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pixels of a colour in the page, right of the page list and below the page title.
Box in_page(const RgbImage& image, Rgb colour, int tolerance = 4) {
  return find_colour(image, colour, kSidebarWidth + 10, 60, image.width, image.height, tolerance);
}
// The page's enabled main buttons (filled pine), below `top`.
Box main_buttons(const RgbImage& image, int top = 60) {
  return find_filled(image, kPine, kSidebarWidth + 10, top, image.width, image.height);
}

// The application with a private keyring, the OpenRouter stand-in and the browser stand-in as the
// xdg-open on its PATH.
class DesktopToolPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk_.ok());
    keyring_ = PrivateKeyring::start();
    ASSERT_TRUE(keyring_);
    ca_.write_pem(desk_.root() / "ca.pem");
    openrouter_ = std::make_unique<OpenRouterStandIn>(ca_);
    fs::create_directories(desk_.root() / "bin");
    fs::create_symlink(fs::path(VX_TOOLS_DIR) / "browser_standin", desk_.root() / "bin" / "xdg-open");
    const char* found = std::getenv("PATH");
    const std::string path = found != nullptr ? found : "/usr/bin:/bin";
    desk_.adjust_commands([this, path](platform::ProcessCommand& c) {
      keyring_->apply(c);
      c.set_env("PATH", (desk_.root() / "bin").string() + ":" + path);
      c.set_env("VOXTANE_TEST_CA_FILE", (desk_.root() / "ca.pem").string());
      c.set_env("VOXTANE_TEST_CONNECT_TO", openrouter_->connect_to());
      // A browser the user never looks at only writes the address down.
      if (idle_browser_) {
        c.set_env("VX_BROWSER_STANDIN", "record");
      } else {
        c.remove_env("VX_BROWSER_STANDIN");
      }
    });
  }
  void TearDown() override { desk_.quit_app(); }

  Json cli_json(std::vector<std::string> arguments) {
    const ClientRun run = desk_.cli(std::move(arguments));
    EXPECT_EQ(run.code, 0) << run.err;
    return run.code == 0 ? Json::parse(run.out, nullptr, false) : Json();
  }
  // What the browser stand-in was last started with.
  Json browser_report() const {
    const fs::path report = desk_.root() / "bin" / "xdg-open.json";
    return fs::exists(report) ? Json::parse(file_text(report), nullptr, false) : Json();
  }

  // Goes to a page through the page list (the console opens settings pages only) and waits until it
  // has put the focus on its first control, which starts at the left of the page.
  void land(MainWindow& window, Page from, Page to) {
    // The page list shows the current page once the window has drawn its first snapshot.
    ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
      return find_colour(image, kPine, 0, 110, kSidebarWidth, image.height, 4).pixels >= 500;
    }));
    ASSERT_TRUE(window.go(from, to)) << "page " << to;
    ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
      const Box ring = in_page(image, kFocus);
      return ring.pixels > 80 && ring.left < kSidebarWidth + 120;
    })) << "page " << to << " never took the focus";
  }

  DictationDesktop desk_;
  bool idle_browser_ = false;
  std::unique_ptr<PrivateKeyring> keyring_;
  TestCa ca_;
  std::unique_ptr<OpenRouterStandIn> openrouter_;
};

TEST_F(DesktopToolPages, TheAiPageSignsInDisconnectsAndKeepsARefusedFieldBesideItsBox) {
  desk_.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_);

  ASSERT_TRUE(window.open("dictation"));
  // Not connected: "Connect OpenRouter" is the page's only main button.
  ASSERT_NO_FATAL_FAILURE(land(window, kDictation, kAi));
  auto page = window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels > 1500; });
  ASSERT_TRUE(page) << "no Connect button";
  window.keep("ai-not-connected");
  const Box connect = main_buttons(*page);
  // The button starts its row; links of the same colour may follow it on the right.
  window.click(connect.left + 20, connect.centre_y());
  ASSERT_TRUE(wait_until([&] { return cli_json({"ai", "settings"}).value("connected", false); }, 60s))
      << "the sign-in never connected";
  // Connected: the main button gave way to "Connect again" and "Disconnect", which push the row's
  // pine link further right than the wait's one "Cancel the sign-in" does.
  window.point(kSidebarWidth / 2, 700);
  const bool settled = window.wait_for([&](const RgbImage& image) {
    const Box row = find_colour(image, kPine, kSidebarWidth + 10, connect.top, image.width, connect.bottom + 1, 4);
    return main_buttons(image).pixels < 1000 && row.pixels > 50 && row.left > connect.left + 240;
  }).has_value();
  window.keep("ai-connected");
  ASSERT_TRUE(settled) << "the page kept offering to connect";
  const Json browser = browser_report();
  ASSERT_EQ(browser["visits"].size(), 3u) << browser.dump();
  EXPECT_EQ(browser["visits"][2]["status"], 200) << browser.dump();
  EXPECT_TRUE(fs::exists(desk_.data_dir() / "openrouter-key.dpapi.json"));
  EXPECT_EQ(file_text(desk_.data_dir() / "openrouter-key.dpapi.json").find(kStandInConnectionKey), std::string::npos);

  // Disconnect: the page, chosen again, lands on "Connect again"; the next control is "Disconnect".
  ASSERT_NO_FATAL_FAILURE(land(window, kAi, kAi));
  window.keys({"Tab", "Return"});
  ASSERT_TRUE(wait_until([&] { return !fs::exists(desk_.data_dir() / "openrouter-key.dpapi.json"); }, 30s))
      << "the saved connection stayed";
  EXPECT_EQ(cli_json({"ai", "settings"}).value("connected", true), false);
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels > 1500; }))
      << "the page did not offer to connect again";
  window.keep("ai-disconnected");

  // Online processing without a model is refused, beside the model box, below the choice.
  const std::string before = fs::exists(desk_.data_dir() / "ai-settings.json")
                                 ? file_text(desk_.data_dir() / "ai-settings.json") : std::string("(none)");
  std::optional<RgbImage> refused;
  // A key the busy web process drops leaves nothing saved: the whole step is given again.
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(land(window, kAi, kAi));
    // Connect, the privacy link, then the processing choice; Down picks "Online with OpenRouter";
    // Enter in the model box saves the form.
    window.keys({"Tab", "Tab", "Down", "Tab", "Return"});
    refused = window.wait_for([](const RgbImage& image) { return in_page(image, kDanger, 6).pixels > 150; }, 10s);
  }
  ASSERT_TRUE(refused) << "no refusal showed";
  window.keep("ai-refused");
  // The sentence sits in the form, well below the connection card's buttons.
  EXPECT_GT(in_page(*refused, kDanger, 6).top, connect.bottom + 100);
  const std::string after = fs::exists(desk_.data_dir() / "ai-settings.json")
                                ? file_text(desk_.data_dir() / "ai-settings.json") : std::string("(none)");
  EXPECT_EQ(after, before) << "a refused save changed the AI settings";
  EXPECT_EQ(cli_json({"ai", "settings"}).value("backend", ""), "local");
}

// A sign-in waits for the browser with its cancel offered; cancelled, it is a notice, not a
// failure, nothing is stored and the page offers to connect again.
TEST_F(DesktopToolPages, TheSignInWaitsForTheBrowserUntilItIsCancelled) {
  idle_browser_ = true;
  desk_.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_);
  ASSERT_TRUE(window.open("dictation"));
  ASSERT_NO_FATAL_FAILURE(land(window, kDictation, kAi));
  auto page = window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels > 1500; });
  ASSERT_TRUE(page) << "no Connect button";
  const Box connect = main_buttons(*page);
  window.click(connect.left + 20, connect.centre_y());
  // Waiting: the browser was sent to the sign-in page, and "Cancel the sign-in" took the button's place.
  ASSERT_TRUE(wait_until([&] { return browser_report().is_object(); }, 30s)) << "no browser started";
  const std::string address = browser_report()["arguments"][0].get<std::string>();
  EXPECT_TRUE(address.starts_with("https://openrouter.ai/auth?")) << address;
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels < 1000; }));
  window.keep("ai-signing-in");
  window.click(connect.left + 20, connect.centre_y());
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels > 1500; }))
      << "the page did not offer to connect again";
  window.keep("ai-sign-in-cancelled");
  EXPECT_LT(in_page(*window.look(), kDanger, 6).pixels, 50u) << "a cancelled sign-in read as a failure";
  EXPECT_FALSE(fs::exists(desk_.data_dir() / "openrouter-key.dpapi.json"));
  EXPECT_EQ(cli_json({"ai", "settings"}).value("connected", true), false);
}

TEST_F(DesktopToolPages, TheVocabularyPageAddsAnEntryAndRemovesIt) {
  desk_.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_);
  const auto vocabulary = [&] { return cli_json({"vocabulary", "list"}); };
  ASSERT_EQ(vocabulary(), Json::array());

  // An empty list lands on "Add an entry"; the new row takes the focus in its heard box, and Enter
  // there saves the list.
  Json saved;
  for (int attempt = 0; attempt < 3 && saved.size() != 1; ++attempt) {
    ASSERT_TRUE(window.open("dictation"));
    ASSERT_NO_FATAL_FAILURE(land(window, kDictation, kVocabulary));
    if (attempt == 0) window.keep("vocabulary-empty");
    window.keys({"Return"});
    window.type("lumen quill");
    window.keys({"Tab"});
    window.type("LumenQuill");
    window.keys({"Return"});
    wait_until([&] { saved = vocabulary(); return saved.size() == 1; }, 10s);
    if (saved.size() != 1 && attempt < 2) {
      // A dropped key left a row the save refused or never sent: start again from the stored list.
      desk_.quit_app();
      ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
    }
  }
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["heard"], "lumen quill");
  EXPECT_EQ(saved[0]["written"], "LumenQuill");
  EXPECT_EQ(saved[0]["enabled"], true);
  EXPECT_EQ(saved[0]["scope"], nullptr);
  EXPECT_FALSE(saved[0].value("id", "").empty());
  window.keep("vocabulary-added");

  // The page lands in the entry's heard box; its Remove button is four controls on. The list is
  // saved by the page's one main button.
  bool removed = false;
  for (int attempt = 0; attempt < 3 && !removed; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(land(window, kVocabulary, kVocabulary));
    window.keys({"Tab", "Tab", "Tab", "Tab", "Return"});
    auto dirty = window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels > 1500; }, 10s);
    if (!dirty) continue;
    window.keep("vocabulary-removing");
    const Box save = main_buttons(*dirty);
    window.click(save.left + 20, save.centre_y());
    removed = wait_until([&] { return vocabulary() == Json::array(); }, 10s);
  }
  EXPECT_TRUE(removed) << vocabulary().dump();
  EXPECT_EQ(Json::parse(file_text(desk_.data_dir() / "vocabulary.json"))["entries"], Json::array());
  window.keep("vocabulary-removed");
}

TEST_F(DesktopToolPages, TheDiagnosticsPageReadsOutAndOpensTheDataFolder) {
  desk_.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_);
  ASSERT_TRUE(window.open("dictation"));
  ASSERT_NO_FATAL_FAILURE(land(window, kDictation, kDiagnostics));
  // The facts come from the same command the console's "diagnostics" runs.
  const ClientRun diagnostics = desk_.cli({"diagnostics"});
  ASSERT_EQ(diagnostics.code, 0) << diagnostics.err;
  EXPECT_NE(diagnostics.out.find("conservative-v1"), std::string::npos) << diagnostics.out;
  window.settled();
  window.keep("diagnostics");

  // The page lands on "Open the data folder": the file manager gets the folder as its one argument.
  window.keys({"Return"});
  ASSERT_TRUE(wait_until([&] { return browser_report().is_object(); }, 30s)) << "no file manager started";
  EXPECT_EQ(browser_report()["arguments"], Json::array({fs::canonical(desk_.data_dir()).string()}));

  // The models page: the local text model's and media support's state, and the library's rows, each
  // ruled off in the theme's line colour, once the library is read.
  ASSERT_TRUE(window.go(kDiagnostics, kModels));
  constexpr Rgb kLine{0xd9, 0xd3, 0xc3};
  EXPECT_TRUE(window.wait_for([&](const RgbImage& image) { return in_page(image, kLine, 2).pixels > 8000; }))
      << "the model library never showed";
  window.keep("models");
}

// The Terms of Use gate: a start refused for the terms shows the sentence without its code and,
// in place, the terms to read and their acceptance; accepting there is stored, and the next start
// is no longer refused for it.
TEST_F(DesktopToolPages, TheTermsGateIsSettledInPlaceOnTheDictationPage) {
  desk_.write_settings([](store::Settings& s) {
    s.termsAcceptedVersion = 0;
    s.termsAcceptedAt.reset();
  });
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_);
  // With the terms not accepted the application opens its first window by itself; a request that
  // meets that window half made is refused ("A window labelled "main" already exists."), so the
  // page is asked for until the window is there.
  ASSERT_TRUE(wait_until([&] { return desk_.cli({"open", "dictation"}).code == 0; }, 30s));
  // A page asked for while that first window still loads can be overtaken by the page it opens
  // with (setup): the request is repeated until the dictation page shows.
  std::optional<RgbImage> idle;
  for (int attempt = 0; attempt < 3 && !idle; ++attempt) {
    ASSERT_TRUE(window.open("dictation"));
    idle = window.wait_for([](const RgbImage& image) { return main_buttons(image).pixels > 1500; }, 10s);
  }
  ASSERT_TRUE(idle) << "no Start button";
  const Box start = main_buttons(*idle);
  // The action is the pine link right below the sentence.
  const auto action_below = [](const RgbImage& image) {
    const Box sentence = in_page(image, kDanger, 6);
    if (sentence.pixels < 150) return Box{};
    return find_colour(image, kPine, kSidebarWidth + 10, sentence.bottom + 2, image.width, sentence.bottom + 60, 4);
  };
  std::optional<RgbImage> refused;
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    window.click(start.left + 20, start.centre_y());
    refused = window.wait_for([&](const RgbImage& image) { return action_below(image).pixels > 50; }, 10s);
  }
  ASSERT_TRUE(refused) << "the start was not refused with the terms' action";
  window.keep("dictation-terms-refused");
  const Box link = action_below(*refused);
  bool accepted = false;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    window.click(link.left + 10, link.centre_y());
    // The acceptance's main button shows below the link.
    auto shown = window.wait_for(
        [&](const RgbImage& image) { return main_buttons(image, link.bottom + 20).pixels > 1500; }, 10s);
    if (!shown) continue;
    const Box accept = main_buttons(*shown, link.bottom + 20);
    if (attempt == 0) {
      window.keep("dictation-terms-offered");
      // The terms themselves come to read above the acceptance, in their paper-coloured box on the card.
      constexpr Rgb kPaper{0xf6, 0xf3, 0xea};
      const Box terms =
          find_colour(*shown, kPaper, kSidebarWidth + 60, link.bottom + 20, shown->width - 60, accept.top - 10, 2);
      EXPECT_GT(terms.pixels, 20000u) << "the Terms of Use were offered without their text";
    }
    window.click(accept.left + 20, accept.centre_y());
    accepted = wait_until([&] { return desk_.state()["settings"].value("termsAcceptedVersion", 0) == 1; }, 10s);
  }
  ASSERT_TRUE(accepted) << "the terms were not accepted";
  const Json at = desk_.state()["settings"]["termsAcceptedAt"];
  EXPECT_TRUE(at.is_string() && !at.get<std::string>().empty()) << at.dump();
  // Settled: the refusal went with the acceptance.
  EXPECT_TRUE(window.wait_for([](const RgbImage& image) { return in_page(image, kDanger, 6).pixels < 50; }, 10s));
  window.keep("dictation-terms-accepted");
  const ClientRun again = desk_.cli({"invoke", "start_dictation"});
  EXPECT_EQ(again.err.find("TERMS_REQUIRED"), std::string::npos) << again.err;
  (void)desk_.cli({"invoke", "cancel_dictation"});
}

}  // namespace
}  // namespace vx::test

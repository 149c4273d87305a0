// The setup page in the real application: a new user's first window leads through onboarding to
// the dictation page with nothing but clicks and keys, and a later visit's setup screen locates a
// models folder and FFmpeg through the GTK file chooser. Every step leaves a screenshot among the
// test artefacts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/estimates.hpp"
#include "models/install_site.hpp"
#include "models/models_folder.hpp"
#include "platform/process.hpp"
#include "setup/identity_bundle.hpp"
#include "support/dictation_desktop.hpp"
#include "support/main_window.hpp"
#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr Rgb kMuted{0x56, 0x63, 0x5b};  // hints and the profile cards' reasons
constexpr Rgb kWarn{0x8a, 0x5a, 0x00};   // readiness items that are not ready yet
constexpr std::string_view kRevision = "89abcdef0123456789abcdef0123456789abcdef";
// The step bar with its main button sits above this line of the page.
constexpr int kBarBottom = 200;

std::string file_bytes(const fs::path& path) { return fs::exists(path) ? read_text_file(path) : std::string(); }

json stored_settings(const fs::path& data_dir) {
  auto file = json::parse(file_bytes(data_dir / "settings.json"), nullptr, false);
  return file.is_object() && file.contains("settings") ? file["settings"] : json();
}

// Runs xdotool on the fixture's display (the test's DISPLAY while the fixture lives); its output.
std::optional<std::string> xdo(std::vector<std::string> arguments) {
  platform::ProcessCommand c;
  c.program = "xdotool";
  c.arguments = std::move(arguments);
  auto done = platform::run_to_completion(c, 30s);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

// The first visible window whose title matches, or nothing.
std::string window_named(const std::string& title) {
  auto found = xdo({"search", "--onlyvisible", "--name", title});
  return found && !found->empty() ? found->substr(0, found->find('\n')) : std::string();
}

// Brings the main window to the front again, as a click on it would.
bool activate_main_window() {
  std::string id;
  return wait_until([&] { return !(id = window_named("^Voxtane$")).empty(); }, 30s) &&
         xdo({"windowactivate", "--sync", id}).has_value();
}

// The pixels of a region, row by row, to compare two looks of one place.
std::vector<std::uint8_t> region(const RgbImage& image, int x0, int y0, int x1, int y1) {
  std::vector<std::uint8_t> out;
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
      out.insert(out.end(), p, p + 3);
    }
  }
  return out;
}

// Keeps the window's last look (MainWindow::look leaves it in the test's folder) as an artefact.
bool keep_last_look(const DictationDesktop& desk, const std::string& name) {
  const fs::path made = desk.root() / (name + ".png");
  platform::ProcessCommand convert;
  convert.program = "convert";
  convert.arguments = {(desk.root() / "look.ppm").string(), made.string()};
  auto done = platform::run_to_completion(convert, 30s);
  if (!done || !done->status.success()) return false;
  return keep_artefact(made, fs::path(VX_ARTEFACTS_DIR) / "desktop" / "pages" / (name + ".png"));
}

// The setup page's steps as a user walks them: the main button of the step bar is the only pine
// button above kBarBottom, and it is pine only while enabled.
class SetupWalk {
 public:
  explicit SetupWalk(MainWindow& window) : window_(window) {}

  std::optional<Box> enabled_main_button(std::chrono::milliseconds limit = 30s) {
    std::optional<Box> found;
    window_.wait_for([&](const RgbImage& image) {
      const Box box = find_colour(image, kPine, kSidebarWidth + 10, 0, image.width, kBarBottom, 4);
      if (box.pixels < 500) return false;
      found = box;
      return true;
    }, limit);
    return found;
  }

  // Clicks the step's main button once it is enabled and waits until the bar shows another step
  // (its counter changed) and has settled. A click that a busy web process drops is given again;
  // one that took effect is never repeated.
  bool advance() {
    auto button = enabled_main_button();
    if (!button) return false;
    auto before = window_.look();
    if (!before) return false;
    const auto bar = [](const RgbImage& image) { return region(image, kSidebarWidth, 0, image.width, kBarBottom); };
    const std::vector<std::uint8_t> was = bar(*before);
    for (int attempt = 0; attempt < 3; ++attempt) {
      window_.click(button->centre_x(), button->centre_y());
      bool moved = false;
      std::vector<std::uint8_t> previous;
      int same = 0;
      auto settled = window_.wait_for([&](const RgbImage& image) {
        const std::vector<std::uint8_t> now = bar(image);
        moved = moved || now != was;
        same = now == previous ? same + 1 : 0;
        previous = now;
        return moved && same >= 2 && now != was;
      }, 30s);
      if (settled) return true;
      if (moved) return false;
    }
    return false;
  }

 private:
  MainWindow& window_;
};

// The application's own models folder of a first run, and the served downloads: the text model
// for notes and the punctuation package, each pinned by the test's own table.
struct FirstRun {
  DictationDesktop desk{ModelsFolder::application};
  models::test_support::InstallSite site;
  std::unique_ptr<PulseDaemon> pulse = PulseDaemon::start();
  const std::string notes = "qwen3-4b-instruct-2507";

  FirstRun() {
    const std::string file(models::find_local_text_model(notes)->file.name);
    site.hub("local-text", notes, file, fmt::format("Test/{}", notes), kRevision, file, "notes-weights");
    for (const std::string name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
      site.hub("punctuation", "voxtane-punct-v2", name, "Voxtane/voxtane-punct-v2", kRevision, name, "punct " + name);
    }
    (void)site.table();
    fs::copy_file(site.tmp / "test-pins.tsv", desk.test_pins(), fs::copy_options::overwrite_existing);
    // A llama-server where the text engine looks for one, so that the installed notes model
    // counts as installed.
    const fs::path server = models::resolve_bundle_path(desk.models_dir(), models::kLlamaServerExe);
    fs::create_directories(server.parent_path());
    fs::copy_file(fs::path(VX_TOOLS_DIR) / "fake_llama_server", server);
    fs::permissions(server, fs::perms::owner_all);
    desk.adjust_commands([this](platform::ProcessCommand& c) {
      c.set_env("VOXTANE_TEST_CA_FILE", site.ca_file.string());
      c.set_env("VOXTANE_TEST_CONNECT_TO", site.server.connect_to());
      if (!pulse) return;
      c.set_env("PULSE_SERVER", pulse->server());
      c.set_env("PULSE_COOKIE", (pulse->folder() / "cookie").string());
      c.set_env("PULSE_CLIENTCONFIG", (pulse->folder() / "client.conf").string());
    });
  }

  std::size_t requests_for(std::string_view repository) const {
    std::size_t n = 0;
    for (const SeenRequest& request : site.server.requests()) {
      if (request.path.find(repository) != std::string::npos) ++n;
    }
    return n;
  }
};

TEST(DesktopSetupPages, ANewUserIsLedFromTheFirstWindowToTheDictationPage) {
  FirstRun run;
  ASSERT_TRUE(run.desk.ok());
  ASSERT_TRUE(run.pulse);
  DictationDesktop& desk = run.desk;
  // Hidden, as at login: a first run needs setup, so the setup page opens by itself.
  ASSERT_NO_FATAL_FAILURE(desk.start_app({}));
  ASSERT_TRUE(wait_until([] { return !window_named("^Voxtane$").empty(); }, 60s)) << "no window opened by itself";
  MainWindow window(desk);
  // The console only brings the window that opened to the front, at the page it shows.
  ASSERT_TRUE(window.open("setup"));
  SetupWalk walk(window);

  // The Terms of Use: Next waits for the box. The step's heading holds the focus; the text, then the box.
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
    return find_colour(image, kMuted, kSidebarWidth + 10, 0, image.width, kBarBottom).pixels > 100;
  })) << "the first window never showed the setup steps";
  window.keep("setup-1-terms");
  ASSERT_FALSE(walk.enabled_main_button(2s)) << "Next was offered before the terms were accepted";
  window.keys({"Tab", "Tab", "space"});
  ASSERT_TRUE(walk.enabled_main_button()) << "accepting the terms did not enable Next";
  window.keep("setup-1-terms-accepted");
  ASSERT_TRUE(walk.advance());

  // The profile: three cards with their reasons, and Custom. Light is the third.
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
    return find_colour(image, kMuted, kSidebarWidth + 10, kBarBottom, image.width, image.height).pixels > 1500;
  })) << "the profile cards never showed";
  window.keep("setup-2-profile");
  window.keys({"Tab", "Right", "Right"});
  ASSERT_TRUE(walk.enabled_main_button()) << "choosing a card did not enable Next";
  window.keep("setup-2-profile-light");
  ASSERT_TRUE(walk.advance());

  // The downloads of the choice: the speech model cannot be skipped; the punctuation package, the
  // first box, is.
  ASSERT_TRUE(walk.enabled_main_button()) << "the licence terms were never read";
  window.keys({"Tab", "space"});
  window.settled();
  window.keep("setup-3-downloads-of-the-choice");
  ASSERT_TRUE(walk.advance());
  // The confirmation stored the models and the queue.
  const auto progress = [&] {
    const fs::path file = desk.data_dir() / "setup-seen.json";
    return fs::exists(file) ? file_bytes(file) : std::string("absent");
  };
  EXPECT_EQ(progress().find("voxtane-punct-v2"), std::string::npos) << progress();

  // The microphone: the meter rests in silence and moves while the virtual microphone speaks.
  const auto meter = [](const RgbImage& image) {
    return find_colour(image, kPine, kSidebarWidth + 10, kBarBottom, image.width, image.height, 4);
  };
  auto silent = window.wait_for([&](const RgbImage& image) { return meter(image).pixels == 0; }, 10s);
  ASSERT_TRUE(silent);
  window.keep("setup-4-microphone-silent");
  const fs::path speech = DictationDesktop::speak(desk.root() / "speech.wav", "Testing the microphone for Voxtane setup.");
  std::optional<RgbImage> speaking;
  for (int attempt = 0; attempt < 5 && !speaking; ++attempt) {
    auto player = run.pulse->start_client("paplay", {std::string("--device=") + PulseDaemon::kMicrophoneInput, speech.string()});
    ASSERT_TRUE(player) << player.error();
    speaking = window.wait_for([&](const RgbImage& image) { return meter(image).pixels > 40; }, 8s);
    (void)player->wait_for(20s);
  }
  ASSERT_TRUE(speaking) << "the meter never moved while the microphone spoke";
  // The look that moved is the one kept: the meter may rest again a moment later.
  ASSERT_TRUE(keep_last_look(desk, "setup-4-microphone-speaking"));
  const Box bar = meter(*speaking);
  EXPECT_NE(region(*silent, bar.left - 2, bar.top - 2, bar.left + 400, bar.bottom + 3),
            region(*speaking, bar.left - 2, bar.top - 2, bar.left + 400, bar.bottom + 3));
  ASSERT_TRUE(walk.advance());

  // The permissions: every row is allowed here.
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) { return meter(image).pixels > 100; }))
      << "the permission rows never said they are allowed";
  window.keep("setup-5-permissions");
  ASSERT_TRUE(walk.advance());

  // The downloads: the notes model arrives; the skipped package is never asked for.
  const std::string weights_name(models::find_local_text_model(run.notes)->file.name);
  const fs::path weights = models::optional_model_dir(desk.models_dir(), run.notes) / weights_name;
  ASSERT_TRUE(wait_until([&] { return fs::exists(weights); }, 60s)) << progress();
  EXPECT_EQ(file_bytes(weights), "notes-weights");
  ASSERT_TRUE(wait_until([&] { return progress().ends_with(R"("downloads":[]})"); }, 60s)) << progress();
  window.settled();
  window.keep("setup-6-downloads");
  ASSERT_TRUE(walk.advance());

  // Finish: the dictation page, the first entry of the page list.
  window.keep("setup-7-finish");
  auto before = window.look();
  ASSERT_TRUE(before);
  const Box setup_entry = find_colour(*before, kPine, 0, 110, kSidebarWidth, before->height, 4);
  auto button = walk.enabled_main_button();
  ASSERT_TRUE(button);
  window.click(button->centre_x(), button->centre_y());
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) {
    const Box now = find_colour(image, kPine, 0, 110, kSidebarWidth, image.height, 4);
    return now.pixels >= 500 && now.centre_y() < setup_entry.centre_y() - 100;
  })) << "finishing did not lead to the dictation page";
  window.keep("setup-8-dictation");

  // What the application keeps: the terms, the profile and its models, setup seen.
  const ClientRun hardware = desk.cli({"invoke", "get_hardware_profile"});
  ASSERT_EQ(hardware.code, 0) << hardware.err;
  const json light = json::parse(hardware.out).at("recommendations").at("light");
  const json settings = stored_settings(desk.data_dir());
  EXPECT_EQ(settings.value("termsAcceptedVersion", 0), 1) << settings;
  EXPECT_FALSE(settings.value("termsAcceptedAt", "").empty()) << settings;
  EXPECT_EQ(settings.value("setupProfile", ""), "light") << settings;
  for (const char* key : {"asrModel", "cleanupModel", "notesModel"}) EXPECT_EQ(settings.at(key), light.at(key)) << key;
  EXPECT_EQ(progress(), R"({"seen":true,"profile":"light","downloads":[]})");
  EXPECT_EQ(run.requests_for("voxtane-punct-v2"), 0u);
  EXPECT_EQ(run.requests_for(fmt::format("Test/{}", run.notes)), 1u);
  desk.quit_app();
}

TEST(DesktopSetupPages, TheSetupScreenLocatesAModelsFolderAndFFmpegThroughTheFileChooser) {
  DictationDesktop desk(ModelsFolder::application);
  ASSERT_TRUE(desk.ok());
  const fs::path bundle = desk.root() / "bundle";
  const fs::path list = desk.root() / "identity-list.json";
  setup::test_support::lay_out_identity_bundle(bundle, list);
  // Two folders, so that the chooser's typing completion cannot carry the typed folder on into
  // its only subfolder.
  fs::create_directories(bundle / "licences");
  // VOXTANE_FFMPEG names a folder: FFmpeg resolves only once it is located.
  fs::create_directories(desk.root() / "no-ffmpeg");
  desk.adjust_commands([&](platform::ProcessCommand& c) {
    c.set_env("VOXTANE_TEST_IDENTITY_LIST", list.string());
    c.set_env("VOXTANE_FFMPEG", (desk.root() / "no-ffmpeg").string());
  });
  fs::create_directories(desk.data_dir());
  desk.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk.start_app({}));
  MainWindow window(desk);
  ASSERT_TRUE(window.open("setup"));

  // The five items come with the page, which holds the focus at their heading.
  const auto status = [&] {
    const ClientRun got = desk.cli({"invoke", "get_setup"});
    return got.code == 0 ? json::parse(got.out, nullptr, false) : json();
  };
  ASSERT_EQ(status().at("speech").at("state"), "missing");
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
    return find_colour(image, kWarn, kSidebarWidth + 10, 0, image.width, image.height).pixels > 150;
  })) << "the readiness items never showed";
  window.settled();
  window.keep("setup-screen");

  // Through the chooser: the location typed, then accepted.
  const auto choose = [&](const std::string& title, const fs::path& path) {
    const auto dialog = [&] { return window_named("^" + title + "$"); };
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = dialog()).empty(); }, 30s)) << "the chooser did not open";
    ASSERT_TRUE(xdo({"windowactivate", "--sync", id}));
    ASSERT_TRUE(xdo({"key", "--clearmodifiers", "ctrl+l"}));
    ASSERT_TRUE(xdo({"type", "--delay", "40", path.string()}));
    // The first Return may only take the typing completion's slash; the next one chooses.
    for (int attempt = 0; attempt < 3 && !dialog().empty(); ++attempt) {
      ASSERT_TRUE(xdo({"key", "--clearmodifiers", "Return"}));
      wait_until([&] { return dialog().empty(); }, 3s);
    }
    ASSERT_TRUE(dialog().empty()) << "the chooser stayed open";
    ASSERT_TRUE(activate_main_window());
  };
  // What is danger-coloured before anything was asked (the state's own error, if any).
  const auto danger = [](const RgbImage& image) {
    return find_colour(image, kDanger, kSidebarWidth, 0, image.width, image.height).pixels;
  };
  auto first = window.look();
  ASSERT_TRUE(first);
  const std::size_t danger_before = danger(*first);
  const fs::path paths_file = desk.models_dir() / "paths.json";
  const auto paths_text = [&] { return fs::exists(paths_file) ? file_bytes(paths_file) : std::string("absent"); };
  const std::string paths_before = paths_text();

  // A refused folder: one byte more in a model file. Its sentence shows; "paths.json" stays.
  const fs::path tokenizer = bundle / setup::test_support::kSmallDir / "tokenizer.bin";
  const std::string tokenizer_bytes = file_bytes(tokenizer);
  write_text_file(tokenizer, tokenizer_bytes + "!");
  window.keys({"Tab", "Return"});
  ASSERT_NO_FATAL_FAILURE(choose("Choose the models folder", bundle));
  auto refused = window.wait_for([&](const RgbImage& image) { return danger(image) > danger_before + 150; });
  ASSERT_TRUE(refused) << "the refusal never showed";
  window.keep("setup-screen-locate-refused");
  EXPECT_EQ(paths_text(), paths_before);
  EXPECT_EQ(status().at("speech").at("state"), "missing");

  // Items that read installed or ready are pine: the page has taken a located answer once more show.
  const auto pine = [](const RgbImage& image) {
    return find_colour(image, kPine, kSidebarWidth + 10, 0, image.width, image.height, 4).pixels;
  };
  const auto more_pine_than = [&](const std::optional<RgbImage>& before) {
    const std::size_t was = before ? pine(*before) : 0;
    return window.wait_for([&](const RgbImage& image) { return pine(image) > was + 100; }).has_value();
  };

  // The bundle as listed: the speech item is installed and the sentence is gone.
  auto before_models = window.look();
  write_text_file(tokenizer, tokenizer_bytes);
  window.keys({"Return"});
  ASSERT_NO_FATAL_FAILURE(choose("Choose the models folder", bundle));
  ASSERT_TRUE(wait_until([&] { return status().at("speech").at("state") == "installed"; }, 60s)) << status();
  EXPECT_NE(paths_text().find("moonshine_small_dir"), std::string::npos) << paths_text();
  EXPECT_TRUE(window.wait_for([&](const RgbImage& image) { return danger(image) < danger_before + 20; }))
      << "the refusal stayed after the folder was accepted";
  EXPECT_TRUE(more_pine_than(before_models)) << "the page never showed the speech model installed";
  window.settled();
  window.keep("setup-screen-models-located");

  // FFmpeg: the stand-in converter, chosen as a file.
  const fs::path tools = desk.root() / "converter";
  fs::create_directories(tools);
  fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "fake_ffmpeg.sh", tools / "ffmpeg");
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  ASSERT_EQ(status().at("mediaImport").at("state"), "missing");
  auto before_converter = window.look();
  window.keys({"Tab", "Return"});
  ASSERT_NO_FATAL_FAILURE(choose("Choose the FFmpeg program", tools / "ffmpeg"));
  ASSERT_TRUE(wait_until([&] { return status().at("mediaImport").at("state") == "installed"; }, 30s)) << status();
  EXPECT_EQ(file_bytes(desk.data_dir() / "converter.json"), json(fs::canonical(tools / "ffmpeg").string()).dump());
  EXPECT_TRUE(more_pine_than(before_converter)) << "the page never showed media import installed";
  window.settled();
  window.keep("setup-screen-ffmpeg-located");

  // Media support comes behind its licence step: the terms show, and nothing is installed yet.
  auto located = window.look();
  ASSERT_TRUE(located);
  const std::size_t pine_before = pine(*located);
  window.keys({"Tab", "Return"});
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) { return pine(image) > pine_before + 1000; }))
      << "the licence step of media support never showed";
  window.settled();
  window.keep("setup-screen-media-licence");
  EXPECT_FALSE(fs::exists(desk.data_dir() / "tools"));
  desk.quit_app();
}

}  // namespace
}  // namespace vx::test

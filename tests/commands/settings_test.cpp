/*
 * Checks that a settings save is all or nothing across the places it touches: the settings file,
 * the live snapshot, the X11 key grab and the autostart entry. A test sets the fixture's fields,
 * which the host's callbacks read as facts, then saves a changed copy of the default settings. It
 * then looks for the outcome in the file, the runtime, the X server and the call counters. Refused
 * and failed saves must leave those places as they were, while accepted ones must reach them. The
 * last test covers the comparison of two settings records on its own.
 */
#include "commands/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/settings.hpp"
#include "app/cli_rows.hpp"
#include "app/events.hpp"
#include "app/launch_at_login.hpp"
#include "app/runtime.hpp"
#include "app/shortcut.hpp"
#include "app/test_runtime.hpp"
#include "models/probes.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"
#include "platform/x11_connection.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_display.hpp"

// After the application's headers: X11 defines None and friends as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::VerifyOutcome;

// A file that cannot be opened gives nullopt and an empty file gives an empty string, so comparing
// two results also notices a file that disappeared. Binary mode keeps the comparison exact to the
// byte.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ASSERT macros return from this helper only. A failed key press is recorded as a fatal
// failure, but the calling test runs on to its next line.
void xdotool(std::vector<std::string> arguments) {
  platform::ProcessCommand command;
  command.program = "xdotool";
  command.arguments = std::move(arguments);
  auto done = platform::run_to_completion(command, 10s);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->status.success()) << done->output;
}

// Whether another X client can grab the combination now, that is, nobody holds it.
bool combination_free(KeySym key, unsigned int modifiers) {
  // The probe needs a connection of its own, because X refuses a key grab only when another client
  // holds the same combination. Without a connection the answer is false, so a broken display
  // fails the tests that expect a free key.
  auto other = platform::X11Connection::open();
  if (!other) return false;
  Display* x = other->get();
  // Has to exist before the grab: a refused XGrabKey comes back as an X error, and Xlib's default
  // handler for those ends the process.
  platform::X11ErrorTrap trap(x);
  XGrabKey(x, XKeysymToKeycode(x, key), modifiers, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  const bool free = trap.ok();
  // A successful probe takes the combination itself, so it gives it back at once. The XSync sends
  // the release to the server before the answer is used.
  if (free) XUngrabKey(x, XKeysymToKeycode(x, key), modifiers, DefaultRootWindow(x));
  XSync(x, False);
  return free;
}

// The application's save over a real Runtime, a real global shortcut on a private X server and
// the real XDG autostart entry; the model facts (install state, files, Granite's GPU), the program
// path and the detached starts are the test's.
class DesktopSettingsSave : public ::testing::Test {
 protected:
  // The private X server must be running before GlobalShortcut is built and grabs Ctrl+Space on
  // it. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    auto display = test::X11Display::start(false);
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    app::DictationServices services;
    services.start = [this](std::optional<app::FocusTarget>, std::uint64_t) -> Result<> {
      ++shortcut_starts;
      return {};
    };
    shortcut_ = std::make_unique<app::GlobalShortcut>(runtime_.shared(), events_, services);
    ASSERT_TRUE(shortcut_->register_hotkey("Ctrl+Space"));

    // An installed program somewhere a login entry may point at.
    program_ = dir_ / "opt" / "voxtane" / "voxtane";
    // The login entry test calls fs::canonical on this path, which throws unless the file exists,
    // so a real executable is copied there.
    fs::create_directories(program_.parent_path());
    fs::copy_file("/bin/true", program_);

    // The application's own host comes first and the assignments below replace single callbacks.
    // Whatever is not replaced, such as the hotkey and cursor callbacks given here, stays in use
    // during a save.
    host_ = *app::settings_save_host(
        runtime_.shared(), events_, [this](const std::string& hotkey) { return shortcut_->register_hotkey(hotkey); },
        [this] { ++cursor_destroyed; });
    host_.resources = &resources;
    host_.model_install_active = [this] { return install_active.load(); };
    host_.granite_gpu_problem = [this] { return granite_problem; };
    host_.granite_model_state = [this](const fs::path&) { return granite_ready ? VerifyOutcome::Ready : VerifyOutcome::Missing; };
    host_.speech_model_state = [this](const fs::path&, std::string_view id) {
      return ready_models.contains(std::string(id)) ? VerifyOutcome::Ready : VerifyOutcome::Missing;
    };
    // Both callbacks look in ready_models, so that one set holds the ids of installed speech
    // models and text models alike.
    host_.text_model_state = host_.speech_model_state;
    host_.program_path = [this]() -> Result<fs::path> { return program_; };
    host_.start_prewarm = [this] { ++prewarms; };
    host_.start_queued_setup_downloads = [this] { ++queued_starts; };
    events_->listen(std::string(app::kAppStateEvent), [this](std::string_view) { ++publishes; });
  }
  void TearDown() override {
    // The counters the callbacks write to are declared after shortcut_ and would be destroyed
    // before it. Ending the shortcut here means no key press can reach them late. The CPU flag
    // lives outside the fixture, so a value left by one test would carry over into the next.
    shortcut_.reset();
    store::cleanup_cpu_flag() = false;
  }

  Result<Answer> save(const store::Settings& settings) { return save_settings(host_, settings); }

  // Returns a copy made while the lock is held, so callers can compare it after the lock is gone.
  store::Settings live_settings() { return (*runtime_->main.lock())->settings; }
  fs::path settings_file() const { return runtime_->store().data_dir() / "settings.json"; }
  // Needs XDG_CONFIG_HOME to be set, since getenv gives null for an unset variable and no path can
  // be built from that.
  fs::path login_entry() const { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "voxtane.desktop"; }
  // Edits the live snapshot under its lock without going through a save, which is how a test puts
  // the application into a recording or listening state.
  void state(const std::function<void(app::AppSnapshot&)>& change) {
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    change(**main);
  }
  void write_ai_settings(ai::AiBackend backend, std::string model) {
    ai::AiSettings settings;
    settings.backend = backend;
    settings.model = std::move(model);
    const fs::path data = runtime_->store().data_dir();
    ASSERT_TRUE(ai::write_ai_settings_file(data, data / ai::kAiSettingsFileName, settings));
  }

  // Members are destroyed from the bottom up, so the order matters: the shortcut goes before the
  // event bus, runtime and display it works with, and the temporary folder goes last.
  test::TempDir dir_;
  std::unique_ptr<test::X11Display> display_;
  app::test::TestRuntime runtime_;
  std::shared_ptr<app::EventBus> events_ = std::make_shared<app::EventBus>();
  std::unique_ptr<app::GlobalShortcut> shortcut_;
  fs::path program_;
  SettingsSaveHost host_;

  // The fields from here on are what the host's callbacks answer with or count into. The defaults
  // describe a machine where nothing is installed or busy. In granite_problem, no value means the
  // card is usable, while an empty string is still a refusal, only without a reason.
  models::ResourceManager resources;
  std::atomic<bool> install_active = false;
  std::optional<std::string> granite_problem;
  bool granite_ready = false;
  std::set<std::string> ready_models;
  std::atomic<int> shortcut_starts = 0;
  int prewarms = 0;
  int queued_starts = 0;
  int cursor_destroyed = 0;
  std::atomic<int> publishes = 0;
};

// Runs one refused save per row against the same fixture, so each row must find the resting state
// again. Every row checks the exact error text as well as the file, live settings, shortcut, login
// entry and published events.
TEST_F(DesktopSettingsSave, ARefusalChangesNothing) {
  // A first save writes the file the refusals must leave alone.
  const store::Settings base = store::default_settings();
  ASSERT_TRUE(save(base));
  const auto file_before = read_file(settings_file());
  ASSERT_TRUE(file_before);

  struct Case {
    std::string name;
    std::function<void(store::Settings&)> change;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string notes_text(kRemoteNotesNeedSetup);
  // Some rows also fix which check answers first. The busy speech row asks for a model that is not
  // installed, yet expects the busy text; the row without a usable card has no Granite installed,
  // yet expects the card's problem. In the Notes row lfm2.5-1.2b is installed and lfm2.5-2.6b is
  // requested, so one text model does not stand in for another.
  const std::vector<Case> cases = {
      {"hotkey too long", [](store::Settings& s) { s.hotkey = std::string(129, 'A'); }, {},
       "Choose a valid shortcut (up to 128 characters)."},
      {"autoPaste while a meeting records", [](store::Settings& s) { s.autoPaste = false; },
       [this] { state([](app::AppSnapshot& live) { live.meetingRecording = true; }); },
       std::string(kFinishRecordingFirst)},
      {"autoPaste while listening", [](store::Settings& s) { s.autoPaste = false; },
       [this] { state([](app::AppSnapshot& live) { live.state = app::DictationState::Listening; }); },
       std::string(kFinishRecordingFirst)},
      {"remote Notes with the local AI backend", [](store::Settings& s) { s.notesModel = "openrouter"; },
       [this] { write_ai_settings(ai::AiBackend::local, "openai/gpt-5"); }, notes_text},
      {"remote Notes without an OpenRouter model", [](store::Settings& s) { s.notesModel = "openrouter"; },
       [this] { write_ai_settings(ai::AiBackend::openrouter, ""); }, notes_text},
      {"Notes by rules", [](store::Settings& s) { s.notesModel = "local-rules"; }, {}, notes_text},
      {"clean-up in the cloud", [](store::Settings& s) { s.cleanupModel = "openrouter"; }, {}, notes_text},
      {"unknown speech model", [](store::Settings& s) { s.asrModel = "whisper-huge-v9"; }, {}, notes_text},
      {"acceleration alone while a model installs",
       [](store::Settings& s) { s.textAcceleration = store::TextAcceleration::Cpu; }, [this] { install_active = true; },
       std::string(kModelInstallRunning)},
      {"acceleration alone while notes run", [](store::Settings& s) { s.textAcceleration = store::TextAcceleration::Cpu; },
       [this] { (*resources.resource_state())->text_job = "notes"; }, std::string(kLocalInferenceBusy)},
      {"speech model while dictation holds inference", [](store::Settings& s) { s.asrModel = "moonshine-small"; },
       [this] { (*resources.resource_state())->speech_job = "dictation"; }, std::string(kLocalInferenceBusy)},
      {"speech model not installed", [](store::Settings& s) { s.asrModel = "moonshine-small"; }, {},
       std::string(kInstallSpeechModelFirst)},
      {"clean-up model not installed", [](store::Settings& s) { s.cleanupModel = "lfm2.5-1.2b"; }, {},
       std::string(kInstallTextModelFirst)},
      {"Notes model not installed", [](store::Settings& s) { s.notesModel = "lfm2.5-2.6b"; },
       [this] { ready_models = {"lfm2.5-1.2b"}; }, std::string(kInstallTextModelFirst)},
      {"Granite without a usable card",
       [](store::Settings& s) { s.meetingAsrModel = std::string(store::kGraniteMeetingModel); },
       [this] { granite_problem = "No NVIDIA card here."; }, "No NVIDIA card here."},
      {"Granite refused without a reason",
       [](store::Settings& s) { s.meetingAsrModel = std::string(store::kGraniteMeetingModel); },
       [this] { granite_problem = ""; }, std::string(kGraniteUnavailable)},
      {"Granite not installed", [](store::Settings& s) { s.meetingAsrModel = std::string(store::kGraniteMeetingModel); },
       {}, std::string(kInstallGraniteFirst)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every refused record also asks for a new shortcut and launch at login.
    store::Settings next = base;
    // These two changes act outside the settings file, so a save that applied them before its last
    // check would leave a grab or a login entry behind.
    next.hotkey = "Ctrl+Alt+D";
    next.launchAtLogin = true;
    // Runs after the two assignments above, so in the first row the 129-character hotkey replaces
    // Ctrl+Alt+D and is the one that gets refused.
    c.change(next);
    if (c.arrange) c.arrange();
    // Only the difference counts, because the accepted save at the start may already have
    // published.
    const int publishes_before = publishes.load();

    auto saved = save(next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read_file(settings_file()), file_before);
    EXPECT_EQ(live_settings(), base);
    EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
    EXPECT_FALSE(fs::exists(login_entry()));
    EXPECT_EQ(publishes.load(), publishes_before);

    // Back to the resting state for the next case.
    state([](app::AppSnapshot& live) {
      live.meetingRecording = false;
      live.state = app::DictationState::Idle;
    });
    install_active = false;
    granite_problem.reset();
    ready_models.clear();
    // Most rows never wrote this file; fs::remove just returns false when there is nothing to
    // remove.
    fs::remove(runtime_->store().data_dir() / ai::kAiSettingsFileName);
    // The guard lives until the end of this iteration, so the resource state is free again before
    // the next row saves.
    auto held = resources.resource_state();
    ASSERT_TRUE(held);
    (*held)->text_job.reset();
    (*held)->speech_job.reset();
  }
  EXPECT_EQ(queued_starts, 0);
  // Asks the X server itself instead of trusting registered(): after all the refusals nobody may
  // hold Ctrl+Alt+D. Mod1Mask is the Alt key here.
  EXPECT_TRUE(combination_free(XK_d, ControlMask | Mod1Mask));
  xdotool({"key", "ctrl+space"});
  EXPECT_TRUE(test::wait_until([&] { return shortcut_starts.load() == 1; }, 10s)) << "the old shortcut still acts";
}

// Carries one record through several saves, so each step starts from what the previous one left,
// and the last save has real changes to undo.
TEST_F(DesktopSettingsSave, AcceptedChangesReachEveryPlace) {
  // While a meeting records only the look may change; a record equal to the current one is
  // accepted while a dictation listens.
  state([](app::AppSnapshot& live) { live.meetingRecording = true; });
  store::Settings next = store::default_settings();
  next.theme = store::Theme::Slate;
  next.cursorIndicator = false;
  auto saved = save(next);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->value().at("settings").at("theme"), "slate");
  EXPECT_EQ(live_settings(), next);
  EXPECT_EQ(cursor_destroyed, 1);
  state([](app::AppSnapshot& live) {
    live.meetingRecording = false;
    live.state = app::DictationState::Listening;
  });
  ASSERT_TRUE(save(next));
  // The count rises although the record is unchanged: the cursor window is dropped on each save
  // with cursorIndicator off, not only when the option changes.
  EXPECT_EQ(cursor_destroyed, 2);
  state([](app::AppSnapshot& live) { live.state = app::DictationState::Idle; });

  // Models, acceleration, retention, a new shortcut and launch at login, all at once.
  ready_models = {"moonshine-small", "parakeet-tdt-0.6b-v2", "lfm2.5-1.2b"};
  // Planted so that the later check on error proves an accepted save clears it.
  state([](app::AppSnapshot& live) { live.error = "an old error"; });
  next.cursorIndicator = true;
  next.asrModel = "moonshine-small";
  next.cleanupModel = "lfm2.5-1.2b";
  next.textAcceleration = store::TextAcceleration::Cpu;
  next.modelRetention = store::ModelRetention::Exit;
  // The spaces are deliberate: the file and the live settings must keep the text as typed, while
  // the shortcut is registered as Ctrl+Alt+D.
  next.hotkey = "Ctrl + Alt + D";
  next.launchAtLogin = true;
  saved = save(next);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(cursor_destroyed, 2) << "the cursor window stays with cursorIndicator on";
  auto stored = store::load_settings(runtime_->store().data_dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, next);
  EXPECT_EQ(live_settings(), next);
  EXPECT_FALSE((*runtime_->main.lock())->error.has_value());
  EXPECT_TRUE((*runtime_->main.lock())->capabilities.globalShortcut);
  EXPECT_TRUE(models::cleanup_cpu_forced());
  EXPECT_EQ(resources.retention_mirror(), store::ModelRetention::Exit);
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Alt+D");
  // The old grab must be released on the server as well, or no other program could use Ctrl+Space.
  EXPECT_TRUE(combination_free(XK_space, ControlMask));
  const auto entry = read_file(login_entry());
  ASSERT_TRUE(entry);
  // The entry has to name the resolved path of the program, so the expected command is built from
  // the canonical form of program_.
  EXPECT_NE(entry->find(app::login_command(fs::canonical(program_))), std::string::npos);

  // Without hotkey and launch at login both go back to their defaults.
  saved = save(store::default_settings());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
  EXPECT_FALSE(fs::exists(login_entry()));
  EXPECT_FALSE(models::cleanup_cpu_forced());
}

// Two saves with different spacing must each leave Ctrl+Space registered, and the real key press
// at the end shows that the grab still works after both.
TEST_F(DesktopSettingsSave, AHotkeyThatDiffersOnlyInSpacesKeepsTheShortcut) {
  store::Settings next = store::default_settings();
  next.hotkey = "Ctrl + Space";
  auto saved = save(next);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(live_settings().hotkey, "Ctrl + Space");
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
  next.hotkey = " Ctrl+Space";
  ASSERT_TRUE(save(next));
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
  xdotool({"key", "ctrl+space"});
  EXPECT_TRUE(test::wait_until([&] { return shortcut_starts.load() == 1; }, 10s));
}

TEST_F(DesktopSettingsSave, AFailedWriteTakesLaunchAtLoginAndTheNewShortcutBack) {
  ASSERT_TRUE(save(store::default_settings()));
  // A folder where the file goes cannot be replaced by a file, whoever the user is.
  fs::remove(settings_file());
  fs::create_directory(settings_file());
  store::Settings next = store::default_settings();
  next.launchAtLogin = true;
  next.hotkey = "Ctrl+Alt+D";
  // The record passes the checks and fails only at the file, so whatever the save did for the
  // shortcut and login entry must be undone. The error's wording is left open; it just may not be
  // empty.
  auto saved = save(next);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_FALSE(fs::exists(login_entry()));
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
  // The name in registered() could be right while the grab remained, so the server is asked
  // whether Ctrl+Alt+D is free.
  EXPECT_TRUE(combination_free(XK_d, ControlMask | Mod1Mask));
  EXPECT_EQ(live_settings(), store::default_settings());
  EXPECT_TRUE(fs::is_directory(settings_file()));
}

TEST_F(DesktopSettingsSave, TheFirstTermsAcceptanceStartsTheQueuedDownloadsOnce) {
  store::Settings next = store::default_settings();
  next.termsAcceptedVersion = 1;
  // A version number with a blank time is not an acceptance: the save succeeds, but neither the
  // downloads nor the prewarm start.
  next.termsAcceptedAt = " \t";
  ASSERT_TRUE(save(next));
  EXPECT_EQ(queued_starts, 0);
  EXPECT_EQ(prewarms, 0);

  next.termsAcceptedAt = "2026-12-01T10:00:00Z";
  ASSERT_TRUE(save(next));
  EXPECT_EQ(queued_starts, 1);
  EXPECT_EQ(prewarms, 1);

  next.theme = store::Theme::Slate;
  ASSERT_TRUE(save(next));
  EXPECT_EQ(queued_starts, 1);
  // Queued downloads start only at the step from not accepted to accepted. The prewarm runs again
  // on this later save, so the counts end at 1 and 2.
  EXPECT_EQ(prewarms, 2);
}

TEST(SettingsDifferTest, EveryFieldCounts) {
  const store::Settings base = store::default_settings();
  EXPECT_FALSE(settings_differ(base, base));
  // Includes changes that are easy to lose in a comparison: an empty termsAcceptedAt, one added
  // map entry, and a hotkey that differs by a single space although it registers the same
  // shortcut.
  std::vector<std::function<void(store::Settings&)>> changes = {
      [](store::Settings& s) { s.termsAcceptedAt = ""; },
      [](store::Settings& s) { s.microphone = "default"; },
      [](store::Settings& s) { s.componentAcknowledgments["a"] = "1"; },
      [](store::Settings& s) { s.proofreaderTrainingModels = {"openai/a"}; },
      [](store::Settings& s) { s.hotkey = "Ctrl +Space"; },
      [](store::Settings& s) { s.modelRetention = store::ModelRetention::Exit; },
  };
  for (const auto& change : changes) {
    // Starts from a fresh copy each time, so a change that went unnoticed cannot hide behind an
    // earlier one.
    store::Settings other = base;
    change(other);
    EXPECT_TRUE(settings_differ(base, other));
  }
}

}  // namespace
}  // namespace vx::commands

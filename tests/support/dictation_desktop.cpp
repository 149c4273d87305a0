/*
 * Runs the real application end to end on a private X display, with its settings, models and
 * runtime files in a temporary folder. The constructor prepares the display and models; settings,
 * a target window and the application are then started by separate calls, and tests poll the
 * client or the target's file for results. The application, the targets and the client get their
 * environment from `command`, which reads the members at that moment, so microphone, sound server
 * and adjustments must be set before the program that needs them starts. Children run in process
 * groups, which lets teardown end a terminal together with its shell.
 */
#include "support/dictation_desktop.hpp"
#include "vx_test_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/focus_target.hpp"
#include "models/pin_table.hpp"
#include "platform/files.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"

namespace vx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kToolsDir = VX_TOOLS_DIR;

// Runs a helper program to its end and hands back its standard output; a failure fails the test.
std::string run_helper(const fs::path& program, std::vector<std::string> arguments) {
  // The helper gets no variables from `command`: it runs outside the private desktop's
  // environment.
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = std::move(arguments);
  auto done = platform::run_to_completion(command, 120s);
  // A helper that cannot run, or passes the 120 seconds, gives an empty string. One that exits
  // with an error still returns what it printed. Both failures are non-fatal, so the caller goes
  // on.
  if (!done) {
    ADD_FAILURE() << "cannot run " << program << ": " << done.error();
    return {};
  }
  EXPECT_TRUE(done->status.success()) << program << " failed:\n" << done->output;
  return done->output;
}

// A missing file reads as empty text, which lets the polling methods ask before the other program
// has created it.
std::string file_text(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  return read_text_file(path);
}

}  // namespace

DictationDesktop::DictationDesktop(ModelsFolder models) : models_(models) {
  // XDG_RUNTIME_DIR points here, and the XDG rules demand a folder only its owner can enter, hence
  // mode 0700.
  fs::create_directories(temp_ / "run");
  ::chmod((temp_ / "run").c_str(), 0700);
  auto display = X11Display::start(true);
  if (!display) {
    // Returning here leaves `ok_` false and `display_` null; `command` then passes an empty
    // DISPLAY.
    ADD_FAILURE() << display.error();
    return;
  }
  display_ = std::move(*display);
  if (models_ == ModelsFolder::application) {
    // A first run: not even the data folder exists yet.
    ok_ = true;
    return;
  }
  fs::create_directories(data_dir());
  run_helper(kToolsDir / "make_test_models", {models_dir().string(), "moonshine"});
  // Success is judged by the pins file, not by the helper's exit code, which `run_helper` has
  // already reported.
  ok_ = fs::exists(test_pins());
}

// A zero wait only polls whether the child has ended. The application gets its chance to quit
// before its group is killed. The members then go in reverse order of declaration, so the display
// outlives both child handles and the temporary folder outlives the display.
DictationDesktop::~DictationDesktop() {
  if (app_ && !app_->wait_for(0ms)) quit_app();
  if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  if (target_) target_->kill_group();
}

// Built anew for each program, so a change to `audio_`, `pulse_server_` or `adjust_` reaches only
// programs started afterwards.
platform::ProcessCommand DictationDesktop::command(const std::string& program, std::vector<std::string> arguments) const {
  platform::ProcessCommand c;
  c.program = program;
  c.arguments = std::move(arguments);
  c.set_env("DISPLAY", display_ ? display_->name() : std::string());
  c.set_env("XDG_RUNTIME_DIR", (temp_ / "run").string());
  c.set_env("VOXTANE_DATA_DIR", data_dir().string());
  if (models_ == ModelsFolder::own) {
    c.set_env("VOXTANE_MODELS", models_dir().string());
  } else {
    // A value inherited from the shell running the tests would otherwise override the folder the
    // application chooses itself.
    c.remove_env("VOXTANE_MODELS");
  }
  // Set in both modes. With `ModelsFolder::application` the constructor creates no file at this
  // path.
  c.set_env(std::string(models::kTestPinsVariable), test_pins().string());
  c.set_env("HOME", (temp_ / "home").string());
  c.set_env("XDG_CONFIG_HOME", (temp_ / "config").string());
  c.set_env("XDG_DATA_HOME", (temp_ / "share").string());
  if (!audio_.empty()) c.set_env("VOXTANE_TEST_AUDIO", audio_.string());
  // These three keep input and text predictable: no accessibility bridge, no input method daemon
  // between key events and the GTK widget, and a fixed UTF-8 locale.
  c.set_env("NO_AT_BRIDGE", "1");
  c.set_env("GTK_IM_MODULE", "gtk-im-context-simple");
  c.set_env("LC_ALL", "C.UTF-8");
  c.remove_env("DBUS_SESSION_BUS_ADDRESS");
  c.remove_env("BRINDLECOURT_DATA_DIR");
  c.remove_env("BRINDLECOURT_MODELS");
  // PulseAudio is not needed unless a test brings its own: the microphone is the WAV file and cues are off.
  c.set_env("PULSE_SERVER", pulse_server_.empty() ? "unix:" + (temp_ / "run" / "no-pulse").string() : pulse_server_);
  // Being last, the test's own function can replace anything above, including the session bus
  // address just removed.
  if (adjust_) adjust_(c);
  return c;
}

// Writes straight to the store without asking a running application. `change` runs after the
// defaults, so its values win. A failed assertion leaves only this method; the calling test
// continues unless it checks for fatal failures.
void DictationDesktop::write_settings(const std::function<void(store::Settings&)>& change) {
  store::Settings settings;
  settings.termsAcceptedVersion = 1;
  settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
  settings.setupProfile = store::SetupProfile::Balanced;
  settings.asrModel = "moonshine-medium";
  settings.audioCues = false;
  settings.cursorIndicator = false;
  settings.livePreview = false;
  settings.cleanupMode = store::CleanupMode::Original;
  if (change) change(settings);
  auto canonical = platform::canonical_path(data_dir());
  ASSERT_TRUE(canonical);
  auto written = store::store_settings(store::StoreContext::create(*canonical), settings);
  ASSERT_TRUE(written) << written.error();
}

void DictationDesktop::start_target(Target target) {
  // The old target must be gone before its file is removed, or it could still write text that
  // counts for the new one.
  stop_target();
  std::error_code ignored;
  fs::remove(target_file(), ignored);
  if (target == Target::gtk) {
    platform::ProcessCommand c = command((kToolsDir / "delivery_target").string(), {target_file().string()});
    c.stdout_mode = platform::Stdio::pipe;
    auto child = platform::start_process(c);
    ASSERT_TRUE(child) << child.error().message;
    target_ = std::move(*child);
    auto line = read_line_within(target_->stdout_pipe(), 20s);
    // For example "ready 0x1c00007" loses its first six characters, and base 16 accepts the
    // remaining "0x1c00007" with its prefix, giving window 29360135.
    ASSERT_TRUE(line && line->starts_with("ready 0x")) << line.value_or("(nothing)");
    const std::uint64_t window = std::stoull(line->substr(std::string_view("ready ").size()), nullptr, 16);
    // The test process's DISPLAY is the private server's while the display lives.
    const std::uint64_t focus = window_property(window, "_NET_WM_USER_TIME_WINDOW");
    // The focus is awaited on the window this property names, not on the top-level window. Zero
    // leaves nothing to wait for, so the start fails here.
    ASSERT_NE(focus, 0u);
    ASSERT_TRUE(wait_for_settled_focus(window, focus, 20s)) << "the focus did not settle in the target";
    return;
  }
  // What the terminal passes on arrives unchanged in the file: no echo, no line buffering. The
  // window file tells that cat is about to read.
  const fs::path window_file = target_file().string() + ".window";
  // A leftover from an earlier terminal would end the wait below at once and supply a dead
  // window's number.
  fs::remove(window_file, ignored);
  // The word after the script becomes `$0` and the target file `$1`, so the window number lands in
  // "target.txt.window". `--no-remote` keeps lxterminal from handing the work to another instance,
  // so the child started here owns the window.
  std::vector<std::string> arguments = {target == Target::xterm ? "-u8" : "--no-remote", "-e", "sh", "-c",
                                        R"(stty -icanon -echo; printf %s "$WINDOWID" > "$1.window"; exec cat > "$1")",
                                        "sh", target_file().string()};
  auto child = platform::start_process(command(target == Target::xterm ? "xterm" : "lxterminal", std::move(arguments)));
  ASSERT_TRUE(child) << child.error().message;
  target_ = std::move(*child);
  ASSERT_TRUE(wait_until([&] { return fs::exists(window_file); }, 20s)) << "the terminal's shell never started";
  const std::string id = file_text(window_file);
  std::uint64_t window = 0;
  if (!id.empty()) {
    // WINDOWID is a decimal number, unlike the hexadecimal one in the gtk branch.
    window = std::stoull(id);
  } else {
    // VTE names no window to its shell: the terminal's own window comes to the front.
    const auto pid = static_cast<std::uint32_t>(target_->pid());
    // Matching the process id keeps another window that happens to be in front from being taken
    // for the terminal.
    ASSERT_TRUE(wait_until([&] { return app::read_foreground_focus().process == pid; }, 20s));
    window = app::read_foreground_focus().foreground;
  }
  const std::uint64_t focus =
      target == Target::lxterminal ? window_property(window, "_NET_WM_USER_TIME_WINDOW") : window;
  ASSERT_NE(focus, 0u);
  ASSERT_TRUE(wait_for_settled_focus(window, focus, 20s)) << "the focus did not settle in the terminal";
}

// Killing the group also ends the shell or cat inside a terminal. Clearing `target_` makes a
// second call do nothing.
void DictationDesktop::stop_target() {
  if (!target_) return;
  target_->kill_group();
  (void)target_->wait_for(10s);
  target_.reset();
}

std::string DictationDesktop::target_text() const { return file_text(target_file()); }

// Text counts as complete after 300 ms without a change: with "hel" at 1.0 s and "hello" at 1.2 s,
// the return comes at about 1.5 s. When the limit passes, the last text seen is returned, possibly
// empty or still growing, and no failure is recorded.
std::string DictationDesktop::wait_for_target_text(std::chrono::milliseconds limit) const {
  std::string seen;
  auto stable_since = Clock::now();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string now = target_text();
    if (now != seen) {
      seen = now;
      stable_since = Clock::now();
    } else if (!seen.empty() && Clock::now() - stable_since >= 300ms) {
      return seen;
    }
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

void DictationDesktop::start_app_with_microphone(const std::string& pulse_server) {
  pulse_server_ = pulse_server;
  // The empty path leaves VOXTANE_TEST_AUDIO unset, so no WAV file stands in for the microphone.
  start_app({});
}

void DictationDesktop::start_app(const fs::path& audio) {
  // Must precede `command`, which turns it into the variable the application reads at its start.
  audio_ = audio;
  auto app = platform::start_process(command(VX_VOXTANE_BIN, {"--startup"}));
  ASSERT_TRUE(app) << app.error().message;
  app_ = std::move(*app);
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (cli({"--no-launch", "ping"}).code == 0) return;
    // An application that has already ended fails the test now instead of using up the 60 seconds.
    ASSERT_FALSE(app_->wait_for(0ms)) << "the application ended while starting";
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "the application never answered ping";
}

// The client's answer is ignored because the exit of the process decides. `app_` stays set
// afterwards, so the destructor can poll it again.
void DictationDesktop::quit_app() {
  if (!app_) return;
  (void)cli({"--no-launch", "quit"});
  if (!app_->wait_for(30s)) {
    ADD_FAILURE() << "the application did not quit";
    app_->kill_group();
  }
}

ClientRun DictationDesktop::cli(std::vector<std::string> arguments) const {
  // The client's standard error goes to a file of its own, so both streams come back apart.
  static std::atomic<int> runs = 0;
  // The atomic counter gives concurrent runs separate files, so no run reads another's errors.
  const fs::path err = temp_ / ("cli-" + std::to_string(runs.fetch_add(1)) + ".err");
  // `$1` is the error file; after the shift, "$@" is the client and its arguments, passed on
  // unsplit. `exec` replaces the shell, so the exit code is the client's own.
  std::vector<std::string> shell = {"-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh", err.string(), VX_VOXTANE_CLI_BIN};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  auto done = platform::run_to_completion(command("/bin/sh", std::move(shell)), 90s);
  ClientRun run;
  if (!done) {
    ADD_FAILURE() << done.error();
    // `code` is still -1 here, which callers testing for 0 treat as a failed run.
    return run;
  }
  run.code = done->status.code;
  run.out = done->output;
  run.err = file_text(err);
  return run;
}

ClientRun DictationDesktop::run(const std::string& program, std::vector<std::string> arguments,
                               std::chrono::seconds limit) const {
  // The program takes the place of `$0`, so "$@" holds just its arguments: "/bin/ls" with "-l"
  // becomes `exec "/bin/ls" "-l" 2>&1`.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", program};
  shell.insert(shell.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  auto done = platform::run_to_completion(command("/bin/sh", std::move(shell)), limit);
  ClientRun run;
  if (!done) {
    ADD_FAILURE() << done.error();
    return run;
  }
  run.code = done->status.code;
  run.out = done->output;
  return run;
}

ClientRun DictationDesktop::cli_direct(std::vector<std::string> arguments) const {
  auto done = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 90s);
  ClientRun run;
  if (!done) {
    ADD_FAILURE() << done.error();
    return run;
  }
  run.code = done->status.code;
  run.out = done->output;
  return run;
}

// A failed client gives a null value and unreadable output a discarded one, without an exception.
// Neither is an object, so `wait_for_state` simply asks again.
nlohmann::json DictationDesktop::state() const {
  const ClientRun run = cli({"--no-launch", "invoke", "get_state"});
  if (run.code != 0) return nlohmann::json();
  return nlohmann::json::parse(run.out, nullptr, false);
}

std::optional<nlohmann::json> DictationDesktop::wait_for_state(const std::function<bool(const nlohmann::json&)>& condition,
                                                               std::chrono::milliseconds limit) const {
  std::optional<nlohmann::json> last;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    last = state();
    // `condition` is called only with an object, so it may look up members without checking the
    // type first.
    if (last->is_object() && condition(*last)) return last;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the state never reached the condition; last: " << (last ? last->dump() : "(none)");
  return std::nullopt;
}

std::vector<nlohmann::json> DictationDesktop::diagnostics() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(file_text(data_dir() / "diagnostics" / "recognition.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    // A line that is not a complete JSON object, such as one still being written, is skipped.
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::vector<fs::path> DictationDesktop::dictation_files() const {
  std::vector<fs::path> files;
  std::error_code error;
  // A missing folder sets `error` and yields an empty list rather than an exception. The order of
  // the files is unspecified.
  for (fs::directory_iterator it(data_dir() / "dictations", error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path());
  }
  return files;
}

std::string DictationDesktop::expected_text(const fs::path& wav) {
  // The helper's final line break is stripped below, so the result can be compared with the
  // target's text directly.
  std::string text = run_helper(kToolsDir / "moonshine_standin_expect", {wav.string()});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

fs::path DictationDesktop::speak(const fs::path& path, const std::string& text, int word_gap_10ms) {
  // espeak-ng counts `-g` in units of 10 ms, so 5 adds pauses of 50 ms.
  run_helper("/usr/bin/espeak-ng", {"-w", path.string(), "-g", std::to_string(word_gap_10ms), text});
  return path;
}

}  // namespace vx::test

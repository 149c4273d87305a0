#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_display.hpp"

// The whole application for end-to-end dictation tests: its own X server with openbox, a paste
// target in front, a private runtime folder, data and models folders (the stand-in Moonshine
// laid out by make_test_models and pinned through VOXTANE_TEST_PINS), a WAV file as the
// microphone, and the real `voxtane --startup` driven by the real `voxtane-cli`.
namespace vx::test {

// Where the application finds its models: a folder of the test's own named by VOXTANE_MODELS,
// with the stand-in Moonshine laid out, or the one the application chooses itself below its data
// folder, with nothing laid out (the test provisions it).
enum class ModelsFolder { own, application };

// The programs dictated into: the GTK text view of tests/tools/delivery_target, or a terminal
// running a shell that copies what it reads into the target file.
enum class Target { gtk, xterm, lxterminal };

// A text member of a snapshot or record, empty when it is missing or not a text.
template <typename Json>
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].template get<std::string>();
}

// One run of the client: its exit code and both of its streams.
struct ClientRun {
  int code = -1;
  std::string out;
  std::string err;
};

class DictationDesktop {
 public:
  // Starts the display and lays out the models; `ok()` says whether that worked.
  explicit DictationDesktop(ModelsFolder models = ModelsFolder::own);
  ~DictationDesktop();
  DictationDesktop(const DictationDesktop&) = delete;
  DictationDesktop& operator=(const DictationDesktop&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path data_dir() const { return temp_ / "data"; }
  std::filesystem::path models_dir() const {
    return models_ == ModelsFolder::own ? temp_ / "models" : data_dir() / "models" / "rewrite";
  }
  // The file VOXTANE_TEST_PINS names.
  std::filesystem::path test_pins() const {
    return models_ == ModelsFolder::own ? models_dir() / "test-pins.tsv" : temp_ / "test-pins.tsv";
  }
  std::filesystem::path target_file() const { return temp_ / "target.txt"; }

  // Settings ready for dictating into the stand-in Moonshine: terms accepted, a setup profile,
  // no cues, no status window, clean-up "original"; `change` adjusts them before they are written.
  void write_settings(const std::function<void(store::Settings&)>& change = {});

  // The paste target, waited for until the X focus has settled inside it; its text starts empty.
  void start_target(Target target = Target::gtk);
  // Ends the paste target.
  void stop_target();
  // The text the target holds now.
  std::string target_text() const;
  // Waits until the target's text is not empty and has not changed for a moment.
  std::string wait_for_target_text(std::chrono::milliseconds limit) const;

  // `voxtane --startup` with `audio` as its microphone, once its CLI server answers.
  void start_app(const std::filesystem::path& audio);
  // The programs started from here on talk to this PulseAudio server (a test's own daemon)
  // instead of none.
  void use_pulse_server(std::string server) { pulse_server_ = std::move(server); }
  // The same with the real capture path: the microphone is the default source of the PulseAudio
  // server at `pulse_server`.
  void start_app_with_microphone(const std::string& pulse_server);
  // Asks the application to quit and waits for it.
  void quit_app();

  // Runs last on every command the fixture builds: a test's own variables (a keyring's bus, the
  // stand-ins' seams), set before `start_app`.
  void adjust_commands(std::function<void(platform::ProcessCommand&)> adjust) { adjust_ = std::move(adjust); }

  ClientRun cli(std::vector<std::string> arguments) const;
  // Any program with the application's environment, run to its end; standard error joins the output.
  ClientRun run(const std::string& program, std::vector<std::string> arguments, std::chrono::seconds limit) const;
  // The client started directly, its standard error dropped: what a script pays for one command,
  // without the shell that `cli` uses to keep the two streams apart.
  ClientRun cli_direct(std::vector<std::string> arguments) const;
  // The snapshot from `invoke get_state`.
  nlohmann::json state() const;
  // Polls the snapshot until `condition` holds; the last snapshot seen.
  std::optional<nlohmann::json> wait_for_state(const std::function<bool(const nlohmann::json&)>& condition,
                                               std::chrono::milliseconds limit) const;
  // The diagnostics log's records in order.
  std::vector<nlohmann::json> diagnostics() const;
  // The files of the "dictations" folder.
  std::vector<std::filesystem::path> dictation_files() const;

  // What the stand-in Moonshine recognises in a WAV at the file's own rate, as the capture hands it on.
  static std::string expected_text(const std::filesystem::path& wav);
  // espeak-ng speaking `text` into `path` (22,050 Hz mono), `word_gap_10ms` pauses between words.
  static std::filesystem::path speak(const std::filesystem::path& path, const std::string& text,
                                     int word_gap_10ms = 0);

 private:
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const;

  ModelsFolder models_;
  TempDir temp_;
  std::unique_ptr<X11Display> display_;
  std::optional<platform::ChildProcess> target_;
  std::optional<platform::ChildProcess> app_;
  std::filesystem::path audio_;
  std::function<void(platform::ProcessCommand&)> adjust_;
  std::string pulse_server_;
  bool ok_ = false;
};

}  // namespace vx::test

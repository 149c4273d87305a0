#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// A private PulseAudio daemon for one test, a real child process with its own runtime folder,
// home and socket, so that tests in parallel never meet. It offers a speaker (a null sink, the
// default sink) and a virtual microphone (a null sink whose monitor is remapped into the default
// source), and points this process's PulseAudio clients at itself until it is dropped.
class PulseDaemon {
 public:
  static constexpr const char* kSpeaker = "vx_test_speaker";
  static constexpr const char* kMicrophoneInput = "vx_test_mic_input";  // what is played here is "spoken"
  static constexpr const char* kMicrophone = "vx_test_mic";             // the default source
  static constexpr std::uint32_t kMicrophoneRate = 48000;

  // The source that hears what the speaker plays.
  static std::string speaker_monitor();

  // Starts the daemon and waits until it answers; null (with a test failure) when it cannot.
  static std::unique_ptr<PulseDaemon> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Runs pactl against this daemon; its standard output, or an error text.
  [[nodiscard]] Result<std::string> pactl(const std::vector<std::string>& arguments);
  // Unloads the module that provides the virtual microphone, as if it were unplugged.
  [[nodiscard]] Result<> unplug_microphone();
  // Starts a PulseAudio client program (paplay, parec) with this daemon's environment.
  [[nodiscard]] Result<platform::ChildProcess> start_client(const std::string& program,
                                                            const std::vector<std::string>& arguments);

 private:
  PulseDaemon() = default;
  [[nodiscard]] Result<> launch();
  void apply_client_environment(platform::ProcessCommand& command) const;

  TempDir dir_;
  std::string server_;
  std::optional<platform::ChildProcess> daemon_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

// Waits for `condition` until `limit` has passed, polling every few milliseconds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace vx::test

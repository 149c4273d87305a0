#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/model_verification.hpp"
#include "setup/records.hpp"

// The setup screen's five readiness items and the speech model's folder, derived afresh on every
// call from the application's state, the input devices and the files on disk.
namespace vx::setup {

// What the status reads of a fresh state snapshot.
struct SetupSnapshotFacts {
  std::string asrModel;
  std::optional<std::string> microphone;
  std::string meetingSource;
  // "idle", "loading", "listening", "finishing", "cleaning" or "error".
  std::string dictationState;
  std::string interimText;
  std::optional<std::string> error;
  bool meetingRecording = false;
  bool globalShortcut = false;
};

struct InputDeviceFact {
  std::string id;
  bool isDefault = false;
};

// The application's side of the status; an empty check reads as Missing and an empty FFmpeg
// lookup as no FFmpeg found.
struct SetupStatusSources {
  std::filesystem::path models_dir;
  std::function<Result<SetupSnapshotFacts>()> snapshot;
  std::function<Result<std::vector<InputDeviceFact>>()> input_devices;
  // The whole-model answer of a speech model id.
  std::function<models::VerifyOutcome(const std::filesystem::path&, std::string_view)> speech_model_files;
  // A local text model and the runtime it needs.
  std::function<models::VerifyOutcome(const std::filesystem::path&, std::string_view)> text_engine_files;
  // resolve_ffmpeg over the configured converter.
  std::function<Result<std::filesystem::path>()> ffmpeg;
  std::function<bool()> media_install_running;
  // The folder a speech model loads from.
  std::function<std::filesystem::path(const std::filesystem::path&, std::string_view)> speech_model_dir;
};

// The snapshot's error text passes through unchanged; nothing else fails.
[[nodiscard]] Result<SetupStatus> build_setup_status(const SetupStatusSources& sources);

// The compact JSON object {microphone, speech, shortcut, cleanup, mediaImport, modelsPath}.
std::string serialize_setup_status(const SetupStatus& status);

}  // namespace vx::setup

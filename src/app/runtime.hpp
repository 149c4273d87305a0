#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/focus_target.hpp"
#include "app/snapshot.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/version.hpp"
#include "dictation/pipeline_threads.hpp"
#include "dictation/session.hpp"
#include "meetings/library_state.hpp"
#include "platform/names.hpp"
#include "reports/update_view.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"

namespace vx::meetings {
struct ActiveRecording;
}
namespace vx::setup {
class OnboardingMicrophoneCheck;
}
namespace vx::store {
class LegacyRecordWriter;
}

// The shared Runtime: the one record of application state that the desktop keeps for the life of
// the process, behind several locks. Lock order: the command lock before every other; the active
// dictation session before the main state; the last-dictation slots (identifier, copy text,
// delivery record) before the main state.
namespace vx::app {

using store::kOperationInterrupted;
using platform::names::kPlatformName;

struct RuntimeOptions;

class Runtime {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  Runtime(Passkey, store::StoreContext store, std::filesystem::path models_dir, dictation::DictationThreads threads,
          AppSnapshot initial);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins the two dictation threads.
  ~Runtime();
  // The same at quit, before the Runtime goes: false when "dictation-recognition" did not
  // acknowledge within its limit.
  bool stop_dictation_threads() { return threads_.stop(); }

  const store::StoreContext& store() const { return store_; }
  meetings::MeetingLibrary& meetings() { return meetings_; }
  const std::filesystem::path& models_dir() const { return models_dir_; }
  std::string_view version() const { return kAppVersion; }
  std::string_view platform() const { return kPlatformName; }
  // The dictation engine, which reaches "dictation-recognition" and "dictation-events".
  dictation::DictationEngine& dictation_engine() const { return threads_.engine(); }
  // The engine's threads; a Runtime made without them hands their receiving ends out here.
  dictation::DictationThreads& dictation_threads() { return threads_; }

  // Orders dictation actions from different triggers; starts at 0.
  std::atomic<std::uint64_t> action_counter = 0;
  // Set when the speech models on disk changed under a running application (a located models
  // folder); nothing reads it yet.
  std::atomic<bool> model_change_mark = false;

  // Guards no data: the commands whose snapshot-then-change runs must not interleave (the settings
  // save, the system-audio default) hold it for those runs. Taken only on pool threads, and its
  // holder never waits for the pool.
  PoisonableLock command_lock{std::string(kOperationInterrupted)};

  // How the settings file is written (store_settings); a test puts a writer here that it can hold
  // inside its read-modify-write.
  std::function<Result<>(const store::StoreContext&, const store::Settings&)> settings_writer = store::store_settings;
  [[nodiscard]] Result<> write_settings(const store::Settings& settings) { return settings_writer(store_, settings); }

  Guarded<reports::UpdateStatus> update{std::string(reports::kUpdatesUnavailable)};
  Guarded<AppSnapshot> main;
  // Whether a dictation owns the pipeline; taken before the main state.
  Guarded<dictation::DictationControl> dictation_control{std::string(kOperationInterrupted)};
  // The onboarding microphone check while it runs; taken only under the dictation control record,
  // whose marker tells the others.
  Guarded<std::shared_ptr<setup::OnboardingMicrophoneCheck>> onboarding_microphone{std::string(kOperationInterrupted)};
  Guarded<std::optional<std::string>> last_dictation_id{std::string(kOperationInterrupted)};
  Guarded<std::string> last_copy_text{std::string(kOperationInterrupted)};
  Guarded<std::optional<std::string>> last_delivery{std::string(kOperationInterrupted)};
  // The meeting being recorded (empty when none), after the dictation control record and before
  // the recording-operation slot, which holds the meeting-work token for the recording's lifetime.
  Guarded<std::shared_ptr<meetings::ActiveRecording>> active_recording{std::string(kOperationInterrupted)};
  Guarded<std::shared_ptr<void>> recording_operation{std::string(kOperationInterrupted)};
  // Raised when a recording is installed in the slot, and when the Runtime goes: the meeting-capture
  // refresher rests on it while nothing records. Shared, so a waiter outlives the Runtime safely.
  std::shared_ptr<meetings::WakeSignal> recording_installed = std::make_shared<meetings::WakeSignal>();
  // The screen tab's section: serialises every operation that reads the snapshot and then changes
  // the tab; taken before the tab's own state and before the main state.
  Guarded<std::monostate> screen_tab{std::string(kOperationInterrupted)};
  // Where the focus was before the screen tab took it, to be given back.
  Guarded<std::optional<FocusTarget>> screen_tab_focus{std::string(kOperationInterrupted)};

 private:
  friend Result<std::shared_ptr<Runtime>> create_runtime(RuntimeOptions options);

  store::StoreContext store_;
  meetings::MeetingLibrary meetings_;
  std::filesystem::path models_dir_;
  dictation::DictationThreads threads_;
};

struct RuntimeOptions {
  dictation::EngineOptions dictation;
  // Without them the test that made the Runtime plays both dictation threads itself.
  bool dictation_threads = true;
};

// Creates the Runtime: resolves and prepares the data directory, imports the former product's
// data once, loads the settings, reconciles launch at login and starts the dictation threads.
// A failure is the sentence that ends the start-up.
[[nodiscard]] Result<std::shared_ptr<Runtime>> create_runtime(RuntimeOptions options = {});

// What the import of the former product's data writes through: the vocabulary file, the meeting
// library and the dictation history of this data directory.
std::unique_ptr<store::LegacyRecordWriter> legacy_record_writer(store::StoreContext store);

// The guard of one section of the Runtime, or the interruption sentence when a holder failed
// inside it (the lock is released again before this returns).
template <typename T>
[[nodiscard]] Result<typename Guarded<T>::Guard> lock_runtime(Guarded<T>& section) {
  auto guard = section.lock();
  if (!guard) return fail(std::string(kOperationInterrupted));
  return guard;
}

// Takes the dictation session out of the control record, leaving it inactive (quit, shutdown and
// the main window's close); the interruption sentence when the record is poisoned.
[[nodiscard]] Result<> take_dictation_slot(Runtime& runtime);

// The same, for the sections whose content has a type of its own (meeting recording, screen tab).
template <typename T>
[[nodiscard]] Result<typename Guarded<T>::Guard> operation_interrupted_error(Guarded<T>& section) {
  return lock_runtime(section);
}

}  // namespace vx::app

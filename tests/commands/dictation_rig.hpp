/*
 * Builds the fixture that the dictation command tests share: a runtime fed from a tone file, the
 * application's command host over it, and counters for what the host causes outside the runtime.
 * The constructor takes the channel receivers, hooks the counters into the event bus and cursor
 * shell, builds the host, and then writes settings under which a start is accepted. Tests act
 * through the host and look at the result through the snapshot, control and engine accessors.
 * Member order matters, because the runtime is given pointers to other members and reads an
 * environment variable that one of them sets.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/snapshot.hpp"
#include "app/test_runtime.hpp"
#include "app/triggers.hpp"
#include "audio/microphone.hpp"
#include "commands/dictation_commands.hpp"
#include "dictation/dictation_support.hpp"
#include "dictation/engine.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {

// A real Runtime with a test-file microphone whose dictation channels the test reads, and the
// command host of the application over it; publications and cursor-window removals are counted.
class CommandsRig {
 public:
  CommandsRig()
      : tone_(dictation::test_support::write_tone(dir_ / "tone.wav")),
        audio_(audio::kTestAudioVariable, tone_.string()),
        runtime_(options()) {
    // The runtime is made without its dictation threads, so the receivers are still there to be
    // taken, and jobs and events wait in the channels until a test reads them.
    auto receivers = runtime_->dictation_threads().take_receivers();
    EXPECT_TRUE(receivers.has_value());
    if (receivers) {
      commands.emplace(std::move(receivers->commands));
      engine_events.emplace(std::move(receivers->events));
    }
    events_->listen(std::string(app::kAppStateEvent), [this](std::string_view) { ++publishes; });
    auto cursor = std::make_shared<app::CursorWindowShell>();
    // Always reports a window, so a removal has something to act on and shows up in
    // cursor_destroyed.
    cursor->has_window = [](std::string_view) { return true; };
    cursor->destroy = [this](std::string_view) -> Result<> {
      ++cursor_destroyed;
      return {};
    };
    app::DictationSurfaces surfaces;
    surfaces.cursor_window = cursor;
    host_ = app::dictation_command_host(runtime_.shared(), events_, surfaces);
    settings([](store::Settings& s) {
      s.termsAcceptedVersion = 1;
      s.termsAcceptedAt = "2026-01-01T00:00:00Z";
      s.setupProfile = store::SetupProfile::Balanced;
      s.audioCues = false;
      s.cursorIndicator = false;
      s.cleanupMode = store::CleanupMode::Original;
    });
  }
  ~CommandsRig() {
    // The sessions a test left running end with it.
    dictation::cancel_dictation_engine(runtime_->dictation_engine());
  }

  const DictationCommandHost& host() const { return *host_; }
  std::shared_ptr<const DictationCommandHost> shared_host() const { return host_; }
  app::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<app::Runtime>& shared() const { return runtime_.shared(); }

  // Edits the settings in place while holding the runtime's main lock, so the change must not call
  // anything that takes that lock again.
  void settings(const std::function<void(store::Settings&)>& change) {
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    change((*main)->settings);
  }
  template <typename Fn>
  void control(Fn&& fn) {
    runtime_.control(std::forward<Fn>(fn));
  }
  template <typename Fn>
  void state(Fn&& fn) {
    runtime_.state(std::forward<Fn>(fn));
  }
  app::AppSnapshot live() { return runtime_.live(); }
  bool active() { return runtime_.dictation_active(); }
  bool engine_has_session() { return (*runtime_->dictation_engine().slot->lock())->has_value(); }

  // The state text of an answer, or its error.
  static std::string state_of(const Result<Answer>& answer) {
    // Error text and state share one string, so a single comparison covers both outcomes and a
    // failed check prints the error.
    if (!answer) return answer.error();
    return answer->value().at("state").get<std::string>();
  }

  // Declared first: the jobs left in the channels hold on to them until the end.
  models::ResourceManager resources;
  punctuation::PunctuationWorkers punctuation;
  std::optional<dictation::JobChannel::Receiver> commands;
  std::optional<dictation::EventChannel::Receiver> engine_events;
  std::atomic<int> publishes = 0;
  int cursor_destroyed = 0;

 private:
  // Runs while runtime_ is being initialised, so it may use only members declared above that one.
  // resources and punctuation are, and they also outlive the runtime that keeps their addresses.
  app::RuntimeOptions options() {
    app::RuntimeOptions made;
    made.dictation.resources = &resources;
    made.dictation.punctuation = &punctuation;
    made.dictation.record_event = [](std::string_view, std::string_view, std::uint32_t, std::uint64_t, std::uint64_t,
                                     std::uint64_t) {};
    made.dictation_threads = false;
    return made;
  }

  vx::test::TempDir dir_;
  std::filesystem::path tone_;
  // Set after the tone file is written and before runtime_ is built, and restored only once the
  // runtime is gone.
  vx::test::ScopedEnv audio_;
  app::test::TestRuntime runtime_;
  std::shared_ptr<app::EventBus> events_ = std::make_shared<app::EventBus>();
  std::shared_ptr<const DictationCommandHost> host_;
};

}  // namespace vx::commands

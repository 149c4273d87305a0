// get_snapshot against a real PulseAudio daemon of the test's own.
#include "app/snapshot_command.hpp"

#include <gtest/gtest.h>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "platform/audio.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::app {
namespace {

using vx::test::PulseDaemon;

class AudioSnapshotCommand : public ::testing::Test {
 protected:
  static RuntimeOptions options() {
    RuntimeOptions made;
    made.dictation_threads = false;
    return made;
  }

  // The description the server gives the virtual microphone.
  static std::string microphone_name() {
    auto sources = platform::list_audio_sources();
    EXPECT_TRUE(sources) << sources.error();
    if (sources) {
      for (const auto& source : *sources) {
        if (source.name == PulseDaemon::kMicrophone) return source.description;
      }
    }
    ADD_FAILURE() << "no virtual microphone";
    return {};
  }

  std::optional<std::string> device_error() { return (**runtime_->main.lock()).deviceError; }

  test::TestRuntime runtime_{options()};
  EventBus events_;
};

TEST_F(AudioSnapshotCommand, ListsTheMicrophoneThenAGoneServerAsAnEmptyListAndItsError) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  const std::string name = microphone_name();
  ASSERT_FALSE(name.empty());

  auto first = get_snapshot(*runtime_, events_);
  ASSERT_TRUE(first) << first.error();
  // Only the microphone: the speaker's and the microphone input's monitors are left out.
  EXPECT_EQ(first->devices, (std::vector<InputDevice>{{name, name, true}}));
  EXPECT_FALSE(device_error());

  // The server goes away; this process's clients still look for it where it was.
  const std::string server = daemon->server();
  daemon.reset();
  vx::test::ScopedEnv gone("PULSE_SERVER", server);
  auto second = get_snapshot(*runtime_, events_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->devices.empty());
  ASSERT_TRUE(device_error());
  EXPECT_EQ(device_error()->rfind("A backend-specific error has occurred: ", 0), 0u) << *device_error();
  EXPECT_GT(second->revision, first->revision);

  // A server that answers again ends the stored failure.
  auto again = PulseDaemon::start();
  ASSERT_TRUE(again);
  vx::test::ScopedEnv back("PULSE_SERVER", again->server());
  auto third = get_snapshot(*runtime_, events_);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->devices.size(), 1u);
  EXPECT_FALSE(device_error());
}

TEST_F(AudioSnapshotCommand, AFailingSystemAudioCheckFailsAndKeepsTheLists) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  const std::vector<InputDevice> earlier = {{"Old mic", "Old mic", false}};
  runtime_.state([&](AppSnapshot& s) {
    s.devices = earlier;
    s.deviceError = "an earlier listing failed";
    // The check's first run stores the system-audio default; that write fails here.
    s.settings.systemAudioDefaultApplied = false;
  });
  runtime_->settings_writer = [](const store::StoreContext&, const store::Settings&) -> Result<> {
    return fail(std::string("Cannot save data: disk full"));
  };
  auto answer = get_snapshot(*runtime_, events_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Cannot save data: disk full");
  const AppSnapshot live = runtime_.live();
  EXPECT_EQ(live.devices, earlier);
  EXPECT_EQ(live.deviceError, "an earlier listing failed");
  runtime_->settings_writer = store::store_settings;
}

TEST_F(AudioSnapshotCommand, APoisonedStateStoresNothing) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  runtime_.state([](AppSnapshot& s) { s.settings.systemAudioDefaultApplied = true; });
  test::poison(runtime_->main);
  auto answer = get_snapshot(*runtime_, events_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

}  // namespace
}  // namespace vx::app

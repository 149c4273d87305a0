/*
 * Starts real Runtimes in throwaway folders and checks what start-up prepares, repairs, refuses
 * and takes over from the stored settings. RuntimeTest points the environment variables at its own
 * folders before create_runtime reads them, so a test lays out files first, starts the Runtime,
 * then inspects the disk and the live record. RuntimeCommandLock instead uses a ready test Runtime
 * and a settings writer that can be stopped halfway, to show that a settings save and the
 * system-audio check take turns. Both halves also check that a section whose holder failed keeps
 * answering with an error.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/cli_rows.hpp"
#include "cli_server/dispatcher.hpp"
#include "app/launch_at_login.hpp"
#include "app/meeting_capture.hpp"
#include "app/test_runtime.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel names of this process's threads.
std::vector<std::string> thread_names() {
  // Linux lists one folder per thread under /proc/self/task, with the name in its comm file
  // followed by a newline. The error_code forms are used because threads can end while the folder
  // is read; an error ends the loop with the names found so far.
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    std::string name = vx::test::read_text_file(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

// Names must be given as the kernel keeps them, cut to 15 characters: dictation-events is found as
// dictation-event.
long count_named(std::string_view name) {
  const auto names = thread_names();
  return std::count(names.begin(), names.end(), name);
}

// Waits up to two seconds for a condition.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A data directory, an autostart folder and per-user folders of the test's own.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : data_env_("VOXTANE_DATA_DIR", data().string()),
        former_env_("BRINDLECOURT_DATA_DIR", std::nullopt),
        models_env_("VOXTANE_MODELS", std::nullopt),
        former_models_env_("BRINDLECOURT_MODELS", std::nullopt),
        config_env_("XDG_CONFIG_HOME", (temp_ / "config").string()),
        share_env_("XDG_DATA_HOME", (temp_ / "share").string()),
        home_env_("HOME", (temp_ / "home").string()) {}

  fs::path data() const { return temp_ / "data"; }

  void store(const store::Settings& settings) {
    // canonical needs a path that exists, so the folder is made first.
    fs::create_directories(data());
    ASSERT_TRUE(store::store_settings(store::StoreContext::create(fs::canonical(data())), settings));
  }

  store::Settings live_settings(Runtime& runtime) {
    auto main = lock_runtime(runtime.main);
    EXPECT_TRUE(main);
    return (*main)->settings;
  }

  // temp_ must stay declared before the environment guards: their initialisers build paths from
  // it, and it is destroyed after them, so the folder outlives the variables that point to it.
  vx::test::TempDir temp_;
  vx::test::ScopedEnv data_env_, former_env_, models_env_, former_models_env_, config_env_, share_env_, home_env_;
};

TEST_F(RuntimeTest, PreparesTheDataDirectoryAndStartsTheNamedThreads) {
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  const fs::path canonical = fs::canonical(data());
  EXPECT_EQ((*runtime)->store().data_dir(), canonical);
  for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
    EXPECT_TRUE(fs::is_directory(canonical / folder)) << folder;
  }
  // No models folder exists yet: the default one below the data directory.
  EXPECT_EQ((*runtime)->models_dir(), canonical / "models" / "rewrite");
  EXPECT_EQ((*runtime)->version(), "0.28.8");
  {
    auto main = lock_runtime((*runtime)->main);
    ASSERT_TRUE(main);
    EXPECT_EQ((*main)->settings, store::default_settings());
    EXPECT_EQ((*main)->error, std::nullopt);
    EXPECT_EQ((*main)->version, "0.28.8");
    EXPECT_TRUE((*main)->tabVisible);
    EXPECT_EQ((*main)->revision, 0u);
  }
  EXPECT_EQ(count_named("dictation-recog"), 1);
  EXPECT_EQ(count_named("dictation-event"), 1);
  // "dictation-events" holds the Runtime only while it applies an event.
  EXPECT_EQ(runtime->use_count(), 1);

  // Dropping the Runtime stops and joins both threads.
  runtime->reset();
  // A joined thread can stay listed under /proc for a moment, so the count is polled rather than
  // read once.
  EXPECT_TRUE(eventually([] { return count_named("dictation-recog") == 0 && count_named("dictation-event") == 0; }));
}

// What an install ended by a crash left: the copy an activation set aside goes back where nothing
// stands, and the staging folders of models, runtimes and media support go.
TEST_F(RuntimeTest, StartUpRestoresAnInterruptedActivationAndSweepsStaging) {
  const fs::path optional = data() / "models" / "rewrite" / "optional";
  const fs::path tools = data() / "tools";
  for (const fs::path& folder : {optional / "sherpa-runtime.backup-0123abcd", optional / ".install-whisper-tiny-1",
                                 optional / ".bonsai-runtime-2", tools / ".media-install-3", tools / "ffmpeg-build"}) {
    fs::create_directories(folder);
    vx::test::write_text_file(folder / "marker", folder.filename().string());
  }
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  // The marker still names the folder it was written in, which proves that the backup itself was
  // moved here. The suffix .backup-0123abcd is dropped on the way.
  EXPECT_EQ(vx::test::read_text_file(optional / "sherpa-runtime" / "marker"), "sherpa-runtime.backup-0123abcd");
  EXPECT_FALSE(fs::exists(optional / "sherpa-runtime.backup-0123abcd"));
  EXPECT_FALSE(fs::exists(optional / ".install-whisper-tiny-1"));
  EXPECT_FALSE(fs::exists(optional / ".bonsai-runtime-2"));
  EXPECT_FALSE(fs::exists(tools / ".media-install-3"));
  // ffmpeg-build sits beside the staging folder but lacks its name pattern, so the sweep has to
  // leave it.
  EXPECT_TRUE(fs::exists(tools / "ffmpeg-build" / "marker"));
}

TEST_F(RuntimeTest, RemovesLeftoversAndAbandonedWrites) {
  // An abandoned write is recognised by its name: 32 characters between the prefix and .tmp. The
  // 31-character twin must survive, so the sweep cannot take a file that merely looks similar.
  const std::string abandoned = ".voxtane-" + std::string(32, 'c') + ".tmp";
  const std::string almost = ".voxtane-" + std::string(31, 'c') + ".tmp";
  for (const char* folder : {"logs", "dictations", "meetings"}) fs::create_directories(data() / folder);
  for (const fs::path& file : {data() / "last-published.json", data() / "logs" / "delivery.jsonl",
                               data() / abandoned, data() / "dictations" / abandoned,
                               data() / "dictations" / almost, data() / "meetings" / abandoned}) {
    vx::test::write_text_file(file, "x");
  }
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_FALSE(fs::exists(data() / "last-published.json"));
  EXPECT_FALSE(fs::exists(data() / "logs" / "delivery.jsonl"));
  EXPECT_FALSE(fs::exists(data() / abandoned));
  EXPECT_FALSE(fs::exists(data() / "dictations" / abandoned));
  EXPECT_TRUE(fs::exists(data() / "dictations" / almost));
  // The sweep covers the data folder and dictations, not meetings, so the same name survives
  // there.
  EXPECT_TRUE(fs::exists(data() / "meetings" / abandoned));
}

TEST_F(RuntimeTest, StartUpRefusals) {
  vx::test::write_text_file(temp_ / "a file", "x");
  fs::create_directories(data());
  fs::create_directories(temp_ / "outside");
  // The link makes meetings lead out of the data folder, which is what the data() case below must
  // refuse.
  fs::create_directory_symlink(temp_ / "outside", data() / "meetings");
  fs::create_directories(temp_ / "old schema");
  vx::test::write_text_file(temp_ / "old schema" / "settings.json", "{\"schemaVersion\": 2, \"settings\": {}}");
  struct Case {
    fs::path dir;
    std::string error;
  };
  // The name check ignores case and a trailing slash: bRINDLECOURTdata/ is refused like
  // BrindlecourtData. The third path runs through an ordinary file, so creating the folder fails
  // with the system's own text.
  const Case cases[] = {
      {temp_ / "BrindlecourtData", "Voxtane must use a separate data directory from the legacy C# app."},
      {temp_ / "x" / "bRINDLECOURTdata/", "Voxtane must use a separate data directory from the legacy C# app."},
      {temp_ / "a file" / "data", "Cannot create the app data directory: Not a directory"},
      {data(), "The app data path points outside its owned directory."},
      {temp_ / "old schema", "This settings file uses an unsupported schema version."},
  };
  for (const auto& c : cases) {
    vx::test::ScopedEnv dir("VOXTANE_DATA_DIR", c.dir.string());
    auto runtime = create_runtime();
    ASSERT_FALSE(runtime) << c.dir;
    EXPECT_EQ(runtime.error(), c.error) << c.dir;
  }
  EXPECT_FALSE(fs::exists(temp_ / "BrindlecourtData"));
  // A refused start leaves no dictation thread behind.
  EXPECT_EQ(count_named("dictation-recog"), 0);
}

TEST_F(RuntimeTest, LaunchAtLoginShowsTheRegistrationAsItReallyIs) {
  store::Settings settings = store::default_settings();
  settings.launchAtLogin = true;
  store(settings);
  {
    auto runtime = create_runtime();
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_FALSE(live_settings(**runtime).launchAtLogin);
  }
  // Registered but stored off: the registration wins, and the stored file is left alone.
  settings.launchAtLogin = false;
  store(settings);
  auto running = platform::current_executable_path();
  ASSERT_TRUE(running);
  ASSERT_EQ(set_launch_at_login(true, *running), true);
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_TRUE(live_settings(**runtime).launchAtLogin);
  // Read from the file, not the live record, to show that start-up did not write the corrected
  // value back.
  EXPECT_EQ(store::load_settings(fs::canonical(data()))->launchAtLogin, false);
}

TEST_F(RuntimeTest, SettingsSetTheProcessWideSwitchesAndTheScreenTab) {
  store::Settings settings = store::default_settings();
  settings.textAcceleration = store::TextAcceleration::Cpu;
  settings.doNotSaveDictations = true;
  settings.startTabHidden = true;
  store(settings);
  {
    auto runtime = create_runtime();
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_TRUE(store::cleanup_cpu_flag());
    EXPECT_TRUE(store::do_not_save_dictations_flag());
    EXPECT_FALSE(lock_runtime((*runtime)->main).value()->tabVisible);
  }
  // The two flags belong to the process, not to a Runtime, so they outlast the first one. A start
  // with default settings has to turn them off again, not only turn them on when asked.
  store(store::default_settings());
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_FALSE(store::cleanup_cpu_flag());
  EXPECT_FALSE(store::do_not_save_dictations_flag());
}

TEST_F(RuntimeTest, ABrokenHistoryIsShownAsTheStartUpErrorAndTheStartGoesOn) {
  fs::create_directories(data() / "dictations");
  // The space makes "a b" an invalid record identifier, so the file is reported and kept instead
  // of stopping the start.
  vx::test::write_text_file(data() / "dictations" / "a b.json", "{}");
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(lock_runtime((*runtime)->main).value()->error,
            "The dictation file a b.json could not be listed and was left untouched: Invalid record identifier.");
}

TEST_F(RuntimeTest, APoisonedSectionAnswersWithTheInterruptionSentence) {
  auto runtime = create_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  try {
    auto held = lock_runtime((*runtime)->dictation_control);
    ASSERT_TRUE(held);
    // The throw unwinds through held, and releasing the lock during an exception is what poisons
    // the section.
    throw std::runtime_error("a holder failed inside");
  } catch (const std::runtime_error&) {
  }
  // Asked twice because the poison has to last: a failed lock attempt must not clear it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = lock_runtime((*runtime)->dictation_control);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "An operation was interrupted. Restart Voxtane before continuing.");
    EXPECT_EQ(operation_interrupted_error((*runtime)->dictation_control).error(), again.error());
  }
  // Other sections are untouched.
  EXPECT_TRUE(lock_runtime((*runtime)->main));
  EXPECT_TRUE(operation_interrupted_error((*runtime)->last_delivery));
}

// The command lock keeps a settings save and the system-audio default from losing each other's
// values: one is held inside its settings write while the other runs.
class RuntimeCommandLock : public ::testing::Test {
 protected:
  // Builds the dispatcher over the same Runtime and bus that status() uses, so both commands
  // compete for one command lock. Failures are only recorded here, since ASSERT cannot return from
  // a constructor; hence the early return and the check before emplace.
  RuntimeCommandLock() {
    DesktopCommands commands;
    commands.runtime = shared_;
    commands.events = events_;
    auto rows = desktop_command_rows(std::move(commands));
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return;
    auto dispatcher = cli_server::Dispatcher::create(*rows, [] { return true; }, cli_server::AppIdentity{"test", 1});
    EXPECT_TRUE(dispatcher) << dispatcher.error();
    if (dispatcher) dispatcher_.emplace(std::move(*dispatcher));
    // Replaces the normal writer and stops inside it at the first matching write. The caller is
    // then in the middle of its command, which is the moment the tests need.
    runtime_->settings_writer = [this](const store::StoreContext& store, const store::Settings& settings) -> Result<> {
      if (park_ && park_(settings)) {
        // Cleared first, since parked_ can be fulfilled only once: a second match would throw.
        // Later writes go straight to the file.
        park_ = nullptr;
        parked_.set_value();
        release_.wait();
      }
      return store::store_settings(store, settings);
    };
  }

  // The next write whose settings match is held until release() (the body holds its locks).
  std::future<void> park_when(std::function<bool(const store::Settings&)> matches) {
    // Call this once per test, before starting the command: a promise gives out its future only
    // once, and park_ is read from the command's thread.
    park_ = std::move(matches);
    return parked_.get_future();
  }
  void release() { released_.set_value(); }

  store::Settings live() { return lock_runtime(runtime_->main).value()->settings; }
  store::Settings stored() {
    auto loaded = store::load_settings(runtime_->store().data_dir());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : store::Settings{};
  }

  // save_settings as the pages and the console send it: the whole record.
  Result<json::Value> save(const store::Settings& settings) {
    json::Value args = json::Value::object();
    args["settings"] = store::settings_to_json(settings);
    return dispatcher_->dispatch("save_settings", args);
  }
  Result<PermissionState> status() { return system_audio_status(*runtime_, *events_); }

  app::test::TestRuntime runtime_;
  std::shared_ptr<Runtime> shared_ = runtime_.shared();
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
  std::optional<cli_server::Dispatcher> dispatcher_;
  std::function<bool(const store::Settings&)> park_;
  std::promise<void> parked_;
  std::promise<void> released_;
  // Made from released_, so it must stay declared after it.
  std::shared_future<void> release_ = released_.get_future().share();
};

TEST_F(RuntimeCommandLock, ASaveHeldInsideItsWriteKeepsTheSystemAudioDefaultWaiting) {
  store::Settings mine = live();
  mine.audioCues = false;
  auto parked = park_when([](const store::Settings& s) { return !s.audioCues; });
  // launch::async gives the command its own thread; a deferred one would run only at get(), and
  // the wait for parked would time out.
  auto saving = std::async(std::launch::async, [&] { return save(mine); });
  ASSERT_EQ(parked.wait_for(10s), std::future_status::ready);
  auto checking = std::async(std::launch::async, [&] { return status(); });
  EXPECT_EQ(checking.wait_for(200ms), std::future_status::timeout) << "the status check waits for the save";
  release();
  ASSERT_TRUE(saving.get());
  ASSERT_TRUE(checking.get());
  // The status check read the saved settings and added its one-time default to them.
  for (const store::Settings& s : {live(), stored()}) {
    EXPECT_FALSE(s.audioCues);
    EXPECT_TRUE(s.systemAudioDefaultApplied);
  }
}

TEST_F(RuntimeCommandLock, TheSystemAudioDefaultHeldInsideItsWriteKeepsASaveWaiting) {
  store::Settings mine = live();
  mine.audioCues = false;
  // Here the check writes first, so the match is on the flag it sets, and the save is the one kept
  // out.
  auto parked = park_when([](const store::Settings& s) { return s.systemAudioDefaultApplied; });
  auto checking = std::async(std::launch::async, [&] { return status(); });
  ASSERT_EQ(parked.wait_for(10s), std::future_status::ready);
  auto saving = std::async(std::launch::async, [&] { return save(mine); });
  EXPECT_EQ(saving.wait_for(200ms), std::future_status::timeout) << "the save waits for the status check";
  release();
  ASSERT_TRUE(checking.get());
  ASSERT_TRUE(saving.get());
  // The save came last and its whole record stands, in the file as in memory.
  EXPECT_EQ(store::settings_to_json(live()).dump(), store::settings_to_json(mine).dump());
  // mine was copied before the check ran, so the save replaces the flag the check had just set.
  // Comparing dumps covers the whole record, not only the two values in play.
  EXPECT_EQ(store::settings_to_json(stored()).dump(), store::settings_to_json(mine).dump());
}

TEST_F(RuntimeCommandLock, ConcurrentSavesAndStatusChecksNeverLoseTheSavedValue) {
  runtime_->settings_writer = store::store_settings;
  for (int round = 0; round < 20; ++round) {
    store::Settings mine = live();
    mine.audioCues = round % 2 == 0;
    // Clearing the flag gives a check that follows the save something to write, so the rounds keep
    // mixing two writers.
    mine.systemAudioDefaultApplied = false;
    auto checking = std::async(std::launch::async, [&] { return status(); });
    auto saving = std::async(std::launch::async, [&] { return save(mine); });
    ASSERT_TRUE(saving.get());
    ASSERT_TRUE(checking.get());
    // Either order must keep audioCues. The applied flag is not compared, since it depends on
    // which command ran last: a check after the save sets it, a save after the check clears it.
    const store::Settings in_memory = live();
    EXPECT_EQ(in_memory.audioCues, mine.audioCues) << round;
    EXPECT_EQ(store::settings_to_json(stored()).dump(), store::settings_to_json(in_memory).dump()) << round;
  }
}

TEST_F(RuntimeCommandLock, APoisonedCommandLockStopsBothCommands) {
  // The poisoned lock is command_lock, not main, so live() still works and the refusal comes from
  // the commands themselves.
  app::test::poison(runtime_->command_lock);
  EXPECT_EQ(save(live()).error(), "An operation was interrupted. Restart Voxtane before continuing.");
  EXPECT_EQ(status().error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

}  // namespace
}  // namespace vx::app

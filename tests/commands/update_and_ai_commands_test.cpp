/*
 * Checks what the update commands and the AI settings commands answer, and what state they leave
 * behind when they refuse or fail. For updates, a rig holds the update record and resource state,
 * and records the downloads and installs a command hands over, so a test sets a phase, calls a
 * command and compares. For AI settings, a temporary data directory holds the settings, AI and key
 * files the commands work on. The job slots used for cancelling are reached through free functions
 * and outlive a test, so the fixture empties them at the end.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

#include "ai/cancellation.hpp"
#include "ai/connection_key.hpp"
#include "ai/settings.hpp"
#include "commands/ai_settings_commands.hpp"
#include "commands/update_commands.hpp"
#include "models/resource_manager.hpp"
#include "reports/update_state.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using reports::UpdateStatus;

// Success gives an empty string, so comparing with an expected message also fails when a call that
// should have been refused succeeds.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// The update commands over an update record and a resource state of the test's own; the snapshot
// answers with the phase it sees, and the updater's tasks are recorded instead of run.
class UpdateRig {
 public:
  // The callbacks capture this, so the rig has to stay where it was built for as long as its host
  // is used.
  UpdateRig() {
    host_ = std::make_shared<UpdateHost>();
    host_->update = &update;
    host_->resources = &resources;
    // Reads the phase at the moment of the call, so the answer shows a change the command made
    // before asking. snapshot_error is tested first and lets a test make this step fail without
    // touching the update record.
    host_->snapshot = [this]() -> Result<Answer> {
      if (!snapshot_error.empty()) return fail(snapshot_error);
      auto status = update.lock();
      if (!status) return fail(status.error());
      json::Value value = json::Value::object();
      value["state"] = std::string(reports::update_phase_text((*status)->phase));
      return Answer(std::move(value));
    };
    host_->publish = [this] { ++publications; };
    // Keeps only the version and runs nothing, so the phase stays exactly as the command left it
    // and the tests can check it without waiting.
    host_->start_download = [this](reports::FoundUpdate found) { downloads.push_back(found.version); };
    host_->start_install = [this](reports::DownloadedUpdate downloaded) { installs.push_back(downloaded.update.version); };
  }

  UpdateHost& host() { return *host_; }

  void set(std::function<void(UpdateStatus&)> change) {
    auto status = update.lock();
    ASSERT_TRUE(status);
    change(**status);
  }
  // Hands out a copy, so a test can look at several fields without holding the lock.
  UpdateStatus status() { return **update.lock(); }
  // Whether the restart flag is raised: new work is refused then.
  bool restart_pending() { return !resources.begin_tracked_operation(models::ActivityKind::Dictation); }

  Guarded<UpdateStatus> update{std::string(reports::kUpdatesUnavailable)};
  models::ResourceManager resources;
  std::string snapshot_error;
  int publications = 0;
  std::vector<std::string> downloads;
  std::vector<std::string> installs;

 private:
  std::shared_ptr<UpdateHost> host_;
};

// The update tests compare the version only. The address and signature fill the record and are
// never used, because the rig starts no download.
reports::FoundUpdate found(std::string version) {
  reports::FoundUpdate update;
  update.version = std::move(version);
  update.download_url = "https://updates.example/voxtane.tar.gz";
  update.signature = "sig";
  return update;
}

// The prefix lets one column of a case table hold either outcome: a plain state such as
// "downloading", or "error: " followed by the message.
std::string answered_state(const Result<Answer>& answer) {
  return answer ? answer->value()["state"].get<std::string>() : "error: " + answer.error();
}

// The AI settings bodies over a data directory of the test's own.
class UpdateAndAiCommands : public ::testing::Test {
 protected:
  // temp_ is declared before store_, so the folder exists when the context is created and is
  // removed only after the context is gone.
  UpdateAndAiCommands() : store_(store::StoreContext::create(fs::canonical(temp_.path()))) {}
  // Emptying both slots keeps a flag placed by one test from looking like a running job to the
  // next.
  ~UpdateAndAiCommands() override {
    **ai::vocabulary_review_job().lock() = nullptr;
    **ai::sign_in_job().lock() = nullptr;
  }

  // The Notes model goes into the general settings file and the AI backend into a file of its own.
  // The guards tested below weigh one against the other, so a test usually writes both.
  void write_notes_model(const std::string& model) {
    store::Settings settings;
    settings.notesModel = model;
    ASSERT_TRUE(store::store_settings(store_, settings));
  }
  void write_ai_settings(ai::AiBackend backend) {
    ai::AiSettings settings;
    settings.backend = backend;
    settings.model = "openai/gpt-4o-mini";
    ASSERT_TRUE(ai::write_ai_settings_file(store_.data_dir(), ai_file(), settings));
  }
  fs::path ai_file() const { return store_.data_dir() / ai::kAiSettingsFileName; }
  fs::path key_file() const { return store_.data_dir() / ai::kKeyFileName; }
  std::string ai_bytes() const { return test::read_text_file(ai_file()); }

  // A running job's flag in each slot.
  std::shared_ptr<std::atomic<bool>> occupy(ai::AiOperationSlot& slot) {
    // The slot and the caller share the flag. A command cancels the job by setting it to true, and
    // the test can still read it after the slot has been emptied or refilled.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    **slot.lock() = flag;
    return flag;
  }

  test::TempDir temp_;
  store::StoreContext store_;
};

// Both the phase and the stored update decide. Checking and error refuse even with an update at
// hand, and available refuses without one. Downloading, ready and an install in progress are no
// errors: they answer the current state and change nothing.
TEST_F(UpdateAndAiCommands, DownloadStartsOnlyFromAnAvailableUpdate) {
  using P = reports::UpdatePhase;
  struct Case {
    const char* name;
    P phase;
    bool installing;
    bool has_found;
    std::string answer;  // the answered state, or "error: …"
    std::string phase_after;
    // Doubles as the mark of a started download: in this table a row with 1 is also the one that
    // must hand version 2.0 to the updater.
    int publications;
  } cases[] = {
      {"idle", reports::UpdateIdle{}, false, false, "error: Check for updates before downloading.", "idle", 0},
      {"checking", reports::UpdateChecking{}, false, true, "error: Check for updates before downloading.", "checking", 0},
      {"error", reports::UpdateError{"x"}, false, true, "error: Check for updates before downloading.", "error", 0},
      {"available without the update", reports::UpdateAvailable{"2.0", {}, {}}, false, false,
       "error: No update is available to download.", "available", 0},
      {"available", reports::UpdateAvailable{"2.0", {}, {}}, false, true, "downloading", "downloading", 1},
      {"downloading", reports::UpdateDownloading{40}, false, true, "downloading", "downloading", 0},
      {"ready", reports::UpdateReady{"2.0", {}}, false, true, "ready", "ready", 0},
      {"installing", reports::UpdateAvailable{"2.0", {}, {}}, true, true, "available", "available", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    rig.set([&](UpdateStatus& s) {
      s.phase = c.phase;
      s.installing = c.installing;
      if (c.has_found) s.found = found("2.0");
    });
    EXPECT_EQ(answered_state(download_update(rig.host())), c.answer);
    // Taken before the second call further down, so the checks on after describe the first call
    // alone.
    const UpdateStatus after = rig.status();
    EXPECT_EQ(reports::update_phase_text(after.phase), c.phase_after);
    EXPECT_EQ(rig.publications, c.publications);
    const bool started = c.publications == 1;
    EXPECT_EQ(rig.downloads, started ? std::vector<std::string>{"2.0"} : std::vector<std::string>{});
    if (started) {
      EXPECT_EQ(after.phase, P(reports::UpdateDownloading{0}));
      // The stored update is handed to the download task and no longer kept in the record.
      EXPECT_FALSE(after.found);
      // A second call finds the download running and changes nothing.
      EXPECT_EQ(answered_state(download_update(rig.host())), "downloading");
      EXPECT_EQ(rig.downloads.size(), 1u);
      EXPECT_EQ(rig.publications, 1);
    }
  }
}

TEST_F(UpdateAndAiCommands, RestartRefusesWhileWorkRunsAndLeavesNoFlagBehind) {
  const std::string not_ready(reports::kNoUpdateReady);
  struct Case {
    const char* name;
    std::optional<models::ActivityKind> busy;
    std::string error;
  } cases[] = {
      {"dictation", models::ActivityKind::Dictation, "Wait for dictation to finish."},
      {"a meeting", models::ActivityKind::Meeting, "Wait for meeting recording or processing to finish."},
      {"AI work", models::ActivityKind::AiWork, "Wait for AI work to finish."},
      {"a model install", models::ActivityKind::ModelInstall, "Wait for model installation or removal to finish."},
      {"media work", models::ActivityKind::MediaSupport, "Wait for media support or import work to finish."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    // Everything needed for a restart is in place, phase and package, so the running operation is
    // the only possible reason for the refusal.
    rig.set([](UpdateStatus& s) {
      s.phase = reports::UpdateReady{"2.0", {}};
      s.downloaded = reports::DownloadedUpdate{found("2.0"), "/data/updates/package-2.0.tar.gz"};
    });
    {
      // The operation lasts as long as held does. The inner block ends it before the checks below,
      // so they see only what restart_to_update itself left behind.
      auto held = rig.resources.begin_tracked_operation(*c.busy);
      ASSERT_TRUE(held);
      EXPECT_EQ(error_of(restart_to_update(rig.host())), c.error);
    }
    EXPECT_FALSE(rig.restart_pending());
    EXPECT_EQ(reports::update_phase_text(rig.status().phase), "ready");
    // The package must survive a refusal, or the user could not restart once the work has
    // finished.
    EXPECT_TRUE(rig.status().downloaded);
    EXPECT_FALSE(rig.status().installing);
    EXPECT_TRUE(rig.installs.empty());
  }

  // Not ready, already installing, or ready without the package: nothing is left raised.
  struct Refusal {
    const char* name;
    std::function<void(UpdateStatus&)> set;
  } refusals[] = {
      {"idle", [](UpdateStatus&) {}},
      {"available", [](UpdateStatus& s) { s.phase = reports::UpdateAvailable{"2.0", {}, {}}; }},
      {"installing",
       [](UpdateStatus& s) {
         s.phase = reports::UpdateReady{"2.0", {}};
         s.installing = true;
         // Phase and package are both present in this row, so the installing flag alone must cause
         // the refusal.
         s.downloaded = reports::DownloadedUpdate{found("2.0"), {}};
       }},
      {"ready without the package", [](UpdateStatus& s) { s.phase = reports::UpdateReady{"2.0", {}}; }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    UpdateRig rig;
    rig.set(r.set);
    // These refusals share one text, and none of them may raise the restart flag, start an install
    // or publish.
    EXPECT_EQ(error_of(restart_to_update(rig.host())), not_ready);
    EXPECT_FALSE(rig.restart_pending());
    EXPECT_TRUE(rig.installs.empty());
    EXPECT_EQ(rig.publications, 0);
  }
}

// Follows three rigs: a restart that goes through, one whose snapshot fails after the checks have
// passed, and one where another restart was begun beforehand.
TEST_F(UpdateAndAiCommands, RestartRaisesTheFlagStartsTheInstallOrUndoesAFailedSnapshot) {
  UpdateRig rig;
  rig.set([](UpdateStatus& s) {
    s.phase = reports::UpdateReady{"2.0", {}};
    s.downloaded = reports::DownloadedUpdate{found("2.0"), "/data/updates/package-2.0.tar.gz"};
  });
  // The phase stays ready during the install. What changes is the installing flag and the package,
  // which moves from the record to the install task.
  EXPECT_EQ(answered_state(restart_to_update(rig.host())), "ready");
  EXPECT_EQ(rig.installs, std::vector<std::string>{"2.0"});
  EXPECT_EQ(rig.publications, 1);
  EXPECT_TRUE(rig.status().installing);
  EXPECT_FALSE(rig.status().downloaded);
  // The flag stays raised after success, so no new work can begin while the install runs.
  EXPECT_TRUE(rig.restart_pending());
  // A second restart while the install runs is refused.
  EXPECT_EQ(error_of(restart_to_update(rig.host())), "No update is ready to install.");

  UpdateRig failing;
  failing.set([](UpdateStatus& s) {
    s.phase = reports::UpdateReady{"2.0", {}};
    s.downloaded = reports::DownloadedUpdate{found("2.0"), "/data/updates/package-2.0.tar.gz"};
  });
  failing.snapshot_error = "An operation was interrupted. Restart Voxtane before continuing.";
  EXPECT_EQ(error_of(restart_to_update(failing.host())), failing.snapshot_error);
  // The caller gets the snapshot's error, while the record keeps a general message that tells the
  // user how to go on. Flag and installing mark are both taken back, so other work can start
  // again.
  EXPECT_EQ(failing.status().phase, reports::UpdatePhase(reports::UpdateError{std::string("The update could not be installed. Check for updates to try again.")}));
  EXPECT_FALSE(failing.status().installing);
  EXPECT_FALSE(failing.restart_pending());
  EXPECT_TRUE(failing.installs.empty());

  // A restart already pending is named first.
  UpdateRig pending;
  pending.set([](UpdateStatus& s) {
    s.phase = reports::UpdateReady{"2.0", {}};
    s.downloaded = reports::DownloadedUpdate{found("2.0"), "/data/updates/package-2.0.tar.gz"};
  });
  ASSERT_TRUE(pending.resources.begin_update_restart());
  EXPECT_EQ(error_of(restart_to_update(pending.host())), "Voxtane is restarting to install an update.");
}

TEST_F(UpdateAndAiCommands, DismissStoresTheVersionOnOfferAndAlwaysPublishes) {
  UpdateRig rig;
  // Nothing is on offer in a fresh rig, so no version is stored, but the call still succeeds and
  // publishes once.
  EXPECT_EQ(answered_state(dismiss_update_notice(rig.host())), "idle");
  EXPECT_FALSE(rig.status().dismissed_version);
  EXPECT_EQ(rig.publications, 1);
  rig.set([](UpdateStatus& s) {
    s.phase = reports::UpdateAvailable{"2.1", {}, {}};
    s.offered_version = "2.1";
  });
  // Dismissing changes no phase: the update stays available and only the version is remembered.
  EXPECT_EQ(answered_state(dismiss_update_notice(rig.host())), "available");
  EXPECT_EQ(rig.status().dismissed_version, "2.1");
  EXPECT_EQ(rig.publications, 2);
}

TEST_F(UpdateAndAiCommands, APoisonedUpdateStateAnswersUnavailable) {
  UpdateRig rig;
  // An exception thrown while the guard is alive poisons the record, and each later lock then
  // answers with an error instead of the state.
  try {
    auto held = rig.update.lock();
    throw 1;
  } catch (int) {
  }
  // The three commands have the same signature, so one loop can call them through pointers.
  for (auto* body : {&download_update, &restart_to_update, &dismiss_update_notice}) {
    EXPECT_EQ(error_of((*body)(rig.host())), "Updates are unavailable. Try again later.");
  }
  EXPECT_EQ(rig.publications, 0);
}

// Notes run on OpenRouter here, so switching AI processing to Local or disconnecting would take
// away what they depend on. Both are refused, and neither the AI file nor the key may change.
TEST_F(UpdateAndAiCommands, TheNotesGuardsCancelTheJobsAndLeaveTheFileAsItWas) {
  write_notes_model("openrouter");
  write_ai_settings(ai::AiBackend::openrouter);
  test::write_text_file(key_file(), "{\"sealed\":\"x\"}");
  const std::string before = ai_bytes();

  auto review = occupy(ai::vocabulary_review_job());
  // The backend keeps its default, Local, which makes this save a switch away from OpenRouter.
  ai::AiSettings local;
  local.model = "openai/gpt-4o-mini";
  EXPECT_EQ(error_of(save_ai_settings(store_, local)), "Choose a local Notes model before switching AI processing back to Local.");
  // The review is cancelled although the save is refused, so callers cannot take a refusal to mean
  // that running jobs were left alone.
  EXPECT_TRUE(review->load());
  EXPECT_EQ(ai_bytes(), before);

  // The first flag is already true and would prove nothing about the second command, so the slot
  // gets a new one.
  review = occupy(ai::vocabulary_review_job());
  auto sign_in = occupy(ai::sign_in_job());
  EXPECT_EQ(error_of(disconnect_openrouter(store_)), "Choose a local Notes model before disconnecting OpenRouter.");
  EXPECT_TRUE(review->load());
  EXPECT_TRUE(sign_in->load());
  EXPECT_EQ(ai_bytes(), before);
  EXPECT_TRUE(fs::exists(key_file()));

  // With OpenRouter chosen the notes model is not asked: the key's own check answers.
  ai::AiSettings remote = local;
  remote.backend = ai::AiBackend::openrouter;
  // With the key file gone the save has to fail for the missing connection, which shows that the
  // Notes model did not answer first.
  fs::remove(key_file());
  EXPECT_EQ(error_of(save_ai_settings(store_, remote)), "Connect to OpenRouter before using a cloud model.");
  EXPECT_EQ(ai_bytes(), before);
}

// A local Notes model lets the switch through. The file starts with OpenRouter, so the save is a
// real change, and reading it back checks the file separately from the returned view.
TEST_F(UpdateAndAiCommands, LocalSettingsAreSavedWhileNotesStayLocal) {
  write_notes_model("qwen3-4b-instruct-2507");
  write_ai_settings(ai::AiBackend::openrouter);
  ai::AiSettings local;
  local.model = "anthropic/claude-3.5-haiku";
  auto view = save_ai_settings(store_, local);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->backend, ai::AiBackend::local);
  EXPECT_EQ(view->model, "anthropic/claude-3.5-haiku");
  auto stored = ai::load_ai_settings(store_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->model, "anthropic/claude-3.5-haiku");
}

TEST_F(UpdateAndAiCommands, DisconnectSwitchesToLocalAndRemovesTheKeyFile) {
  write_notes_model("qwen3-4b-instruct-2507");
  struct Case {
    const char* name;
    bool key_file;
  } cases[] = {{"with a saved connection", true}, {"without one", false}};
  // The second row relies on the first having removed the key file. Disconnecting without one must
  // succeed as well, and in both rows the chosen model is kept while the backend changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_ai_settings(ai::AiBackend::openrouter);
    if (c.key_file) test::write_text_file(key_file(), "{\"sealed\":\"x\"}");
    auto view = disconnect_openrouter(store_);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->backend, ai::AiBackend::local);
    EXPECT_EQ(view->model, "openai/gpt-4o-mini");
    EXPECT_FALSE(view->connected);
    EXPECT_FALSE(fs::exists(key_file()));
    auto stored = ai::load_ai_settings(store_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->backend, ai::AiBackend::local);
    EXPECT_EQ(stored->model, "openai/gpt-4o-mini");
  }

  // A key that cannot be removed is reported; the switch to local stays.
  write_ai_settings(ai::AiBackend::openrouter);
  // A folder with something in it stands at the key's path, and a plain remove fails on that.
  fs::create_directories(key_file() / "held");
  EXPECT_EQ(error_of(disconnect_openrouter(store_)), "Cannot remove the saved OpenRouter connection.");
  auto stored = ai::load_ai_settings(store_);
  ASSERT_TRUE(stored);
  // The local backend is already stored when removing the key fails, so an error from
  // disconnect_openrouter does not mean that nothing changed.
  EXPECT_EQ(stored->backend, ai::AiBackend::local);
}

}  // namespace
}  // namespace vx::commands

// The queued setup downloads, one job over a real progress file with the library, the gate and
// the installs scripted: what leaves the queue, what is installed and what is published.
#include "setup/queued_downloads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/task_pool.hpp"
#include "setup/progress.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct QueueRig {
  test::TempDir tmp;
  fs::path data = fs::canonical(tmp.path());
  fs::path file = data / "setup-seen.json";
  store::Settings settings = store::default_settings();
  // The library's entries by id: state and installable.
  std::map<std::string, std::pair<std::string, bool>> entries;
  // Error text by id for the licence check; an id that is not in the map passes.
  std::map<std::string, std::string> gate_refusals;
  std::map<std::string, std::string> install_refusals;
  // Each id given to begin_install, in call order, including those whose start is refused.
  std::vector<std::string> installs;
  std::vector<std::string> errors;
  // After an install starts, its entry reads "installed" on the next look.
  bool installs_finish = true;
  // Atomic because the pool tests read it on the test thread while the job may clear it on a
  // worker.
  std::atomic<bool> running = false;
  QueuedDownloadHost host;

  // The default state is the one in which downloads may go ahead: terms accepted, no other install
  // active, no refusals. Each test then changes only what it is about.
  QueueRig() {
    settings.termsAcceptedVersion = 1;
    settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    host.data_dir = data;
    // Returns the settings as they are at the time of the call, so a test can accept or withdraw
    // the terms after the host has been copied.
    host.snapshot_settings = [this]() -> Result<store::Settings> { return settings; };
    // Rebuilt from entries on each call, which is how the job comes to see a state that an install
    // has changed. The models come out in the map's key order, not in queue order.
    host.build_library = [this](const store::Settings&) {
      models::ModelLibrary library;
      for (const auto& [id, entry] : entries) {
        models::LibraryEntry e;
        e.id = id;
        e.state = entry.first;
        e.installable = entry.second;
        library.models.push_back(e);
      }
      return library;
    };
    host.install_active = [] { return false; };
    host.license_gate = [this](std::string_view id) -> Result<> {
      if (auto it = gate_refusals.find(std::string(id)); it != gate_refusals.end()) return fail(it->second);
      return {};
    };
    host.begin_install = [this](std::string_view id) -> Result<> {
      // Recorded before the refusal is looked up, so a refused start still counts as an attempt.
      installs.emplace_back(id);
      if (auto it = install_refusals.find(std::string(id)); it != install_refusals.end()) return fail(it->second);
      if (installs_finish) entries[std::string(id)].first = "installed";
      return {};
    };
    host.publish_error = [this](std::string e) { errors.push_back(std::move(e)); };
    host.running = &running;
    // A short pause between looks keeps the tests that have to wait fast.
    host.poll = 1ms;
  }
  // Runs the job on the calling thread without start_queued_setup_downloads, so the flag is raised
  // here by hand. The job has to lower it on every way out, which is checked after each run. A
  // default stop_token never asks for a stop.
  void run() {
    running = true;
    run_queued_setup_downloads(host, std::stop_token());
    EXPECT_FALSE(running.load());
  }
  // The word "absent" stands for a missing file, so one string comparison also covers the case
  // where no file may be created.
  std::string file_text() const { return fs::exists(file) ? test::read_text_file(file) : "absent"; }
};

// One queue with each way for an id to leave it: installed, already present, refused by the
// licence gate, not installable. The map sorts qwen3-4b-instruct-2507 before voxtane-punct-v2
// while the queue has them the other way round, so the expected installs prove that the queue sets
// the order.
TEST(SetupQueuedDownloads, InstallsInQueueOrderAndEndsWithAnEmptyQueue) {
  QueueRig rig;
  rig.entries = {{"voxtane-punct-v2", {"available", true}},
                 {"qwen3-4b-instruct-2507", {"available", true}},
                 {"parakeet-tdt-0.6b-v2", {"ready", true}},
                 {"lfm2.5-1.2b", {"available", true}},
                 {"whisper-metal", {"available", false}}};
  rig.gate_refusals["lfm2.5-1.2b"] =
      "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Liquid AI LFM Open License v1.0 in Models before downloading.";
  test::write_text_file(rig.file, R"({"seen":false,"profile":"balanced","downloads":["voxtane-punct-v2",)"
                                  R"("parakeet-tdt-0.6b-v2","lfm2.5-1.2b","whisper-metal","qwen3-4b-instruct-2507"]})");
  rig.run();
  // Present and not installable ids leave without an install; the refused one is published.
  EXPECT_EQ(rig.installs, (std::vector<std::string>{"voxtane-punct-v2", "qwen3-4b-instruct-2507"}));
  EXPECT_EQ(rig.errors, std::vector<std::string>{"LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Liquid AI LFM Open "
                                                 "License v1.0 in Models before downloading."});
  // Only the downloads list is emptied; seen and profile keep their values.
  EXPECT_EQ(rig.file_text(), R"({"seen":false,"profile":"balanced","downloads":[]})");
}

// The files are compared as exact text. These inputs have no profile key, and a file the job saves
// gains "profile":null, as the later tests show, so even a save with the same content would be
// noticed.
TEST(SetupQueuedDownloads, EndsWithoutTouchingTheQueueWhenThereIsNothingToDo) {
  struct Case {
    std::string name;
    // Without a value no file is written before the run.
    std::optional<std::string> file;
    bool terms;
    std::vector<std::string> errors;
    std::string expected_file;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, {}, "absent"},
      {"an empty queue", R"({"seen":true,"downloads":[]})", true, {}, R"({"seen":true,"downloads":[]})"},
      {"terms withdrawn", R"({"seen":true,"downloads":["qwen3-4b-instruct-2507"]})", false, {},
       R"({"seen":true,"downloads":["qwen3-4b-instruct-2507"]})"},
      {"a damaged file", R"({"seen":tru)", true, {"EOF while parsing a value at line 1 column 12"}, R"({"seen":tru)"},
      // It stays queued, so that the next start meets it again.
      {"an id the library does not know", R"({"seen":true,"downloads":["gone-model","qwen3-4b-instruct-2507"]})", true,
       {"Queued setup model is unavailable."}, R"({"seen":true,"downloads":["gone-model","qwen3-4b-instruct-2507"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueRig rig;
    rig.entries = {{"qwen3-4b-instruct-2507", {"available", true}}};
    rig.settings.termsAcceptedVersion = c.terms ? 1 : 0;
    if (c.file) test::write_text_file(rig.file, *c.file);
    rig.run();
    // In the last case qwen3-4b-instruct-2507 is available, yet it is not installed: the unknown
    // id ahead of it ends the run.
    EXPECT_TRUE(rig.installs.empty());
    EXPECT_EQ(rig.errors, c.errors);
    EXPECT_EQ(rig.file_text(), c.expected_file);
  }
}

// The first model still reads "available" after its install started, so a job that went by the
// state alone would start it again and again. It is tried once and dropped, and the refused second
// one is dropped with its error published.
TEST(SetupQueuedDownloads, AnInstallIsTriedOncePerRunAndARefusedStartLeavesTheQueue) {
  QueueRig rig;
  rig.installs_finish = false;  // the install fails quietly: the entry stays available
  rig.entries = {{"qwen3-4b-instruct-2507", {"available", true}}, {"whisper-base", {"available", true}}};
  rig.install_refusals["whisper-base"] = "A model is already being installed.";
  test::write_text_file(rig.file, R"({"seen":true,"downloads":["qwen3-4b-instruct-2507","whisper-base"]})");
  rig.run();
  EXPECT_EQ(rig.installs, (std::vector<std::string>{"qwen3-4b-instruct-2507", "whisper-base"}));
  EXPECT_EQ(rig.errors, std::vector<std::string>{"A model is already being installed."});
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":null,"downloads":[]})");
}

// Both reasons to wait are scripted with counters, and the job has to outlast them without
// dropping the id or starting its install twice.
TEST(SetupQueuedDownloads, WaitsWhileAFileIsCheckedOrAnotherInstallRuns) {
  QueueRig rig;
  rig.entries = {{"qwen3-4b-instruct-2507", {"checking", true}}};
  int looks = 0;
  rig.host.install_active = [&] {
    // Another install for three looks, then nothing.
    return ++looks <= 3;
  };
  int checks = 0;
  // Replaces the rig's library, so entries is not read here. The lambda refers to locals, which is
  // fine because the run ends before they go out of scope.
  rig.host.build_library = [&](const store::Settings&) {
    models::ModelLibrary library;
    models::LibraryEntry e;
    e.id = "qwen3-4b-instruct-2507";
    e.installable = true;
    // Looks one and two say "checking"; from the third on the answer is "available" until
    // begin_install has recorded the id, then "installed".
    e.state = ++checks <= 2 ? "checking" : rig.installs.empty() ? "available" : "installed";
    library.models.push_back(e);
    return library;
  };
  test::write_text_file(rig.file, R"({"seen":true,"downloads":["qwen3-4b-instruct-2507"]})");
  rig.run();
  EXPECT_EQ(rig.installs, std::vector<std::string>{"qwen3-4b-instruct-2507"});
  // Three looks that report another install and a fourth that finds none; after that the job does
  // not ask again.
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":null,"downloads":[]})");
}

// Two starts that must not lead to a job: the first lacks accepted terms, the second finds the
// flag already raised.
TEST(SetupQueuedDownloads, OneJobAtATimeAndNoneBeforeTheTerms) {
  QueueRig rig;
  // Declared after the rig and so destroyed before it, while the state that a job would use still
  // exists.
  TaskPool pool(2);
  rig.host.pool = &pool;
  rig.entries = {{"qwen3-4b-instruct-2507", {"available", true}}};
  test::write_text_file(rig.file, R"({"seen":true,"downloads":["qwen3-4b-instruct-2507"]})");
  // The pool has to be set before this copy. Later changes to rig.settings still reach the copy,
  // because its lambdas point at the rig.
  auto host = std::make_shared<QueuedDownloadHost>(rig.host);
  rig.settings.termsAcceptedVersion = 0;
  start_queued_setup_downloads(host);
  EXPECT_FALSE(rig.running.load());
  rig.settings.termsAcceptedVersion = 1;
  rig.running = true;  // a job runs already
  start_queued_setup_downloads(host);
  // With the pool drained, a job started by mistake would have finished and left its trace in
  // installs.
  EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 10s).complete);
  EXPECT_TRUE(rig.installs.empty());
  // The flag belongs to the job that raised it, so a start that is turned away must not lower it.
  EXPECT_TRUE(rig.running.load());
}

TEST(SetupQueuedDownloads, TheStartedJobRunsOnThePoolAndClearsItsFlag) {
  QueueRig rig;
  TaskPool pool(2);
  rig.host.pool = &pool;
  rig.entries = {{"qwen3-4b-instruct-2507", {"available", true}}};
  test::write_text_file(rig.file, R"({"seen":true,"downloads":["qwen3-4b-instruct-2507"]})");
  start_queued_setup_downloads(std::make_shared<QueuedDownloadHost>(rig.host));
  // Relies on the flag being raised before start returns; otherwise this wait could end before the
  // job had begun.
  ASSERT_TRUE(test::wait_until([&] { return !rig.running.load(); }, 10s));
  // The flag falls while the task may still be returning, so the pool is drained before installs
  // and the file are read.
  EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 10s).complete);
  EXPECT_EQ(rig.installs, std::vector<std::string>{"qwen3-4b-instruct-2507"});
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":null,"downloads":[]})");
}

}  // namespace
}  // namespace vx::setup

#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/meeting_host.hpp"
#include "app/test_runtime.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "engines/engine_fixtures.hpp"
#include "meetings/library.hpp"
#include "meetings/recording_host.hpp"
#include "meetings/transcription.hpp"
#include "meetings/diarization/voices.hpp"
#include "platform/scoped_env.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

// Meeting transcription on a real Runtime over temp folders: the stand-in Moonshine and the tiny
// speaker-labelling model laid out by make_test_models, this build's recognition and labelling
// workers, and meetings written into the Runtime's library as a recording leaves them.
namespace vx::meetings::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kVoxtane = VX_VOXTANE_BIN;
inline const fs::path kToolsDir = VX_TOOLS_DIR;

// The stand-in's words for a whole file, as the recognition worker hands it the file.
inline std::string moonshine_words(const fs::path& wav) {
  std::string text = vx::test::engines::run_tool(kToolsDir / "moonshine_standin_expect", {wav.string()});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A shell script that notes each start in `marker` (its pid, one line) and then runs `then`.
inline fs::path noting_script(const fs::path& path, const fs::path& marker, const std::string& then) {
  vx::test::write_text_file(path, "#!/bin/sh\necho $$ >> '" + marker.string() + "'\nexec " + then + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The pids a noting script wrote, one per start.
inline std::vector<int> noted_pids(const fs::path& marker) {
  std::vector<int> pids;
  std::error_code error;
  if (!fs::exists(marker, error)) return pids;
  std::istringstream in(vx::test::read_text_file(marker));
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// A Runtime, the two models, the workers and a resource manager of the test's own.
class TranscriptionRig {
 public:
  explicit TranscriptionRig(vx::test::recognition::Environment worker_environment = {})
      : workers_(std::move(worker_environment)) {
    labelling_script_ = noting_script(temp_ / "labelling-worker", temp_ / "labelling-starts",
                                      "'" + kVoxtane.string() + "' \"$@\"");
  }

  // The labelling worker's program once its start is noted: the real worker unless changed.
  void labelling_command(const std::string& then) {
    labelling_script_ = noting_script(temp_ / "labelling-worker", temp_ / "labelling-starts", then);
  }

  app::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<app::Runtime>& shared() { return runtime_.shared(); }
  MeetingLibrary& library() { return runtime_->meetings(); }
  models::ResourceManager& resources() { return resources_; }
  const vx::test::engines::ModelsFolder& models() const { return models_; }
  const fs::path& temp() const { return temp_.path(); }
  // The labelling worker's starts, by pid.
  std::vector<int> labelling_starts() const { return noted_pids(temp_ / "labelling-starts"); }
  const vx::test::recognition::TestWorkers& workers() const { return workers_; }

  TranscriptionWorkers transcription_workers() const {
    TranscriptionWorkers w;
    w.recognition = workers_.settings;
    w.granite.executable = kVoxtane;
    w.labelling.executable = labelling_script_;
    return w;
  }
  // The test's models and workers in services the application made.
  void adjust(TranscriptionServices& s) const {
    s.models_dir = models_.path();
    s.workers = transcription_workers();
  }
  TranscriptionServices services() {
    TranscriptionServices s(library(), models_.path(), [this] { ++published_; });
    s.resources = &resources_;
    adjust(s);
    return s;
  }
  int published() const { return published_.load(); }

  // The settings file changed by `change` (the job reads the file, not the live state).
  void settings(const std::function<void(store::Settings&)>& change) {
    store::Settings s = store::default_settings();
    if (auto loaded = store::load_settings_locked(library().store.data_dir(), library().store.data_store_lock())) {
      s = *loaded;
    }
    change(s);
    ASSERT_TRUE(runtime_->write_settings(s));
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    (*main)->settings = s;
  }

  // A saved meeting of `source` with `mixed` (and the two tracks when given) copied to its files.
  std::string meeting(std::string_view source, const fs::path& mixed, const std::optional<fs::path>& microphone = {},
                      const std::optional<fs::path>& system = {}) {
    auto created = create_meeting_record(library(), "Weekly", source, status::kReady, std::nullopt, false);
    EXPECT_TRUE(created) << created.error();
    if (!created) return {};
    const std::string id = created->summary.id;
    auto paths = meeting_audio_paths(library().store, id);
    EXPECT_TRUE(paths);
    fs::copy_file(mixed, paths->mixed, fs::copy_options::overwrite_existing);
    if (microphone) fs::copy_file(*microphone, paths->microphone, fs::copy_options::overwrite_existing);
    if (system) fs::copy_file(*system, paths->system, fs::copy_options::overwrite_existing);
    change(id, [&](MeetingRecord& r) {
      auto seconds = saved_audio_duration(paths->mixed);
      r.detail.summary.duration_seconds = seconds ? *seconds : 0;
    });
    return id;
  }
  // The stored record changed by `fn` under the data-store lock.
  void change(const std::string& id, const std::function<void(MeetingRecord&)>& fn) {
    auto guard = store::lock_data_store(library().store.data_store_lock());
    ASSERT_TRUE(guard);
    auto record = load_meeting(library(), id);
    ASSERT_TRUE(record) << record.error();
    fn(*record);
    ASSERT_TRUE(save_meeting_record(library(), *record));
  }
  MeetingRecord record(const std::string& id) {
    auto guard = store::lock_data_store(library().store.data_store_lock());
    auto loaded = load_meeting(library(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : MeetingRecord{};
  }
  fs::path history_folder(const std::string& id) { return library().store.data_dir() / "meetings" / (id + ".asr"); }
  // The history files of a meeting, by name.
  std::vector<fs::path> history_files(const std::string& id) {
    std::vector<fs::path> files;
    std::error_code error;
    if (!fs::exists(history_folder(id), error)) return files;
    for (const auto& entry : fs::directory_iterator(history_folder(id))) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  vx::test::TempDir temp_;
  vx::test::engines::ModelsFolder models_{{"moonshine", "diarization"}};
  vx::test::ScopedEnv pins_{std::string(models::kTestPinsVariable), models_.pins().string()};
  app::test::TestRuntime runtime_{[] {
    app::RuntimeOptions options;
    options.dictation_threads = false;
    return options;
  }()};
  models::ResourceManager resources_;
  vx::test::recognition::TestWorkers workers_;
  fs::path labelling_script_;
  std::atomic<int> published_ = 0;
};

// The application's recording host with the test's workers for the transcription it starts, and a
// hook that runs at every publication.
class RigRecordingHost final : public RecordingHost {
 public:
  RigRecordingHost(std::shared_ptr<RecordingHost> inner, std::function<void(TranscriptionServices&)> adjust)
      : inner_(std::move(inner)), adjust_(std::move(adjust)) {}

  std::function<void()> on_publish;

  MeetingLibrary& library() override { return inner_->library(); }
  Result<DictationHold> hold_dictation() override { return inner_->hold_dictation(); }
  Guarded<std::shared_ptr<ActiveRecording>>& active_recording() override { return inner_->active_recording(); }
  Guarded<std::shared_ptr<void>>& recording_operation() override { return inner_->recording_operation(); }
  Result<store::Settings> settings() override { return inner_->settings(); }
  Result<> check_setup_complete(const store::Settings& settings) override { return inner_->check_setup_complete(settings); }
  Result<bool> dictation_busy() override { return inner_->dictation_busy(); }
  Result<> show_recording(const std::string& id) override { return inner_->show_recording(id); }
  void clear_recording() override { inner_->clear_recording(); }
  void cancel_vocabulary_suggestions() override { inner_->cancel_vocabulary_suggestions(); }
  void publish() override {
    if (on_publish) on_publish();
    inner_->publish();
  }
  void publish_error(std::string error) override { inner_->publish_error(std::move(error)); }
  TranscriptionServices transcription_services() override {
    TranscriptionServices services = inner_->transcription_services();
    adjust_(services);
    return services;
  }

 private:
  std::shared_ptr<RecordingHost> inner_;
  std::function<void(TranscriptionServices&)> adjust_;
};

}  // namespace vx::meetings::test

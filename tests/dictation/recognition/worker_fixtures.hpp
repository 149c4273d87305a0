#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dictation/recognition/worker_client.hpp"
#include "engines/engine_fixtures.hpp"
#include "models/pin_table.hpp"
#include "platform/process.hpp"

// The real recognition worker of this build (`voxtane --recognition-worker`) on the stand-in
// Moonshine runtime, started by the client under test with settings a test can script: extra
// environment per start, shortened limits, and the diagnostics events kept in memory.
namespace vx::test::recognition {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

struct RecordedEvent {
  std::string event;
  std::string model;
  std::uint32_t pid = 0;
  std::uint64_t session = 0;
  std::uint64_t ms = 0;
  std::uint64_t value = 0;
};

// The events of one test, in the order they were recorded.
class EventLog {
 public:
  void add(RecordedEvent event) {
    std::lock_guard lock(lock_);
    events_.push_back(std::move(event));
  }
  std::vector<RecordedEvent> all() const {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : all()) out.push_back(event.event);
    return out;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (const auto& event : all()) {
      if (event.event == name) out.push_back(event);
    }
    return out;
  }
  // The names without the per-request decode records.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& name : names()) {
      if (name != "decode-start" && name != "decode-complete") out.push_back(name);
    }
    return out;
  }
  // Whether `name` is recorded before the deadline.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout = 20s) const {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (!named(name).empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<RecordedEvent> events_;
};

// A diagnostics recorder that adds every record to `log`.
inline dictation::RecognitionEventRecorder record_into(std::shared_ptr<EventLog> log) {
  return [log = std::move(log)](std::string_view event, std::string_view model, std::uint32_t pid,
                                std::uint64_t session, std::uint64_t ms, std::uint64_t value) {
    log->add({std::string(event), std::string(model), pid, session, ms, value});
  };
}

// One shared models folder with the stand-in Moonshine models, pinned; removed when the test
// program ends.
inline const engines::ModelsFolder& moonshine_models() {
  static const engines::ModelsFolder folder({"moonshine"});
  return folder;
}

inline constexpr char kModel[] = "moonshine-small";

// Settings that start this build's worker with the models' pins and `environment`; `per_start`
// may change each command further (it gets the 0-based number of the start).
struct TestWorkers {
  explicit TestWorkers(Environment environment = {},
                       std::function<void(platform::ProcessCommand&, int)> per_start = {}) {
    auto made = std::make_shared<dictation::RecognitionWorkerSettings>();
    made->locate_executable = [] { return Result<fs::path>(fs::path(VX_VOXTANE_BIN)); };
    auto starts = std::make_shared<std::atomic<int>>(0);
    const fs::path pins = moonshine_models().pins();
    made->prepare_command = [pins, environment = std::move(environment), per_start = std::move(per_start),
                             starts](platform::ProcessCommand& command) {
      command.set_env(std::string(models::kTestPinsVariable), pins.string());
      for (const auto& [name, value] : environment) command.set_env(name, value);
      if (per_start) per_start(command, starts->fetch_add(1));
    };
    made->record_event = record_into(log);
    // The exit code must reach the diagnostics even on a heavily loaded machine.
    made->limits.exit_grace = 10s;
    settings = std::move(made);
  }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<dictation::RecognitionWorkerSettings> settings;
};

// The recognizer of a loaded `Worker` engine.
inline dictation::WorkerRecognizer& recognizer_of(vx::engines::SpeechEngine& engine) {
  dictation::WorkerRecognizer* recognizer = dictation::worker_recognizer(engine);
  EXPECT_NE(recognizer, nullptr);
  return *recognizer;
}

// Whether the process has ended (and been reaped or left a zombie) before the deadline.
inline bool process_gone(std::uint32_t pid, std::chrono::milliseconds timeout = 5s) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (!platform::process_is_alive(static_cast<int>(pid))) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A /proc file of a process as text (NUL separators kept).
inline std::string proc_file(std::uint32_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vx::test::recognition

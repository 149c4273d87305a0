#pragma once

// Helpers of the dictation session and engine tests: speech from espeak-ng as a test-file
// microphone, the diagnostics records collected in memory, the process's thread names, and the
// spool of a job read back.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_backlog.hpp"
#include "audio/capture_helpers.hpp"
#include "audio/wav_reader.hpp"
#include "dictation/engine.hpp"

extern char** environ;

namespace vx::dictation::test_support {

using namespace std::chrono_literals;

// Speaks `text` into `path` with espeak-ng (a real child process): mono 16-bit PCM at 22,050 Hz.
inline void speak_to_wav(const std::filesystem::path& path, const std::string& text) {
  std::vector<std::string> args = {"espeak-ng", "-w", path.string(), text};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ), 0) << "cannot start espeak-ng";
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "espeak-ng failed";
}

// One second of a quiet tone at 16 kHz, where the audio's content does not matter.
inline std::filesystem::path write_tone(const std::filesystem::path& path) {
  audio::capture_test::write_wav(path, 16000, 1, audio::capture_test::WavKind::pcm16, std::vector<float>(16000, 0.1f));
  return path;
}

// A real process whose executable file is a copy of /bin/sleep under the given name.
class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path program = folder / name;
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string path = program.string();
    std::string seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~NamedProcess() { end(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Kills and reaps it: its id then names no process.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -pid_;
  }

 private:
  pid_t pid_ = 0;
};

struct WavSamples {
  std::uint32_t rate = 0;
  std::vector<float> samples;
};

// The file's samples as the capture's test mode reads them.
inline WavSamples read_wav(const std::filesystem::path& path) {
  WavSamples wav;
  auto reader = audio::WavReader::open(path);
  if (!reader) {
    ADD_FAILURE() << reader.error();
    return wav;
  }
  wav.rate = reader->wav_format().sample_rate;
  EXPECT_EQ(reader->wav_format().channels, 1);
  while (auto sample = reader->next()) {
    if (!*sample) {
      ADD_FAILURE() << sample->error();
      break;
    }
    wav.samples.push_back(**sample);
  }
  return wav;
}

// One diagnostics record.
struct Record {
  std::string event;
  std::string model;
  std::uint64_t session = 0;
  std::uint64_t ms = 0;
  bool operator==(const Record&) const = default;
};

// The records a test's engine writes, in order.
class Records {
 public:
  DiagnosticsRecorder recorder() {
    return [this](std::string_view event, std::string_view model, std::uint32_t, std::uint64_t session,
                  std::uint64_t ms, std::uint64_t) {
      std::lock_guard lock(mutex_);
      records_.push_back({std::string(event), std::string(model), session, ms});
    };
  }
  std::vector<Record> named(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<Record> found;
    for (const Record& record : records_) {
      if (record.event == event) found.push_back(record);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

// The kernel names of this process's threads now.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Everything the job's spool holds once the capture has ended, or the backlog's failure.
struct Spooled {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  std::size_t records = 0;
  std::string failure;
  bool finished = false;
};

inline Spooled read_spool(DictationJob& job, std::chrono::milliseconds limit = 20s) {
  Spooled spooled;
  audio::AudioBacklog& backlog = *job.backlog.backlog();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  audio::BacklogGuard guard = audio::lock_backlog_state(backlog);
  while (std::chrono::steady_clock::now() < deadline) {
    audio::SpoolReadStep step = audio::read_backlog_step(backlog, guard);
    if (step.kind == audio::SpoolReadStep::Kind::record) {
      ++spooled.records;
      spooled.rate = step.record.sample_rate;
      spooled.samples.insert(spooled.samples.end(), step.record.samples.begin(), step.record.samples.end());
    } else if (step.kind == audio::SpoolReadStep::Kind::waiting) {
      audio::wait_backlog_change(backlog, guard);
    } else {
      spooled.finished = step.kind == audio::SpoolReadStep::Kind::finished;
      spooled.failure = step.failure;
      break;
    }
  }
  return spooled;
}

// The events received within `limit`, until `enough` says so.
template <typename Enough>
std::vector<EngineEvent> receive_events(EventChannel::Receiver& events, std::chrono::milliseconds limit, Enough enough) {
  std::vector<EngineEvent> received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(received)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto event = events.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!event) break;
    received.push_back(std::move(*event));
  }
  return received;
}

// The job sent to "dictation-recognition", if one comes within `limit`.
inline std::optional<DictationJob> receive_job(JobChannel::Receiver& commands, std::chrono::milliseconds limit = 2s) {
  auto command = commands.receive_for(limit);
  if (!command) return std::nullopt;
  auto* job = std::get_if<recognition_command::Job>(&*command);
  if (job == nullptr) return std::nullopt;
  return std::move(job->job);
}

template <typename T>
std::size_t count_of(const std::vector<EngineEvent>& events) {
  std::size_t n = 0;
  for (const EngineEvent& event : events) n += std::holds_alternative<T>(event) ? 1 : 0;
  return n;
}

}  // namespace vx::dictation::test_support

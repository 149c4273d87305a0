// A dictation from the console client to text in another window, with the real programs: the
// application on the stand-in Moonshine, the GTK paste target on a private X server, and a
// 60-word spoken WAV with pauses between words as the microphone. Eleven dictations, the first
// discarded; each is stopped once the WAV's speech has played. The reference, measured in the same
// run, is the stand-in library's own time for the same audio fed in one-second pieces.
//
// Prints the medians of (a) the final result to text in the window (from the "finish-complete"
// record to the change of the target's file), goal 30 ms or less; (b) the end of speech to text in
// the window less the post-roll wait: the engine's time plus the dictation's overhead, which is to
// stay at 20 ms or less, so printed as a ratio to (engine time + 20 ms), goal 1.0 or less; the
// post-roll wait on its own; and the machine's load, without which the figures mean little.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../machine_load.hpp"
#include "audio/resample.hpp"
#include "common/time.hpp"
#include "engines/moonshine_runtime.hpp"
#include "support/dictation_desktop.hpp"
#include "tools/tool_wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::test::DictationDesktop;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 11;
// VX_BENCH_RUNS=n for a quicker look at where the time goes; the figures want the eleven.
const int kRuns = [] {
  const char* runs = std::getenv("VX_BENCH_RUNS");
  return runs != nullptr && std::atoi(runs) >= 2 ? std::atoi(runs) : kDefaultRuns;
}();
constexpr double kGoalMs = 30.0;
constexpr double kOverheadGoalMs = 20.0;

constexpr const char* kSpeech =
    "Good morning everyone. I wanted to share a short update on the project before our meeting. "
    "The design review went well and the team agreed on the new layout for the settings page. "
    "We still need to finish the tests for the import feature and check the last few reports. "
    "Please send me your notes by Thursday so that I can prepare the summary.";

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

double wall_ms() { return static_cast<double>(vx::unix_millis(vx::now_utc())); }

// The target file's modification time in milliseconds since the epoch; 0 while it is missing.
double modified_ms(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0.0;
  return static_cast<double>(info.st_mtim.tv_sec) * 1000.0 + static_cast<double>(info.st_mtim.tv_nsec) / 1e6;
}

std::string text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

// The newest record named `event`, or null.
nlohmann::json last_record(const std::vector<nlohmann::json>& records, std::string_view event) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (text_of(*it, "event") == event) return *it;
  }
  return nlohmann::json();
}

std::size_t count_records(const std::vector<nlohmann::json>& records, std::string_view event) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const nlohmann::json& r) { return text_of(r, "event") == event; }));
}

double number_of(const nlohmann::json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_number() ? record[key].get<double>() : -1.0;
}

// The stand-in's own time for the whole file at 16 kHz: one-second pieces, stop, transcript.
double engine_ms(const fs::path& models_dir, const std::vector<float>& samples) {
  const auto* setup = vx::engines::find_moonshine_model("moonshine-medium");
  auto engine = vx::engines::create_moonshine_engine(models_dir, *setup);
  if (!engine) {
    ADD_FAILURE() << "cannot load the stand-in: " << engine.error();
    return 0.0;
  }
  const auto& f = (*engine)->runtime.functions;
  const std::int32_t transcriber = (*engine)->transcriber;
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    const std::int32_t stream = f.create_stream(transcriber, 0);
    const auto began = Clock::now();
    f.start_stream(transcriber, stream);
    for (std::size_t at = 0; at < samples.size(); at += vx::audio::kSpeechSampleRate) {
      const std::size_t count = std::min<std::size_t>(vx::audio::kSpeechSampleRate, samples.size() - at);
      f.transcribe_add_audio_to_stream(transcriber, stream, samples.data() + at, count,
                                       static_cast<std::int32_t>(vx::audio::kSpeechSampleRate), 0);
    }
    f.stop_stream(transcriber, stream);
    vx::engines::moonshine::Transcript* transcript = nullptr;
    f.transcribe_stream(transcriber, stream, 0, &transcript);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    f.free_stream(transcriber, stream);
  }
  return median(times);
}

struct Dictation {
  double result_to_window = 0.0;  // (a)
  double speech_to_window = 0.0;  // (b) before the post-roll wait is taken off
  double post_roll_wait = 0.0;
  // Where the time went: each record written after the end of speech, ms after it.
  std::vector<std::pair<double, std::string>> timeline;
};

void dictate_once(DictationDesktop& desk, double speech_ms, Dictation& out) {
  const std::string before = desk.target_text();
  const std::size_t starts = count_records(desk.diagnostics(), "capture-start");
  const auto started = desk.cli({"invoke", "start_dictation"});
  ASSERT_EQ(started.code, 0) << started.err;
  // The feed begins with the capture; the speech has played once its length has passed.
  nlohmann::json capture_start;
  const auto limit = Clock::now() + 60s;
  while (Clock::now() < limit) {
    const auto records = desk.diagnostics();
    if (count_records(records, "capture-start") > starts) {
      capture_start = last_record(records, "capture-start");
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(capture_start.is_object()) << "no capture-start record";
  const double speech_end = number_of(capture_start, "at_ms") + speech_ms;
  while (wall_ms() < speech_end) std::this_thread::sleep_for(1ms);
  const auto stopped = desk.cli_direct({"invoke", "stop_dictation"});
  ASSERT_EQ(stopped.code, 0) << stopped.out;

  double changed = 0.0;
  const auto text_limit = Clock::now() + 60s;
  while (Clock::now() < text_limit) {
    if (desk.target_text() != before) {
      changed = modified_ms(desk.target_file());
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(changed, 0.0) << "the target's text never changed";
  ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return text_of(s, "state") == "idle"; }, 60s));
  const auto records = desk.diagnostics();
  const nlohmann::json finish = last_record(records, "finish-complete");
  const nlohmann::json completion = last_record(records, "capture-completion");
  ASSERT_TRUE(finish.is_object() && completion.is_object()) << "the dictation's records are missing";
  out.result_to_window = changed - number_of(finish, "at_ms");
  out.post_roll_wait = number_of(completion, "ms");
  out.speech_to_window = changed - speech_end;
  for (const auto& record : records) {
    const double at = number_of(record, "at_ms");
    if (at >= speech_end) out.timeline.emplace_back(at - speech_end, text_of(record, "event"));
  }
  out.timeline.emplace_back(changed - speech_end, "(text in the window)");
  std::stable_sort(out.timeline.begin(), out.timeline.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

TEST(DictationBench, FromTheCommandToTextInTheWindow) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", kSpeech, 10);
  auto audio = vx::test::read_mono_wav(wav);
  ASSERT_TRUE(audio) << audio.error();
  const double speech_ms = static_cast<double>(audio->samples.size()) * 1000.0 / audio->rate;
  const std::vector<float> speech16k = vx::audio::resample_to_16k(audio->samples, audio->rate);
  const double engine = engine_ms(desk.models_dir(), speech16k);

  const std::string load_before = vx::bench::load_average();
  desk.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
  ASSERT_NO_FATAL_FAILURE(desk.start_target());
  std::vector<double> result_to_window, overhead, speech_ratio, post_roll;
  Dictation last;
  for (int run = 0; run < kRuns; ++run) {
    Dictation d;
    ASSERT_NO_FATAL_FAILURE(dictate_once(desk, speech_ms, d));
    if (run == 0) continue;
    last = d;
    result_to_window.push_back(d.result_to_window);
    overhead.push_back(d.speech_to_window - d.post_roll_wait - engine);
    speech_ratio.push_back((d.speech_to_window - d.post_roll_wait) / (engine + kOverheadGoalMs));
    post_roll.push_back(d.post_roll_wait);
  }
  desk.quit_app();

  const double a = median(result_to_window);
  std::printf("speech %.0f ms, engine (stand-in, whole file) %.3f ms\n", speech_ms, engine);
  std::printf("(a) final result to text in the window: median %.1f ms; ratio to %.0f ms %.2f (goal <= 1)\n", a, kGoalMs,
              a / kGoalMs);
  std::printf("(b) end of speech to text in the window less the post-roll wait: overhead beyond the engine median "
              "%.1f ms; median ratio to (engine + %.0f ms) %.2f (goal <= 1)\n",
              median(overhead), kOverheadGoalMs, median(speech_ratio));
  std::printf("post-roll wait: median %.0f ms\n", median(post_roll));
  std::printf("machine load (/proc/loadavg) before: %s, after: %s\n", load_before.c_str(), vx::bench::load_average().c_str());
  std::printf("the last dictation after the end of speech, ms:");
  for (const auto& [at, event] : last.timeline) std::printf(" %.1f %s;", at, event.c_str());
  std::printf("\n");
}

}  // namespace

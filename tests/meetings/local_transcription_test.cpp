#include "meetings/local_transcription.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/capture_helpers.hpp"
#include "audio/resample.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "engines/granite_worker_fixtures.hpp"
#include "tools/tool_wav.hpp"

namespace vx::meetings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::granite::ClientRig;
using test::granite::Changes;
using audio::capture_test::WavKind;
using audio::capture_test::write_wav;

// The tool reads the same WAV and prints the text to expect. Its trailing newlines are dropped
// because the result text is compared for exact equality.
std::string expected_text(const fs::path& wav) {
  std::string text = test::engines::run_tool(test::engines::kToolsDir / "transcribe_standin_expect", {wav.string()});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// espeak-ng's two sentences at 16 kHz, with 1 s of silence after each, over and over for `seconds`.
std::vector<float> spoken(const fs::path& dir, double seconds) {
  // Leaves espeak.wav behind in `dir`, so a test must not use that name for a file of its own.
  const fs::path raw = test::engines::espeak_wav(dir / "espeak.wav", test::engines::kTwoSentences);
  auto audio = test::read_mono_wav(raw);
  EXPECT_TRUE(audio) << audio.error();
  const std::vector<float> sentence = audio::resample_to_16k(audio->samples, audio->rate);
  std::vector<float> out;
  const auto total = static_cast<std::size_t>(seconds * 16'000);
  // The loop adds whole rounds of speech and silence and so overshoots; the resize after it cuts
  // to the exact length, perhaps inside a word. For 10 seconds that is 160,000 samples, the number
  // the split tests count on.
  while (out.size() < total) {
    out.insert(out.end(), sentence.begin(), sentence.end());
    out.resize(out.size() + 16'000, 0.0f);
  }
  out.resize(total);
  return out;
}

// The `samples` of each transcribe_run the stand-in logged, and the pids that logged them.
std::vector<std::uint64_t> runs(const test::granite::GraniteRig& rig) {
  // Only the sample counts are returned, in the order of the log. A test that needs the pids reads
  // them from rig.calls() itself.
  std::vector<std::uint64_t> out;
  for (const auto& call : rig.calls()) {
    if (call.at("call") == "transcribe_run") out.push_back(call.at("samples").get<std::uint64_t>());
  }
  return out;
}

// Counts over the whole log of the rig, whichever process wrote the entry, so a count of one model
// load also rules out a load by a second worker.
std::size_t count_calls(const test::granite::GraniteRig& rig, std::string_view name) {
  const auto names = rig.call_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// `slot` is the caller's: the worker started for one file stays in it for the next call, and lives
// until the caller resets the slot or leaves its scope.
Result<engines::RecognitionResult> transcribe(const ClientRig& rig, std::optional<engines::granite::GraniteWorkerClient>& slot,
                                              const fs::path& wav, const std::atomic<bool>& cancel) {
  return transcribe_file_with_granite(slot, rig.models(), wav, cancel, rig.options());
}

TEST(MeetingLocalTranscription, SpeechIsSentInSectionsOfAtMostTwentySeconds) {
  test::TempDir dir;
  const std::vector<float> speech = spoken(dir.path(), 70);
  write_wav(dir / "mono.wav", 16'000, 1, WavKind::float32, speech);
  // The same audio at 48 kHz in two channels: every third sample is the 16 kHz one.
  std::vector<float> stereo;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    // The last sample has no successor, so it stands in for its own and the final three values are
    // equal.
    const float next = i + 1 < speech.size() ? speech[i + 1] : speech[i];
    for (int k = 0; k < 3; ++k) {
      // Linear steps towards the next sample: 0.0 followed by 0.3 gives 0.0, 0.1 and 0.2. With k =
      // 0 the value is the 16 kHz sample itself, unchanged.
      const float s = speech[i] + (next - speech[i]) * static_cast<float>(k) / 3.0f;
      stereo.insert(stereo.end(), {s, s});
    }
  }
  write_wav(dir / "stereo.wav", 48'000, 2, WavKind::float32, stereo);

  ClientRig rig;
  const std::atomic<bool> cancel{false};
  std::optional<engines::granite::GraniteWorkerClient> slot;
  auto mono = transcribe(rig, slot, dir / "mono.wav", cancel);
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_FALSE(mono->text.empty());
  const auto sent = runs(rig);
  // Three sections of 20 s would cover only 60 of the 70 s, so at least four runs are needed.
  ASSERT_GE(sent.size(), 4u);
  // 20 s at 16,000 samples per second is 320,000 samples.
  for (const std::uint64_t n : sent) EXPECT_LE(n, 320'000u);
  ASSERT_FALSE(mono->segments.empty());
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < mono->segments.size(); ++i) {
    const engines::Segment& s = mono->segments[i];
    EXPECT_EQ(s.id, i);
    EXPECT_TRUE(s.complete);
    EXPECT_FALSE(s.speaker);
    EXPECT_LE(*s.end_seconds - s.start_seconds, 20.0f);
    if (i > 0) {
      // A section may start later than the one before it ended, but two sections may not overlap,
      // or words would be heard twice.
      EXPECT_GE(s.start_seconds, *mono->segments[i - 1].end_seconds);
    }
    texts.push_back(s.text);
  }
  EXPECT_EQ(mono->text, fmt::format("{}", fmt::join(texts, " ")));
  // Each section is the file's own audio from its start to its end, as the stand-in hears it.
  for (const engines::Segment& s : mono->segments) {
    // Times are turned back into sample positions: a start of 12.5 s is sample 200,000. A segment
    // time that did not match the audio really sent would cut a different slice here and give a
    // different text.
    const auto from = static_cast<std::size_t>(s.start_seconds * 16'000);
    const auto to = static_cast<std::size_t>(*s.end_seconds * 16'000);
    write_wav(dir / "section.wav", 16'000, 1, WavKind::float32, std::vector<float>(speech.begin() + from, speech.begin() + to));
    EXPECT_EQ(s.text, expected_text(dir / "section.wav")) << s.start_seconds;
  }
  // The last section has to reach the very end of the file: 1,120,000 samples / 16,000 = 70.0,
  // which a float holds exactly.
  EXPECT_EQ(*mono->segments.back().end_seconds, 70.0f);

  // Uses the slot filled by the first file, which is what makes the single model load below a
  // meaningful check.
  auto wide = transcribe(rig, slot, dir / "stereo.wav", cancel);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->segments.size(), mono->segments.size());
  EXPECT_EQ(wide->text, mono->text);
  // One worker, one model load, for both files.
  EXPECT_EQ(count_calls(rig, "transcribe_model_load_file"), 1u);
  // Has to be read before the reset, which destroys the client. The check that follows it at once
  // requires the process to be gone by the time the destructor returns.
  const int pid = slot->worker_pid();
  slot.reset();
  EXPECT_FALSE(platform::process_is_alive(pid));
}

TEST(MeetingLocalTranscription, DigitalSilenceSendsNothing) {
  test::TempDir dir;
  // 30 s is longer than one section may be, so silence is not merely passing as a single short
  // piece.
  write_wav(dir / "silence.wav", 16'000, 1, WavKind::pcm16, std::vector<float>(30 * 16'000, 0.0f));
  ClientRig rig;
  const std::atomic<bool> cancel{false};
  std::optional<engines::granite::GraniteWorkerClient> slot;
  auto result = transcribe(rig, slot, dir / "silence.wav", cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(result->segments.empty());
  // Silence is a success with empty text, not an error, and the model is never asked to run on it.
  EXPECT_TRUE(runs(rig).empty());
}

TEST(MeetingLocalTranscription, ATooLongSectionIsSentAgainInHalvesByTheSameWorker) {
  test::TempDir dir;
  write_wav(dir / "speech.wav", 16'000, 1, WavKind::float32, spoken(dir.path(), 10));
  struct Case {
    const char* limit;
    std::vector<std::uint64_t> sent;
    std::optional<std::string> error;
  };
  // With a limit of 100,000 the full 160,000 samples are refused and both halves of 80,000 fit.
  // With a limit of 0 every run is refused, so the first half is halved again and again down to
  // 10,000 samples (0.625 s). There the splitting ends and the refusal is returned, without any
  // second half being sent.
  const std::vector<Case> cases = {
      {"100000", {160'000, 80'000, 80'000}, std::nullopt},
      {"0", {160'000, 80'000, 40'000, 20'000, 10'000},
       "Granite input too long for the model context; use a shorter section."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_TOO_LONG_ABOVE", c.limit}});
    const std::atomic<bool> cancel{false};
    std::optional<engines::granite::GraniteWorkerClient> slot;
    auto result = transcribe(rig, slot, dir / "speech.wav", cancel);
    EXPECT_EQ(runs(rig), c.sent);
    std::set<int> pids;
    for (const auto& call : rig.calls()) pids.insert(call.at("pid").get<int>());
    // All the retries come from one process; a refusal must not cost a restart and another model
    // load.
    EXPECT_EQ(pids.size(), 1u);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // The model's refusal is an answer: the worker still runs.
      EXPECT_FALSE(slot->stopped());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, expected_text(dir / "speech.wav"));
      // The halves are an internal matter: their texts come back joined as one segment, equal to
      // the text of the undivided file.
      EXPECT_EQ(result->segments.size(), 1u);
    }
  }
}

TEST(MeetingLocalTranscription, AnotherFailureIsReturnedAsItIsWithoutASplit) {
  test::TempDir dir;
  write_wav(dir / "speech.wav", 16'000, 1, WavKind::float32, spoken(dir.path(), 10));
  ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_RUN_STATUS", "5"}});
  const std::atomic<bool> cancel{false};
  std::optional<engines::granite::GraniteWorkerClient> slot;
  auto result = transcribe(rig, slot, dir / "speech.wav", cancel);
  ASSERT_FALSE(result);
  // The first failure must carry the status of the run. The message about a worker that no longer
  // runs belongs to later calls on the same slot.
  EXPECT_THAT(result.error(), testing::Not(testing::HasSubstr("no longer running")));
  EXPECT_THAT(result.error(), testing::HasSubstr("5"));
  // A single full-length run shows that only the too-long refusal leads to halves.
  EXPECT_EQ(runs(rig), (std::vector<std::uint64_t>{160'000}));
  // Unlike a too-long refusal, this failure ends the worker, while the stopped client stays in the
  // slot.
  EXPECT_TRUE(slot->stopped());
  // A stopped worker is not started again for the next file of the job.
  auto next = transcribe(rig, slot, dir / "speech.wav", cancel);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "Granite worker is no longer running.");
  EXPECT_EQ(count_calls(rig, "transcribe_model_load_file"), 1u);
}

TEST(MeetingLocalTranscription, RefusalsAndCancellation) {
  test::TempDir dir;
  // 32,001 values in two channels make 16,000 whole frames and one sample left over.
  write_wav(dir / "odd.wav", 16'000, 2, WavKind::pcm16, std::vector<float>(2 * 16'000 + 1, 0.1f));
  write_wav(dir / "speech.wav", 16'000, 1, WavKind::float32, spoken(dir.path(), 10));

  // The delay keeps a run unfinished for 20 s, long enough for the cancel to arrive in the middle
  // of it.
  ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_DELAY_MS", "20000"}});
  std::atomic<bool> cancel{false};
  std::optional<engines::granite::GraniteWorkerClient> slot;
  auto odd = transcribe(rig, slot, dir / "odd.wav", cancel);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "WAV ends with an incomplete interleaved audio frame.");

  Result<engines::RecognitionResult> got;
  // The thread writes `got` and uses `slot`, so this test touches neither until the join. A
  // jthread also joins when an assertion below returns early, and everything it refers to is
  // declared before it and so outlives it.
  std::jthread job([&] { got = transcribe(rig, slot, dir / "speech.wav", cancel); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (runs(rig).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The cancel is only worth testing once a run has been logged; an earlier one could end the job
  // before the model was asked anything.
  ASSERT_FALSE(runs(rig).empty());
  // Taken from the log, since the slot is in use by the other thread.
  const int pid = rig.calls().back().at("pid").get<int>();
  cancel = true;
  job.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "AI operation cancelled.");
  // Cancelling does not wait for the delayed answer: the worker process itself is ended.
  EXPECT_FALSE(platform::process_is_alive(pid));
}


std::string moonshine_expected(const fs::path& wav) {
  std::string text = test::engines::run_tool(test::engines::kToolsDir / "moonshine_standin_expect", {wav.string()});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(MeetingLocalTranscription, OtherModelsHearTheFileThroughOneRecognitionEngine) {
  test::TempDir dir;
  const fs::path first = test::engines::espeak_wav(dir / "first.wav", test::engines::kTwoSentences);
  const fs::path second = test::engines::espeak_wav(dir / "second.wav", "<speak>a second voxtane meeting file</speak>");
  test::recognition::TestWorkers workers;
  int published = 0;
  {
    // Both files share this object, which holds the engine between calls. The inner block ends its
    // life before the counts are checked.
    MeetingSpeechEngines engines(test::recognition::moonshine_models().path(), [&published] { ++published; },
                                 workers.settings);
    const std::atomic<bool> cancel{false};
    for (const fs::path& wav : {first, second}) {
      SCOPED_TRACE(wav.filename().string());
      auto result = transcribe_with_granite_worker(engines, wav, test::recognition::kModel, cancel);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, moonshine_expected(wav));
      EXPECT_FALSE(result->text.empty());
    }
    // The model id decides which engine is used: despite the function's name, kModel fills the
    // recognition engine and leaves the Granite slot empty.
    EXPECT_TRUE(engines.engine().has_value());
    EXPECT_FALSE(engines.granite().has_value());
  }
  // Read after the engines are destroyed, so a callback made during their teardown would be
  // counted too.
  EXPECT_EQ(published, 2);
  EXPECT_EQ(workers.log->named("load-start").size(), 1u);
}

TEST(MeetingLocalTranscription, ARecognitionCancelAndAWorkerCrash) {
  test::TempDir dir;
  const fs::path wav = test::engines::espeak_wav(dir / "speech.wav", test::engines::kTwoSentences);
  {
    test::recognition::TestWorkers workers;
    MeetingSpeechEngines engines(test::recognition::moonshine_models().path(), {}, workers.settings);
    std::atomic<bool> cancel{false};
    // Run once without a cancel so that the engine is loaded; the single load-start below then
    // covers both calls.
    ASSERT_TRUE(transcribe_with_granite_worker(engines, wav, test::recognition::kModel, cancel));
    // The job's engine is loaded; a cancel now ends the next file before it is read.
    cancel = true;
    auto cancelled = transcribe_with_granite_worker(engines, wav, test::recognition::kModel, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Transcription cancelled.");
    EXPECT_EQ(workers.log->named("load-start").size(), 1u);
  }
  // The worker crashes once after 2 s of audio; the stream's replay gives the whole text all the same.
  test::recognition::TestWorkers crashing({{"VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER", "2.0"},
                                          {"VOXTANE_MOONSHINE_STANDIN_CRASH_ONCE", (dir / "crashed").string()}});
  MeetingSpeechEngines engines(test::recognition::moonshine_models().path(), {}, crashing.settings);
  const std::atomic<bool> cancel{false};
  auto result = transcribe_with_granite_worker(engines, wav, test::recognition::kModel, cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, moonshine_expected(wav));
  // The marker file shows that the crash took place. Without this check the test would also pass
  // if the worker had never crashed.
  EXPECT_TRUE(fs::exists(dir / "crashed"));
}


// The probe's lines, one JSON object per file.
std::vector<nlohmann::json> probe(const std::vector<std::string>& arguments) {
  platform::ProcessCommand command;
  command.program = test::engines::kToolsDir / "meeting_transcribe_probe";
  command.arguments = arguments;
  auto ran = platform::run_to_completion(command, 120s);
  // A failure here doesn't stop the function; it returns no lines, and the callers' assertion on
  // the line count stops the test.
  EXPECT_TRUE(ran) << ran.error();
  std::vector<nlohmann::json> lines;
  if (!ran) return lines;
  // Exit code 0 is required even for a cancelled file, whose error is reported in its JSON line.
  EXPECT_EQ(ran->status.code, 0) << ran->output;
  std::istringstream in(ran->output);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Every text of the folder's files, one after the other.
std::string folder_text(const fs::path& folder) {
  // Directory order is unspecified, so the result is fit for counting or searching but not for
  // comparing as a whole.
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) all += test::read_text_file(entry.path());
  return all;
}

TEST(MeetingLocalTranscription, TheProbeRunsOneJobOverItsFiles) {
  test::TempDir dir;
  write_wav(dir / "speech.wav", 16'000, 1, WavKind::float32, spoken(dir.path(), 10));
  write_wav(dir / "silence.wav", 16'000, 1, WavKind::pcm16, std::vector<float>(3 * 16'000, 0.0f));
  const std::string exe = test::granite::kVoxtaneBin.string();
  {
    ClientRig rig;
    const auto lines = probe({"--exe", exe, rig.models().string(), std::string(kGraniteSpeechModel),
                              (dir / "speech.wav").string(), (dir / "silence.wav").string()});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("text"), expected_text(dir / "speech.wav"));
    EXPECT_EQ(lines[0].at("completeness"), "complete");
    EXPECT_EQ(lines[0].at("segments").size(), 1u);
    EXPECT_EQ(lines[0].at("segments")[0].at("end_seconds"), 10.0);
    // Compared as a whole object, so a silent file must have just these fields and counts as
    // complete.
    EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"text":"","segments":[],"warnings":[],"completeness":"complete"})"));
    EXPECT_EQ(count_calls(rig, "transcribe_model_load_file"), 1u);
    std::set<int> pids;
    for (const auto& call : rig.calls()) pids.insert(call.at("pid").get<int>());
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(platform::process_is_alive(*pids.begin()));
  }
  {
    // The 30 s delay is far longer than the 3 s before the cancel, so the run can't finish first.
    ClientRig rig(Changes{{"VOXTANE_TRANSCRIBE_STANDIN_DELAY_MS", "30000"}});
    const auto lines = probe({"--exe", exe, "--cancel-after-ms", "3000", rig.models().string(),
                              std::string(kGraniteSpeechModel), (dir / "speech.wav").string()});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (nlohmann::json{{"error", "AI operation cancelled."}}));
    for (const auto& call : rig.calls()) EXPECT_FALSE(platform::process_is_alive(call.at("pid").get<int>()));
  }
  {
    // Set before the probe starts, because a child process gets its environment at launch.
    const test::ScopedEnv pins(std::string(models::kTestPinsVariable), test::recognition::moonshine_models().pins().string());
    test::TempDir diagnostics;
    const fs::path spoken_file = test::engines::espeak_wav(dir / "spoken.wav", test::engines::kTwoSentences);
    const auto lines = probe({"--exe", exe, "--diagnostics", diagnostics.path().string(),
                              test::recognition::moonshine_models().path().string(), test::recognition::kModel,
                              spoken_file.string(), spoken_file.string()});
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line.at("text"), moonshine_expected(spoken_file));
    const std::string log = folder_text(diagnostics.path());
    std::size_t loads = 0;
    // Searching on from `at + 1` finds each occurrence once. The same file is given twice, so a
    // second load would make the count 2.
    for (std::size_t at = log.find("load-start"); at != std::string::npos; at = log.find("load-start", at + 1)) ++loads;
    EXPECT_EQ(loads, 1u) << log;
  }
}

}  // namespace
}  // namespace vx::meetings

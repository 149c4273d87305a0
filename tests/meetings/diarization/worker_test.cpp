#include "meetings/diarization/worker.hpp"
#include "vx_test_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <variant>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "meetings/diarization/voices.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings::diarization {
namespace {

namespace fs = std::filesystem;

const fs::path kTools = VX_TOOLS_DIR;
// Has to follow kTools, because globals in one file are initialised in the order they are defined.
const fs::path kStandin = kTools / "diarization_worker_standin";
const fs::path kVoxtane = VX_VOXTANE_BIN;

// The processes whose parent is this test program.
std::vector<int> own_children() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Processes are the entries named by digits alone; names such as "meminfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so a stat file that gives no line is
    // passed over.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is searched for. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    // A child that has ended but was not waited for still has its /proc entry, so an empty list
    // also shows that the parent reaped its worker.
    if (parent == self) out.push_back(std::stoi(name));
  }
  return out;
}

// The folders left in "temp".
std::vector<std::string> run_folders(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing "temp" gives an empty range instead of an exception, so no
  // "temp" and an empty one look the same to callers.
  for (const auto& entry : fs::directory_iterator(data_dir / "temp", ec)) out.push_back(entry.path().filename().string());
  return out;
}

// Runs through the alphabet again and again, so 28 letters end in "zab". Text cut or shifted at
// the wrong place then compares unequal, which one repeated letter could hide.
std::string letters(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(SpeakerLabellingWorker, StandInOutcomes) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // 32,000 samples at 16,000 Hz make 2 s, so the expected turns, the latest ending at 1.5 s, lie
  // within the audio.
  test::write_mono(dir / "two-seconds.wav", std::vector<std::int16_t>(32'000, 0), 16'000);
  struct Case {
    std::string scenario;
    std::variant<std::vector<Turn>, std::string> outcome;
    std::chrono::milliseconds limit{120'000};
  };
  // An unknown key beside `turns` is refused while one inside a turn is tolerated, and turns of
  // different speakers may overlap, as 0.5 to 1.25 and 1.0 to 1.5 do.
  const std::vector<Case> cases = {
      {"valid", std::vector<Turn>{{0.5, 1.25, 0}, {1.0, 1.5, 1}}},
      {"version-2", "Invalid speaker labels from diarization worker."},
      {"misordered", "Invalid speaker labels from diarization worker."},
      {"extra-top-key", "unknown field `extra`, expected `version` or `turns`"},
      {"extra-turn-key", std::vector<Turn>{{0.5, 1.0, 2}}},
      {"blank-error", "Diarization worker stopped without speaker labels."},
      {"long-error", letters(2'048)},
      {"sleep", "Speaker labeling exceeded its time limit.", std::chrono::milliseconds(300)},
      {"segv", "Diarization worker stopped without speaker labels."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // With nothing added per second of audio, the limit is the case's own: 300 ms for "sleep", 120
    // s for the others.
    const SpeakerLabellingOptions options{.executable = kStandin, .base_time_limit = c.limit, .time_limit_per_audio_second = 0.0};
    const auto started = std::chrono::steady_clock::now();
    auto turns = run_speaker_labelling_worker(dir / c.scenario, dir / "two-seconds.wav", data, CancelToken(), options);
    if (const auto* expected = std::get_if<std::vector<Turn>>(&c.outcome)) {
      ASSERT_TRUE(turns) << turns.error();
      EXPECT_EQ(*turns, *expected);
    } else {
      ASSERT_FALSE(turns);
      EXPECT_EQ(turns.error(), std::get<std::string>(c.outcome));
    }
    if (c.scenario == "sleep") {
      // Well above the 300 ms limit, which leaves a slow machine time to start and stop the
      // worker.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // Checked after every outcome, be it success, bad output, timeout or crash: the run folder is
    // gone and the worker has been reaped.
    EXPECT_TRUE(run_folders(data).empty());
    EXPECT_TRUE(own_children().empty());
  }
}

TEST(SpeakerLabellingWorker, ExitWithoutResultFile) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  test::write_mono(dir / "a.wav", std::vector<std::int16_t>(1'600, 0), 16'000);
  auto turns = run_speaker_labelling_worker(dir / "no-output", dir / "a.wav", data, CancelToken(), {.executable = kStandin});
  ASSERT_FALSE(turns);
  // The path between the two fixed parts holds the run's own folder, so only the beginning and the
  // end are compared.
  EXPECT_TRUE(turns.error().starts_with("Cannot read ") && turns.error().ends_with("/out.json: No such file or directory"))
      << turns.error();
  EXPECT_TRUE(run_folders(data).empty());
}

TEST(SpeakerLabellingWorker, CancelWhileWaiting) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  test::write_mono(dir / "a.wav", std::vector<std::int16_t>(1'600, 0), 16'000);
  // One token serves the canceller thread, the running call and the later call that has to find it
  // already cancelled.
  const CancelToken cancel;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Cancel once the run has its folder, that is while the worker is starting or running.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten-second bound lets the thread finish even if no run folder appears, so the join below
    // cannot wait forever.
    while (run_folders(data).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before cancel(), so the measured time includes the whole cancellation.
    cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  auto turns = run_speaker_labelling_worker(dir / "sleep", dir / "a.wav", data, cancel,
                                            {.executable = kStandin});
  const auto returned = std::chrono::steady_clock::now();
  // The join comes before cancelled_at is read, since it orders the thread's write ahead of that
  // read. `returned` is taken earlier, so waiting for the thread does not count towards the 150
  // ms.
  canceller.join();
  ASSERT_FALSE(turns);
  EXPECT_EQ(turns.error(), "AI operation cancelled.");
  EXPECT_LT(returned - cancelled_at, std::chrono::milliseconds(150));
  EXPECT_TRUE(run_folders(data).empty());
  EXPECT_TRUE(own_children().empty());

  // Cancelled before: nothing starts.
  auto before = run_speaker_labelling_worker(dir / "valid", dir / "a.wav", data, cancel, {.executable = kStandin});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "AI operation cancelled.");
  EXPECT_TRUE(run_folders(data).empty());
}

// The second call gets a valid recording, so the blocked "temp" is the only obstacle left and its
// message cannot be mistaken for the audio one.
TEST(SpeakerLabellingWorker, RefusalsBeforeTheWorker) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  auto no_audio = run_speaker_labelling_worker(dir / "valid", dir / "none.wav", data, CancelToken(), {.executable = kStandin});
  ASSERT_FALSE(no_audio);
  EXPECT_TRUE(no_audio.error().starts_with("Cannot open saved meeting audio: ")) << no_audio.error();
  // "temp" taken by a file.
  test::write_mono(dir / "a.wav", std::vector<std::int16_t>(1'600, 0), 16'000);
  test::write_text_file(data / "temp", "not a folder");
  auto blocked = run_speaker_labelling_worker(dir / "valid", dir / "a.wav", data, CancelToken(), {.executable = kStandin});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Cannot create meeting temp area: ")) << blocked.error();
  EXPECT_TRUE(own_children().empty());
}

TEST(SpeakerLabellingWorker, TurnRules) {
  const auto turns = [](std::vector<Turn> t, std::uint32_t version = 1) { return SpeakerLabelsOutput{version, std::move(t)}; };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    SpeakerLabelsOutput output;
    double duration;
    bool valid;
  };
  // The rows sit on both sides of each limit. An end may pass the duration by 0.02 s but not by
  // 0.021 s, and speakers run from 0 to 7. A turn must end after it starts, and turns are ordered
  // by start, then by speaker, with exact repeats allowed.
  const std::vector<Case> cases = {
      {"empty", turns({}), 0.0, true},
      {"duration 0, a turn ending at 0.01 s", turns({{0.0, 0.01, 0}}), 0.0, true},
      {"end = duration + 0.02", turns({{1.0, 10.02, 0}}), 10.0, true},
      {"end = duration + 0.021", turns({{1.0, 10.021, 0}}), 10.0, false},
      {"speaker 7", turns({{0.0, 1.0, 7}}), 10.0, true},
      {"speaker 8", turns({{0.0, 1.0, 8}}), 10.0, false},
      {"start = end", turns({{1.0, 1.0, 0}}), 10.0, false},
      {"a negative start", turns({{-0.5, 1.0, 0}}), 10.0, false},
      {"an infinite end", turns({{0.0, inf, 0}}), 10.0, false},
      {"starts going back", turns({{2.0, 3.0, 0}, {1.0, 4.0, 1}}), 10.0, false},
      {"equal starts, speakers 1 then 0", turns({{1.0, 2.0, 1}, {1.0, 2.0, 0}}), 10.0, false},
      {"equal starts, speakers 0 then 1", turns({{1.0, 2.0, 0}, {1.0, 2.0, 1}}), 10.0, true},
      {"overlapping speakers", turns({{1.0, 3.0, 0}, {2.0, 4.0, 1}}), 10.0, true},
      {"two equal turns", turns({{1.0, 2.0, 0}, {1.0, 2.0, 0}}), 10.0, true},
      {"version 2", turns({}, 2), 10.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_speaker_turns(c.output, c.duration);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (checked) {
      // Validation hands the turns back unchanged: it neither sorts nor clips, so an end of 10.02
      // stays 10.02 for a 10 s recording.
      EXPECT_EQ(*checked, c.output.turns);
    } else {
      EXPECT_EQ(checked.error(), "Invalid speaker labels from diarization worker.");
    }
  }
}

TEST(SpeakerLabellingWorker, ResultAndErrorFiles) {
  // Encoding applies no turn rules: the last turn starts before the one ahead of it and is still
  // written in place. 0.30000000000000004 has to keep all its digits to read back as the same
  // double, and 4.0 keeps its decimal point.
  auto encoded = encode_speaker_labels_output(std::vector<Turn>{{0.5, 2.25, 0}, {1.9, 4.0, 1}, {0.1, 0.30000000000000004, 7}});
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded,
            R"({"version":1,"turns":[{"start":0.5,"end":2.25,"speaker":0},{"start":1.9,"end":4.0,"speaker":1},)"
            R"({"start":0.1,"end":0.30000000000000004,"speaker":7}]})");
  EXPECT_EQ(encode_speaker_labels_output({}).value_or(""), R"({"version":1,"turns":[]})");

  // Newline, tab, DEL and the two-byte control character U+0085 each become one space, while the
  // no-break space U+00A0 is kept. The literal is split after \x7f because the "de" of "del" would
  // otherwise be read as more hex digits.
  EXPECT_EQ(worker_error_text("line one\nline two\ttab\x7f" "del\xc2\x85" "nel\xc2\xa0nbsp"),
            "line one line two tab del nel\xc2\xa0nbsp");
  EXPECT_EQ(worker_error_text(std::string(3'000, 'x')).size(), 2'048u);
  // Characters, not bytes: 2,048 two-byte letters stay whole.
  std::string umlauts;
  for (int i = 0; i < 3'000; ++i) umlauts += "\xc3\xa4";
  // 2,048 letters of two bytes each make 4,096 bytes.
  EXPECT_EQ(worker_error_text(umlauts).size(), 4'096u);

  test::TempDir dir;
  test::write_text_file(dir / "repeat.json", R"({"version":1,"version":1,"turns":[]})");
  auto repeated = read_speaker_labels_output(dir / "repeat.json");
  ASSERT_FALSE(repeated);
  // Column 23 is the colon after the second "version": the first key and its value fill columns 2
  // to 12, and the repeated key, quotes included, 14 to 22.
  EXPECT_EQ(repeated.error(), "Invalid data in repeat.json at line 1, column 23. The original file was preserved.");
  test::write_text_file(dir / "missing.json", R"({"version":1})");
  auto missing = read_speaker_labels_output(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `turns`");
  test::write_text_file(dir / "speaker.json", R"({"version":1,"turns":[{"start":0,"end":1,"speaker":-1}]})");
  // A negative speaker fails while the file is read, before validate_speaker_turns could see it.
  EXPECT_FALSE(read_speaker_labels_output(dir / "speaker.json"));
}

// The real worker: `voxtane --diarization-worker`.
struct WorkerRun {
  platform::ExitStatus status;
  std::string standard_error;
};

WorkerRun run_voxtane(const std::vector<std::string>& arguments, const std::optional<fs::path>& pins = std::nullopt) {
  platform::ProcessCommand command;
  command.program = kVoxtane;
  command.arguments = arguments;
  command.stderr_mode = platform::Stdio::pipe;
  if (pins) {
    command.set_env("VOXTANE_TEST_PINS", pins->string());
  } else {
    // The child would otherwise inherit a value set in the environment of the test program.
    command.remove_env("VOXTANE_TEST_PINS");
  }
  auto child = platform::start_process(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  WorkerRun run;
  if (!child) return run;
  const int fd = child->stderr_pipe().get();
  std::array<char, 4096> buffer{};
  for (;;) {
    // Standard error is drained to its end before the wait below. A child that filled the pipe
    // with nobody reading would block and not exit.
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    run.standard_error.append(buffer.data(), static_cast<std::size_t>(got));
  }
  auto status = child->wait_for(std::chrono::seconds(120));
  EXPECT_TRUE(status);
  if (status) run.status = *status;
  return run;
}

// Builds the diarization test models once for the whole suite and shares them through dir_.
// models() and pins() dereference dir_, so they are valid only between SetUpTestSuite and
// TearDownTestSuite. The tests keep their own output in separate temporary folders.
class SpeakerLabellingWorkerProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    test::run_tool(kTools / "make_test_models", {models().string(), "diarization"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path models() { return dir_->path() / "models"; }
  static fs::path pins() { return models() / "test-pins.tsv"; }
  static test::TempDir* dir_;
};
test::TempDir* SpeakerLabellingWorkerProcess::dir_ = nullptr;

TEST_F(SpeakerLabellingWorkerProcess, WrongArgumentCounts) {
  test::TempDir dir;
  // Three paths must follow the flag: the first list has two, the second four.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--diarization-worker", models().string(), (dir / "out.json").string()},
        std::vector<std::string>{"--diarization-worker", models().string(), "a.wav", (dir / "out.json").string(), "x"}}) {
    const WorkerRun run = run_voxtane(arguments, pins());
    // Wrong usage exits with 2, while a failed run, as in the next test, exits with 1.
    EXPECT_EQ(run.status.code, 2);
    EXPECT_EQ(run.standard_error, "Diarization worker requires models, audio and output paths.\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST_F(SpeakerLabellingWorkerProcess, FailureGoesToTheErrorFile) {
  test::TempDir dir;
  test::write_mono(dir / "a.wav", std::vector<std::int16_t>(16'000, 0), 16'000);
  fs::create_directories(dir / "empty-models");
  const WorkerRun run =
      run_voxtane({"--diarization-worker", (dir / "empty-models").string(), (dir / "a.wav").string(), (dir / "out.json").string()},
                  pins());
  EXPECT_EQ(run.status.code, 1);
  // The error file takes the output path with its extension replaced: out.json gives out.error.
  // The text has no trailing newline, unlike the usage message on standard error.
  EXPECT_EQ(test::read_text_file(dir / "out.error"), "Cannot open diarization constants: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "out.json"));
}

TEST_F(SpeakerLabellingWorkerProcess, TwoVoicesAndANonUtf8Path) {
  test::TempDir dir;
  // The bytes ff and fe occur in no valid UTF-8 text, so the path must pass through the worker as
  // raw bytes.
  const fs::path folder = dir / std::string("voices-\xff\xfe");
  fs::create_directories(folder);
  const auto spans = test::alternating_voices(dir.path(), folder / "two.wav", 9.0);
  const fs::path out = dir / "out.json";
  const WorkerRun run =
      run_voxtane({"--diarization-worker", models().string(), (folder / "two.wav").string(), out.string()}, pins());
  EXPECT_EQ(run.status.code, 0) << run.standard_error;
  const std::string text = test::read_text_file(out);
  EXPECT_TRUE(text.starts_with(R"({"version":1,"turns":[{"start":)")) << text;
  // No space or newline anywhere: the JSON is compact and on one line.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto output = read_speaker_labels_output(out);
  ASSERT_TRUE(output) << output.error();
  // The added 0.5 s is the silence after the last utterance, which makes this the full length of
  // the file.
  auto turns = validate_speaker_turns(*output, spans.back().end + 0.5);
  ASSERT_TRUE(turns) << turns.error();
  std::set<std::uint64_t> speakers;
  for (const Turn& turn : *turns) speakers.insert(turn.speaker);
  // Only the number of distinct speakers is compared, since the labels need not match the voice
  // numbers in the spans.
  EXPECT_EQ(speakers.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "out.error"));
}

TEST_F(SpeakerLabellingWorkerProcess, ParentWithTheRealWorker) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const auto spans = test::alternating_voices(dir.path(), dir / "two.wav", 9.0);
  // The parent call has no argument for the pins, so they reach the worker through this process's
  // environment for as long as this object lives.
  const test::ScopedEnv pins_env("VOXTANE_TEST_PINS", pins().string());
  auto turns = run_speaker_labelling_worker(models(), dir / "two.wav", data, CancelToken(), {.executable = kVoxtane});
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_FALSE(turns->empty());
  EXPECT_TRUE(run_folders(data).empty());
  EXPECT_TRUE(own_children().empty());
}

}  // namespace
}  // namespace vx::meetings::diarization

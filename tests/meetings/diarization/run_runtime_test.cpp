// The labelling run on the real ONNX Runtime of the CPU speech runtime and the tiny model of
// make_test_models, through diarization_probe: one process per run, as the worker has.
#include <fstream>
#include "vx_test_paths.h"
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "meetings/diarization/voices.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings::diarization {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::alternating_voices;
using test::run_tool;
using test::Span;
using test::write_mono;

const fs::path kTools = VX_TOOLS_DIR;
// Holds one folder per broken model, each with just the files that replace their namesakes in a
// copy of the models folder.
const fs::path kVariants = VX_DIARIZATION_VARIANTS_DIR;

// Runs the tool in its own process and parses each line it prints as one JSON value. If the
// process cannot be run to its end, the failure is recorded and the result is empty, so callers
// assert the number of lines before they index. EXPECT is used throughout because ASSERT needs a
// function that returns void.
std::vector<Json> probe(const fs::path& models, const fs::path& wav, std::vector<std::string> extra = {}) {
  platform::ProcessCommand command;
  command.program = kTools / "diarization_probe";
  command.arguments = {models.string(), wav.string()};
  command.arguments.insert(command.arguments.end(), extra.begin(), extra.end());
  // The pins are taken from the folder under test, so a copied models folder is judged by its own
  // copy of the list.
  command.set_env("VOXTANE_TEST_PINS", (models / "test-pins.tsv").string());
  auto done = platform::run_to_completion(command, std::chrono::seconds(120));
  EXPECT_TRUE(done) << (done ? "" : done.error());
  std::vector<Json> lines;
  if (!done) return lines;
  EXPECT_TRUE(done->status.success()) << done->output;
  std::size_t start = 0;
  while (start < done->output.size()) {
    const std::size_t end = done->output.find('\n', start);
    // Without a final line feed `end` is npos; the count is then far too large and `substr` cuts
    // it to the rest of the text. After a final line feed `start` equals the size, so no empty
    // line reaches the parser.
    lines.push_back(Json::parse(done->output.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The models folder of make_test_models, laid out once for the suite.
class DiarizationRunRuntime : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share the folder, so one that needs a
  // changed model or runtime works on a copy.
  static void SetUpTestSuite() {
    // Must come before `models()`, which dereferences `dir_`.
    dir_ = new test::TempDir();
    run_tool(kTools / "make_test_models", {models().string(), "diarization"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between the suite's set-up and tear-down, as are the two paths built on it.
  static fs::path models() { return dir_->path() / "models"; }
  static fs::path model_folder() { return models() / "optional" / "nemotron-3-diarization"; }
  static fs::path library() { return models() / "optional" / "sherpa-runtime" / "libonnxruntime.so"; }

  // A pointer, so that the folder is made in the set-up and not during static initialization, and
  // is gone before the process ends.
  static test::TempDir* dir_;
};
test::TempDir* DiarizationRunRuntime::dir_ = nullptr;

// Per speaker index, the seconds of its turns inside each voice's spans and in all.
struct Share {
  // Indexed by `Span::voice`, which must therefore be 0 or 1.
  double inside[2] = {0.0, 0.0};
  double total = 0.0;
};

// Adds up turn lengths and their overlaps with the spans. `operator[]` creates an entry for each
// speaker index met, so the size of the map is the number of distinct speakers.
std::map<int, Share> shares(const Json& turns, const std::vector<Span>& spans) {
  std::map<int, Share> out;
  for (const Json& t : turns) {
    const double a = t["start"].get<double>();
    const double b = t["end"].get<double>();
    Share& share = out[t["speaker"].get<int>()];
    share.total += b - a;
    // A turn from 1.0 to 3.0 and a span from 2.0 to 4.0 overlap by 3.0 - 2.0 = 1.0 second. Where
    // they don't meet the difference is negative and counts as zero.
    for (const Span& s : spans) share.inside[s.voice] += std::max(0.0, std::min(b, s.end) - std::max(a, s.start));
  }
  return out;
}

// Speaker numbers are not tied to particular voices: each speaker is matched to the voice it
// overlaps most and must spend at least 90 % of its time there. A failed ASSERT leaves only this
// function; the calling test goes on.
void expect_two_speakers(const Json& result, const std::vector<Span>& spans) {
  ASSERT_TRUE(result.contains("turns")) << result.dump();
  const std::map<int, Share> by_speaker = shares(result["turns"], spans);
  ASSERT_EQ(by_speaker.size(), 2u) << result.dump();
  std::set<int> voices;
  for (const auto& [speaker, share] : by_speaker) {
    const int voice = share.inside[0] >= share.inside[1] ? 0 : 1;
    voices.insert(voice);
    EXPECT_GE(share.inside[voice], 0.9 * share.total) << "speaker " << speaker;
  }
  // Two speakers that both matched the same voice would leave one element here, even if each
  // passed the 90 % check.
  EXPECT_EQ(voices.size(), 2u);
  // Sorted by start, then speaker.
  const Json& turns = result["turns"];
  for (std::size_t i = 1; i < turns.size(); ++i) {
    // Equal starts are allowed as long as the speaker index does not fall.
    const bool ordered = turns[i - 1]["start"] < turns[i]["start"] ||
                         (turns[i - 1]["start"] == turns[i]["start"] && turns[i - 1]["speaker"] <= turns[i]["speaker"]);
    EXPECT_TRUE(ordered) << i;
  }
}

TEST_F(DiarizationRunRuntime, AlternatingVoicesAreTwoSpeakers) {
  test::TempDir dir;
  const auto spans = alternating_voices(dir.path(), dir / "short.wav", 9.0);
  auto lines = probe(models(), dir / "short.wav", {"--twice", "--modules"});
  // One line for each of the two runs and one for the module list.
  ASSERT_EQ(lines.size(), 3u);
  expect_two_speakers(lines[0], spans);
  // A second run in the same process does not get a second runtime.
  EXPECT_EQ(lines[1], Json::parse(R"({"error":"Speaker-labeling runtime was already initialized in this process."})"));
  // Exactly one ONNX Runtime is mapped: the one of the models folder.
  ASSERT_EQ(lines[2]["modules"].size(), 1u);
  // Both paths are resolved first, so a symbolic link on the way to the library does not count as
  // a difference.
  EXPECT_EQ(fs::canonical(lines[2]["modules"][0].get<std::string>()), fs::canonical(library()));
}

// A chunk advances by 27.2 s, so 70 s split into 27.2, 27.2 and 15.6 s. The speakers must keep
// their numbers across both seams, or more than two would appear or their shares would mix.
TEST_F(DiarizationRunRuntime, SeventySecondsOverThreeChunks) {
  test::TempDir dir;
  const auto spans = alternating_voices(dir.path(), dir / "long.wav", 70.0);
  // Makes sure the generated audio really reaches into the third chunk.
  ASSERT_GE(spans.back().end, 70.0);
  auto lines = probe(models(), dir / "long.wav");
  ASSERT_EQ(lines.size(), 1u);
  expect_two_speakers(lines[0], spans);
}

TEST_F(DiarizationRunRuntime, SilenceHasNoTurns) {
  test::TempDir dir;
  // Four seconds of zeros; the file below has a header and no samples. Both must succeed with an
  // empty list and not give an error.
  write_mono(dir / "silence.wav", std::vector<std::int16_t>(16'000 * 4, 0), 16'000);
  write_mono(dir / "empty.wav", {}, 16'000);
  for (const char* name : {"silence.wav", "empty.wav"}) {
    SCOPED_TRACE(name);
    auto lines = probe(models(), dir / name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Json::parse(R"({"turns":[]})"));
  }
}

TEST_F(DiarizationRunRuntime, BrokenGraphsGiveTheirTexts) {
  test::TempDir dir;
  write_mono(dir / "tone.wav", std::vector<std::int16_t>(16'000, 1'000), 16'000);
  struct Case {
    const char* variant;
    std::string error;  // a text ending ": " is a prefix
  };
  const Case cases[] = {
      {"no-log-mel", "Diarization preprocessor did not return log_mel."},
      {"log-mel-bins", "Unexpected diarization log-mel output."},
      {"log-mel-nan", "Unexpected diarization log-mel output."},
      {"preprocess-fails", "Diarization preprocessing failed: "},
      {"no-logits", "Diarization graph did not return logits."},
      {"no-embeds", "Diarization graph did not return embeds."},
      {"logits-rows", "Unexpected diarization graph output."},
      {"embeds-nan", "Unexpected diarization graph output."},
      {"diarize-fails", "Speaker labeling failed: "},
      {"unloadable", "Cannot load diarization graph model.int8.onnx: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // A full copy per case, into which the variant's files are then laid, so one broken graph
    // cannot affect the next case.
    const fs::path models_copy = dir / c.variant;
    fs::copy(models(), models_copy, fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(kVariants / c.variant)) {
      fs::copy_file(entry.path(), models_copy / "optional" / "nemotron-3-diarization" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
    auto lines = probe(models_copy, dir / "tone.wav");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].contains("error")) << lines[0].dump();
    const std::string error = lines[0]["error"];
    if (c.error.ends_with(": ")) {
      // Something must follow the prefix, so that the underlying cause is not lost.
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Keeps just one copy of the models on disk at a time.
    fs::remove_all(models_copy);
  }
}

TEST_F(DiarizationRunRuntime, RuntimeMustBeThePinnedFile) {
  test::TempDir dir;
  write_mono(dir / "tone.wav", std::vector<std::int16_t>(16'000, 1'000), 16'000);
  const fs::path copy = dir / "models";
  fs::copy(models(), copy, fs::copy_options::recursive);
  const fs::path runtime = copy / "optional" / "sherpa-runtime" / "libonnxruntime.so";
  {
    // One zero byte at the end changes the file's content. The enclosing block closes the stream,
    // so the byte is written out before the probe starts.
    std::ofstream out(runtime, std::ios::binary | std::ios::app);
    out << '\0';
  }
  auto appended = probe(copy, dir / "tone.wav", {"--modules"});
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0], Json::parse(R"({"error":"Speaker labeling requires the installed ONNX Runtime."})"));
  // The file was never loaded.
  EXPECT_EQ(appended[1], Json::parse(R"({"modules":[]})"));

  // From here on the copy has no runtime at all; the text must be the same as for a changed one.
  fs::remove(runtime);
  auto missing = probe(copy, dir / "tone.wav");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], Json::parse(R"({"error":"Speaker labeling requires the installed ONNX Runtime."})"));

  // Constants come first: without them nothing else is looked at.
  fs::remove(copy / "optional" / "nemotron-3-diarization" / "constants.npz");
  // The runtime is still missing too, so getting the text about the constants shows which check
  // comes first.
  auto no_constants = probe(copy, dir / "tone.wav");
  ASSERT_EQ(no_constants.size(), 1u);
  EXPECT_EQ(no_constants[0],
            Json::parse(R"({"error":"Cannot open diarization constants: No such file or directory"})"));
}

}  // namespace
}  // namespace vx::meetings::diarization

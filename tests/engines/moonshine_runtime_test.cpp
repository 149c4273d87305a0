#include "engines/moonshine_runtime.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "engines/engine_fixtures.hpp"
#include "platform/names.hpp"

namespace vx::engines {
namespace {

namespace fs = std::filesystem;
using test::engines::ModelsFolder;

class MoonshineEngineTest : public ::testing::Test {
 protected:
  // Built once and shared by the suite, so a test must not change this folder; a change would leak
  // into whichever test runs next.
  static void SetUpTestSuite() { prepared_ = new ModelsFolder({"moonshine"}); }
  static void TearDownTestSuite() { delete prepared_; }

  // Gives the caller a folder of its own, filled from the shared one, whose files it may delete or
  // overwrite.
  std::unique_ptr<ModelsFolder> copy() const {
    auto models = std::make_unique<ModelsFolder>();
    models->copy_from(*prepared_);
    return models;
  }
  fs::path runtime_library(const ModelsFolder& models) const {
    return models / platform::names::kMoonshineRuntimeLibDir / platform::names::kMoonshineLibrary;
  }

  // A plain pointer, so the folder is created and removed in the suite's set-up and tear-down and
  // not during static initialization and exit.
  static inline ModelsFolder* prepared_ = nullptr;
};

TEST_F(MoonshineEngineTest, InterfaceVersionsOfTheSameMajorOnly) {
  struct Case {
    std::string version;
    std::optional<std::string> error;
  };
  // The cases sit on both edges of the accepted range. Dividing by 10,000 gives the major version:
  // 30000 and 39999 both give 3 and pass, while 29999 gives 2 and 40000 gives 4.
  const Case cases[] = {
      {"29999", "Moonshine ABI 29999 is incompatible with the bundled API 30000; install a matching native runtime."},
      {"40000", "Moonshine ABI 40000 is incompatible with the bundled API 30000; install a matching native runtime."},
      {"30000", std::nullopt},
      {"39999", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = prepared_->probe("moonshine-medium", std::nullopt, false,
                                         {{"VOXTANE_MOONSHINE_STANDIN_VERSION", c.version}});
    EXPECT_EQ(result.error, c.error) << c.version;
    // A refused version names no engine at all, so the error and the engine exclude each other.
    EXPECT_EQ(result.engine, c.error ? std::nullopt : std::optional<std::string>("moonshine")) << c.version;
    EXPECT_TRUE(result.loaded.empty()) << c.version;
  }
}

TEST_F(MoonshineEngineTest, AMissingFunctionFailsWithTheLoadersText) {
  const auto models = copy();
  // The copy already holds a library under this name, and without overwrite_existing the call
  // would fail instead of replacing it.
  fs::copy_file(VX_MOONSHINE_STANDIN_NO_ERROR_TEXT, runtime_library(*models), fs::copy_options::overwrite_existing);
  const auto result = models->probe("moonshine-small");
  ASSERT_TRUE(result.error);
  // The text after the path is the dynamic loader's own message, passed on unchanged.
  EXPECT_EQ(*result.error, runtime_library(*models).string() + ": undefined symbol: moonshine_error_to_string");
  EXPECT_TRUE(result.loaded.empty());
}

TEST_F(MoonshineEngineTest, MissingRuntimeOrModel) {
  const auto no_runtime = copy();
  fs::remove(runtime_library(*no_runtime));
  EXPECT_EQ(no_runtime->probe("moonshine-medium").error,
            "Moonshine native runtime is missing: " + runtime_library(*no_runtime).string());

  // A second, fresh copy: the first has lost its library, which would hide the error about the
  // missing model.
  const auto no_model = copy();
  fs::remove_all(*no_model / models::kMoonshineMediumDir.default_path);
  const auto result = no_model->probe("moonshine-medium");
  EXPECT_EQ(result.error, "Cannot initialize speech recognition: moonshine-medium is not installed");
  EXPECT_TRUE(result.loaded.empty()) << "the runtime is unloaded again";
  // The other models of the folder are not affected.
  EXPECT_EQ(no_model->probe("moonshine-small").engine, "moonshine");
}

TEST_F(MoonshineEngineTest, EachModelWithItsArchitectureAndOptions) {
  test::TempDir logs;
  const fs::path log = logs / "loads.log";
  for (std::string_view id : {"moonshine-small", "moonshine-medium", "moonshine-tiny-streaming"}) {
    EXPECT_EQ(prepared_->probe(std::string(id), std::nullopt, false, {{"VOXTANE_MOONSHINE_STANDIN_LOG", log.string()}})
                  .engine,
              "moonshine");
  }
  const std::string base = "ort_providers=CPU,identify_speakers=false,return_audio_data=false";
  // The three models share the base options, and the streaming model gets one more, the
  // transcription interval. That matches the option counts of 3 and 4 in the test of the model
  // setups.
  const std::string expected =
      "load path=" + (*prepared_ / models::kMoonshineSmallDir.default_path).string() + " arch=4 version=30000 options=" +
      base + "\n" + "load path=" + (*prepared_ / models::kMoonshineMediumDir.default_path).string() +
      " arch=5 version=30000 options=" + base + "\n" + "load path=" +
      (*prepared_ / "optional/moonshine-tiny-streaming").string() + " arch=2 version=30000 options=" + base +
      ",transcription_interval=0.2\n";
  EXPECT_EQ(test::read_text_file(log), expected);
}

TEST_F(MoonshineEngineTest, AFailedTranscriberLoadReportsTheRuntimesText) {
  struct Case {
    std::string code;
    std::string error;
  };
  for (const Case& c : {Case{"-3", "Cannot initialize speech recognition: Moonshine: Model load failed (stand-in)"},
                        Case{"-9", "Cannot initialize speech recognition: Moonshine: -9"}}) {
    const auto result = prepared_->probe("moonshine-medium", std::nullopt, false,
                                         {{"VOXTANE_MOONSHINE_STANDIN_LOAD_ERROR", c.code}});
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.loaded.empty()) << c.code;
  }
}

TEST_F(MoonshineEngineTest, StreamsAWavIntoTheTranscriptTheStandinPredicts) {
  test::TempDir audio;
  const fs::path wav = test::engines::espeak_wav(audio / "two.wav", test::engines::kTwoSentences);
  const std::string expected =
      test::engines::run_tool(test::engines::kToolsDir / "moonshine_standin_expect", {"--16k", wav.string()});
  ASSERT_FALSE(expected.empty());
  const auto result = prepared_->probe("moonshine-medium", wav);
  EXPECT_EQ(result.error, std::nullopt);
  // The tool ends its output with a newline, which the transcript lacks. A missing text becomes an
  // empty one, so the comparison fails instead of throwing.
  EXPECT_EQ(result.text.value_or("") + "\n", expected);
  // At the file's own rate the stand-in hears other frames, so a mis-rated stream would show.
  EXPECT_NE(test::engines::run_tool(test::engines::kToolsDir / "moonshine_standin_expect", {wav.string()}), expected);
}

TEST_F(MoonshineEngineTest, TheStandinCrashesOncePerMarker) {
  test::TempDir scratch;
  const fs::path wav = test::engines::espeak_wav(scratch / "two.wav", test::engines::kTwoSentences);
  // The probe program is run directly because the test needs the exit status, including the signal
  // that ended the process.
  platform::ProcessCommand command;
  command.program = test::engines::kToolsDir / "speech_engine_probe";
  command.arguments = {prepared_->path().string(), "moonshine-medium", wav.string()};
  command.set_env(std::string(models::kTestPinsVariable), prepared_->pins().string());
  command.set_env("VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER", "1");
  // The marker path lies in a new scratch folder, so it does not exist at the first run. That run
  // aborts; the second, with the same command, finds the marker and finishes.
  command.set_env("VOXTANE_MOONSHINE_STANDIN_CRASH_ONCE", (scratch / "crashed").string());
  auto first = platform::run_to_completion(command, std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status.signal, SIGABRT);
  auto second = platform::run_to_completion(command, std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->status.success());
  EXPECT_NE(second->output.find("\"engine\":\"moonshine\""), std::string::npos) << second->output;
}

TEST(MoonshineEngine, ErrorTextOfAStatus) {
  // Captures nothing, so it converts to the plain function pointer that the formatter takes.
  static constexpr auto kTexts = [](std::int32_t status) -> const char* {
    switch (status) {
      case -1: return "Invalid handle";
      case -2: return "bad \xff byte";
      default: return nullptr;
    }
  };
  EXPECT_EQ(format_moonshine_error(kTexts, 0), std::nullopt);
  EXPECT_EQ(format_moonshine_error(kTexts, -1), "Moonshine: Invalid handle");
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, encoded as ef bf bd. The space
  // after the escape matters: a hex escape swallows any hex digits that follow, and the b of
  // "byte" is one.
  EXPECT_EQ(format_moonshine_error(kTexts, -2), "Moonshine: bad \xef\xbf\xbd byte");
  EXPECT_EQ(format_moonshine_error(kTexts, -7), "Moonshine: -7");
  // Without a text function the status number is used, as when the function returns null.
  EXPECT_EQ(format_moonshine_error(nullptr, -7), "Moonshine: -7");
}

TEST(MoonshineEngine, ModelSetups) {
  struct Case {
    std::string_view id;
    std::uint32_t architecture;
    std::size_t options;
  };
  // These architecture numbers reappear as arch= in the load log checked above.
  for (const Case& c : {Case{"moonshine-small", 4, 3}, Case{"moonshine-medium", 5, 3},
                        Case{"moonshine-tiny-streaming", 2, 4}}) {
    const MoonshineModelSetup* setup = find_moonshine_model(c.id);
    ASSERT_NE(setup, nullptr) << c.id;
    EXPECT_EQ(setup->architecture, c.architecture);
    EXPECT_EQ(setup->options.size(), c.options);
  }
  // The name without its -streaming suffix is not a shorthand for the streaming model.
  EXPECT_EQ(find_moonshine_model("moonshine-tiny"), nullptr);
  EXPECT_EQ(find_moonshine_model("Moonshine-Medium"), nullptr);
}

}  // namespace
}  // namespace vx::engines

/*
 * Pins down which speech models the app offers on this platform, how the model list describes
 * them, and what it says about one that cannot run. Each test builds a fresh temporary models
 * folder and passes its path to the functions under test, so the answers start from nothing
 * installed. The first test covers the yes-or-no rule by model id; the other two look at the list
 * and the refusal sentence for several of the same ids.
 */
#include "app/model_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/snapshot_command.hpp"
#include "models/library.hpp"
#include "setup/model_choices.hpp"
#include "models/models_folder.hpp"
#include "platform/names.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;

TEST(SpeechModelsThatRunHere, ByWhatEachRunsOn) {
  const test::TempDir models;
  struct Case {
    const char* id;
    bool runs;
  };
  // An empty models folder: the CPU runtime and its models can be installed; nothing else runs.
  const Case empty[] = {
      {"parakeet-tdt-0.6b-v2", true},
      {"whisper-base", true},
      {"whisper-large-v3-turbo", true},
      {"moonshine-medium", false},             // no Moonshine runtime for this platform
      {"moonshine-small", false},
      {"moonshine-tiny-streaming", false},     // a preview model, not a dictation choice
      {"qwen3-asr-1.7b-q8-metal", false},      // Apple only
      {"qwen3-asr-0.6b-q8-cpu", false},        // no llama-server provisioned
      {"parakeet-tdt-0.6b-v2-fp16-cuda", false},  // no CUDA runtime
      {"granite-speech-4.1-2b-nar-q8", false},  // meetings only
      {"lfm2.5-1.2b", false},                  // a text model
      {"no-such-model", false},
  };
  for (const Case& c : empty) {
    // All rows share one expectation, so the trace adds the model id to a failure.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(models::speech_model_runs_here(models.path(), c.id), c.runs);
  }
  // A CPU llama-server where the models folder keeps it makes its speech models runnable.
  const fs::path server = models::llama_server_path(models::LlamaVariant::Cpu, models.path());
  fs::create_directories(server.parent_path());
  // The file holds only a shell line, so the true answer below does not depend on a server that
  // could really answer.
  test::write_text_file(server, "#!/bin/sh\n");
  EXPECT_TRUE(models::speech_model_runs_here(models.path(), "qwen3-asr-0.6b-q8-cpu"));
  // A Cpu server must not unlock a CUDA model, even one of the same family.
  EXPECT_FALSE(models::speech_model_runs_here(models.path(), "qwen3-asr-1.7b-q8-cuda"));
}

TEST(SnapshotModelList, SpeechModelsThatRunHereAndEveryTextModelByName) {
  const test::TempDir models;
  const std::vector<Model> list = snapshot_models(models.path(), setup::setup_speech_model_choices(models.path()));
  const auto find = [&](std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const Model& m) { return m.id == id; });
  };
  // find returns end() for an absent model, so ASSERT_NE has to stop the test before the result is
  // dereferenced.
  ASSERT_NE(find("parakeet-tdt-0.6b-v2"), list.end());
  EXPECT_EQ(find("parakeet-tdt-0.6b-v2")->name, "Parakeet TDT 0.6B v2");
  EXPECT_EQ(find("parakeet-tdt-0.6b-v2")->kind, ModelKind::Asr);
  EXPECT_FALSE(find("parakeet-tdt-0.6b-v2")->ready);
  EXPECT_EQ(find("parakeet-tdt-0.6b-v2")->state, "not-installed");
  EXPECT_TRUE(find("parakeet-tdt-0.6b-v2")->installable);
  EXPECT_NE(find("whisper-base"), list.end());
  EXPECT_EQ(find("moonshine-medium"), list.end());
  EXPECT_EQ(find("qwen3-asr-1.7b-q8-metal"), list.end());
  EXPECT_EQ(find("nemotron-3-diarization"), list.end());
  EXPECT_EQ(find("voxtane-punct-v1"), list.end());
  ASSERT_NE(find("local-rules"), list.end());
  // Text models are listed even when they are not ready: with an empty folder local-rules is ready
  // and lfm2.5-1.2b is not.
  EXPECT_EQ(find("local-rules")->kind, ModelKind::Cleanup);
  EXPECT_TRUE(find("local-rules")->ready);
  ASSERT_NE(find("lfm2.5-1.2b"), list.end());
  EXPECT_EQ(find("lfm2.5-1.2b")->name, "LFM2.5-1.2B Instruct");
  EXPECT_FALSE(find("lfm2.5-1.2b")->ready);
}

TEST(SpeechModelRefusal, NamesAModelThatCanRun) {
  const test::TempDir models;
  // No refusal does not mean installed: this folder is empty, but the model can be installed and
  // run here.
  EXPECT_EQ(speech_model_refusal(models.path(), "parakeet-tdt-0.6b-v2"), std::nullopt);
  EXPECT_EQ(speech_model_refusal(models.path(), "moonshine-medium"),
            "Moonshine Medium Streaming cannot run on this computer. Install Parakeet TDT 0.6B v2 on the Models "
            "page, then choose it in Settings.");
  EXPECT_EQ(speech_model_refusal(models.path(), "qwen3-asr-1.7b-q8-metal"),
            "Qwen3-ASR 1.7B (Q8 Metal) cannot run on this computer. Install Parakeet TDT 0.6B v2 on the Models "
            "page, then choose it in Settings.");
}

}  // namespace
}  // namespace vx::app

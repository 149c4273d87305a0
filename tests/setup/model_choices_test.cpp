/*
 * Checks what the setup offers as models: first the ordered list of choices and the questions
 * asked of an id, then the detailed rows with state, size and description. For the rows a test
 * fills a Facts, sources_for turns it into the callbacks that build_model_list asks, and row picks
 * the entry to compare. The callbacks hold a copy of the facts, so a test that changes them has to
 * build the sources again. Expected download sizes are taken from the model tables, not written
 * out as numbers.
 */
#include "setup/model_choices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "engines/model_tables.hpp"
#include "models/catalog.hpp"
#include "models/estimates.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using models::VerifyOutcome;

TEST(ModelChoicesTest, SpeechModelsThenTextModelsThenRules) {
  const auto choices = setup_speech_model_choices("/nonexistent");
  ASSERT_GE(choices.size(), 8u);
  EXPECT_EQ(choices[0].id, "moonshine-medium");
  EXPECT_EQ(choices[1].id, "moonshine-small");
  EXPECT_EQ(choices.back().id, "local-rules");
  // Every speech choice comes before every text choice, and no id is offered twice.
  const auto first_text = std::find_if(choices.begin(), choices.end(),
                                       [](const ModelChoice& c) { return c.kind == ModelChoiceKind::Text; });
  EXPECT_TRUE(std::all_of(first_text, choices.end(), [](const ModelChoice& c) { return c.kind == ModelChoiceKind::Text; }));
  // local-rules is counted among the six, as the text part runs to the end of the list.
  EXPECT_EQ(std::distance(first_text, choices.end()), 6);
  std::set<std::string> ids;
  for (const auto& choice : choices) EXPECT_TRUE(ids.insert(choice.id).second) << choice.id;

  // The three answers are separate: local-rules is a text choice but no notes choice, openrouter
  // gets no to all three, and the capital M shows that ids are compared exactly.
  struct Case {
    const char* id;
    bool speech, text, notes;
  };
  for (const Case& c : {Case{"moonshine-medium", true, false, false}, Case{"parakeet-tdt-0.6b-v2", true, false, false},
                        Case{"qwen3-asr-1.7b-q8-cuda", true, false, false}, Case{"lfm2.5-1.2b", false, true, true},
                        Case{"lumenquill-mini-q4_k_m", false, true, true}, Case{"local-rules", false, true, false},
                        Case{"openrouter", false, false, false}, Case{"Moonshine-medium", false, false, false}}) {
    EXPECT_EQ(is_speech_choice(choices, c.id), c.speech) << c.id;
    EXPECT_EQ(is_text_choice(choices, c.id), c.text) << c.id;
    EXPECT_EQ(is_local_notes_choice(choices, c.id), c.notes) << c.id;
  }
}

// Injected checks: which models verify, and a folder size per folder.
struct Facts {
  std::map<std::string, VerifyOutcome> outcomes;  // by id, for every family
  // Kept apart from outcomes because a text model can be ready through a located file without a
  // download of its own; that difference decides whether its row is removable.
  std::set<std::string> own_text_files;
  VerifyOutcome cuda_runtime = VerifyOutcome::Missing;
  std::map<fs::path, std::uint64_t> folders;
  std::optional<std::uint64_t> located_gguf;
};

ModelListSources sources_for(const Facts& f) {
  ModelListSources s;
  // An id without an entry counts as missing, so a test names just the models that differ.
  const auto check = [f](std::string_view id) {
    auto it = f.outcomes.find(std::string(id));
    return it == f.outcomes.end() ? VerifyOutcome::Missing : it->second;
  };
  // One check answers for six model families, as an outcome is looked up by id alone.
  s.moonshine = s.optional_cpu = s.whisper_cpu = s.cuda = s.llama_speech = s.text_engine = check;
  s.text_file = [f](std::string_view id) {
    return f.own_text_files.contains(std::string(id)) ? VerifyOutcome::Ready : VerifyOutcome::Missing;
  };
  s.cuda_runtime = [f] { return f.cuda_runtime; };
  // These made-up folders form the keys of Facts::folders: moonshine-small becomes
  // "/bundle/moonshine-small", and nothing is looked up on disk.
  s.moonshine_dir = [](std::string_view id) { return fs::path("/bundle") / id; };
  s.optional_dir = [](std::string_view id) { return fs::path("/models/optional") / id; };
  s.folder_size = [f](const fs::path& folder) {
    auto it = f.folders.find(folder);
    return it == f.folders.end() ? std::uint64_t{0} : it->second;
  };
  s.located_cleanup_model_size = [f] { return f.located_gguf; };
  return s;
}

const ModelListEntry& row(const std::vector<ModelListEntry>& list, std::string_view id) {
  // The empty entry is static because a reference is returned. A reference to a found row points
  // into list, so a temporary list must be used up within the same expression, as the last check
  // of this test file does.
  static const ModelListEntry none;
  auto it = std::find_if(list.begin(), list.end(), [&](const ModelListEntry& e) { return e.id == id; });
  return it == list.end() ? none : *it;
}

TEST(ModelChoicesTest, NothingInstalled) {
  const auto list = build_model_list(sources_for(Facts{}));
  for (const ModelListEntry& e : list) {
    if (e.id == "local-rules") continue;
    EXPECT_FALSE(e.ready) << e.id;
    EXPECT_EQ(e.state, "not-installed") << e.id;
    EXPECT_FALSE(e.removable) << e.id;
  }
  // A Moonshine row has no download to announce, so its size stays 0 until the model is found in a
  // folder.
  EXPECT_EQ(row(list, "moonshine-medium").sizeBytes, 0u);
  EXPECT_EQ(row(list, "moonshine-small").name, "Moonshine Small Streaming");
  EXPECT_EQ(row(list, "moonshine-small").description, "English · lighter 123 million parameter option");
  EXPECT_FALSE(row(list, "moonshine-small").installable);
  // A download to come shows what it brings: the pinned files of the table row.
  const auto* parakeet = engines::find_sherpa_cpu_model("parakeet-tdt-0.6b-v2");
  std::uint64_t pinned = 0;
  for (const auto& file : parakeet->files) pinned += file.bytes;
  EXPECT_EQ(row(list, "parakeet-tdt-0.6b-v2").sizeBytes, pinned);
  // Without this, an empty file table would let the size comparison above pass as 0 against 0.
  EXPECT_GT(pinned, 0u);
  EXPECT_TRUE(row(list, "parakeet-tdt-0.6b-v2").installable);

  // The CUDA rows carry the runtime sentence, the Metal rows are not offered.
  for (const auto& cuda : models::whisper_cuda_catalog_rows()) {
    // Facts leaves the CUDA runtime missing by default, and that is what adds this sentence; the
    // next test has the runtime ready and expects it gone.
    EXPECT_TRUE(row(list, cuda.id).description.ends_with(
        " First install adds the shared NVIDIA CUDA 13 runtime (~1.43 GiB, one-time)."))
        << cuda.id;
  }
  for (const auto& llama : engines::llama_speech_models()) {
    EXPECT_EQ(row(list, llama.id).installable, llama.backend != engines::LlamaBackend::Metal) << llama.id;
    // Such a model is two files, decoder and audio encoder, and the size is their sum. Metal rows
    // show it too, although they cannot be installed.
    EXPECT_EQ(row(list, llama.id).sizeBytes, llama.decoder.bytes + llama.audio_encoder.bytes) << llama.id;
  }
  EXPECT_FALSE(row(list, "qwen3-asr-1.7b-q8-metal").installable);

  const ModelListEntry& rules = list.back();
  EXPECT_EQ(rules, (ModelListEntry{"local-rules", "Voxtane Punctuation with your vocabulary", ModelChoiceKind::Text,
                                   true, "installed", "Rules, your vocabulary and the Voxtane punctuation model; CPU", 0,
                                   false, false}));
}

TEST(ModelChoicesTest, SizesFollowWhatIsOnDisk) {
  Facts f;
  f.outcomes = {{"moonshine-small", VerifyOutcome::Ready},
                {"parakeet-tdt-0.6b-v2", VerifyOutcome::Ready},
                {"whisper-tiny", VerifyOutcome::Checking},
                {"whisper-base", VerifyOutcome::Ready},
                {"whisper-small-fp32-cuda", VerifyOutcome::Ready},
                {"lfm2.5-1.2b", VerifyOutcome::Ready},
                {"lfm2.5-2.6b", VerifyOutcome::Ready}};
  f.own_text_files = {"lfm2.5-2.6b"};
  f.cuda_runtime = VerifyOutcome::Ready;
  // Sizes such as 700 and 900 make it visible that an installed row shows the measured folder and
  // not the pinned download.
  f.folders = {{"/bundle/moonshine-small", 142'300'974},
               {"/models/optional/parakeet-tdt-0.6b-v2", 700},
               {"/models/optional/whisper-base", 900},
               {"/models/optional/whisper-small-fp32-cuda", 1100}};
  // This size reaches lfm2.5-1.2b, which is ready without its own file. lfm2.5-2.6b has its own
  // file and shows the pinned size instead.
  f.located_gguf = 730'895'168;
  const auto list = build_model_list(sources_for(f));

  struct Case {
    std::string id;
    std::string state;
    std::uint64_t size;
    bool removable;
  };
  const auto* tiny = engines::find_cpu_whisper_model("whisper-tiny");
  // While a model is still being checked, its row shows the pinned size and cannot be removed.
  std::uint64_t tiny_pinned = 0;
  for (const auto& file : tiny->files) tiny_pinned += file.bytes;
  const std::vector<Case> cases = {
      {"moonshine-small", "installed", 142'300'974, false},
      {"moonshine-medium", "not-installed", 0, false},
      {"parakeet-tdt-0.6b-v2", "installed", 700, true},
      {"whisper-tiny", "checking", tiny_pinned, false},
      {"whisper-base", "installed", 900, true},
      {"whisper-small-fp32-cuda", "installed", 1100, true},
      // Ready through the located bundle's file: that file's size; removable only with its own download.
      {"lfm2.5-1.2b", "installed", 730'895'168, false},
      {"lfm2.5-2.6b", "installed", models::find_local_text_model("lfm2.5-2.6b")->file.bytes.value_or(0), true},
      {"qwen3-4b-instruct-2507", "not-installed",
       models::find_local_text_model("qwen3-4b-instruct-2507")->file.bytes.value_or(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ModelListEntry& e = row(list, c.id);
    EXPECT_EQ(e.state, c.state);
    // Ready goes with "installed" alone; "checking" counts as not ready.
    EXPECT_EQ(e.ready, c.state == "installed");
    EXPECT_EQ(e.sizeBytes, c.size);
    EXPECT_EQ(e.removable, c.removable);
  }
  // With the runtime ready, the CUDA description is the catalog's alone.
  EXPECT_EQ(row(list, "whisper-small-fp32-cuda").description.find("First install"), std::string::npos);

  // A located model file whose size cannot be read shows the pinned size.
  f.located_gguf.reset();
  EXPECT_EQ(row(build_model_list(sources_for(f)), "lfm2.5-1.2b").sizeBytes,
            models::find_local_text_model("lfm2.5-1.2b")->file.bytes.value_or(0));
}

}  // namespace
}  // namespace vx::setup

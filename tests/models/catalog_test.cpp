/*
 * Checks that the model catalog shown in the library agrees with the tables it is built from. One
 * test fixes the ids and their order and requires filled-in texts; the next walks the speech
 * engine and local text tables and compares each row with the catalog entry of the same id. The
 * others hold selected sizes, marks, memory texts and the Whisper row lists to fixed values. The
 * comparisons with the tables follow a table edit by themselves, while the fixed values have to be
 * changed by hand.
 */
#include "models/catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engines/model_tables.hpp"
#include "models/estimates.hpp"
#include "models/granite_package.hpp"

namespace vx::models {
namespace {

TEST(ModelCatalogTest, ThirtySevenEntriesInLibraryOrder) {
  // The order is part of the check: the whole vector is compared, so moving an entry fails just as
  // adding or dropping one does.
  const std::vector<std::string> expected = {
      "moonshine-medium", "moonshine-small", "moonshine-tiny-streaming", "parakeet-tdt-0.6b-v2", "qwen3-asr-1.7b",
      "qwen3-asr-1.7b-q8-cuda", "qwen3-asr-1.7b-q4-cpu", "qwen3-asr-0.6b-q8-cpu", "qwen3-asr-1.7b-q8-metal",
      "qwen3-asr-1.7b-q4-metal", "granite-speech-4.1-2b-nar-q8", "nemotron-3-diarization", "voxtane-punct-v1",
      "voxtane-punct-v2", "lfm2.5-1.2b", "lfm2.5-2.6b", "qwen3-4b-instruct-2507", "ternary-bonsai-2-27b",
      "lumenquill-mini-q4_k_m", "local-rules", "whisper-tiny", "whisper-tiny.en", "whisper-base", "whisper-base.en",
      "whisper-small", "whisper-small.en", "whisper-medium", "whisper-medium.en", "whisper-large-v3",
      "whisper-large-v3-turbo", "whisper-large-v1", "whisper-large-v2", "whisper-small-fp32-cuda",
      "whisper-large-v3-turbo-fp32-cuda", "parakeet-tdt-0.6b-v2-fp16-cuda", "qwen3-asr-1.7b-fp16-cuda",
      "whisper-tiny-fp32-cuda"};
  std::vector<std::string> ids;
  for (const CatalogEntry& e : model_catalog()) {
    ids.push_back(e.id);
    // Every static text the library sends is filled in.
    for (const std::string* text : {&e.name, &e.kind, &e.family, &e.memory_basis, &e.guidance, &e.evidence, &e.backend,
                                    &e.compatibility, &e.quantization}) {
      EXPECT_FALSE(text->empty()) << e.id;
      // A brace left in a text means a template placeholder was not replaced, so the user would
      // see the raw marker.
      EXPECT_EQ(text->find("{"), std::string::npos) << e.id << ": " << *text;
      EXPECT_EQ(text->find("Windows x64"), std::string::npos) << e.id << ": " << *text;
    }
    EXPECT_FALSE(e.roles.empty()) << e.id;
    EXPECT_FALSE(e.languages.empty()) << e.id;
  }
  EXPECT_EQ(ids, expected);
  // A set drops duplicates, so this proves that the ids are unique as well as that their number
  // matches the constant.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), kCatalogSize);
}

// The rows read from the speech engine and local text model tables carry those tables' names,
// sizes and texts.
TEST(ModelCatalogTest, RowsAgreeWithTheirSourceTables) {
  // The file list is a generic parameter because the engine tables are separate types; all it
  // needs is elements with a bytes member.
  const auto sum = [](auto files) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.bytes;
    return total;
  };
  for (const auto& row : engines::cpu_whisper_models()) {
    const CatalogEntry* e = find_catalog_entry(row.id);
    ASSERT_NE(e, nullptr) << row.id;
    EXPECT_EQ(e->group, CatalogGroup::WhisperCpu);
    EXPECT_EQ(e->name, row.display_name);
    EXPECT_EQ(e->pinned_bytes, sum(row.files)) << row.id;
    EXPECT_EQ(e->languages, std::vector<std::string>{row.english_only ? "en" : "multilingual"}) << row.id;
    // The table's mark is a number, and only the value 1 makes the entry an older one.
    EXPECT_EQ(e->older, row.older == 1) << row.id;
  }
  for (const auto& row : engines::gpu_speech_models()) {
    const CatalogEntry* e = find_catalog_entry(row.id);
    ASSERT_NE(e, nullptr) << row.id;
    EXPECT_EQ(e->group, CatalogGroup::Cuda);
    EXPECT_EQ(e->name, row.display_name);
    EXPECT_EQ(e->pinned_bytes, sum(row.files)) << row.id;
    EXPECT_EQ(e->row_family, row.family);
    EXPECT_EQ(e->language_label, row.language);
    EXPECT_EQ(e->quantization, row.precision);
    EXPECT_EQ(e->backend, row.runtime_description);
    EXPECT_EQ(e->licence, row.license_summary);
    EXPECT_EQ(e->platform, row.platform_note);
    EXPECT_EQ(e->guidance, row.guidance_note);
    EXPECT_EQ(e->evidence, row.measurement_note);
    // Being in this table is enough to be deprecated, so a new row here needs that mark too.
    EXPECT_TRUE(e->deprecated) << row.id;
  }
  for (const auto& row : engines::sherpa_cpu_models()) {
    const CatalogEntry* e = find_catalog_entry(row.id);
    ASSERT_NE(e, nullptr) << row.id;
    EXPECT_EQ(e->name, row.display_name);
    EXPECT_EQ(e->pinned_bytes, sum(row.files)) << row.id;
  }
  for (const auto& row : engines::llama_speech_models()) {
    const CatalogEntry* e = find_catalog_entry(row.id);
    ASSERT_NE(e, nullptr) << row.id;
    EXPECT_EQ(e->name, row.display_name);
    // A llama speech model is two named files, not a list, so its size is the decoder plus the
    // audio encoder.
    EXPECT_EQ(e->pinned_bytes, row.decoder.bytes + row.audio_encoder.bytes) << row.id;
    EXPECT_EQ(e->backend, row.runtime_description);
    EXPECT_EQ(e->compatibility, row.platform_note);
    EXPECT_EQ(e->guidance, row.guidance_note);
    EXPECT_EQ(e->evidence, row.measurement_note);
    EXPECT_EQ(e->quantization, row.quantization);
    EXPECT_EQ(e->provider, engines::llama_backend_name(row.backend));
    // This holds in both directions: Metal rows must be unavailable, and rows with another backend
    // must not be.
    EXPECT_EQ(e->unavailable, row.backend == engines::LlamaBackend::Metal);
  }
  const auto [text_rows, text_count] = local_text_models();
  for (std::size_t i = 0; i < text_count; ++i) {
    const CatalogEntry* e = find_catalog_entry(text_rows[i].id);
    ASSERT_NE(e, nullptr) << text_rows[i].id;
    EXPECT_EQ(e->name, text_rows[i].display_name);
    // A text model without a recorded size appears in the catalog as 0 bytes instead of being left
    // out.
    EXPECT_EQ(e->pinned_bytes, text_rows[i].file.bytes.value_or(0));
  }
  std::vector<std::string> metal;
  for (const auto& row : engines::metal_whisper_models()) metal.emplace_back(row.id);
  // The ids are compared in table order, so the report's list has to keep the sequence of the
  // Metal table.
  EXPECT_EQ(catalog_texts().metal_whisper_ids, metal);
  // The two Apple Whisper builds are named by the report but are not catalog entries.
  for (const std::string& id : metal) EXPECT_EQ(find_catalog_entry(id), nullptr);
}

TEST(ModelCatalogTest, FixedSizesMarksAndTemplates) {
  struct Case {
    std::string_view id;
    std::uint64_t pinned;
    bool deprecated;
    bool older;
    // Empty means the entry states no context size, which differs from a size of zero.
    std::optional<std::uint32_t> context;
  };
  const Case cases[] = {
      {"moonshine-medium", 269'141'623, false, false, std::nullopt},
      {"moonshine-small", 142'300'974, false, false, std::nullopt},
      {"qwen3-asr-1.7b", 2'404'222'421, true, false, std::nullopt},
      {"qwen3-asr-1.7b-q8-cuda", 2'520'744'288, false, false, std::nullopt},
      {"granite-speech-4.1-2b-nar-q8", 2'498'105'472, false, false, 4096},
      {"voxtane-punct-v2", 302'728'954, false, false, std::nullopt},
      {"ternary-bonsai-2-27b", 7'206'168'928, false, false, 8192},
      {"lfm2.5-1.2b", 730'895'168, false, false, 4096},
      {"local-rules", 0, false, false, std::nullopt},
      {"whisper-medium", 946'072'270, true, false, std::nullopt},
      {"whisper-large-v3", 1'775'753'918, true, false, std::nullopt},
      {"whisper-large-v2", 1'775'011'505, false, true, std::nullopt},
      {"whisper-tiny-fp32-cuda", 152'969'611, true, false, std::nullopt},
  };
  // The two marks are independent: whisper-large-v3 is deprecated but not older, and
  // whisper-large-v2 is older but not deprecated. The entry local-rules pins 0 bytes and still has
  // to be found.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const CatalogEntry* e = find_catalog_entry(c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pinned_bytes, c.pinned);
    EXPECT_EQ(e->deprecated, c.deprecated);
    EXPECT_EQ(e->older, c.older);
    EXPECT_EQ(e->context_tokens, c.context);
  }

  // The download is larger than the model's own 152,969,611 pinned bytes by 1,322,841,922, so the
  // pinned size alone must not be shown as the amount to fetch. An id outside the CUDA models
  // gives no value.
  EXPECT_EQ(cuda_model_download_bytes("whisper-tiny-fp32-cuda"), 1'475'811'533u);
  EXPECT_EQ(cuda_model_download_bytes("whisper-tiny"), std::nullopt);

  // The turbo row has no text of its own: the Whisper template with its id, and the turbo note.
  const CatalogEntry* turbo = find_catalog_entry("whisper-large-v3-turbo");
  EXPECT_EQ(model_estimate_basis("whisper-large-v3-turbo"),
            "Provisional estimate, not measured in Voxtane. Pinned int8 encoder/decoder + tokens "
            "(whisper-large-v3-turbo, HF LFS 2026-09-16) + sherpa OfflineWhisper CPU runtime (ORT arena, mel/VAD "
            "buffers). Turbo interval sits below large-v3 (fewer decoder layers, upstream design).");
  EXPECT_EQ(turbo->guidance,
            "Fewer decoder layers than large-v3; faster per upstream design, quality Unrated in Voxtane.");
  EXPECT_TRUE(model_estimate_basis("whisper-large-v3-turbo-fp32-cuda").starts_with("Preview estimate, not measured:"));
  EXPECT_TRUE(model_estimate_basis("qwen3-asr-1.7b-q4-metal")
                  .starts_with("Observed 2026-09-28 on one M1 Pro with 16 GiB unified memory: Q4_K_M decoder plus "
                               "Q8_0 audio projector, 2.36 GB server RSS"));
  // The estimate lookup may answer with an empty text, although the catalog entry for the same id
  // must have a memory basis. Callers that need a text to show should take it from the entry.
  EXPECT_EQ(model_estimate_basis("nemotron-3-diarization"), "");

  // The whole sentence is compared because the id, the byte count and the file count are filled
  // in; a wrong value or a lost space between the joined parts shows up here.
  EXPECT_EQ(find_catalog_entry("parakeet-tdt-0.6b-v2")->memory_basis,
            "Provisional estimate, not measured in Voxtane. Streaming ONNX bundle (parakeet-tdt-0.6b-v2) + "
            "sherpa/Moonshine ORT CPU arena/activations (~30-50% of weights) + silero VAD + bounded audio backlog. "
            "Disk size is real and separate; it is not relabelled as RAM. Pinned download is 661190513 bytes across 4 "
            "files; runtime is sherpa-onnx CPU.");
  // The text quotes the complete package at 3,490,148,668 bytes, while the entry's pinned size is
  // 2,498,105,472. The two numbers measure different things and must not be swapped.
  EXPECT_NE(find_catalog_entry("granite-speech-4.1-2b-nar-q8")->memory_basis.find(
                "complete installed package is 3490148668 bytes"),
            std::string::npos);

  // The Lumenquill card notice closes its basis text and has its fixed length.
  const std::string& lumenquill = find_catalog_entry("lumenquill-mini-q4_k_m")->memory_basis;
  // The notice has no field of its own, so the test takes everything after this sentence,
  // including its trailing space. Rewording the sentence breaks the search even if the notice
  // itself is unchanged.
  const std::string marker = "4096-token server context. ";
  const auto at = lumenquill.find(marker);
  ASSERT_NE(at, std::string::npos) << lumenquill;
  const std::string note = lumenquill.substr(at + marker.size());
  // The size counts bytes, not characters. A middle dot takes two bytes in UTF-8, so the notice
  // has fewer visible characters than 305.
  EXPECT_EQ(note.size(), 305u) << note;
  EXPECT_NE(note.find("Apache-2.0"), std::string::npos);
  EXPECT_NE(note.find("Pinned card declares no additional attribution condition; no standalone LICENSE or NOTICE "
                      "is supplied."),
            std::string::npos);
  EXPECT_NE(note.find(" \u00b7 "), std::string::npos);
  // Matching the end shows that nothing follows the shared sentence here, unlike the Lumenquill
  // entry with its added notice.
  EXPECT_TRUE(find_catalog_entry("lfm2.5-2.6b")->memory_basis.ends_with(
      "Q4_K_M, 4096-token server context. One artifact can serve cleanup and notes with separate contexts."));
}

TEST(ModelCatalogTest, WhisperCatalogRows) {
  const auto cpu = whisper_cpu_catalog_rows();
  // The count is asserted before any row is read by index, since a shorter list would make those
  // reads run past its end. Twelve is also the number of CPU Whisper ids in the library order
  // above.
  ASSERT_EQ(cpu.size(), 12u);
  EXPECT_EQ(cpu.front().id, "whisper-tiny");
  EXPECT_EQ(cpu[1].language_label, "English only");
  EXPECT_EQ(cpu[0].language_label, "Multilingual");
  EXPECT_EQ(cpu[1].note, "English-only checkpoint; multilingual audio needs the non-.en sibling.");
  EXPECT_TRUE(cpu[10].older);
  for (const auto& row : cpu) {
    EXPECT_EQ(row.family, "whisper");
    EXPECT_TRUE(row.installable);
  }
  const auto cuda = whisper_cuda_catalog_rows();
  // The list holds the CUDA builds, not only Whisper ones: Parakeet and Qwen rows are among the
  // five.
  ASSERT_EQ(cuda.size(), 5u);
  EXPECT_EQ(cuda[3].id, "qwen3-asr-1.7b-fp16-cuda");
  EXPECT_EQ(cuda[3].family, "qwen");
  EXPECT_EQ(cuda[2].language_label, "English");
  EXPECT_EQ(cuda[4].pinned_bytes, 152'969'611u);
  // The row carries the short family "qwen" while the entry's family is the display form
  // "Qwen3-ASR". Code that groups rows must not compare one with the other.
  EXPECT_EQ(find_catalog_entry("qwen3-asr-1.7b-fp16-cuda")->family, "Qwen3-ASR");
  EXPECT_EQ(find_catalog_entry("parakeet-tdt-0.6b-v2-fp16-cuda")->languages, std::vector<std::string>{"en"});
}

}  // namespace
}  // namespace vx::models

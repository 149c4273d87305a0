/*
 * Checks the fixed model tables and their lookups: row counts, exact id matching, file names and
 * sizes, and which rows share a download. Two helpers carry the cross-table checks, one gathering
 * the ids of the five tables and the other asking the five lookups about one id. Together they
 * show that no id is claimed twice and that no row is out of reach of its own lookup. The last
 * test covers the install state and the runtime folder, which are derived from a models path.
 */
#include "engines/model_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::engines {
namespace {

// Which lookups find an id, as a string of table initials (M, G, W, S, L).
std::string tables_finding(std::string_view id) {
  std::string found;
  if (find_metal_whisper_model(id) != nullptr) found += 'M';
  if (find_gpu_speech_model(id) != nullptr) found += 'G';
  if (find_cpu_whisper_model(id) != nullptr) found += 'W';
  if (find_sherpa_cpu_model(id) != nullptr) found += 'S';
  if (find_llama_speech_model(id) != nullptr) found += 'L';
  return found;
}

// Duplicates are kept, so an id present in two tables would be looked up twice and reported both
// times.
std::vector<std::string_view> all_ids() {
  std::vector<std::string_view> ids;
  for (const auto& row : metal_whisper_models()) ids.push_back(row.id);
  for (const auto& row : gpu_speech_models()) ids.push_back(row.id);
  for (const auto& row : cpu_whisper_models()) ids.push_back(row.id);
  for (const auto& row : sherpa_cpu_models()) ids.push_back(row.id);
  for (const auto& row : llama_speech_models()) ids.push_back(row.id);
  return ids;
}

TEST(EngineTables, RowsOfEveryTable) {
  EXPECT_EQ(metal_whisper_models().size(), 2u);
  EXPECT_EQ(gpu_speech_models().size(), 5u);
  EXPECT_EQ(cpu_whisper_models().size(), 12u);
  EXPECT_EQ(sherpa_cpu_models().size(), 2u);
  EXPECT_EQ(llama_speech_models().size(), 5u);
  // Every id belongs to exactly one table, and each lookup returns that table's own row.
  for (std::string_view id : all_ids()) EXPECT_EQ(tables_finding(id).size(), 1u) << id;
  EXPECT_EQ(find_gpu_speech_model("whisper-tiny-fp32-cuda"), &gpu_speech_models()[4]);
  EXPECT_EQ(find_cpu_whisper_model("whisper-large-v2"), &cpu_whisper_models()[11]);
}

TEST(EngineTables, OnlyExactIdsMatch) {
  struct Case {
    std::string_view id;
    std::string_view tables;
  };
  // The empty results cover changed letter case, a trailing space, a mere prefix of a real id, the
  // empty id, and Moonshine ids, which belong to none of these five tables.
  const Case cases[] = {
      {"whisper-small-metal", "M"},
      {"parakeet-tdt-0.6b-v2-fp16-cuda", "G"},
      {"whisper-tiny.en", "W"},
      {"qwen3-asr-1.7b", "S"},
      {"qwen3-asr-1.7b-q4-metal", "L"},
      {"Whisper-Tiny", ""},
      {"PARAKEET-TDT-0.6B-V2", ""},
      {"whisper-tiny ", ""},
      {"whisper-tin", ""},
      {"moonshine-tiny", ""},
      {"moonshine-medium", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tables_finding(c.id), c.tables) << "'" << c.id << "'";
}

TEST(EngineTables, EveryQwenModelIsLlamaSpeech) {
  struct Case {
    std::string_view id;
    bool llama_speech;
  };
  const Case cases[] = {
      {"qwen3-asr-1.7b", true},  // the CPU sherpa export, which Qwen window planning also serves
      {"qwen3-asr-1.7b-q8-cuda", true},   {"qwen3-asr-1.7b-q4-cpu", true}, {"qwen3-asr-0.6b-q8-cpu", true},
      {"qwen3-asr-1.7b-q8-metal", true},  {"qwen3-asr-1.7b-fp16-cuda", false},
      {"parakeet-tdt-0.6b-v2", false},    {"Qwen3-ASR-1.7B", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_llama_speech_model(c.id), c.llama_speech) << c.id;
  // The predicate is wider than the table: this id counts as llama speech yet has no row, so a
  // true answer does not make the lookup's pointer usable without a null check.
  EXPECT_EQ(find_llama_speech_model("qwen3-asr-1.7b"), nullptr);
}

TEST(EngineTables, CpuWhisperFilesFollowTheSizeName) {
  for (const WhisperModel& row : cpu_whisper_models()) {
    // The turbo model is the exception to the naming rule. Its id and local size name say
    // large-v3-turbo, while its remote files start with plain "turbo", as in
    // turbo-encoder.int8.onnx.
    const std::string prefix = row.id == "whisper-large-v3-turbo" ? "turbo" : std::string(row.size_name);
    // Stops the test here on a wrong count, since the lines below index three files.
    ASSERT_EQ(row.files.size(), 3u) << row.id;
    EXPECT_EQ(row.files[0].remote_path, prefix + "-encoder.int8.onnx");
    EXPECT_EQ(row.files[1].remote_path, prefix + "-decoder.int8.onnx");
    EXPECT_EQ(row.files[2].remote_path, prefix + "-tokens.txt");
    EXPECT_EQ(row.files[0].local_name, "encoder.int8.onnx");
    EXPECT_EQ(row.files[1].local_name, "decoder.int8.onnx");
    EXPECT_EQ(row.files[2].local_name, "tokens.txt");
    EXPECT_EQ(row.id, "whisper-" + std::string(row.size_name));
    EXPECT_EQ(row.family, "whisper");
    EXPECT_EQ(row.english_only, row.id.ends_with(".en") ? 1 : 0) << row.id;
    EXPECT_EQ(row.older, row.id == "whisper-large-v1" || row.id == "whisper-large-v2" ? 1 : 0) << row.id;
    // The token file has one exact size for the English-only models and another for the
    // multilingual ones.
    EXPECT_EQ(row.files[2].bytes, row.english_only ? 835'554u : 816'730u) << row.id;
  }
}

TEST(EngineTables, LlamaRowsShareTheirPublishedFiles) {
  const LlamaSpeechModel* q8_cuda = find_llama_speech_model("qwen3-asr-1.7b-q8-cuda");
  const LlamaSpeechModel* q8_metal = find_llama_speech_model("qwen3-asr-1.7b-q8-metal");
  const LlamaSpeechModel* q4_cpu = find_llama_speech_model("qwen3-asr-1.7b-q4-cpu");
  const LlamaSpeechModel* q4_metal = find_llama_speech_model("qwen3-asr-1.7b-q4-metal");
  const LlamaSpeechModel* small = find_llama_speech_model("qwen3-asr-0.6b-q8-cpu");
  // Fatal, because the pointers are dereferenced from here on.
  ASSERT_TRUE(q8_cuda && q8_metal && q4_cpu && q4_metal && small);
  const auto same = [](const GgufFile& a, const GgufFile& b) { return a.file_name == b.file_name && a.bytes == b.bytes; };
  EXPECT_TRUE(same(q8_cuda->decoder, q8_metal->decoder));
  EXPECT_TRUE(same(q4_cpu->decoder, q4_metal->decoder));
  // The audio encoder is common to the 1.7b rows whatever their decoder's quantization or backend.
  // The 0.6b row has its own.
  for (const LlamaSpeechModel* row : {q8_metal, q4_cpu, q4_metal}) EXPECT_TRUE(same(row->audio_encoder, q8_cuda->audio_encoder));
  EXPECT_FALSE(same(small->audio_encoder, q8_cuda->audio_encoder));
  EXPECT_EQ(llama_backend_name(q8_cuda->backend), "cuda");
  EXPECT_EQ(llama_backend_name(small->backend), "cpu");
  EXPECT_EQ(llama_backend_name(q4_metal->backend), "metal");
}

TEST(EngineTables, InstallStateOfAnIdOutsideTheCudaTableIsMissing) {
  // None of these ids has a row in the GPU table, so the function must cope with a failed lookup
  // and answer Missing.
  for (std::string_view id : {"parakeet-tdt-0.6b-v2", "whisper-tiny", "moonshine-medium", "nothing"}) {
    EXPECT_EQ(gpu_model_install_state("/nonexistent-models", id, 1), models::VerifyOutcome::Missing) << id;
  }
  EXPECT_EQ(gpu_runtime_dir("/m"), std::filesystem::path("/m/optional/gpu-runtime-cuda13"));
}

}  // namespace
}  // namespace vx::engines

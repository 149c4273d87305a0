#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fixed, ordered catalog of the 37 models the model library shows, with every fact that does
// not depend on this computer. Its texts are the embedded document "models/catalog.json"; sizes
// and revisions the document does not carry come from the identity list, the local text model
// table and the pin rows.
namespace vx::models {

inline constexpr std::string_view kCatalogDocument = "models/catalog.json";
inline constexpr std::size_t kCatalogSize = 37;

// The eleven groups, in library order.
enum class CatalogGroup : std::uint8_t {
  Moonshine,
  Preview,
  OptionalCpu,
  Llama,
  Granite,
  Diarization,
  Punctuation,
  Text,
  Rules,
  WhisperCpu,
  Cuda,
};

struct CatalogEntry {
  CatalogGroup group = CatalogGroup::Moonshine;
  std::string id;
  std::string name;
  std::string kind;
  std::vector<std::string> roles;
  std::string family;
  std::vector<std::string> languages;
  std::string memory_basis;
  std::string guidance;
  std::string evidence;
  std::string backend;
  std::string compatibility;
  std::string revision;
  std::string quantization;
  std::optional<std::uint32_t> context_tokens;
  bool older = false;
  bool deprecated = false;
  // Never installable on this platform (the Apple Metal rows).
  bool unavailable = false;
  std::uint64_t pinned_bytes = 0;

  // Moonshine served from another folder than optional/{id}.
  std::string bundled_guidance;
  std::string bundled_revision;
  // Punctuation: published when its pinned revision is 40 hexadecimal characters.
  bool published = true;

  // Facts of the speech engine rows the entry was built from.
  std::string licence;         // llama.cpp and CUDA rows
  std::string provider;        // llama.cpp rows: "cuda", "cpu" or "metal"
  std::string row_family;      // CUDA rows: "whisper", "parakeet" or "qwen"
  std::string language_label;  // Whisper and CUDA rows
  std::string platform;        // CUDA rows
};

// The 37 entries in library order, built once.
const std::vector<CatalogEntry>& model_catalog();
// The entry of exactly this id, or null.
const CatalogEntry* find_catalog_entry(std::string_view id);
// True for the ids of the CUDA speech group.
bool is_cuda_catalog_model(std::string_view id);

// The estimate-basis text of an id (empty for an id without one).
std::string model_estimate_basis(std::string_view id);
// The evidence text of an id (empty for an id without one).
std::string model_estimate_evidence(std::string_view id);

struct WhisperCpuCatalogRow {
  std::string id;
  std::string name;
  std::string family;          // "whisper"
  std::string language_label;  // "English only" or "Multilingual"
  std::string revision;
  std::string quantization;  // "int8"
  std::string backend;
  std::string compatibility;
  std::string note;
  std::string evidence;
  std::uint64_t pinned_bytes = 0;
  bool older = false;
  bool installable = true;
};
// The 12 CPU Whisper rows in table order.
std::vector<WhisperCpuCatalogRow> whisper_cpu_catalog_rows();

struct WhisperCudaCatalogRow {
  std::string id;
  std::string name;
  std::string family;          // "whisper", "parakeet" or "qwen"
  std::string language_label;  // "Multilingual" or "English"
  std::string revision;
  std::string precision;
  std::string runtime;
  std::string compatibility;
  std::string notes;
  std::string evidence;
  std::string licence;
  std::uint64_t pinned_bytes = 0;
  bool installable = true;
};
// The 5 CUDA speech rows in table order.
std::vector<WhisperCudaCatalogRow> whisper_cuda_catalog_rows();

// The CUDA speech runtime every CUDA model installs with it.
inline constexpr std::uint64_t kCudaSpeechRuntimeBytes = 1'322'841'922;
// The model's pinned files plus the shared CUDA runtime; none for an id outside the CUDA group.
std::optional<std::uint64_t> cuda_model_download_bytes(std::string_view id);

// The texts of the library and the acceleration report that the document fixes.
struct CatalogTexts {
  std::string cuda_paused;
  std::string library_guidance;  // {total}, {available}, {estimate}
  std::string unmeasured;
  std::vector<std::string> deprecated_ids;

  std::vector<std::string> metal_whisper_ids;
  std::string metal_engine, metal_compatibility;
  std::string cuda_compatibility;
  std::string whisper_engine, whisper_compatibility;
  std::string sherpa_engine;
  std::string moonshine_engine, moonshine_compatibility;
  std::string text_engine, text_compatibility;
  std::string checking, no_package, cpu_packages, cuda_packages, cuda_entry;
  std::string no_resident, resident, resident_text, resident_speech;
  std::string runtime_ready, runtime_missing, runtime_checking;
  std::string detail;
  std::string label_moonshine, label_parakeet, label_qwen, label_whisper;
};
const CatalogTexts& catalog_texts();

// `text` with every "{name}" of `values` replaced by its value.
std::string fill_template(std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace vx::models

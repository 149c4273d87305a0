/*
 * Builds the model catalog and its interface texts from one embedded JSON document. document
 * parses it once; build_entry turns each raw entry into a CatalogEntry, taking some sizes and
 * revisions from the identity list, the local text models and the pin table, and model_catalog
 * then sets the marks that depend on the whole list. The lookups and row functions at the end read
 * that finished list. Parsed document, texts and entries are function-local statics, built at
 * first use and not changed afterwards. Absent or mistyped values mostly become empty strings,
 * zeros or false, not errors.
 */
#include "models/catalog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "common/unicode.hpp"
#include "models/bundled_identities.hpp"
#include "models/estimates.hpp"
#include "models/granite_package.hpp"
#include "models/pin_table.hpp"

namespace vx::models {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, CatalogGroup>, 11> kGroupNames = {{
    {"moonshine", CatalogGroup::Moonshine},
    {"preview", CatalogGroup::Preview},
    {"optional-cpu", CatalogGroup::OptionalCpu},
    {"llama", CatalogGroup::Llama},
    {"granite", CatalogGroup::Granite},
    {"diarization", CatalogGroup::Diarization},
    {"punctuation", CatalogGroup::Punctuation},
    {"text", CatalogGroup::Text},
    {"rules", CatalogGroup::Rules},
    {"whisper-cpu", CatalogGroup::WhisperCpu},
    {"cuda", CatalogGroup::Cuda},
}};

// The document is part of the program; a broken one is a build fault, said once on standard error.
const Json& document() {
  // Parsing runs without exceptions: a syntax error gives a discarded value, which fails is_object
  // just as a missing document does. With the empty object returned then, the catalog has no
  // entries and its texts are empty.
  static const Json doc = [] {
    const auto text = embedded_document(kCatalogDocument);
    Json parsed = text ? Json::parse(*text, nullptr, false) : Json();
    if (!parsed.is_object()) {
      std::fputs("The embedded model catalog could not be read.\n", stderr);
      return Json::object();
    }
    return parsed;
  }();
  return doc;
}

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart. A lookup in something that is not an object finds nothing either.
std::string text_of(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> list_of(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes only non-negative integers: the parser stores 5 as unsigned, while -5 and 5.0 have other
// types and give none.
template <typename T>
std::optional<T> number_of(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<T>();
}

bool flag_of(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Exactly 40 hex digits in either case. The empty string and the placeholder "{pins}" both fail,
// which build_entry relies on to recognise an unpublished model.
bool is_revision(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The published revision the pin rows record for a model: for the llama.cpp rows the decoder's,
// which is the row that is not the audio encoder ("mmproj").
std::string pinned_revision(std::string_view id) {
  // The first row in table order that passes both tests wins. A model with no such row ends with
  // an empty revision.
  for (const PinRow& row : production_pin_table().rows()) {
    if (row.model_id != id || !is_revision(row.revision)) continue;
    if (row.family == pin_family::kLlamaSpeech && row.local_name.starts_with("mmproj")) continue;
    return row.revision;
  }
  return {};
}

std::uint64_t identity_group_bytes(std::string_view id) {
  std::uint64_t sum = 0;
  if (const auto files = identity_group_files(id)) {
    // A file without a recorded size counts as 0, so sizes of 100, none and 50 give 150.
    for (const auto& file : *files) sum += file.bytes.value_or(0);
  }
  return sum;
}

std::string decimal(std::uint64_t value) { return fmt::format("{}", value); }

// The order matters: the placeholder revision is resolved before the switch tests it, and the
// memory text is filled last because it quotes the size and revision settled above. This must not
// call model_catalog or find_catalog_entry, since it runs inside the initialiser of
// model_catalog's own static.
CatalogEntry build_entry(const Json& raw) {
  CatalogEntry e;
  const std::string group = text_of(raw, "group");
  for (const auto& [name, value] : kGroupNames) {
    if (name == group) e.group = value;
  }
  e.id = text_of(raw, "id");
  e.name = text_of(raw, "name");
  e.kind = text_of(raw, "kind");
  e.roles = list_of(raw, "roles");
  e.family = text_of(raw, "family");
  e.languages = list_of(raw, "languages");
  e.guidance = text_of(raw, "guidance");
  e.evidence = text_of(raw, "evidence");
  e.backend = text_of(raw, "backend");
  e.compatibility = text_of(raw, "compatibility");
  e.revision = text_of(raw, "revision");
  e.quantization = text_of(raw, "quantization");
  e.context_tokens = number_of<std::uint32_t>(raw, "contextTokens");
  e.older = flag_of(raw, "older");
  e.unavailable = flag_of(raw, "unavailable");
  e.pinned_bytes = number_of<std::uint64_t>(raw, "pinnedBytes").value_or(0);
  e.bundled_guidance = text_of(raw, "guidanceBundled");
  e.bundled_revision = text_of(raw, "revisionBundled");
  e.licence = text_of(raw, "licence");
  e.provider = text_of(raw, "provider");
  e.row_family = text_of(raw, "rowFamily");
  e.language_label = text_of(raw, "languageLabel");
  e.platform = text_of(raw, "platform");
  if (e.revision == "{pins}") e.revision = pinned_revision(e.id);

  switch (e.group) {
    // The identity list's sum replaces the document's size, even when the list has no such group
    // and the sum is 0.
    case CatalogGroup::Moonshine: e.pinned_bytes = identity_group_bytes(e.id); break;
    case CatalogGroup::Punctuation:
      // When no pin row gave a full revision, the entry counts as unpublished and takes its
      // alternative texts. Clearing the field keeps any other wording out of the memory text
      // below.
      e.published = is_revision(e.revision);
      if (!e.published) {
        e.revision.clear();
        e.guidance = text_of(raw, "guidanceUnpublished");
        e.compatibility = text_of(raw, "compatibilityUnpublished");
      }
      break;
    case CatalogGroup::Text:
      // A model without a row keeps the size read from the document, while a row without a
      // recorded size sets 0.
      if (const LocalTextModel* row = find_local_text_model(e.id)) e.pinned_bytes = row->file.bytes.value_or(0);
      break;
    case CatalogGroup::WhisperCpu:
      e.kind = "asr";
      e.roles = {"asr"};
      e.family = "Whisper";
      // The comparison is exact, and a missing label counts as multilingual. The CUDA case below
      // ignores letter case and falls the other way, to "en".
      e.languages = {e.language_label == "English only" ? "en" : "multilingual"};
      break;
    case CatalogGroup::Cuda: {
      e.kind = "asr";
      e.roles = {"asr"};
      const std::string family = text::ascii_lower(e.row_family);
      e.family = family == "qwen" ? "Qwen3-ASR" : family == "parakeet" ? "Parakeet" : "Whisper";
      e.languages = {text::equals_ascii_ci(e.language_label, "Multilingual") ? "multilingual" : "en"};
      break;
    }
    default: break;
  }
  // The entry's own evidence wins; the shared texts serve only entries without one.
  if (e.evidence.empty()) e.evidence = model_estimate_evidence(e.id);

  const std::string basis = model_estimate_basis(e.id);
  const std::string context = e.context_tokens ? decimal(*e.context_tokens) : std::string();
  // The values are views, some into temporary strings such as those from decimal. The temporaries
  // live until this full expression ends, which is long enough because fill_template copies what
  // it uses.
  e.memory_basis = fill_template(text_of(raw, "memoryBasis"), {{"basis", basis},
                                                                {"bytes", decimal(e.pinned_bytes)},
                                                                {"files", decimal(number_of<std::uint64_t>(raw, "fileCount").value_or(0))},
                                                                {"licence", e.licence},
                                                                {"installed", decimal(granite_installed_bytes())},
                                                                {"quantization", e.quantization},
                                                                {"context", context},
                                                                {"note", text_of(raw, "note")},
                                                                {"revision", e.revision}});
  return e;
}

}  // namespace

// Replaces "{name}" in a single pass. For "a {id} b" with id "x", open is 2, close is 5, the name
// is the two characters from 3, and at moves to 6, giving "a x b". Inserted values are not scanned
// again, so braces inside them stay as they are.
std::string fill_template(std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const auto* found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    out.append(text.substr(at, open - at));
    if (found != values.end()) {
      out.append(found->second);
    } else {
      // An unknown name is kept with its braces. In "{{id}" the first brace opens, so the name is
      // "{id" and the whole piece is copied unchanged.
      out.append(text.substr(open, close - open + 1));
    }
    at = close + 1;
  }
  // Also carries the rest of the text when an unclosed brace ended the loop early.
  out.append(text.substr(at));
  return out;
}

// Sources are tried in a fixed order, from texts written for a single id down to the prefix rule,
// and the first that knows the id answers. An id that none knows gives an empty string.
std::string model_estimate_basis(std::string_view id) {
  const Json& doc = document();
  const std::string key(id);
  if (const auto fixed = doc.find("basisTexts"); fixed != doc.end() && fixed->contains(key)) {
    return text_of(*fixed, key);
  }
  if (const auto templates = doc.find("basisTemplates"); templates != doc.end()) {
    for (const auto& [name, spec] : templates->items()) {
      for (const std::string& member : list_of(spec, "ids")) {
        if (member == id) return fill_template(text_of(spec, "text"), {{"id", id}});
      }
    }
  }
  if (const auto metal = doc.find("metalBasisTemplate"); metal != doc.end()) {
    const Json& rows = (*metal)["rows"];
    if (rows.contains(key)) {
      const Json& row = rows[key];
      return fill_template(text_of(*metal, "text"), {{"decoder", text_of(row, "decoder")},
                                                      {"server", text_of(row, "server")},
                                                      {"combined", text_of(row, "combined")},
                                                      {"bound", text_of(row, "bound")}});
    }
  }
  if (const auto whisper = doc.find("whisperBasisTemplate"); whisper != doc.end()) {
    // The document has to supply the prefix, because every id starts with an empty string.
    if (id.starts_with(text_of(*whisper, "prefix"))) return fill_template(text_of(*whisper, "text"), {{"id", id}});
  }
  return {};
}

std::string model_estimate_evidence(std::string_view id) {
  const Json& doc = document();
  if (const auto texts = doc.find("evidenceTexts"); texts != doc.end() && texts->is_array()) {
    for (const Json& item : *texts) {
      for (const std::string& member : list_of(item, "ids")) {
        if (member == id) return text_of(item, "text");
      }
    }
  }
  return {};
}

// document always returns an object, which value needs, as it throws on other types. A missing
// section becomes an empty object, so its texts come out empty.
const CatalogTexts& catalog_texts() {
  static const CatalogTexts texts = [] {
    const Json& doc = document();
    const Json library = doc.value("library", Json::object());
    const Json a = doc.value("acceleration", Json::object());
    const Json labels = a.value("cpuLabels", Json::object());
    CatalogTexts t;
    t.cuda_paused = text_of(library, "cudaPaused");
    t.library_guidance = text_of(library, "guidance");
    t.unmeasured = text_of(library, "unmeasured");
    t.deprecated_ids = list_of(library, "deprecatedIds");
    t.metal_whisper_ids = list_of(a, "metalWhisperIds");
    t.metal_engine = text_of(a, "metalEngine");
    t.metal_compatibility = text_of(a, "metalCompatibility");
    t.cuda_compatibility = text_of(a, "cudaCompatibility");
    t.whisper_engine = text_of(a, "whisperEngine");
    t.whisper_compatibility = text_of(a, "whisperCompatibility");
    t.sherpa_engine = text_of(a, "sherpaEngine");
    t.moonshine_engine = text_of(a, "moonshineEngine");
    t.moonshine_compatibility = text_of(a, "moonshineCompatibility");
    t.text_engine = text_of(a, "textEngine");
    t.text_compatibility = text_of(a, "textCompatibility");
    t.checking = text_of(a, "checking");
    t.no_package = text_of(a, "noPackage");
    t.cpu_packages = text_of(a, "cpuPackages");
    t.cuda_packages = text_of(a, "cudaPackages");
    t.cuda_entry = text_of(a, "cudaEntry");
    t.no_resident = text_of(a, "noResident");
    t.resident = text_of(a, "resident");
    t.resident_text = text_of(a, "residentText");
    t.resident_speech = text_of(a, "residentSpeech");
    t.runtime_ready = text_of(a, "runtimeReady");
    t.runtime_missing = text_of(a, "runtimeMissing");
    t.runtime_checking = text_of(a, "runtimeChecking");
    t.detail = text_of(a, "detail");
    t.label_moonshine = text_of(labels, "moonshine");
    t.label_parakeet = text_of(labels, "parakeet");
    t.label_qwen = text_of(labels, "qwen");
    t.label_whisper = text_of(labels, "whisper");
    return t;
  }();
  return texts;
}

// The language makes this initialisation run once even when threads race for it. The vector is not
// changed afterwards, which is what keeps the pointers from find_catalog_entry valid.
const std::vector<CatalogEntry>& model_catalog() {
  static const std::vector<CatalogEntry> entries = [] {
    std::vector<CatalogEntry> out;
    const Json& doc = document();
    if (const auto raw = doc.find("entries"); raw != doc.end() && raw->is_array()) {
      for (const Json& item : *raw) out.push_back(build_entry(item));
    }
    // The marks set after every group is built.
    const std::vector<std::string>& deprecated = catalog_texts().deprecated_ids;
    for (CatalogEntry& e : out) {
      // A CUDA entry is deprecated by its group alone; the others only when the document lists
      // their id.
      e.deprecated = e.group == CatalogGroup::Cuda || std::find(deprecated.begin(), deprecated.end(), e.id) != deprecated.end();
      // Replaces the flag build_entry took from the document, so these two ids alone carry the
      // mark.
      e.older = e.id == "whisper-large-v1" || e.id == "whisper-large-v2";
    }
    return out;
  }();
  return entries;
}

// Searches in document order, so the first of two equal ids wins; an unknown id gives null, which
// callers must check.
const CatalogEntry* find_catalog_entry(std::string_view id) {
  for (const CatalogEntry& e : model_catalog()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool is_cuda_catalog_model(std::string_view id) {
  const CatalogEntry* e = find_catalog_entry(id);
  return e != nullptr && e->group == CatalogGroup::Cuda;
}

std::vector<WhisperCpuCatalogRow> whisper_cpu_catalog_rows() {
  std::vector<WhisperCpuCatalogRow> rows;
  for (const CatalogEntry& e : model_catalog()) {
    if (e.group != CatalogGroup::WhisperCpu) continue;
    // Filled by position, so the order must follow the members of the row type. Many neighbours
    // are strings, and swapping two of them would still compile.
    rows.push_back({e.id, e.name, "whisper", e.language_label, e.revision, e.quantization, e.backend, e.compatibility,
                    e.guidance, e.evidence, e.pinned_bytes, e.older, true});
  }
  return rows;
}

std::vector<WhisperCudaCatalogRow> whisper_cuda_catalog_rows() {
  std::vector<WhisperCudaCatalogRow> rows;
  for (const CatalogEntry& e : model_catalog()) {
    if (e.group != CatalogGroup::Cuda) continue;
    // The family here is the document's rowFamily as written, not the display name build_entry
    // derived from it.
    rows.push_back({e.id, e.name, e.row_family, e.language_label, e.revision, e.quantization, e.backend,
                    e.compatibility, e.guidance, e.evidence, e.licence, e.pinned_bytes, true});
  }
  return rows;
}

std::optional<std::uint64_t> cuda_model_download_bytes(std::string_view id) {
  const CatalogEntry* e = find_catalog_entry(id);
  // An unknown id and a model of another group both give none, never 0. For a CUDA model the
  // runtime is added to the model's size on each call, whether or not it is already installed.
  if (e == nullptr || e->group != CatalogGroup::Cuda) return std::nullopt;
  return e->pinned_bytes + kCudaSpeechRuntimeBytes;
}

}  // namespace vx::models

/*
 * Builds the rows of speech and text models that setup offers, and answers whether an id is a
 * valid choice among them. build_model_list reads the disk only through the callbacks in
 * ModelListSources, which model_list_sources binds to one models folder. For each catalog row a
 * check gives an outcome, entry turns it into the common fields, and the loop then sets size,
 * installable and removable. The predicates at the end search a finished list and check nothing on
 * disk. The selection lock stands apart: nothing here takes it while building a list.
 */
#include "setup/model_choices.hpp"

#include <algorithm>

#include "cleanup/text_engine.hpp"
#include "common/saturating.hpp"
#include "engines/model_tables.hpp"
#include "models/catalog.hpp"
#include "models/estimates.hpp"
#include "models/install_state.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "platform/files.hpp"

namespace vx::setup {

namespace fs = std::filesystem;
using models::VerifyOutcome;

namespace {

// Any outcome other than Ready or Missing reads as "checking", so such a row is neither ready nor
// reported as absent.
std::string_view state_text(VerifyOutcome outcome) {
  switch (outcome) {
    case VerifyOutcome::Ready:
      return "installed";
    case VerifyOutcome::Missing:
      return "not-installed";
    default:
      return "checking";
  }
}

// An unset check counts as Missing; calling an empty std::function would throw, and the list must
// not fail.
VerifyOutcome ask(const ModelListSources::Check& check, std::string_view id) {
  return check ? check(id) : VerifyOutcome::Missing;
}

std::uint64_t size_of(const ModelListSources& s, const fs::path& folder) {
  return s.folder_size ? s.folder_size(folder) : 0;
}

// Without a callback the path is relative, "optional/<id>", because the sources do not carry the
// models folder itself.
fs::path optional_dir(const ModelListSources& s, std::string_view id) {
  return s.optional_dir ? s.optional_dir(id) : fs::path("optional") / id;
}

// Takes ready and state from the same outcome, so the two cannot disagree. Size stays 0 and both
// installable and removable stay false until the caller sets them.
ModelListEntry entry(std::string_view id, std::string_view name, ModelChoiceKind kind, VerifyOutcome outcome,
                     std::string description) {
  ModelListEntry e;
  e.id = std::string(id);
  e.name = std::string(name);
  e.kind = kind;
  e.ready = outcome == VerifyOutcome::Ready;
  e.state = std::string(state_text(outcome));
  e.description = std::move(description);
  return e;
}

// An installed model shows what its folder holds; one still to download, what the download brings.
std::uint64_t speech_size(const ModelListSources& s, const ModelListEntry& e, std::uint64_t download) {
  // Reads e.ready and e.id, so it must run after entry has filled them. With a 500-byte download
  // and a folder holding 520 bytes, a ready row shows 520 and any other row 500.
  return e.ready ? size_of(s, optional_dir(s, e.id)) : download;
}

}  // namespace

// Each callback that needs the folder holds its own copy of models_dir, so the result may outlive
// the argument. The readiness object is captured by reference and must outlive the returned
// sources.
ModelListSources model_list_sources(const fs::path& models_dir) {
  const models::ModelReadiness& readiness = models::model_readiness();
  ModelListSources s;
  s.moonshine = [models_dir](std::string_view id) { return models::model_files_state(models_dir, id, false); };
  s.optional_cpu = [&readiness, models_dir](std::string_view id) {
    return readiness.optional_cpu_model_state(models_dir, id, false);
  };
  s.whisper_cpu = [&readiness, models_dir](std::string_view id) {
    return readiness.whisper_cpu_model_state(models_dir, id, false);
  };
  s.cuda = [models_dir](std::string_view id) { return engines::gpu_model_install_state(models_dir, id, 0); };
  s.llama_speech = [&readiness, models_dir](std::string_view id) {
    return readiness.llama_asr_model_state(models_dir, id, false);
  };
  s.text_engine = [models_dir](std::string_view id) { return cleanup::local_text_engine_files(models_dir, id, false); };
  s.text_file = [models_dir](std::string_view id) { return cleanup::check_local_model_file(models_dir, id, false); };
  s.cuda_runtime = [&readiness, models_dir] { return readiness.cuda_sherpa_runtime_state(models_dir, false); };
  s.moonshine_dir = [&readiness, models_dir](std::string_view id) {
    return readiness.moonshine_model_dir(models_dir, id, false);
  };
  s.optional_dir = [models_dir](std::string_view id) { return models::optional_model_dir(models_dir, id); };
  s.folder_size = [](const fs::path& folder) { return models::cached_model_state(folder); };
  s.located_cleanup_model_size = [models_dir]() -> std::optional<std::uint64_t> {
    auto meta = platform::file_metadata(models::resolve_bundle_path(models_dir, models::kCleanupGguf), true);
    // A path without metadata, or one that is a directory, gives no size; build_model_list then
    // falls back to the pinned size.
    if (!meta || meta->kind == platform::FileKind::Directory) return std::nullopt;
    return meta->size;
  };
  return s;
}

std::vector<ModelListEntry> build_model_list(const ModelListSources& s) {
  using K = ModelChoiceKind;
  std::vector<ModelListEntry> list;
  const auto moonshine = [&](std::string_view id, std::string_view name, std::string_view description) {
    ModelListEntry e = entry(id, name, K::Speech, ask(s.moonshine, id), std::string(description));
    // Measured whatever the outcome, unlike the other speech rows, since no download size is at
    // hand here. Installable and removable keep their false defaults.
    e.sizeBytes = s.moonshine_dir ? size_of(s, s.moonshine_dir(id)) : 0;
    list.push_back(std::move(e));
  };
  moonshine("moonshine-medium", "Moonshine Medium Streaming", "English · 245 million parameters");
  moonshine("moonshine-small", "Moonshine Small Streaming", "English · lighter 123 million parameter option");

  for (const engines::SherpaCpuModel& row : engines::sherpa_cpu_models()) {
    ModelListEntry e = entry(row.id, row.display_name, K::Speech, ask(s.optional_cpu, row.id), std::string(row.summary));
    std::uint64_t pinned = 0;
    // Saturating, so an oversized total stays at the maximum instead of wrapping to a small
    // number. Files of 100 and 50 bytes give 150.
    for (const engines::ModelFile& file : row.files) pinned = saturating_add(pinned, file.bytes);
    e.sizeBytes = speech_size(s, e, pinned);
    e.installable = true;
    // Only a ready model can be removed; a row still "checking" offers no removal.
    e.removable = e.ready;
    list.push_back(std::move(e));
  }
  for (const models::WhisperCpuCatalogRow& row : models::whisper_cpu_catalog_rows()) {
    ModelListEntry e = entry(row.id, row.name, K::Speech, ask(s.whisper_cpu, row.id), row.note);
    e.sizeBytes = speech_size(s, e, row.pinned_bytes);
    e.installable = row.installable;
    e.removable = e.ready;
    list.push_back(std::move(e));
  }
  // Asked once ahead of the loop, since all CUDA rows share the answer. An unset callback counts
  // as not ready, and then each row gets the note, even one whose own files are ready.
  const bool cuda_runtime_ready = s.cuda_runtime && s.cuda_runtime() == VerifyOutcome::Ready;
  for (const models::WhisperCudaCatalogRow& row : models::whisper_cuda_catalog_rows()) {
    ModelListEntry e = entry(row.id, row.name, K::Speech, ask(s.cuda, row.id),
                             cuda_runtime_ready ? row.notes : row.notes + std::string(kCudaRuntimeNote));
    e.sizeBytes = speech_size(s, e, row.pinned_bytes);
    e.installable = row.installable;
    e.removable = e.ready;
    list.push_back(std::move(e));
  }
  for (const engines::LlamaSpeechModel& row : engines::llama_speech_models()) {
    ModelListEntry e = entry(row.id, row.display_name, K::Speech, ask(s.llama_speech, row.id), std::string(row.summary));
    // The model needs both files, so the download is their sum: a 700-byte decoder and a 300-byte
    // audio encoder show as 1000 until the model is ready.
    e.sizeBytes = speech_size(s, e, saturating_add(row.decoder.bytes, row.audio_encoder.bytes));
    // Metal rows are still listed, with their state and size, but cannot be installed from here.
    e.installable = row.backend != engines::LlamaBackend::Metal;
    e.removable = e.ready;
    list.push_back(std::move(e));
  }
  const auto [text_models, count] = models::local_text_models();
  for (std::size_t i = 0; i < count; ++i) {
    const models::LocalTextModel& row = text_models[i];
    // Two separate questions: engine decides ready and state, while own_file decides whether there
    // is a download to remove. A model running from a located bundle is therefore ready but not
    // removable, and a downloaded file whose runtime is missing is removable though not ready.
    const VerifyOutcome engine = ask(s.text_engine, row.id);
    const bool own_file = ask(s.text_file, row.id) == VerifyOutcome::Ready;
    ModelListEntry e = entry(row.id, row.display_name, K::Text, engine, std::string(row.description));
    // A row without a known file size shows 0.
    const std::uint64_t pinned = row.file.bytes.value_or(0);
    e.sizeBytes = pinned;
    // Ready without a download of its own: the located bundle's model file is the one that runs.
    if (!own_file && e.ready && s.located_cleanup_model_size) e.sizeBytes = s.located_cleanup_model_size().value_or(pinned);
    e.installable = true;
    e.removable = own_file;
    list.push_back(std::move(e));
  }
  // Needs no model check, so it is ready in every list, with size 0 and nothing to install or
  // remove.
  ModelListEntry rules = entry(kLocalRulesChoice, "Voxtane Punctuation with your vocabulary", K::Text,
                               VerifyOutcome::Ready, "Rules, your vocabulary and the Voxtane punctuation model; CPU");
  list.push_back(std::move(rules));
  return list;
}

std::vector<ModelListEntry> setup_speech_model_choices(const fs::path& models_dir) {
  return build_model_list(model_list_sources(models_dir));
}

namespace {

// Id and kind must both match, so a speech model's id is no text choice. An empty list matches
// nothing.
bool has_choice(std::span<const ModelChoice> choices, std::string_view id, ModelChoiceKind kind) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](const ModelChoice& choice) { return choice.kind == kind && choice.id == id; });
}

}  // namespace

bool is_speech_choice(std::span<const ModelChoice> choices, std::string_view id) {
  return has_choice(choices, id, ModelChoiceKind::Speech);
}

bool is_text_choice(std::span<const ModelChoice> choices, std::string_view id) {
  return has_choice(choices, id, ModelChoiceKind::Text);
}

bool is_local_notes_choice(std::span<const ModelChoice> choices, std::string_view id) {
  return id != kLocalRulesChoice && is_text_choice(choices, id);
}

// The function-local static gives one lock to the whole process, created on the first call. The
// selection stays locked only while the returned guard lives, so the caller must keep it for the
// whole change.
Result<PoisonableLock::Guard> lock_selection_state() {
  static PoisonableLock selection{std::string(kSelectionStateLockFailed)};
  return selection.lock();
}

}  // namespace vx::setup

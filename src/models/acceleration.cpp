/*
 * Builds one report from live state and fixed catalog texts. build_model_acceleration queries the
 * GPU check, the text server status, the resident ids and the package readiness in turn, then
 * fills one template with sentences made by the helpers above it. describe is the single mapping
 * from a speech id to provider, engine and compatibility, and the three exported speech functions
 * each return one field of it. Locked state is read in two short scopes and copied out, so the
 * sentences are composed from local values.
 */
#include "models/acceleration.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "models/catalog.hpp"
#include "models/estimates.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

namespace {

struct SpeechDescription {
  std::string provider;
  std::string engine;
  std::string compatibility;
};

// Membership comes from the list in the catalog texts, not from a catalog group, so an id can be a
// metal one whatever group its entry has.
bool is_metal_whisper_id(std::string_view id) {
  const auto& ids = catalog_texts().metal_whisper_ids;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Null both for an unknown id and for an id that belongs to another group.
const CatalogEntry* entry_in(std::string_view id, CatalogGroup group) {
  const CatalogEntry* e = find_catalog_entry(id);
  return e != nullptr && e->group == group ? e : nullptr;
}

// The families in the order in which they claim an id.
SpeechDescription describe(std::string_view id) {
  // The order matters: an id in the metal list gets the metal texts even if a later test would
  // match too. The last return takes whatever is left, so an unknown id or a text model id is
  // described as moonshine on the CPU. Callers that hold an arbitrary id have to filter it first,
  // as build_model_acceleration does with is_speech_model.
  const CatalogTexts& t = catalog_texts();
  if (is_metal_whisper_id(id)) return {"metal", t.metal_engine, t.metal_compatibility};
  if (const CatalogEntry* e = entry_in(id, CatalogGroup::Llama)) return {e->provider, e->backend, e->compatibility};
  // The provider is fixed here, while a Llama entry above brings its own, so a Llama model need
  // not report "cuda".
  if (const CatalogEntry* e = entry_in(id, CatalogGroup::Cuda)) return {"cuda", e->backend, t.cuda_compatibility};
  if (entry_in(id, CatalogGroup::WhisperCpu) != nullptr) return {"cpu", t.whisper_engine, t.whisper_compatibility};
  if (entry_in(id, CatalogGroup::OptionalCpu) != nullptr) return {"cpu", t.sherpa_engine, t.whisper_compatibility};
  return {"cpu", t.moonshine_engine, t.moonshine_compatibility};
}

// Needed because describe gives an answer for any id and so cannot tell speech from text. The two
// moonshine ids and the metal list are accepted before the catalog is asked; a new speech group
// has to be added to the switch, or its resident model is left out of asrRuntime.
bool is_speech_model(std::string_view id) {
  if (id == "moonshine-medium" || id == "moonshine-small" || is_metal_whisper_id(id)) return true;
  const CatalogEntry* e = find_catalog_entry(id);
  if (e == nullptr) return false;
  switch (e->group) {
    case CatalogGroup::OptionalCpu:
    case CatalogGroup::WhisperCpu:
    case CatalogGroup::Cuda:
    case CatalogGroup::Llama: return true;
    default: return false;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    // The separator depends on the text so far, not on the position, so empty parts at the front
    // add none.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The installed packages sentence (A); any answer still being checked makes it the checking text.
std::string packages_sentence(const ModelReadiness& readiness, const fs::path& models_dir, V runtime) {
  const CatalogTexts& t = catalog_texts();
  bool checking = runtime == V::Checking;
  // Besides answering, each call notes in `checking` whether that package is still being checked.
  // A call skipped by short-circuiting would lose that note, so the calls below are arranged to
  // run for every package.
  const auto ready = [&](std::string_view id) {
    const V outcome = readiness.model_files_state(models_dir, id, false);
    checking = checking || outcome == V::Checking;
    return outcome == V::Ready;
  };
  std::vector<std::string> cpu;
  // Both answers are stored before they are combined; `ready(a) || ready(b)` would skip the second
  // once the first is ready.
  const bool moonshine_medium = ready("moonshine-medium");
  const bool moonshine_small = ready("moonshine-small");
  if (moonshine_medium || moonshine_small) cpu.push_back(t.label_moonshine);
  if (ready("parakeet-tdt-0.6b-v2")) cpu.push_back(t.label_parakeet);
  if (ready("qwen3-asr-1.7b")) cpu.push_back(t.label_qwen);
  bool any_whisper = false;
  for (const CatalogEntry& e : model_catalog()) {
    // There is no early exit once one is found, so that a later entry still being checked is
    // noticed.
    if (e.group == CatalogGroup::WhisperCpu && ready(e.id)) any_whisper = true;
  }
  if (any_whisper) cpu.push_back(t.label_whisper);

  std::vector<std::string> cuda;
  // The outer loop over the groups lists Cuda entries before Llama ones, whatever their order in
  // the catalog.
  for (const CatalogGroup group : {CatalogGroup::Cuda, CatalogGroup::Llama}) {
    for (const CatalogEntry& e : model_catalog()) {
      if (e.group != group || !ready(e.id)) continue;
      cuda.push_back(fill_template(t.cuda_entry,
                                   {{"id", e.id}, {"provider", speech_provider(e.id)}, {"engine", speech_engine_text(e.id)}}));
    }
  }
  // Tested only after every package was asked; the lists gathered so far are dropped rather than
  // shown incomplete.
  if (checking) return t.checking;
  if (cpu.empty() && cuda.empty()) return t.no_package;
  std::vector<std::string> parts;
  if (!cpu.empty()) parts.push_back(fmt::format(fmt::runtime(t.cpu_packages), join(cpu, ", ")));
  if (!cuda.empty()) parts.push_back(fmt::format(fmt::runtime(t.cuda_packages), join(cuda, "; ")));
  // With both lists filled this gives "<cpu>. <cuda>.", with one list just "<cpu>.", so the two
  // templates should not end in a full stop themselves.
  return join(parts, ". ") + ".";
}

std::string resident_sentence(const std::vector<std::string>& resident) {
  const CatalogTexts& t = catalog_texts();
  if (resident.empty()) return t.no_resident;
  std::vector<std::string> parts;
  for (const std::string& id : resident) {
    // An id known as a local text model gets the text template; everything else is described as
    // speech.
    if (find_local_text_model(id) != nullptr) {
      parts.push_back(fill_template(t.resident_text,
                                    {{"id", id}, {"engine", t.text_engine}, {"compatibility", t.text_compatibility}}));
    } else {
      parts.push_back(fill_template(t.resident_speech, {{"id", id},
                                                        {"provider", speech_provider(id)},
                                                        {"engine", speech_engine_text(id)},
                                                        {"compatibility", speech_compatibility_text(id)}}));
    }
  }
  return fmt::format(fmt::runtime(t.resident), join(parts, "; "));
}

std::string runtime_sentence(V runtime) {
  const CatalogTexts& t = catalog_texts();
  switch (runtime) {
    case V::Ready:
      return fill_template(t.runtime_ready, {{"folder", "gpu-runtime-cuda13"}, {"compatibility", t.cuda_compatibility}});
    case V::Missing: return t.runtime_missing;
    case V::Checking: return t.runtime_checking;
  }
  // Reached only by a value outside the three cases, which then reads as missing.
  return t.runtime_missing;
}

}  // namespace

std::string speech_provider(std::string_view id) { return describe(id).provider; }
std::string speech_engine_text(std::string_view id) { return describe(id).engine; }
std::string speech_compatibility_text(std::string_view id) { return describe(id).compatibility; }

ModelAccelerationReport build_model_acceleration(const fs::path& models_dir, const AccelerationSources& given) {
  const ModelReadiness& readiness = given.readiness != nullptr ? *given.readiness : model_readiness();
  ResourceManager& resources = given.resources != nullptr ? *given.resources : resource_manager();

  ModelAccelerationReport report;
  // Asked before any lock is taken here, so a slow check does not hold up the resource state.
  const TextGpuCheck gpu = given.text_gpu ? given.text_gpu(models_dir) : probe_text_runtime_gpu(models_dir);
  report.textGpu = TextGpu{gpu.available, gpu.backend, gpu.devices, gpu.detail};

  // Three layers: the call may fail, the guard gives access, and the status inside may be empty.
  // The guard lives to the end of the if, so the fields are copied while it is held.
  if (auto status = resources.lock_server_status(); status && **status) {
    const ServerStatus& s = ***status;
    report.textRuntime =
        TextRuntimeReport{s.process_id, s.model_id, s.backend, s.loading, s.gpu_layers, s.total_layers, s.fallback_reason};
  }

  // One attempt: a busy or failed state reports nothing resident.
  std::vector<std::string> resident;
  if (auto held = resources.try_state(); held && *held) {
    const ResourceState& state = ***held;
    // The ids are copied out so that the state is released before the readiness queries and the
    // templates. Speech goes in first, which also sets the order in the resident sentence.
    if (state.speech_loaded) resident.push_back(*state.speech_loaded);
    if (state.text_loaded) resident.push_back(*state.text_loaded);
  }

  // These values stand when no speech model is resident: no model and "cpu" as both the requested
  // and the initialized provider.
  AsrRuntimeReport asr{std::nullopt, std::nullopt, std::nullopt, "cpu", "cpu", std::nullopt, std::nullopt};
  const auto speech = std::find_if(resident.begin(), resident.end(), [](const std::string& id) { return is_speech_model(id); });
  if (speech != resident.end()) {
    const SpeechDescription d = describe(*speech);
    asr.modelId = *speech;
    asr.providerRequested = asr.providerInitialized = d.provider;
    asr.backend = d.engine;
    asr.compatibility = d.compatibility;
    // Follows the provider text, so a Llama model whose catalog entry says "cuda" gets the index
    // as well.
    if (d.provider == "cuda") asr.deviceIndex = 0;
  }
  report.asrRuntime = asr;
  report.cpuOnly = given.cpu_forced ? given.cpu_forced() : cleanup_cpu_forced();

  // Asked once and used for both the packages and the runtime sentence, so the two cannot disagree
  // within one report.
  const V runtime = readiness.cuda_sherpa_runtime_state(models_dir, false);
  const CatalogTexts& t = catalog_texts();
  report.speechDetail = fill_template(t.detail, {{"packages", packages_sentence(readiness, models_dir, runtime)},
                                                 {"resident", resident_sentence(resident)},
                                                 {"engine", t.whisper_engine},
                                                 {"runtime", runtime_sentence(runtime)},
                                                 {"compatibility", t.whisper_compatibility}});
  return report;
}

}  // namespace vx::models

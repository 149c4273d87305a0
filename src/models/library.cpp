/*
 * Builds the model library as the user sees it: one entry per catalogue row with its state, sizes,
 * memory figures and permitted actions, plus the machine's memory and a guidance text.
 * build_model_library fills in missing sources and walks the catalogue; build_entry turns a
 * readiness outcome into a state through library_state_from_outcome, which lays running installs
 * and loaded models over it. The install tracker, resource manager and VRAM probe cache are shared
 * with the rest of the process unless the caller passes its own. speech_model_runs_here answers
 * separately, from the process's own readiness, whether a speech model can be used on this
 * machine.
 */
#include "models/library.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/saturating.hpp"
#include "models/catalog.hpp"
#include "models/estimates.hpp"
#include "models/granite_package.hpp"
#include "models/install_state.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

namespace {

// Added once to the memory estimate in library_guidance, on top of the models' own figures. The
// value is 256 × 1024 × 1024 bytes.
constexpr std::uint64_t kWorkingAllowance = 268'435'456;
constexpr std::uint64_t kDiarizationBytes = 103'871'648;
// Takes the place of kDiarizationBytes as the download total while the sherpa runtime is not
// ready: 8,179,934 bytes more than the model alone.
constexpr std::uint64_t kDiarizationWithRuntimeBytes = 112'051'582;
constexpr std::uint64_t kPunctuationRamBytes = 400'000'000;

// The resolved sources: every empty member replaced by the process's own.
struct Sources {
  // The references are borrowed, so a Sources must not outlive the call that built it. Only the
  // two std::function members are held by value.
  const ModelReadiness& readiness;
  InstallTracker& installs;
  ResourceManager& resources;
  VramProbeCache& vram;
  std::function<SystemMemory()> memory;
  std::function<std::optional<std::string>()> granite_problem;
  const PinTable& pins;
  const LibrarySources& given;

  // A callback the caller did not set counts as Missing, so the entry shows as not installed.
  // Calling an empty std::function would throw std::bad_function_call instead.
  V check(const ModelCheck& fn, const fs::path& models_dir, std::string_view id) const {
    return fn ? fn(models_dir, id) : V::Missing;
  }
};

// Sizes of one entry in the group rules.
struct Sizes {
  std::uint64_t disk = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

// The common rule of most groups: installed, both figures are the folder's size while no install
// reports progress; otherwise the progress, its total falling back to `download_total`.
Sizes installed_or_progress(V outcome, const LibraryViewState& view, std::uint64_t folder_bytes,
                            std::uint64_t pinned, std::uint64_t download_total) {
  Sizes s;
  // Disk use follows the outcome alone: the measured size when ready, the pinned size as a
  // forecast otherwise. Progress never changes it.
  s.disk = outcome == V::Ready ? folder_bytes : pinned;
  if (outcome == V::Ready && view.downloaded == 0 && view.total == 0) {
    s.downloaded = s.total = folder_bytes;
  } else {
    // With pinned 100, download_total 130 and a view of 20 of 0, a model that is not ready gets
    // disk 100, downloaded 20 and total 130. Once the install reports its own total, that one
    // wins.
    s.downloaded = view.downloaded;
    s.total = view.total != 0 ? view.total : download_total;
  }
  return s;
}

// Copies only what the catalogue fixes. build_entry runs this first because some groups later
// overwrite guidance, revision or compatibility.
LibraryEntry static_entry(const CatalogEntry& c) {
  LibraryEntry e;
  e.id = c.id;
  e.name = c.name;
  e.kind = c.kind;
  e.roles = c.roles;
  e.family = c.family;
  e.languages = c.languages;
  e.older = c.older;
  e.deprecated = c.deprecated;
  e.memoryBasis = c.memory_basis;
  e.guidance = c.guidance;
  e.evidence = c.evidence;
  e.backend = c.backend;
  e.compatibility = c.compatibility;
  e.revision = c.revision;
  e.quantization = c.quantization;
  e.contextTokens = c.context_tokens;
  return e;
}

// Leaves the view's byte counts out on purpose of the split: each group in build_entry works out
// its sizes by its own rule.
void apply_view(LibraryEntry& e, const LibraryViewState& view) {
  e.state = view.state;
  e.error = view.error;
}

void apply_sizes(LibraryEntry& e, const Sizes& s) {
  e.diskBytes = s.disk;
  e.downloadedBytes = s.downloaded;
  e.totalBytes = s.total;
}

// Fills the common fields first, then lets the group's case overwrite them, so memory figures and
// usedBy set above the switch are defaults that a case may replace or clear. Fields a case does
// not touch, such as removable for Moonshine, keep the default of LibraryEntry.
LibraryEntry build_entry(const CatalogEntry& c, const fs::path& models_dir, const store::Settings& settings,
                         const Sources& src) {
  LibraryEntry e = static_entry(c);
  const MemoryFigures memory = model_memory_figures(c.id);
  e.ramMinBytes = memory.ram_min;
  e.ramMaxBytes = memory.ram_max;
  e.vramMinBytes = memory.vram_min;
  e.vramMaxBytes = memory.vram_max;
  e.usedBy = model_roles_in_settings(settings, c.id);
  const fs::path own_folder = optional_model_dir(models_dir, c.id);
  FolderSizeCache& sizes = src.installs.folder_sizes();
  const auto view_of = [&](V outcome) {
    return library_state_from_outcome(src.installs, src.resources, c.id, outcome);
  };

  switch (c.group) {
    case CatalogGroup::Moonshine:
    // Unlike the other downloadable groups, a ready model here ignores install progress and shows
    // its folder size in all three figures.
    case CatalogGroup::Preview: {
      const V outcome = src.readiness.model_files_state(models_dir, c.id, false);
      const LibraryViewState view = view_of(outcome);
      apply_view(e, view);
      const bool ready = outcome == V::Ready;
      // Readiness may resolve a Moonshine model to a folder other than its own, so the size has to
      // be measured where the files were found. A Preview model is measured in its own folder.
      const fs::path folder =
          c.group == CatalogGroup::Moonshine ? src.readiness.moonshine_model_dir(models_dir, c.id, false) : own_folder;
      const std::uint64_t folder_bytes = ready ? sizes.folder_bytes(folder) : 0;
      e.diskBytes = ready ? folder_bytes : c.pinned_bytes;
      e.downloadedBytes = ready ? folder_bytes : view.downloaded;
      // The larger value keeps the total from starting at zero: with a pinned size of 100 and no
      // reported total, max(0, 100) gives 100.
      e.totalBytes = ready ? folder_bytes : std::max(view.total, c.pinned_bytes);
      if (c.group == CatalogGroup::Moonshine) {
        // A row without a pinned size cannot be installed from here, so it is offered only when
        // pinned_bytes is above zero.
        e.installable = !ready && c.pinned_bytes > 0;
        // The pre-provisioned copy, or one that "paths.json" points at.
        if (ready && !same_path(folder, own_folder)) {
          e.guidance = c.bundled_guidance;
          e.revision = c.bundled_revision;
        }
      } else {
        e.installable = !ready;
        e.removable = ready;
        e.usedBy.clear();
      }
      break;
    }
    case CatalogGroup::OptionalCpu:
    case CatalogGroup::WhisperCpu: {
      const V outcome = c.group == CatalogGroup::OptionalCpu
                            ? src.readiness.optional_cpu_model_state(models_dir, c.id, false)
                            : src.readiness.whisper_cpu_model_state(models_dir, c.id, false);
      const LibraryViewState view = view_of(outcome);
      apply_view(e, view);
      const std::uint64_t folder_bytes = outcome == V::Ready ? sizes.folder_bytes(own_folder) : 0;
      apply_sizes(e, installed_or_progress(outcome, view, folder_bytes, c.pinned_bytes, c.pinned_bytes));
      e.installable = true;
      e.removable = outcome == V::Ready;
      break;
    }
    case CatalogGroup::Llama: {
      const V outcome = src.readiness.llama_asr_model_state(models_dir, c.id, false);
      LibraryViewState view = view_of(outcome);
      // Must come before apply_view. It replaces whatever state was found and drops the error, but
      // keeps the byte counts for the size rule below.
      if (c.unavailable) view = {"unavailable", view.downloaded, view.total, std::nullopt};
      apply_view(e, view);
      const std::uint64_t folder_bytes = outcome == V::Ready ? sizes.folder_bytes(own_folder) : 0;
      // The install can need a different number of bytes than the model's pinned size, so the
      // download total is asked for separately and falls back to the pinned size when there is no
      // figure.
      const std::uint64_t download =
          llama_install_bytes(src.readiness, models_dir, c.id, false).value_or(c.pinned_bytes);
      apply_sizes(e, installed_or_progress(outcome, view, folder_bytes, c.pinned_bytes, download));
      e.installable = !c.unavailable;
      e.removable = outcome == V::Ready;
      break;
    }
    case CatalogGroup::Granite: {
      const V outcome = granite_model_state(src.readiness, models_dir, false, src.pins);
      LibraryViewState view = view_of(outcome);
      // A problem reported here overrides the state even when the package is installed, and its
      // text replaces the catalogue's compatibility note. It also blocks installing, but not
      // removal.
      const std::optional<std::string> problem = src.granite_problem();
      if (problem) {
        view.state = "unavailable";
        e.compatibility = *problem;
      }
      apply_view(e, view);
      const fs::path package = granite_model_dir(models_dir);
      // Disk use is the fixed model file size in every state; only the downloaded and total
      // figures below switch to the measured folder.
      e.diskBytes = kGraniteModelFileBytes;
      if (outcome == V::Ready && view.downloaded == 0 && view.total == 0) {
        e.downloadedBytes = e.totalBytes = sizes.folder_bytes(package);
      } else {
        e.downloadedBytes = view.downloaded;
        e.totalBytes = view.total != 0 ? view.total : granite_download_bytes();
      }
      e.installable = !problem;
      // Tests for the folder, not for a ready outcome, so an incomplete or failing package can
      // still be removed.
      e.removable = path_exists(package);
      break;
    }
    case CatalogGroup::Diarization: {
      const V outcome = src.readiness.diarization_model_state(models_dir, false);
      const LibraryViewState view = view_of(outcome);
      apply_view(e, view);
      const fs::path folder = diarization_model_dir(models_dir);
      e.diskBytes = outcome == V::Ready ? sizes.folder_bytes(folder) : kDiarizationBytes;
      if (outcome == V::Ready && view.downloaded == 0 && view.total == 0) {
        e.downloadedBytes = e.totalBytes = kDiarizationBytes;
      } else {
        e.downloadedBytes = view.downloaded;
        // The runtime is queried only when the total may depend on it. With no reported total, the
        // figure is 103,871,648 bytes when the runtime is ready and 112,051,582 when it is not.
        const bool runtime_ready = src.readiness.sherpa_runtime_state(models_dir, false) == V::Ready;
        e.totalBytes = view.total != 0 ? view.total : runtime_ready ? kDiarizationBytes : kDiarizationWithRuntimeBytes;
      }
      e.installable = true;
      e.removable = path_exists(folder);
      // Replaces the figures from model_memory_figures: RAM is left unknown, while VRAM is a
      // definite zero. The two mean different things to a reader of the entry.
      e.ramMinBytes = e.ramMaxBytes = std::nullopt;
      e.vramMinBytes = e.vramMaxBytes = 0;
      e.usedBy.clear();
      break;
    }
    case CatalogGroup::Punctuation: {
      const V outcome = src.check(src.given.punctuation_state, models_dir, c.id);
      const LibraryViewState view = view_of(outcome);
      apply_view(e, view);
      // The size of a ready package comes from the caller's manifest callback rather than from
      // measuring the folder.
      std::uint64_t manifest_bytes = 0;
      if (outcome == V::Ready && src.given.punctuation_manifest_bytes) {
        manifest_bytes = src.given.punctuation_manifest_bytes(models_dir, c.id).value_or(0);
      }
      // The total includes whatever the runtime still has to fetch, while the disk figure does
      // not: pinned 100 with 40 left for the runtime gives disk 100 and total 140. The sum
      // saturates instead of wrapping.
      const std::uint64_t download =
          saturating_add(c.pinned_bytes, src.readiness.punctuation_runtime_download_bytes(models_dir, false));
      apply_sizes(e, installed_or_progress(outcome, view, manifest_bytes, c.pinned_bytes, download));
      // An unpublished package is still listed, with its state, but cannot be installed.
      e.installable = c.published;
      e.removable = path_exists(models_dir / "punctuation" / c.id);
      e.ramMinBytes = e.ramMaxBytes = kPunctuationRamBytes;
      e.vramMinBytes = e.vramMaxBytes = 0;
      e.usedBy.clear();
      break;
    }
    case CatalogGroup::Text: {
      // Two separate questions: the engine outcome decides the state shown, the file outcome
      // decides whether there is a downloaded file to remove. They differ when the pre-provisioned
      // model serves the entry.
      const V engine = src.check(src.given.text_engine_files, models_dir, c.id);
      const V file = src.check(src.given.text_model_file, models_dir, c.id);
      const LibraryViewState view = view_of(engine);
      apply_view(e, view);
      std::uint64_t disk = c.pinned_bytes;
      if (file != V::Ready && engine == V::Ready) {
        // The pre-provisioned clean-up model stands in for the download.
        std::error_code ec;
        const auto bytes = fs::file_size(resolve_bundle_path(models_dir, kCleanupGguf), ec);
        // If the size cannot be read, the pinned size stays in place; the error_code overload
        // reports the failure without throwing.
        if (!ec) disk = bytes;
      }
      e.diskBytes = disk;
      if (engine == V::Ready && view.downloaded == 0 && view.total == 0) {
        e.downloadedBytes = e.totalBytes = disk;
      } else {
        e.downloadedBytes = view.downloaded;
        e.totalBytes = view.total != 0 ? view.total : c.pinned_bytes;
      }
      e.installable = true;
      // A pre-provisioned model leaves this false, since only the downloaded file can be removed.
      e.removable = file == V::Ready;
      break;
    }
    case CatalogGroup::Rules: {
      // No files are checked for this group: passing true as installed means the entry can never
      // become "not-installed".
      apply_view(e, install_view_state(src.installs, src.resources, c.id, true));
      e.ramMinBytes = e.ramMaxBytes = e.vramMinBytes = e.vramMaxBytes = std::nullopt;
      break;
    }
    case CatalogGroup::Cuda: {
      const V outcome = src.readiness.gpu_model_install_state(models_dir, c.id, false);
      const LibraryViewState view = view_of(outcome);
      apply_view(e, view);
      const bool ready = outcome == V::Ready;
      const std::uint64_t folder_bytes = ready ? sizes.folder_bytes(own_folder) : 0;
      e.diskBytes = ready ? folder_bytes : c.pinned_bytes;
      // A ready model with a reported total but nothing fetched yet shows 0 of that total. With
      // neither figure set, the folder size stands for both.
      if (ready && view.downloaded == 0) {
        e.downloadedBytes = view.total != 0 ? 0 : folder_bytes;
        e.totalBytes = view.total != 0 ? view.total : folder_bytes;
      } else {
        e.downloadedBytes = view.downloaded;
        e.totalBytes = view.total != 0 ? view.total : cuda_model_download_bytes(c.id).value_or(c.pinned_bytes);
      }
      e.installable = true;
      e.removable = ready;
      break;
    }
  }
  return e;
}

}  // namespace

// An empty probe or clock is replaced by the real GPU probe and the steady clock, which does not
// jump when the system time is changed.
VramProbeCache::VramProbeCache(Probe probe, Clock clock)
    : probe_(probe ? std::move(probe) : Probe([] { return probe_gpu_memory(); })),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      cached_("NVIDIA probe cache lock failed.") {}

// Freshness is judged by the probe time, not by the result, so a probe that found no GPU is also
// kept for five seconds. After a probe at 0 s, a call at 4.9 s reuses it and one at 5 s probes
// again. The guard stays held during the probe, and a failed lock reads as no GPU figures.
std::optional<GpuMemory> VramProbeCache::memory() {
  auto guard = cached_.lock();
  if (!guard) return std::nullopt;
  Cached& cached = **guard;
  const auto now = clock_();
  if (cached.at && now - *cached.at < std::chrono::seconds(5)) return cached.result;
  cached.result = probe_();
  cached.at = now;
  return cached.result;
}

// A function-local static: created on first use, with thread-safe initialisation, and shared by
// all callers that pass no cache of their own.
VramProbeCache& vram_probe_cache() {
  static VramProbeCache cache;
  return cache;
}

// The first match wins: an install entry that is not done, then not installed, then a running job,
// then a loaded model, then plain "installed". An entry in the tracker therefore hides the state
// of an older copy that is still on disk.
LibraryViewState install_view_state(InstallTracker& installs, ResourceManager& resources, std::string_view id,
                                    bool installed) {
  if (const auto entry = installs.install_entry_snapshot(id); entry && entry->status != InstallStatus::Done) {
    LibraryViewState view{"", entry->downloaded, entry->total, std::nullopt};
    switch (entry->status) {
      case InstallStatus::Downloading: view.state = "downloading"; break;
      case InstallStatus::Verifying: view.state = "verifying"; break;
      case InstallStatus::Busy: view.state = "busy"; break;
      case InstallStatus::Failed:
        // The CPU Whisper and CUDA installers word their own cancel; it is a cancel all the same.
        if (entry->message && (*entry->message == kInstallCancelled || *entry->message == "Transcription cancelled.")) {
          view.state = "cancelled";
        } else {
          view.state = "failed";
          // Only a real failure carries its message; a cancelled install returns no error text.
          view.error = entry->message;
        }
        break;
      case InstallStatus::Done: break;
    }
    return view;
  }
  if (!installed) return {"not-installed", 0, 0, std::nullopt};
  // Two single attempts: the library never waits for a job to let go of the state.
  if (auto held = resources.try_state(); held && *held) {
    const ResourceState& state = ***held;
    if (state.speech_job == id || state.text_job == id) return {"busy", 0, 0, std::nullopt};
  }
  // Comes after the job check because a model that is running a job may also be loaded, and "busy"
  // has to win over "ready".
  if (auto held = resources.try_state(); held && *held) {
    const ResourceState& state = ***held;
    if (state.speech_loaded == id || state.text_loaded == id) return {"ready", 0, 0, std::nullopt};
  }
  return {"installed", 0, 0, std::nullopt};
}

LibraryViewState library_state_from_outcome(InstallTracker& installs, ResourceManager& resources, std::string_view id,
                                            VerifyOutcome outcome) {
  LibraryViewState view = install_view_state(installs, resources, id, outcome == V::Ready);
  // A check in progress passes installed as false above, which would read as "not-installed" or as
  // an old failure. Both become "checking" and lose their error, while an install that is still
  // working keeps its own state.
  if (outcome == V::Checking && view.state != "busy" && view.state != "verifying" && view.state != "downloading") {
    view.state = "checking";
    view.error.reset();
  }
  return view;
}

// Each estimate is a pair of low and high. A model without one leaves those two fields at their
// defaults, so RAM and VRAM can be known independently.
MemoryFigures model_memory_figures(std::string_view id) {
  MemoryFigures figures;
  if (const auto ram = model_ram_estimate(id)) {
    figures.ram_min = ram->first;
    figures.ram_max = ram->second;
  }
  if (const auto gpu = model_gpu_estimate(id)) {
    figures.vram_min = gpu->first;
    figures.vram_max = gpu->second;
  }
  return figures;
}

// One model can fill several roles: an id set as both asrModel and meetingAsrModel gives "asr" and
// "meetingSpeech". The result is empty when no setting names it.
std::vector<std::string> model_roles_in_settings(const store::Settings& settings, std::string_view id) {
  std::vector<std::string> roles;
  if (settings.asrModel == id) roles.emplace_back("asr");
  if (settings.cleanupModel == id) roles.emplace_back("cleanup");
  if (settings.notesModel == id) roles.emplace_back("notes");
  if (settings.meetingAsrModel == id) roles.emplace_back("meetingSpeech");
  return roles;
}

std::string library_guidance(const SystemMemory& memory, const store::Settings& settings,
                             ResourceManager& resources) {
  const CatalogTexts& texts = catalog_texts();
  std::string estimate = texts.unmeasured;
  const auto speech = model_ram_estimate(settings.asrModel);
  const auto text = model_ram_estimate(settings.cleanupModel);
  // Both models need an estimate; with only one known, the text for unmeasured models is shown
  // rather than a partial sum.
  if (speech && text) {
    // Stays false when the state cannot be taken, which gives the larger estimate, with both
    // models in memory together.
    bool one_stage = false;
    if (auto held = resources.try_state(); held && *held) one_stage = (***held).one_stage;
    // In one-stage mode the larger model counts, otherwise the sum. With speech at 1–2 GB and text
    // at 3–4 GB, that is 3–4 GB against 4–6 GB, each plus the working allowance.
    const std::uint64_t low = one_stage ? saturating_add(std::max(speech->first, text->first), kWorkingAllowance)
                                        : saturating_add(saturating_add(speech->first, text->first), kWorkingAllowance);
    const std::uint64_t high = one_stage
                                   ? saturating_add(std::max(speech->second, text->second), kWorkingAllowance)
                                   : saturating_add(saturating_add(speech->second, text->second), kWorkingAllowance);
    estimate = low == high ? format_bytes(low) : fmt::format("{}\u2013{}", format_bytes(low), format_bytes(high));
  }
  // Turns an unknown reading into no value, so that its byte count is not presented as a
  // measurement.
  const auto known = [](bool is_known, std::uint64_t value) {
    return is_known ? std::optional<std::uint64_t>(value) : std::nullopt;
  };
  const std::string total = format_bytes(known(memory.total_known, memory.total_bytes));
  const std::string available = format_bytes(known(memory.available_known, memory.available_bytes));
  return fill_template(texts.library_guidance, {{"total", total}, {"available", available}, {"estimate", estimate}});
}

ModelLibrary build_model_library(const fs::path& models_dir, const store::Settings& settings,
                                 const LibrarySources& given) {
  // The initialisers must follow the member order of Sources. `given` is kept as well because the
  // punctuation and text callbacks are read from it directly and have no process-wide replacement.
  const Sources src{
      given.readiness != nullptr ? *given.readiness : model_readiness(),
      given.installs != nullptr ? *given.installs : install_tracker(),
      given.resources != nullptr ? *given.resources : resource_manager(),
      given.vram != nullptr ? *given.vram : vram_probe_cache(),
      given.memory ? given.memory : std::function<SystemMemory()>([] { return system_memory(); }),
      given.granite_problem ? given.granite_problem
                            : std::function<std::optional<std::string>()>([] { return granite_gpu_problem(); }),
      given.pins != nullptr ? *given.pins : production_pin_table(),
      given,
  };

  ModelLibrary library;
  // Read once, so the hardware figures and the guidance text at the end describe the same moment.
  const SystemMemory memory = src.memory();
  library.hardware.unifiedMemory = false;
  if (memory.total_known) library.hardware.totalRamBytes = memory.total_bytes;
  if (memory.available_known) library.hardware.availableRamBytes = memory.available_bytes;
  if (const auto gpu = src.vram.memory()) {
    library.hardware.dedicatedVramBytes = gpu->total_bytes;
    library.hardware.availableVramBytes = gpu->free_bytes;
  }

  // Asked once before the loop, as the answer applies to every CUDA row.
  const bool cuda_runtime_ready = src.readiness.cuda_sherpa_runtime_state(models_dir, false) == V::Ready;
  for (const CatalogEntry& c : model_catalog()) {
    LibraryEntry e = build_entry(c, models_dir, settings, src);
    // Has to follow build_entry, which marks each CUDA row installable. Without the runtime the
    // row keeps its state and can still be removed, but installing is withheld and the guidance is
    // replaced.
    if (c.group == CatalogGroup::Cuda && !cuda_runtime_ready) {
      e.installable = false;
      e.guidance = catalog_texts().cuda_paused;
    }
    // Derived from the final state, so it must come after build_entry has applied any
    // "unavailable" override.
    e.supported = e.state != "unavailable";
    // The stage is looked up only while an install is working, so a stage recorded for a model in
    // another state is not shown. The lock covers just this lookup.
    if (e.state == "verifying" || e.state == "downloading") {
      if (auto stages = src.installs.lock_install_stages()) {
        if (const auto it = (*stages)->find(c.id); it != (*stages)->end()) e.stage = it->second;
      }
    }
    library.models.push_back(std::move(e));
  }
  library.guidance = library_guidance(memory, settings, src.resources);
  return library;
}

// An unknown id, an unavailable row or a model without the "asr" role is refused before any files
// are looked at.
bool speech_model_runs_here(const fs::path& models_dir, std::string_view id) {
  const CatalogEntry* c = find_catalog_entry(id);
  if (c == nullptr || c->unavailable || std::find(c->roles.begin(), c->roles.end(), "asr") == c->roles.end()) {
    return false;
  }
  const ModelReadiness& readiness = model_readiness();
  // Files that are ready settle the question for every group; the group rules below apply only to
  // models still to be installed.
  if (readiness.model_files_state(models_dir, id, false) == V::Ready) return true;
  // Not ready: it runs here once installed, when this build can install it and what it runs on.
  if (!unverifiable_files(models_dir, id).empty()) return false;
  switch (c->group) {
    case CatalogGroup::Moonshine:
    case CatalogGroup::Preview:
      // The Moonshine runtime is pre-provisioned only; there is no build of it to install here.
      return !readiness.moonshine_runtime_missing(models_dir) && c->pinned_bytes > 0;
    case CatalogGroup::OptionalCpu:
    case CatalogGroup::WhisperCpu:
      return true;
    // The row's provider picks which server build must be present: the CUDA one for "cuda", the
    // CPU one for anything else.
    case CatalogGroup::Llama:
      // The llama-server builds are pre-provisioned too.
      return llama_server_present(c->provider == "cuda" ? LlamaVariant::Cuda : LlamaVariant::Cpu, models_dir);
    case CatalogGroup::Cuda:
      // The same condition under which build_model_library leaves CUDA rows installable.
      return readiness.cuda_sherpa_runtime_state(models_dir, false) == V::Ready;
    // The other groups can only count as running here through the ready check above.
    default:
      return false;
  }
}

void mark_queued_models(std::vector<LibraryEntry>& entries, std::span<const std::string> queued) {
  for (LibraryEntry& e : entries) {
    if (e.state == "available" && std::find(queued.begin(), queued.end(), e.id) != queued.end()) e.state = "queued";
  }
}

// dump() without arguments writes compact JSON on one line, and by default throws if a string is
// not valid UTF-8.
std::string serialize_model_library(const ModelLibrary& library) { return model_library_value(library).dump(); }

}  // namespace vx::models

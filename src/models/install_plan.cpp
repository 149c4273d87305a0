/*
 * Turns a model id into an install plan by finding its catalog entry and switching on the entry's
 * group. Sources must go through resolve_install_sources first, since planning and the disk checks
 * take the resolved form. Most groups take file names from pin lists, have each name looked up as
 * a download and add up the sizes, while a few report only a byte total. A refusal at any step
 * comes back as the error, so a caller never sees a half-filled plan. The disk helpers at the end
 * compare a byte need with the free space that the sources report.
 */
#include "models/install_plan.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "common/task_pool.hpp"
#include "models/catalog.hpp"
#include "models/bonsai_install.hpp"
#include "models/estimates.hpp"
#include "models/granite_install.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/probes.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

namespace {

// Used in the refusal below and also passed to planned_download, so both speak of the download
// under one label.
constexpr std::string_view kLabel = "model";

// Accepts exactly 40 hex digits of either case, so an empty or shortened revision fails on its
// length alone.
bool is_hex40(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<> pin_not_recorded() {
  return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", kLabel));
}

// One download per named file of the model, in the order given; a file the table does not pin
// refuses the whole plan.
Result<std::vector<PlannedDownload>> downloads_of(const ResolvedInstallSources& sources, PinSource source,
                                                  std::string_view family, std::string_view id,
                                                  const std::vector<std::string>& names) {
  // Without this an empty list would pass as a successful plan with nothing to fetch; it counts as
  // an unrecorded pin instead.
  if (names.empty()) return std::unexpected(pin_not_recorded().error());
  std::vector<PlannedDownload> downloads;
  for (const std::string& name : names) {
    VX_ASSIGN_OR_RETURN(PlannedDownload d,
                        planned_download(sources.table, sources.endpoints, source, family, id, name, kLabel));
    downloads.push_back(std::move(d));
  }
  return downloads;
}

std::vector<std::string> names_of(const std::vector<PinnedFile>& files) {
  std::vector<std::string> names;
  for (const PinnedFile& f : files) names.push_back(f.name);
  return names;
}

// A sum that would overflow stays at the largest value. Wrapping round would give a small number,
// which the free space check would then accept.
std::uint64_t sum_of(const std::vector<PlannedDownload>& downloads) {
  std::uint64_t total = 0;
  for (const PlannedDownload& d : downloads) total = saturating_add(total, d.bytes);
  return total;
}

// fmt::runtime puts off the check of the format text until the call, so a second placeholder added
// to kUnknownModel would fail only when this runs.
Result<InstallPlan> unknown(std::string_view id) { return fail(fmt::format(fmt::runtime(kUnknownModel), id)); }

}  // namespace

// The result refers to the readiness, tracker, resource manager, pin table, pool and prober rather
// than owning them, so objects given by the caller must outlive it. The three model checks and the
// package installer may still be empty afterwards; an empty check answers Missing through check().
ResolvedInstallSources resolve_install_sources(const InstallSources& s) {
  // The values are matched to members by position. The three model checks share one type, so
  // swapping two of them would still compile.
  return ResolvedInstallSources{
      s.readiness != nullptr ? *s.readiness : model_readiness(),
      s.installs != nullptr ? *s.installs : install_tracker(),
      s.resources != nullptr ? *s.resources : resource_manager(),
      s.table != nullptr ? *s.table : production_pin_table(),
      s.endpoints ? *s.endpoints : production_download_endpoints(),
      s.pool != nullptr ? *s.pool : task_pool(),
      s.free_space ? s.free_space
                   : std::function<std::optional<std::uint64_t>(const fs::path&)>(
                         [](const fs::path& folder) { return free_disk_bytes(folder); }),
      s.text_engine_files,
      s.text_model_file,
      s.punctuation_state,
      s.install_punctuation_package,
      s.prober != nullptr ? *s.prober : hardware_prober(),
  };
}

// Target and parent start out under the optional folder, and a group with another layout
// overwrites them. Bonsai, CPU Whisper, CUDA and Granite plans leave the download list empty and
// give only total_bytes, so an empty list does not mean there is nothing to fetch.
Result<InstallPlan> plan_model_install(const fs::path& models_dir, std::string_view id,
                                       const ResolvedInstallSources& sources) {
  // These lists supply file names and revisions; the download for each name is then looked up in
  // sources.table, so both must know a file before it can be planned.
  const PinTables& pins = sources.readiness.pins();
  const fs::path optional = models_dir / "optional";
  InstallPlan plan;
  plan.id = std::string(id);
  plan.target = optional_model_dir(models_dir, id);
  plan.parent = optional;
  const CatalogEntry* entry = find_catalog_entry(id);
  const bool metal_whisper = std::find(pins.metal_whisper_ids.begin(), pins.metal_whisper_ids.end(), id) !=
                             pins.metal_whisper_ids.end();
  // Tested before the missing catalog entry, so an id listed only among the Metal Whisper models
  // gets this reason and not the "unknown" one.
  if (metal_whisper) return fail("This model requires an Apple Silicon Mac.");
  if (entry == nullptr) return unknown(id);

  switch (entry->group) {
    case CatalogGroup::Punctuation: {
      const auto it = std::find_if(pins.punctuation.begin(), pins.punctuation.end(),
                                   [&](const PunctuationPins& p) { return p.id == id; });
      const std::string_view display = id == "voxtane-punct-v2" ? "Voxtane Punctuation v2" : "Voxtane Punctuation";
      // A listed package whose revision is not a full 40 digits is treated like one that is not
      // listed at all.
      if (it == pins.punctuation.end() || !is_hex40(it->revision)) {
        return fail(fmt::format("{} is not published yet. Its download is unavailable until the upload is complete.",
                                display));
      }
      VX_ASSIGN_OR_RETURN(plan.downloads, downloads_of(sources, PinSource::Hub, pin_family::kPunctuation, id,
                                                       names_of(it->files)));
      plan.target = models_dir / "punctuation" / std::string(id);
      plan.parent = models_dir / "punctuation";
      // The total can exceed the sum of the listed downloads, because the runtime bytes reported
      // for this models folder are added to it.
      plan.total_bytes =
          saturating_add(sum_of(plan.downloads), sources.readiness.punctuation_runtime_download_bytes(models_dir, false));
      plan.shared_runtime = true;
      return plan;
    }
    case CatalogGroup::Moonshine:
    case CatalogGroup::Preview: {
      // A list that cannot be read asks for a repair, while a list that reads but is empty is
      // refused by downloads_of as not recorded.
      const auto files = sources.readiness.moonshine_file_list(id);
      if (!files) return fail("The app's Moonshine identity list could not be read. Repair Voxtane.");
      VX_ASSIGN_OR_RETURN(plan.downloads,
                          downloads_of(sources, PinSource::Moonshine, pin_family::kMoonshine, id, names_of(*files)));
      plan.total_bytes = sum_of(plan.downloads);
      return plan;
    }
    case CatalogGroup::Llama:
    {
      if (entry->unavailable || entry->provider == "metal") return fail("This speech model requires an Apple Silicon Mac.");
      const auto it = std::find_if(pins.llama_speech.begin(), pins.llama_speech.end(),
                                   [&](const LlamaSpeechPins& p) { return p.model.id == id; });
      if (it == pins.llama_speech.end()) return unknown(id);
      VX_ASSIGN_OR_RETURN(plan.downloads, downloads_of(sources, PinSource::Hub, pin_family::kLlamaSpeech, id,
                                                       names_of(it->model.files)));
      // The total leaves out parts that are already ready, so it can be 0 while the downloads
      // still name each file of the model. The id was found in the same pin list just above, so
      // the fallback to 0 is only a formality.
      plan.total_bytes = llama_install_bytes(sources.readiness, models_dir, id, false).value_or(0);
      plan.shared_runtime = true;
      return plan;
    }
    case CatalogGroup::Diarization: {
      VX_ASSIGN_OR_RETURN(plan.downloads, downloads_of(sources, PinSource::Hub, pin_family::kDiarization, id,
                                                       names_of(pins.diarization)));
      plan.target = diarization_model_dir(models_dir);
      plan.total_bytes = sum_of(plan.downloads);
      // Any answer other than Ready, be it missing or damaged, adds the whole runtime download.
      if (sources.readiness.sherpa_runtime_state(models_dir, false) != V::Ready) {
        plan.total_bytes = saturating_add(plan.total_bytes, pins.cpu_runtime_download_bytes);
      }
      plan.shared_runtime = true;
      return plan;
    }
    case CatalogGroup::Text: {
      const LocalTextModel* row = find_local_text_model(id);
      if (row == nullptr) return unknown(id);
      if (id == kBonsaiModelId) {
        // Its installer fetches the runtime and the model itself; the plan holds what it will fetch.
        VX_ASSIGN_OR_RETURN(const BonsaiDownloads bonsai, bonsai_downloads(sources.table, sources.endpoints));
        plan.total_bytes = bonsai.progress_total();
        return plan;
      }
      VX_ASSIGN_OR_RETURN(plan.downloads,
                          downloads_of(sources, PinSource::Hub, pin_family::kLocalText, id, {row->file.name}));
      plan.total_bytes = sum_of(plan.downloads);
      return plan;
    }
    case CatalogGroup::OptionalCpu: {
      const auto it = std::find_if(pins.cpu_sherpa.begin(), pins.cpu_sherpa.end(),
                                   [&](const ModelPins& p) { return p.id == id; });
      // A row that is present but not marked complete is refused before its names are used.
      if (it == pins.cpu_sherpa.end() || !it->complete) return std::unexpected(pin_not_recorded().error());
      VX_ASSIGN_OR_RETURN(plan.downloads,
                          downloads_of(sources, PinSource::Hub, pin_family::kCpuSherpa, id, names_of(it->files)));
      plan.total_bytes = sum_of(plan.downloads);
      plan.shared_runtime = true;
      return plan;
    }
    case CatalogGroup::WhisperCpu: {
      // A row with no recorded size adds nothing. For example, rows of 100, none and 20 give 120.
      for (const PinRow* row : sources.table.model_rows(pin_family::kCpuWhisper, id)) {
        plan.total_bytes = saturating_add(plan.total_bytes, row->bytes.value_or(0));
      }
      plan.shared_runtime = true;
      return plan;
    }
    case CatalogGroup::Cuda:
      plan.total_bytes = cuda_model_download_bytes(id).value_or(0);
      return plan;
    case CatalogGroup::Granite: {
      if (id != kGraniteModelId) return unknown(id);
      // The graphics card is asked about before the pins, so a machine that cannot run the model
      // hears that reason first.
      if (auto problem = granite_gpu_problem(sources.prober.probe_nvidia_gpus())) return fail(std::move(*problem));
      VX_RETURN_IF_ERROR(granite_pins_recorded(sources.table));
      plan.target = granite_model_dir(models_dir);
      plan.total_bytes = granite_progress_total(sources.table);
      return plan;
    }
    case CatalogGroup::Rules:
      return unknown(id);
  }
  // Reached only if the group holds a value that none of the cases name.
  return unknown(id);
}

// Takes the speech runtime's share out of the download size and adds the fixed allowance instead.
// A download 600,000,000 bytes larger than the runtime gives 600,000,000 + 1,428,532,766 =
// 2,028,532,766. The min keeps the unsigned subtraction from wrapping when the download is smaller
// than the runtime; the allowance alone is then left.
std::optional<std::uint64_t> cuda_model_disk_bytes(std::string_view id) {
  const auto download = cuda_model_download_bytes(id);
  if (!download) return std::nullopt;
  return saturating_add(*download - std::min(*download, kCudaSpeechRuntimeBytes), kCudaDiskAllowance);
}

// With only /data present, /data/models/optional walks up to /data. A relative path of which
// nothing exists ends up empty.
fs::path nearest_existing_folder(const fs::path& path) {
  fs::path folder = path;
  while (!folder.empty() && !path_exists(folder)) {
    const fs::path up = folder.parent_path();
    // The parent of a root is the root itself, so without this stop a root that cannot be read
    // would loop forever.
    if (up == folder) break;
    folder = up;
  }
  return folder;
}

Result<> ensure_free_space_or(const ResolvedInstallSources& sources, const fs::path& folder, std::uint64_t need,
                              std::string_view refusal) {
  const std::optional<std::uint64_t> free = sources.free_space(folder);
  if (!free) return {};
  // If the allowance were 100, a need of 900 would pass with 1000 bytes free and be refused with
  // 999. A need near the largest value stays there instead of wrapping to a small one that passes.
  const std::uint64_t needed = saturating_add(need, kFreeSpaceAllowance);
  if (*free >= needed) return {};
  // An empty refusal selects the general message, which quotes the need with the allowance
  // included, the same figure the test used.
  if (!refusal.empty()) return fail(std::string(refusal));
  return fail(fmt::format(fmt::runtime(kNotEnoughDisk), format_bytes(needed), format_bytes(*free)));
}

Result<> ensure_free_space(const ResolvedInstallSources& sources, const fs::path& folder, std::uint64_t need) {
  return ensure_free_space_or(sources, folder, need, {});
}

}  // namespace vx::models

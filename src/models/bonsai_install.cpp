#include "models/bonsai_install.hpp"

#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "models/estimates.hpp"
#include "models/install_state.hpp"
#include "models/models_folder.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// An archive may unpack to this many times its pinned download size, as the other runtime and
// media archives are bounded by theirs; past that it is a bomb, refused before the disk fills.
constexpr std::uint64_t kPrismExpansion = 8;

constexpr std::string_view kBonsaiStillRunning =
    "Bonsai is still running. Wait for clean-up or notes to finish, then try again.";

// The texts of one runtime archive.
struct PrismArchive {
  std::string_view open;
  std::string_view read;
  std::string_view entry;
  std::string_view unsafe;
  std::string_view links;
  std::string_view larger;
};

constexpr PrismArchive kRuntimeTexts{"Cannot open Prism runtime: {}",
                                     "Cannot read Prism runtime: {}",
                                     "Cannot read Prism runtime entry: {}",
                                     "Prism runtime contains an unsafe path.",
                                     "Prism runtime contains links, which are not installed.",
                                     "Prism runtime is larger than expected: it unpacks to more than {}."};
constexpr PrismArchive kCudaTexts{"Cannot open Prism CUDA runtime: {}",
                                  "Cannot read Prism CUDA runtime: {}",
                                  "Cannot read Prism CUDA entry: {}",
                                  "Prism CUDA runtime contains an unsafe path.",
                                  "Prism CUDA runtime contains links, which are not installed.",
                                  "Prism CUDA runtime is larger than expected: it unpacks to more than {}."};

// The name with "\" read as "/", split into components that are all plain names; none for a root,
// a drive, a "." or ".." component or a NUL. Empty components ("a//b") are no names and drop out.
std::optional<std::vector<std::string>> plain_components(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    std::string part = name.substr(start, slash - start);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The entry's permission bits kept within 0755 so that the server stays executable; never a
// setuid, setgid or sticky bit.
unsigned written_mode(const std::optional<unsigned>& mode) { return mode ? (*mode & 0755U) : 0644U; }

// Creates `target` anew (a file of that name from the first archive is replaced) and copies the
// current entry into it, counting into `unpacked`; the system's or the archive library's text
// alone on failure, `too_large` once `unpacked` passes `limit`.
Result<> write_prism_entry(platform::ArchiveReader& reader, const fs::path& target, unsigned mode,
                           std::vector<std::byte>& buffer, std::uint64_t& unpacked, std::uint64_t limit,
                           const std::string& too_large) {
  if (auto meta = platform::file_metadata(target, false); meta && meta->kind != platform::FileKind::Directory) {
    if (auto removed = platform::remove_file(target); !removed) return fail(removed.error().text());
  }
  platform::OpenOptions options;
  options.write = true;
  options.create_exclusive = true;
  options.no_follow = true;
  options.mode = mode;
  auto file = platform::File::open(target, options);
  if (!file) return fail(file.error().text());
  while (true) {
    VX_ASSIGN_OR_RETURN(const std::size_t got, reader.read(buffer));
    if (got == 0) break;
    unpacked = saturating_add(unpacked, got);
    if (unpacked > limit) return fail(too_large);
    if (auto ok = file->write_all(std::string_view(reinterpret_cast<const char*>(buffer.data()), got)); !ok) {
      return fail(ok.error().text());
    }
  }
  if (auto closed = file->close(); !closed) return fail(closed.error().text());
  // The creation mode passed through the umask; the entry's bits are set as they are.
  std::error_code ec;
  fs::permissions(target, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<> unpack_prism_archive(const fs::path& archive, std::uint64_t pinned_bytes, const fs::path& files,
                              const PrismArchive& texts, const std::atomic<bool>& cancel) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = pinned_bytes > kMax / kPrismExpansion ? kMax : pinned_bytes * kPrismExpansion;
  const std::string too_large = fmt::format(fmt::runtime(texts.larger), format_bytes(limit));
  std::uint64_t unpacked = 0;
  auto reader = platform::ArchiveReader::open(archive, platform::ArchiveKind::Zip);
  if (!reader) {
    const std::string_view form = reader.error().file_unreadable ? texts.open : texts.read;
    return fail(fmt::format(fmt::runtime(form), reader.error().text));
  }
  std::vector<std::byte> buffer(kCopyBuffer);
  while (true) {
    VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    auto next = reader->next();
    if (!next) return fail(fmt::format(fmt::runtime(texts.entry), next.error()));
    if (!next->has_value()) return {};
    const platform::ArchiveEntry& entry = **next;
    if (!entry.path) return fail(std::string(texts.unsafe));
    const std::string& name = *entry.path;
    if (name.ends_with('/') || name.ends_with('\\') || entry.type == platform::ArchiveEntryType::Folder) continue;
    const auto parts = plain_components(name);
    if (!parts) return fail(std::string(texts.unsafe));
    // A link is never written, not even as a small file holding its target's name.
    if (entry.type != platform::ArchiveEntryType::File) return fail(std::string(texts.links));
    // What the entry declares is refused before a byte of it is written.
    if (saturating_add(unpacked, entry.size.value_or(0)) > limit) return fail(too_large);
    fs::path target = files;
    for (const std::string& part : *parts) target /= part;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    VX_RETURN_IF_ERROR(write_prism_entry(*reader, target, written_mode(entry.mode), buffer, unpacked, limit, too_large));
  }
}

bool regular_file(const fs::path& path) {
  const auto meta = platform::file_metadata(path, false);
  return meta && meta->kind == platform::FileKind::Regular;
}

// Removes the runtime staging folder whatever ends the install.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() { real_staging_fs().remove_all(path); }
};

}  // namespace

std::uint64_t BonsaiDownloads::progress_total() const {
  return saturating_add(saturating_add(model.bytes, runtime.bytes), cuda.bytes);
}

std::uint64_t BonsaiDownloads::disk_need() const { return saturating_add(progress_total(), kBonsaiUnpackAllowance); }

Result<BonsaiDownloads> bonsai_downloads(const PinTable& table, const DownloadEndpoints& endpoints) {
  const LocalTextModel* row = find_local_text_model(kBonsaiModelId);
  if (row == nullptr) return fail("Unknown Bonsai model.");
  VX_ASSIGN_OR_RETURN(PlannedDownload runtime,
                      planned_download(table, endpoints, PinSource::Release, pin_family::kBonsaiRuntime,
                                       kBonsaiRuntimeId, kBonsaiRuntimeArchive, "PrismML Bonsai runtime"));
  VX_ASSIGN_OR_RETURN(PlannedDownload cuda,
                      planned_download(table, endpoints, PinSource::Release, pin_family::kBonsaiRuntime,
                                       kBonsaiRuntimeId, kBonsaiCudaArchive, "PrismML CUDA runtime"));
  VX_ASSIGN_OR_RETURN(PlannedDownload model, planned_download(table, endpoints, PinSource::Hub, pin_family::kLocalText,
                                                              kBonsaiModelId, row->file.name, "Bonsai model"));
  return BonsaiDownloads{std::move(runtime), std::move(cuda), std::move(model)};
}

Result<> install_bonsai_model(const fs::path& models_dir, std::string_view id, const std::atomic<bool>& cancel,
                              const ResolvedInstallSources& sources, const StagedModelHook& after_model_download) {
  const LocalTextModel* row = find_local_text_model(id);
  if (row == nullptr || id != kBonsaiModelId) return fail("Unknown Bonsai model.");
  // Unrecorded pins refuse before anything is created.
  VX_ASSIGN_OR_RETURN(const BonsaiDownloads d, bonsai_downloads(sources.table, sources.endpoints));
  InstallTracker& installs = sources.installs;
  const std::string install_id(id);
  const std::uint64_t total = d.progress_total();

  const fs::path optional = models_dir / "optional";
  {
    std::error_code ec;
    fs::create_directories(optional, ec);
    if (ec) return fail(fmt::format("Cannot create optional models folder: {}", ec.message()));
  }
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, optional));
  if (const auto free = sources.free_space(optional); free && *free < d.disk_need()) {
    return fail(fmt::format("Not enough disk space: need about {} free, found {}.", format_bytes(d.disk_need()),
                            format_bytes(*free)));
  }
  const fs::path staging = optional / bonsai_runtime_staging_name();
  if (const std::error_code ec = real_staging_fs().create_folder(staging)) {
    return fail(fmt::format("Cannot create runtime staging folder: {}", ec.message()));
  }
  const RemoveOnExit remove_staging{staging};

  installs.set_install_status(install_id, InstallStatus::Downloading, std::nullopt);
  const fs::path runtime_zip = staging / kBonsaiRuntimeArchive;
  const fs::path cuda_zip = staging / kBonsaiCudaArchive;
  VX_RETURN_IF_ERROR(download_model_file(sources.endpoints, d.runtime.url, runtime_zip, d.runtime.bytes,
                                         d.runtime.sha256, true, "PrismML Bonsai runtime", 0, total, id, cancel));
  VX_RETURN_IF_ERROR(download_model_file(sources.endpoints, d.cuda.url, cuda_zip, d.cuda.bytes, d.cuda.sha256, true,
                                         "PrismML CUDA runtime", d.runtime.bytes, total, id, cancel));

  const fs::path files = staging / "files";
  if (const std::error_code ec = real_staging_fs().create_folder(files)) {
    return fail(fmt::format("Cannot prepare Prism runtime: {}", ec.message()));
  }
  VX_RETURN_IF_ERROR(unpack_prism_archive(runtime_zip, d.runtime.bytes, files, kRuntimeTexts, cancel));
  // The CUDA archive's files replace those of the same path from the first.
  VX_RETURN_IF_ERROR(unpack_prism_archive(cuda_zip, d.cuda.bytes, files, kCudaTexts, cancel));
  if (!regular_file(files / platform::names::kLlamaServer)) {
    return fail("The PrismML runtime archive did not contain llama-server.");
  }

  // The model is fetched and checked before anything is activated, so that a failure leaves the
  // runtime in place as it was and "Nothing was installed." holds.
  const fs::path model_staging = optional / model_staging_name(id);
  if (const std::error_code ec = real_staging_fs().create_folder(model_staging)) return fail(ec.message());
  const RemoveOnExit remove_model_staging{model_staging};
  const fs::path staged_model = model_staging / d.model.name;
  VX_RETURN_IF_ERROR(download_model_file(sources.endpoints, d.model.url, staged_model, d.model.bytes, d.model.sha256,
                                         false, "Bonsai model", saturating_add(d.runtime.bytes, d.cuda.bytes), total,
                                         id, cancel));
  if (after_model_download) after_model_download(staged_model);
  VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(staged_model, d.model.bytes, d.model.sha256));
  if (!same) return fail("The Bonsai model checksum did not match.");
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));

  // Replacing the runtime would pull it from under the server that runs from it.
  const auto [in_job, resident] = sources.resources.model_in_resource_use(kBonsaiModelId);
  if (in_job || resident) return fail(std::string(kBonsaiStillRunning));
  VX_RETURN_IF_ERROR(
      activate_staged_folder(models_dir, files, models_dir / platform::names::kBonsaiRuntimeDir, "Bonsai Prism runtime"));
  VX_RETURN_IF_ERROR(activate_staged_folder(models_dir, model_staging, optional_model_dir(models_dir, id), "Bonsai model"));
  installs.set_install_progress(install_id, total, total);
  return {};
}

}  // namespace vx::models

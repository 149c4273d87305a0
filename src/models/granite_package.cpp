/*
 * Joins the package's fixed layout with the rows of a pin table to tell what to download, from
 * where, and what must then lie on disk. download_facts is the one source of that layout:
 * granite_downloads adds digests, sizes and addresses to it, and granite_installed_files flattens
 * the outcome into the list that both the readiness state and the install check use. Those two
 * first walk the runtime folder for anything foreign and only then compare the files with their
 * pins. The graphics card requirement stands apart and depends on a hardware probe alone.
 */
#include "models/granite_package.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/http.hpp"
#include "models/install_state.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/staging.hpp"
#include "platform/names.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

// Where each download is published; the address is built only from a recorded pin row.
enum class Source : std::uint8_t { ModelHub, RawContent, Release, PackageIndex };

struct PlanFact {
  std::string archive_path;
  // Doubles as the local name under which the entry's pin row is looked up, so renaming it here
  // needs the same change in the pin table.
  std::string destination;
  std::uint64_t bytes;
};

struct DownloadFact {
  // The file name in staging, the key of the pin row and, for a plain file, the installed name as
  // well.
  std::string name;
  std::uint64_t bytes;
  Source source;
  GraniteArchiveKind kind;
  // Empty for plain files; granite_installed_bytes tells them from archives by this.
  std::vector<PlanFact> plan;
};

// With ".so" as the platform's suffix, library("cublas", "12") gives "libcublas.so.12" and
// library("ggml") gives "libggml.so".
std::string library(std::string_view stem, std::string_view version = {}) {
  std::string name = fmt::format("lib{}{}", stem, platform::names::kSharedLibrarySuffix);
  if (!version.empty()) name += fmt::format(".{}", version);
  return name;
}

// The package as this platform's builds of the runtime and the NVIDIA wheels lay it out; the
// sizes are the package's published ones.
const std::vector<DownloadFact>& download_facts() {
  // Built once, on the first call, and shared by reference from then on; the language makes that
  // first initialisation thread-safe.
  static const std::vector<DownloadFact> facts = [] {
    // The folder at the top of the runtime archive; destinations replace it with "runtime/".
    const std::string top = "transcribe-native-linux-x86_64-cuda/";
    std::vector<DownloadFact> out;
    // The order of these entries is the order of downloading and of the installed file list.
    out.push_back({std::string(kGraniteModelFile), kGraniteModelFileBytes, Source::ModelHub,
                   GraniteArchiveKind::Plain, {}});
    out.push_back({"MODEL-CARD.md", 14'199, Source::ModelHub, GraniteArchiveKind::Plain, {}});
    out.push_back({"IBM-MODEL-CARD.md", 9'287, Source::ModelHub, GraniteArchiveKind::Plain, {}});
    out.push_back({"MODEL-LICENSE.txt", 11'338, Source::RawContent, GraniteArchiveKind::Plain, {}});
    out.push_back({"transcribe-native-0.3.1-linux-x86_64-cuda.tar.gz",
                   200'583'487,
                   Source::Release,
                   GraniteArchiveKind::GzipTar,
                   {
                       {top + "contract.json", "runtime/contract.json", 125},
                       {top + library("ggml-base"), "runtime/" + library("ggml-base"), 670'208},
                       {top + library("ggml-cpu"), "runtime/" + library("ggml-cpu"), 845'824},
                       {top + library("ggml-cuda"), "runtime/" + library("ggml-cuda"), 199'469'056},
                       {top + library("ggml"), "runtime/" + library("ggml"), 61'952},
                       {top + "licenses/LICENSE", "runtime/licenses/LICENSE", 1'104},
                       {top + "licenses/LICENSE-ggml", "runtime/licenses/LICENSE-ggml", 1'099},
                       {top + "licenses/LICENSE-miniz", "runtime/licenses/LICENSE-miniz", 1'184},
                       {top + library("transcribe"), "runtime/" + library("transcribe"), 1'881'600},
                   }});
    // A wheel is a ZIP file, so the ZIP reader handles it; only the library and its licence are
    // taken.
    out.push_back({"nvidia_cuda_runtime_cu12-12.8.90-py3-none-manylinux2014_x86_64.whl",
                   944'318,
                   Source::PackageIndex,
                   GraniteArchiveKind::Zip,
                   {
                       {"nvidia/cuda_runtime/lib/" + library("cudart", "12"), "runtime/" + library("cudart", "12"),
                        573'952},
                       {"nvidia_cuda_runtime_cu12-12.8.90.dist-info/License.txt",
                        "runtime/licenses/NVIDIA-CUDA-RUNTIME-LICENSE.txt", 59'262},
                   }});
    // Both wheels name their licence License.txt, hence the different destinations: with a shared
    // one, the second exclusive create would fail. The three entries unpack to 788,443,006 bytes
    // from a 567,544,208-byte archive.
    out.push_back({"nvidia_cublas_cu12-12.8.4.1-py3-none-manylinux_2_27_x86_64.whl",
                   567'544'208,
                   Source::PackageIndex,
                   GraniteArchiveKind::Zip,
                   {
                       {"nvidia/cublas/lib/" + library("cublas", "12"), "runtime/" + library("cublas", "12"),
                        113'716'224},
                       {"nvidia/cublas/lib/" + library("cublasLt", "12"), "runtime/" + library("cublasLt", "12"),
                        674'667'520},
                       {"nvidia_cublas_cu12-12.8.4.1.dist-info/License.txt",
                        "runtime/licenses/NVIDIA-CUBLAS-LICENSE.txt", 59'262},
                   }});
    return out;
  }();
  return facts;
}

// Null when the table has no such row; recorded and address both accept that.
const PinRow* granite_row(const PinTable& pins, std::string_view local_name) {
  return pins.find(pin_family::kGranite, kGraniteModelId, local_name);
}

// A row that records both size and digest pins the file; the package's published size stands
// otherwise, unverifiable.
struct Recorded {
  std::optional<std::string> sha256;
  std::uint64_t bytes;
};
Recorded recorded(const PinRow* row, std::uint64_t bytes) {
  // Digest and size are taken together or not at all. A row with a digest but no size counts as
  // unrecorded, so MODEL-CARD.md would keep its 14,199 bytes and have no digest.
  if (row == nullptr || !row->sha256 || !row->bytes) return {std::nullopt, bytes};
  return {row->sha256, *row->bytes};
}

// An empty result means that no address is recorded, and granite_pins_recorded turns it into a
// refusal before anything is fetched.
std::string address(const PinRow* row, Source source) {
  if (row == nullptr || row->remote_path.empty()) return {};
  switch (source) {
    case Source::ModelHub:
      // Without these two the address would contain empty path segments, so a partly filled row
      // yields none.
      if (row->repository.empty() || row->revision.empty()) return {};
      return fmt::format("https://huggingface.co/{}/resolve/{}/{}", row->repository, row->revision, row->remote_path);
    case Source::RawContent:
      if (row->repository.empty() || row->revision.empty()) return {};
      return fmt::format("https://raw.githubusercontent.com/{}/{}/{}", row->repository, row->revision,
                         row->remote_path);
    case Source::Release:
      if (row->repository.empty()) return {};
      // The release tag is fixed here and the row's revision is not used. The archive name and its
      // top folder in download_facts belong to the same release and have to change with it.
      return fmt::format("https://github.com/{}/releases/download/v0.3.1/{}", row->repository, row->remote_path);
    // Needs no repository or revision: remote_path is everything after the host.
    case Source::PackageIndex: return fmt::format("https://files.pythonhosted.org/{}", row->remote_path);
  }
  // Reached only for a value outside the enumeration, since each enumerator returns above.
  return {};
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

constexpr std::string_view kUnexpectedFile = "Granite's runtime contains an unexpected file. Reinstall it from Models.";
constexpr std::string_view kUnexpectedFolder =
    "Granite's runtime contains an unexpected folder. Reinstall it from Models.";

// `prefix` is a leading part of `path`, component by component.
bool leads(const fs::path& prefix, const fs::path& path) {
  // Whole components are compared, not characters: "runtime/licenses" leads
  // "runtime/licenses/LICENSE", but "runtime/lic" does not.
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

std::vector<GraniteDownload> granite_downloads(const PinTable& pins) {
  std::vector<GraniteDownload> downloads;
  for (const DownloadFact& fact : download_facts()) {
    const PinRow* row = granite_row(pins, fact.name);
    const Recorded pin = recorded(row, fact.bytes);
    // Filled by position; the empty braces are the plan, which the loop below completes.
    GraniteDownload download{fact.name, pin.sha256, pin.bytes, address(row, fact.source), {}, fact.kind};
    for (const PlanFact& entry : fact.plan) {
      const Recorded entry_pin = recorded(granite_row(pins, entry.destination), entry.bytes);
      download.plan.push_back({entry.archive_path, entry.destination, entry_pin.sha256, entry_pin.bytes});
    }
    downloads.push_back(std::move(download));
  }
  return downloads;
}

// Archives do not appear themselves, only what is taken from them: 4 plain files and 9 + 2 + 3
// entries make eighteen.
std::vector<GraniteInstalledFile> granite_installed_files(const PinTable& pins) {
  std::vector<GraniteInstalledFile> files;
  for (const GraniteDownload& download : granite_downloads(pins)) {
    if (download.kind == GraniteArchiveKind::Plain) {
      files.push_back({download.name, download.sha256, download.bytes});
      continue;
    }
    for (const GraniteArchiveEntry& entry : download.plan) files.push_back({entry.destination, entry.sha256, entry.bytes});
  }
  return files;
}

std::string granite_runtime_commit() {
  // A commit is never invented: none is recorded until a release for this platform is pinned.
  constexpr std::string_view kPinnedCommit = "";
  // A seam value counts only with exactly 40 lower-case hexadecimal digits; a shorter one or one
  // with capitals is ignored and the constant is returned.
  if (auto seam = test_seam_value("VOXTANE_TEST_GRANITE_COMMIT");
      seam && seam->size() == 40 && seam->find_first_not_of("0123456789abcdef") == std::string::npos) {
    return *seam;
  }
  return std::string(kPinnedCommit);
}

// Adds up the published sizes without a pin table, so it can differ from granite_progress_total
// when rows record other sizes.
std::uint64_t granite_download_bytes() {
  std::uint64_t sum = 0;
  for (const DownloadFact& fact : download_facts()) sum += fact.bytes;
  return sum;
}

std::uint64_t granite_installed_bytes() {
  std::uint64_t sum = 0;
  for (const DownloadFact& fact : download_facts()) {
    // An archive adds nothing for itself, only its entries in the next line.
    if (fact.plan.empty()) sum += fact.bytes;
    for (const PlanFact& entry : fact.plan) sum += entry.bytes;
  }
  return sum;
}

std::optional<std::string> granite_gpu_problem(const HardwareProbe& probe) {
  if (!probe.gpu) return std::string(kGraniteNoDevice);
  const auto capability = parse_compute_capability(probe.gpu->compute_capability);
  if (!capability) return std::string(kGraniteCapabilityUnknown);
  // The minor number matters only for major 7: 7.5 and 8.0 pass, 7.4 and 6.9 do not.
  if (capability->first < 7 || (capability->first == 7 && capability->second < 5)) {
    return std::string(kGraniteCardTooOld);
  }
  // "576.02" reads as major 576, minor 2.
  const auto driver = parse_compute_capability(probe.gpu->driver_version);
  // The same major.minor parser serves the driver version: 577.00 passes, 575.99 does not. An
  // unreadable driver version is reported as too old, whereas an unreadable capability has its own
  // message.
  if (!driver || driver->first < 576 || (driver->first == 576 && driver->second < 2)) {
    return std::string(kGraniteDriverTooOld);
  }
  return std::nullopt;
}

std::optional<std::string> granite_gpu_problem() { return granite_gpu_problem(probe_nvidia_gpus()); }

VerifyOutcome granite_model_state(const ModelReadiness& readiness, const fs::path& models_dir, bool foreground,
                                  const PinTable& pins) {
  const std::vector<GraniteInstalledFile> installed = granite_installed_files(pins);
  const fs::path package = granite_model_dir(models_dir);
  if (!folder_exists(package)) return VerifyOutcome::Missing;
  // Every failure of the walk counts as Missing, including a folder that cannot be read; its text
  // is dropped.
  if (!check_granite_runtime_files(package, installed)) return VerifyOutcome::Missing;
  std::vector<PinnedFile> files;
  files.reserve(installed.size());
  // The field order differs between the two types: PinnedFile takes the size before the digest.
  for (const GraniteInstalledFile& file : installed) files.push_back({file.relative_path, file.bytes, file.sha256});
  return readiness.verify_file_list(files, package, models_dir, foreground);
}

// Finds what is there and should not be. A listed file that is absent goes unnoticed here and is
// left to the comparison with the pins.
Result<> check_granite_runtime_files(const fs::path& package, std::span<const GraniteInstalledFile> installed) {
  // Folders still to visit are kept on this stack instead of recursing. Only "runtime" is walked,
  // so the package's top level is not looked at; a missing runtime folder fails when it is opened.
  std::vector<fs::path> stack{package / "runtime"};
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    VX_RETURN_IF_ERROR(check_inside_models_folder(package, folder));
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(fmt::format("Cannot read Granite's runtime: {}", ec.message()));
    // A failed increment sets the iterator to the end, which leaves the loop before the check
    // inside can run. The check after the loop is what keeps a half-read folder from passing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(fmt::format("Cannot read Granite's runtime: {}", ec.message()));
      const fs::path entry = it->path();
      struct stat info {};
      // lstat describes a link itself rather than its target, which is what lets the next test
      // recognise it.
      if (::lstat(entry.c_str(), &info) != 0) {
        return fail(fmt::format("Cannot read Granite's runtime: {}", system_text(errno)));
      }
      const fs::path relative = entry.lexically_relative(package);
      // Refused even under a listed name, because the content would then lie somewhere else.
      if (S_ISLNK(info.st_mode)) return fail(std::string(kUnexpectedFile));
      if (S_ISDIR(info.st_mode)) {
        bool allowed = false;
        // A folder may exist only on the way to an installed file: "runtime/licenses" is allowed
        // by "runtime/licenses/LICENSE", "runtime/cache" by nothing.
        for (const GraniteInstalledFile& file : installed) allowed = allowed || leads(relative, file.relative_path);
        if (!allowed) return fail(std::string(kUnexpectedFolder));
        stack.push_back(entry);
        continue;
      }
      bool known = false;
      for (const GraniteInstalledFile& file : installed) {
        known = known || same_path(package / fs::path(file.relative_path), entry);
      }
      if (!known) return fail(std::string(kUnexpectedFile));
    }
    if (ec) return fail(fmt::format("Cannot read Granite's runtime: {}", ec.message()));
  }
  return {};
}

Result<> check_granite_model_files(const fs::path& package, const std::atomic<bool>& cancel, const PinTable& pins) {
  const std::vector<GraniteInstalledFile> installed = granite_installed_files(pins);
  // Reads only folder entries, so a stray file is reported before gigabytes are hashed.
  VX_RETURN_IF_ERROR(check_granite_runtime_files(package, installed));
  for (const GraniteInstalledFile& file : installed) {
    // Polled between files only; a cancel during the model file of about 2.5 GB takes effect once
    // that file has been compared.
    VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    const fs::path path = package / fs::path(file.relative_path);
    VX_RETURN_IF_ERROR(check_inside_models_folder(package, path));
    // Stays false for a file without a recorded digest, so an unpinned file fails just like a
    // damaged one.
    bool matches = false;
    if (file.sha256) {
      VX_ASSIGN_OR_RETURN(matches, file_matches_pin(path, file.bytes, *file.sha256));
    }
    if (!matches) {
      return fail(fmt::format("Granite's {} is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.",
                              file.relative_path));
    }
  }
  return {};
}

}  // namespace vx::models

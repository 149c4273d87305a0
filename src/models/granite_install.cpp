/*
 * Builds the package in a staging folder under "optional" and makes it the installed one only when
 * everything in it has been checked. install_granite_package refuses early on graphics card and
 * disk space, prepares the folders and passes a GraniteInstall to install_granite_speech. That
 * function fetches the downloads one after another, sends each archive through
 * unpack_planned_archive and write_planned_entry, then checks and activates the result. Failures
 * and cancellation travel back up as Result values, so the staging folder is cleared in one place,
 * at the end of install_granite_package.
 */
#include "models/granite_install.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/saturating.hpp"
#include "common/unicode.hpp"
#include "models/estimates.hpp"
#include "models/install_state.hpp"
#include "models/models_folder.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

// Also sets how often unpacking notices a cancel: the flag is polled once per buffer, so at most
// 256 KiB are written between two polls.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kTarReadBuffer = 32 * 1024;
constexpr std::uint64_t kGraniteDiskAllowance = 268'435'456;
constexpr std::string_view kLabel = "Granite";

// Redirects of GitHub's release and raw-content downloads stay on GitHub's hosts.
bool github_source(std::string_view url) {
  // Hosts must match exactly, so a subdomain gives false, as does an address that does not parse.
  // Of Granite's sources, the raw-content and release ones give true, the model hub and the
  // package index false.
  const auto parsed = parse_url(url);
  return parsed && parsed->scheme == "https" &&
         (parsed->host == "github.com" || parsed->host == "raw.githubusercontent.com");
}

// The texts of one archive kind.
struct ArchiveTexts {
  platform::ArchiveKind kind;
  std::size_t read_buffer;
  // Used when the reader reports the file itself as unreadable; its {} takes the reader's error
  // text.
  std::string_view open;
  // Covers the other failures of opening and those of stepping from entry to entry.
  std::string_view read;
  // Its {} takes the planned destination, not the path inside the archive.
  std::string_view unexpected;
};

constexpr ArchiveTexts kTarTexts{platform::ArchiveKind::Tar, kTarReadBuffer, "Cannot open Granite's runtime archive: {}",
                                 "Cannot read Granite's runtime archive: {}", "Granite's archive has an unexpected {}."};
constexpr ArchiveTexts kZipTexts{platform::ArchiveKind::Zip, 8192, "Cannot open Granite's CUDA archive: {}",
                                 "Cannot read Granite's CUDA archive: {}", "Granite's CUDA archive has an unexpected {}."};

// Writes the current entry as a new file at its planned destination inside the staging folder and
// checks it against its pin.
Result<> write_planned_entry(platform::ArchiveReader& reader, const GraniteArchiveEntry& planned,
                             const fs::path& staging, const std::atomic<bool>& cancel, std::vector<std::byte>& buffer) {
  const std::string& destination = planned.destination;
  const fs::path target = staging / fs::path(destination);
  // Comes before create_directories, so a destination that leads out of staging is refused before
  // any folder is made for it.
  VX_RETURN_IF_ERROR(check_inside_models_folder(staging, target));
  // A bare file name would land beside the staged downloads; planned files belong in a subfolder
  // such as "runtime/".
  if (!fs::path(destination).has_parent_path()) return fail("Invalid Granite runtime path.");
  {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Cannot prepare Granite's runtime: {}", ec.message()));
  }
  platform::OpenOptions options;
  options.write = true;
  // Staging starts empty and each entry is taken once, so an existing target is an error and must
  // not be overwritten. With no_follow, a link at that path is not written through either.
  options.create_exclusive = true;
  options.no_follow = true;
  options.mode = 0644;
  auto file = platform::File::open(target, options);
  if (!file) return fail(fmt::format("Cannot unpack {}: {}", destination, file.error().text()));
  std::uint64_t written = 0;
  while (true) {
    VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    auto got = reader.read(buffer);
    if (!got) return fail(fmt::format("Cannot unpack {}: {}", destination, got.error()));
    if (*got == 0) break;
    written += *got;
    // Tested before the write, so no more than the planned size reaches the disk. For
    // contract.json, planned at 125 bytes, a read that brings the count to 126 fails and that
    // chunk is not saved.
    if (written > planned.bytes) return fail(fmt::format("Granite's {} is larger than expected.", destination));
    if (auto ok = file->write_all(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got)); !ok) {
      return fail(fmt::format("Cannot save {}: {}", destination, ok.error().text()));
    }
  }
  // Some write errors only surface on close, and the checksum below needs the finished file.
  if (auto closed = file->close(); !closed) {
    return fail(fmt::format("Cannot save {}: {}", destination, closed.error().text()));
  }
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  const std::string mismatch = fmt::format("Granite's unpacked {} did not match its pinned checksum.", destination);
  // An entry that ended early or has no recorded digest fails here, without reading the file back.
  if (written != planned.bytes || !planned.sha256) return fail(mismatch);
  VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(target, planned.bytes, *planned.sha256));
  if (!same) return fail(mismatch);
  return {};
}

// Takes the plan's entries out of one archive, each exactly once, and nothing else.
Result<> unpack_planned_archive(const GraniteDownload& download, const fs::path& archive, const fs::path& staging,
                                const std::atomic<bool>& cancel) {
  // Plain downloads do not get here, because the caller unpacks only the other kinds; whatever is
  // not Zip is read as a tar.
  const ArchiveTexts& texts = download.kind == GraniteArchiveKind::Zip ? kZipTexts : kTarTexts;
  const bool zip = download.kind == GraniteArchiveKind::Zip;
  auto reader = platform::ArchiveReader::open(archive, texts.kind, texts.read_buffer);
  if (!reader) {
    const std::string_view form = reader.error().file_unreadable ? texts.open : texts.read;
    return fail(fmt::format(fmt::runtime(form), reader.error().text));
  }
  std::vector<std::byte> buffer(kCopyBuffer);
  std::set<std::string> taken;
  while (true) {
    // A ZIP polls the flag before moving to the next entry, a tar after it. In a cancelled tar, a
    // read error or the end of the archive is therefore reported ahead of the cancel.
    if (zip) VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    auto next = reader->next();
    if (!next) return fail(fmt::format(fmt::runtime(texts.read), next.error()));
    if (!next->has_value()) break;
    if (!zip) VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
    const platform::ArchiveEntry& entry = **next;
    // One unreadable path fails a whole tar, while a ZIP entry without a path is skipped below. If
    // that was a planned one, the final count catches it.
    if (!zip && (!entry.path || !text::is_valid_utf8(*entry.path))) {
      return fail(fmt::format(fmt::runtime(texts.read), "an entry's path is not valid text"));
    }
    if (!entry.path) continue;
    const std::string& name = *entry.path;
    // The match is on the exact stored path: "./" in front of a planned path would make it an
    // unplanned entry, which is skipped without being written.
    const auto planned = std::find_if(download.plan.begin(), download.plan.end(),
                                      [&](const GraniteArchiveEntry& e) { return e.archive_path == name; });
    if (planned == download.plan.end()) continue;
    const bool again = !taken.insert(planned->archive_path).second;
    // The reader names a ZIP entry's kind from its recorded mode; one without a mode reads as a file.
    const bool not_file = entry.type != platform::ArchiveEntryType::File || name.ends_with('/') ||
                          (zip && name.ends_with('\\'));
    // This compares the size the archive declares; write_planned_entry counts the bytes that
    // really come out.
    if (again || not_file || entry.size != planned->bytes) {
      return fail(fmt::format(fmt::runtime(texts.unexpected), planned->destination));
    }
    VX_RETURN_IF_ERROR(write_planned_entry(*reader, *planned, staging, cancel, buffer));
  }
  // The set holds planned paths only and no duplicates, so equal counts mean that nothing is
  // missing: 9 entries for the runtime archive, 2 and 3 for the two wheels.
  if (taken.size() != download.plan.size()) {
    return fail("Granite's runtime archive is incomplete. Nothing was installed.");
  }
  return {};
}

Result<> pin_not_recorded() {
  return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", kLabel));
}

}  // namespace

// Must succeed before an install starts, since install_granite_speech dereferences each download's
// digest without asking again.
Result<> granite_pins_recorded(const PinTable& pins) {
  for (const GraniteDownload& download : granite_downloads(pins)) {
    if (!download.sha256 || download.url.empty()) return pin_not_recorded();
    for (const GraniteArchiveEntry& entry : download.plan) {
      if (!entry.sha256) return pin_not_recorded();
    }
  }
  return {};
}

std::uint64_t granite_progress_total(const PinTable& pins) {
  std::uint64_t total = 0;
  for (const GraniteDownload& download : granite_downloads(pins)) total = saturating_add(total, download.bytes);
  return total;
}

// Archives are unpacked and deleted one by one, so only the largest takes space beside the
// installed files. With the published sizes: 567,544,208 + 3,490,148,668 + 268,435,456 =
// 4,326,128,332 bytes.
std::uint64_t granite_disk_need(const PinTable& pins) {
  std::uint64_t largest_archive = 0;
  for (const GraniteDownload& download : granite_downloads(pins)) {
    // Plain downloads are installed as they are and already count in the second sum.
    if (download.kind != GraniteArchiveKind::Plain) largest_archive = std::max(largest_archive, download.bytes);
  }
  std::uint64_t installed = 0;
  for (const GraniteInstalledFile& file : granite_installed_files(pins)) installed = saturating_add(installed, file.bytes);
  return saturating_add(saturating_add(largest_archive, installed), kGraniteDiskAllowance);
}

Result<> install_granite_speech(const GraniteInstall& in, const ResolvedInstallSources& sources) {
  InstallTracker& installs = sources.installs;
  const std::uint64_t total = in.total;
  // Progress stays one byte below the total until activation has succeeded; the test for zero
  // keeps the subtraction from wrapping around.
  const std::uint64_t short_of_total = total == 0 ? 0 : total - 1;
  installs.set_install_progress(in.id, 0, total);
  VX_RETURN_IF_ERROR(granite_pins_recorded(sources.table));
  std::uint64_t done = 0;
  for (const GraniteDownload& download : granite_downloads(sources.table)) {
    VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
    installs.set_install_status(in.id, InstallStatus::Downloading, std::nullopt);
    // A plain file is staged under its final name, so it needs no later move.
    const fs::path staged = in.staging / download.name;
    VX_RETURN_IF_ERROR(download_model_file(sources.endpoints, download.url, staged, download.bytes, *download.sha256,
                                           github_source(download.url), kLabel, done, total, in.id, in.cancel));
    if (download.kind != GraniteArchiveKind::Plain) {
      VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
      // The archive is compared with its pin as it lies on disk, before any of it is parsed.
      VX_ASSIGN_OR_RETURN(const bool same, file_matches_pin(staged, download.bytes, *download.sha256));
      if (!same) return fail("The Granite runtime archive did not match its pinned checksum. Nothing was installed.");
      VX_RETURN_IF_ERROR(unpack_planned_archive(download, staged, in.staging, in.cancel));
      // Frees the space granite_disk_need counts only once. A leftover archive would also be
      // activated with the package, as the later walk looks only under "runtime".
      if (auto removed = platform::remove_file(staged); !removed) {
        return fail(fmt::format("Cannot remove Granite's staging archive: {}", removed.error().text()));
      }
    }
    done = saturating_add(done, download.bytes);
    // After the last download done equals the total, so the cap applies: 3,267,212,308 of
    // 3,267,212,309 with the published sizes.
    installs.set_install_progress(in.id, std::min(done, short_of_total), total);
  }
  installs.set_install_status(in.id, InstallStatus::Verifying, std::nullopt);
  VX_RETURN_IF_ERROR(check_granite_model_files(in.staging, in.cancel, sources.table));
  VX_RETURN_IF_ERROR(check_install_cancelled(in.cancel));
  // Activation would pull the package from under a meeting transcription that still holds it.
  const auto [in_job, resident] = sources.resources.model_in_resource_use(kGraniteModelId);
  if (in_job || resident) return fail(std::string(kGraniteStillRunning));
  VX_RETURN_IF_ERROR(activate_staged_folder(in.models_dir, in.staging, in.package, "Granite package"));
  installs.set_install_progress(in.id, total, total);
  return {};
}

Result<> install_granite_package(const fs::path& models_dir, const std::atomic<bool>& cancel,
                                 const ResolvedInstallSources& sources) {
  VX_RETURN_IF_ERROR(check_install_cancelled(cancel));
  // Asked before anything is created or fetched, so an unsuitable computer is left unchanged.
  if (auto problem = granite_gpu_problem(sources.prober.probe_nvidia_gpus())) return fail(std::move(*problem));
  const fs::path package = granite_model_dir(models_dir);
  const fs::path optional = models_dir / "optional";
  const std::uint64_t need = granite_disk_need(sources.table);
  // The models folder may not exist yet, so its nearest existing parent is measured. When the free
  // space cannot be determined the install goes on; exactly the needed amount is enough.
  if (const auto free = sources.free_space(nearest_existing_folder(models_dir)); free && *free < need) {
    return fail(fmt::format("Not enough disk space for Granite. Free about {} and try again.", format_bytes(need)));
  }
  {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return fail(fmt::format("Cannot prepare the models folder: {}", ec.message()));
  }
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, optional));
  {
    std::error_code ec;
    fs::create_directories(optional, ec);
    if (ec) return fail(fmt::format("Cannot prepare optional models: {}", ec.message()));
  }
  VX_RETURN_IF_ERROR(check_inside_models_folder(optional, package));
  const fs::path staging = optional / model_staging_name(kGraniteModelId);
  if (const std::error_code ec = real_staging_fs().create_folder(staging)) {
    return fail(fmt::format("Cannot stage Granite: {}", ec.message()));
  }
  // Filled by position: package, staging and models_dir are all paths, so a swap would still
  // compile. The cancel flag is held by reference and must outlive the install.
  const GraniteInstall install{std::string(kGraniteModelId), package,  granite_progress_total(sources.table),
                               cancel,                       staging, models_dir};
  // The result is kept rather than returned at once, so that the cleanup below runs after failure
  // and success alike.
  Result<> installed = install_granite_speech(install, sources);
  if (real_staging_fs().entry_exists(staging)) {
    // Guards the recursive delete: if staging no longer resolves inside "optional", nothing is
    // removed and this error becomes the result.
    if (auto inside = check_inside_models_folder(optional, staging); !inside) {
      installed = std::move(inside);
    } else {
      real_staging_fs().remove_all(staging);
    }
  }
  return installed;
}

}  // namespace vx::models

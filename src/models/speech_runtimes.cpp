/*
 * Builds a speech runtime in a staging folder and swaps it into place, once for a CPU variant and
 * once for a CUDA one. Each installer resolves its pinned downloads first, then fetches and
 * unpacks archives, gathers the listed files in a "runtime" subfolder, compares them with their
 * pins and activates that subfolder. Tar archives go through one unpacker driven by a rules
 * struct, and NVIDIA wheels through a separate extractor. Later steps rely on folder names chosen
 * by earlier ones, so the order matters. A failure returns at once and leaves the staging contents
 * for the caller to remove.
 */
#include "models/speech_runtimes.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "models/archive_unpack.hpp"
#include "models/install_state.hpp"
#include "models/staging.hpp"
#include "platform/archive.hpp"
#include "platform/names.hpp"

namespace vx::models {

namespace fs = std::filesystem;
namespace names = platform::names;

namespace {

// Labels end up inside messages, for example "Cannot activate the downloaded shared CPU runtime:
// ...", so they are written to fit in the middle of a sentence.
constexpr std::string_view kCpuLabel = "shared CPU runtime";
constexpr std::string_view kCudaLabel = "GPU speech runtime";
constexpr std::string_view kTranscriptionCancelled = "Transcription cancelled.";
constexpr std::string_view kWheelTooLarge =
    "The NVIDIA package unpacks to more than its pinned size allows. Nothing was installed.";

// A runtime archive may unpack to this many times its pinned download size; past that it is a
// bomb, refused before the disk fills (the CPU archive has its own, tighter limit).
constexpr std::uint64_t kArchiveExpansion = 8;

// Divides before multiplying so that the product cannot wrap to a small limit. A pin of 1,000
// bytes gives 8,000; a pin above a eighth of the 64-bit range gives the maximum value instead.
std::uint64_t expansion_limit(std::uint64_t pinned_download) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return pinned_download > kMax / kArchiveExpansion ? kMax : pinned_download * kArchiveExpansion;
}

// Relaxed order is enough because only the flag itself is read; no other data is handed over
// through it.
bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

// Calling an empty std::function throws, so a caller that wants no progress can leave the callback
// unset.
void report(const RuntimeProgress& progress, std::uint64_t value, std::uint64_t total) {
  if (progress) progress(value, total);
}

// The sentences of one runtime archive and the rules its entries are held to.
struct ArchiveRules {
  // The texts holding {} are given to fmt at run time, so the compiler does not check them: each
  // may use one string argument, and a malformed one throws when its error is reported.
  std::string_view opened = {};           // "... could not be opened: {}"
  std::string_view read = {};             // "... could not be read: {}"
  std::string_view more_files = {};
  std::string_view unreadable_path = {};
  std::string_view unsafe_path = {};
  std::string_view layout = {};
  std::string_view unpack = {};           // "Cannot unpack ...: {}"
  std::string_view top_folder = {};
  // Counts folders and skipped entries too, not just the files written. The default of 0 refuses
  // the first entry, so each rule set has to give a value.
  std::size_t max_entries = 0;
  // CPU archive: every entry is unpacked, its files' sizes are summed and bounded, and an entry
  // that is neither a file nor a folder ends the install. CUDA archive: only libraries in a "lib"
  // folder are written, each as a regular file whatever its type; every entry's declared size is
  // summed and bounded, so that neither the disk nor the decoder is made to handle more.
  bool whole_tree = false;
  // Bound on the summed declared sizes, used in both modes; `larger` is the sentence for passing
  // it, while `links` is used only with whole_tree.
  std::uint64_t max_file_bytes = 0;
  std::string_view larger = {};
  std::string_view links = {};
  // Checked before every entry when set.
  const std::atomic<bool>* cancel = nullptr;
};

// Wants a "lib" folder somewhere above the file name: a/lib/libx.so.1 passes, a/libx.so and a/lib
// do not. The marker may stand anywhere in the name, which lets versioned names through. The size
// test comes first because end() - 1 is not valid on an empty list.
bool is_library_entry(std::span<const std::string> components) {
  if (components.size() < 2) return false;
  const bool in_lib = std::find(components.begin(), components.end() - 1, "lib") != components.end() - 1;
  return in_lib && components.back().find(names::kSharedLibraryMarker) != std::string::npos;
}

// Walks the archive once from front to back, checking each entry before anything of it is written.
// Files written before a refusal stay in staging, so a failed result means the folder must not be
// used further.
Result<> unpack_runtime_archive(const fs::path& archive, const fs::path& staging, const ArchiveRules& rules) {
  auto reader = platform::ArchiveReader::open(archive, platform::ArchiveKind::Tar);
  if (!reader) {
    // The reader tells a file that cannot be opened from one that opens but is not a valid
    // archive, and each case has its own sentence.
    const std::string_view form = reader.error().file_unreadable ? rules.opened : rules.read;
    return fail(fmt::format(fmt::runtime(form), reader.error().text));
  }
  std::size_t taken = 0;
  std::uint64_t file_bytes = 0;
  while (true) {
    if (rules.cancel != nullptr && cancelled(*rules.cancel)) return fail(std::string(kTranscriptionCancelled));
    auto next = reader->next();
    if (!next) return fail(fmt::format(fmt::runtime(rules.read), next.error()));
    // End of the archive, the only way to succeed. An archive with no entries succeeds too; its
    // missing libraries then show up when the installer copies them.
    if (!next->has_value()) return {};
    const platform::ArchiveEntry& entry = **next;
    // Tested after the end check and before counting, so with a limit of 32 an archive of exactly
    // 32 entries passes and the 33rd entry is refused.
    if (taken == rules.max_entries) return fail(std::string(rules.more_files));
    if (!entry.path) return fail(std::string(rules.unreadable_path));
    ++taken;
    const auto components = safe_archive_path(*entry.path);
    // The target is built from the checked components and not from the raw entry path. Joining the
    // raw path would let an absolute path or ".." lead out of staging.
    if (!components) return fail(std::string(rules.unsafe_path));
    // The installers later look for libraries below this fixed folder, and it also keeps entries
    // from landing on other staged items such as the downloaded archive.
    if (!begins_with_folder(*components, rules.top_folder)) return fail(std::string(rules.layout));
    const fs::path target = joined_path(staging, *components);
    const auto unpack_failed = [&](const std::string& why) {
      return fail(fmt::format(fmt::runtime(rules.unpack), why));
    };
    if (rules.whole_tree) {
      if (entry.type == platform::ArchiveEntryType::Folder) {
        // Folder entries carry no data to write, so they count towards the entry limit but not
        // towards the byte limit.
        if (auto made = create_folders(target); !made) return unpack_failed(made.error());
        continue;
      }
      if (entry.type != platform::ArchiveEntryType::File) return fail(std::string(rules.links));
      const std::uint64_t size = entry.size.value_or(0);
      // The sum saturates, so a huge declared size sticks at the maximum and fails the bound
      // instead of wrapping round to a small number.
      file_bytes = saturating_add(file_bytes, size);
      if (file_bytes > rules.max_file_bytes) return fail(std::string(rules.larger));
      // An archive need not list a folder before the files in it, so the parent is created here as
      // well.
      if (auto made = create_folders(target.parent_path()); !made) return unpack_failed(made.error());
      if (auto written = write_archive_entry(*reader, target, size); !written) return unpack_failed(written.error());
      continue;
    }
    // Added before the library filter, so entries that are skipped still use up the limit. With a
    // limit of 800, a skipped entry of 700 leaves 100 for the rest.
    file_bytes = saturating_add(file_bytes, entry.size.value_or(0));
    if (file_bytes > rules.max_file_bytes) return fail(std::string(rules.larger));
    if (!is_library_entry(*components)) continue;
    if (auto made = create_folders(target.parent_path()); !made) return unpack_failed(made.error());
    if (auto written = write_archive_entry(*reader, target, entry.size.value_or(0)); !written) {
      return unpack_failed(written.error());
    }
  }
}

// Creates one folder level inside the staging folder.
Result<> create_one_folder(const fs::path& path, std::string_view form) {
  // create_directory returns false with no error when the folder is already there. That is turned
  // into file_exists, so the runtime is assembled only in a folder made by this call.
  std::error_code ec;
  if (!fs::create_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return fail(fmt::format(fmt::runtime(form), ec.message()));
  return {};
}

// With copy_options::none an existing destination is an error, so a name listed twice fails here
// instead of silently replacing the first copy.
Result<> copy_into(const fs::path& from, const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::copy_file(from, folder / name, fs::copy_options::none, ec);
  if (ec) return fail(fmt::format("Cannot copy {}: {}", name, ec.message()));
  return {};
}

std::string checksum_text(std::string_view name) {
  return fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", name);
}

// True when the file matches the pin; an unpinned entry never does.
Result<bool> matches(const fs::path& path, const PinnedFile& pin) {
  // This test has to come first: the size and digest are dereferenced on the next line and may be
  // absent in an unpinned entry.
  if (!pin.pinned()) return false;
  return file_matches_pin(path, *pin.bytes, *pin.sha256);
}

}  // namespace

// Order of work: download and unpack the archive, copy its listed libraries, download the detector
// beside them, check every file, activate. Cancellation is looked at between these steps and gives
// the install wording, unlike the CUDA path.
Result<> install_cpu_speech_runtime(const RuntimeInstall& in) {
  const auto cancelled_text = [] { return fail(std::string(kInstallCancelled)); };
  // Both downloads are planned before either starts, so a missing detector row fails before the
  // archive is fetched.
  VX_ASSIGN_OR_RETURN(const PlannedDownload archive,
                      planned_download(in.table, in.endpoints, PinSource::Release, pin_family::kCpuSpeechRuntime,
                                       "sherpa-runtime", kCpuRuntimeArchive, kCpuLabel));
  VX_ASSIGN_OR_RETURN(const PlannedDownload detector,
                      planned_download(in.table, in.endpoints, PinSource::Release, pin_family::kSpeechDetector,
                                       "silero-vad", kVoiceDetectorFile, kCpuLabel));
  const std::uint64_t total = saturating_add(archive.bytes, detector.bytes);
  // Progress stops one short of the total until activation has succeeded. With pins of 100 and 20
  // the total is 120, and the downloads report at most 119.
  const std::uint64_t cap = total - 1;

  VX_RETURN_IF_ERROR(download_optional_asr_file(
      in.endpoints, archive.url, in.staging / kCpuRuntimeArchive, archive.bytes, archive.sha256, true, kCpuLabel,
      in.cancel, [&](std::uint64_t received, std::uint64_t) { report(in.progress, std::min(received, cap), total); }));
  if (cancelled(in.cancel)) return cancelled_text();

  // `cancel` is left unset here, so unpacking runs to its end and a cancel is noticed at the next
  // check, in the copy loop.
  const ArchiveRules rules{
      .opened = "The speech runtime package could not be opened: {}",
      .read = "The speech runtime package could not be read: {}",
      .more_files = "The speech runtime package contains more files than expected.",
      .unreadable_path = "The speech runtime package contains an unreadable path.",
      .unsafe_path = "The speech runtime package contains an unsafe path. Nothing was installed.",
      .layout = "The speech runtime package did not match its pinned layout.",
      .unpack = "Cannot unpack the speech runtime: {}",
      .top_folder = names::kCpuSpeechRuntimeArchiveFolder,
      .max_entries = kCpuRuntimeArchiveEntries,
      .whole_tree = true,
      .max_file_bytes = kCpuRuntimeArchiveBytes,
      .larger = "The speech runtime package is larger than expected.",
      .links = "The speech runtime package contains links, which are not installed.",
  };
  VX_RETURN_IF_ERROR(unpack_runtime_archive(in.staging / kCpuRuntimeArchive, in.staging, rules));

  // Only this subfolder is activated; the archive and its unpacked tree stay behind in staging.
  const fs::path runtime = in.staging / "runtime";
  VX_RETURN_IF_ERROR(create_one_folder(runtime, "Cannot prepare the speech runtime: {}"));
  const fs::path lib = in.staging / names::kCpuSpeechRuntimeArchiveFolder / "lib";
  for (const PinnedFile& file : in.pins.cpu_speech_runtime) {
    // The detector is on the runtime's list but comes from its own download, so it is not looked
    // for among the archive's libraries.
    if (file.name == kVoiceDetectorFile) continue;
    if (cancelled(in.cancel)) return cancelled_text();
    VX_RETURN_IF_ERROR(copy_into(lib / file.name, runtime, file.name));
  }

  VX_RETURN_IF_ERROR(download_optional_asr_file(
      in.endpoints, detector.url, runtime / kVoiceDetectorFile, detector.bytes, detector.sha256, true, kCpuLabel,
      in.cancel, [&](std::uint64_t received, std::uint64_t) {
        // Adds the finished archive to the bytes received, so the bar goes on from the first
        // download: with pins of 100 and 20, 5 detector bytes report 105.
        report(in.progress, std::min(saturating_add(archive.bytes, received), cap), total);
      }));
  if (cancelled(in.cancel)) return cancelled_text();

  // Checks the assembled copies, detector included, since these are the files that get activated.
  for (const PinnedFile& file : in.pins.cpu_speech_runtime) {
    if (cancelled(in.cancel)) return cancelled_text();
    VX_ASSIGN_OR_RETURN(bool same, matches(runtime / file.name, file));
    // The detector has a second accepted pin. It is tried only after the main pin has failed and
    // only for that file name; a library has just one pin.
    const PinnedFile& other = in.pins.cpu_voice_detector_alternative;
    if (!same && file.name == kVoiceDetectorFile && other.name == file.name) {
      VX_ASSIGN_OR_RETURN(same, matches(runtime / file.name, other));
    }
    if (!same) return fail(checksum_text(file.name));
  }
  // Last point at which a cancel is honoured; from here the swap runs to its end.
  if (cancelled(in.cancel)) return cancelled_text();

  VX_RETURN_IF_ERROR(activate_staged_folder(in.models_root, runtime, in.target, kCpuLabel));
  // Reports the full total for the first time, so a listener can take it as the sign that the
  // runtime is in place.
  report(in.progress, total, total);
  return {};
}

// Scans every member but writes only matching libraries. A wheel without a match still succeeds
// with an empty destination, and the gap shows when the installer copies the listed files.
Result<> extract_nvidia_wheel(const fs::path& wheel, const fs::path& staging, std::string_view prefix,
                              const std::atomic<bool>& cancel, std::uint64_t max_bytes) {
  auto reader = platform::ArchiveReader::open(wheel, platform::ArchiveKind::Zip);
  if (!reader) {
    return fail(reader.error().file_unreadable
                    ? fmt::format("The NVIDIA package could not be opened: {}", reader.error().text)
                    : fmt::format("The NVIDIA package is not a readable wheel: {}", reader.error().text));
  }
  // These two folder names must stay the same as those in cuda_library_source, which reads the
  // files back.
  const fs::path destination =
      staging / (prefix.find("cudnn") != std::string_view::npos ? "wheel-cudnn" : "wheel-cublas");
  const auto unpack_failed = [](const std::string& why) {
    return fail(fmt::format("Cannot unpack the NVIDIA package: {}", why));
  };
  if (auto made = create_folders(destination); !made) return unpack_failed(made.error());
  std::uint64_t unpacked = 0;
  while (true) {
    if (cancelled(cancel)) return fail(std::string(kTranscriptionCancelled));
    auto next = reader->next();
    if (!next) return fail(fmt::format("The NVIDIA package could not be read: {}", next.error()));
    if (!next->has_value()) return {};
    const platform::ArchiveEntry& member = **next;
    // A member without a path gets an empty name, which the tests below skip. Backslashes become
    // slashes first, so a nested path written with them is still recognised as nested.
    std::string name = member.path.value_or("");
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    // Only the libraries directly below the prefix, named by one plain component.
    if (rest.size() < 4 || rest.find('/') != std::string::npos || rest == "." || rest == ".." ||
        rest.find(names::kSharedLibraryMarker) == std::string::npos) {
      continue;
    }
    // A member that declares no size is counted at the full 600,000,000 bytes, so with less than
    // that left of max_bytes it is refused.
    const std::uint64_t size = member.size.value_or(kWheelMemberBytes);
    if (size > kWheelMemberBytes) return fail("The NVIDIA package contains a file larger than expected.");
    // The libraries together, as declared and as written: a wheel that expands past its bound is
    // refused before it fills the disk.
    if (saturating_add(unpacked, size) > max_bytes) return fail(std::string(kWheelTooLarge));
    // The subtraction cannot go below zero after the check above. With max_bytes 1,000 and 700
    // unpacked, a member of 300 is written with limit 300, and one of 301 has already been
    // refused.
    auto written = write_archive_entry(*reader, destination / rest, std::min(size, max_bytes - unpacked));
    if (!written) return unpack_failed(written.error());
    // Adds the count returned by the write and not the declared size, so a member counted at the
    // worst case uses only what it really took.
    unpacked = saturating_add(unpacked, *written);
  }
}

namespace {

// Where each runtime library is copied from: the cuDNN and cuBLAS wheels by name, else the
// archive's library folder.
fs::path cuda_library_source(const fs::path& staging, std::string_view name) {
  // Matches by the start of the name, so libcublasLt also comes from the cuBLAS wheel.
  if (name.starts_with("libcudnn")) return staging / "wheel-cudnn" / name;
  if (name.starts_with("libcublas")) return staging / "wheel-cublas" / name;
  return staging / names::kCudaSpeechRuntimeArchiveFolder / "lib" / name;
}

}  // namespace

// Handles one package at a time, unpacking each before the next is fetched, so a bad package ends
// the install before more is downloaded.
Result<> install_cuda_speech_runtime(const RuntimeInstall& in) {
  const auto plan = [&](PinSource source, std::string_view family, std::string_view id, std::string_view name) {
    return planned_download(in.table, in.endpoints, source, family, id, name, kCudaLabel);
  };
  constexpr std::string_view kId = "gpu-runtime-cuda13";
  VX_ASSIGN_OR_RETURN(const PlannedDownload archive,
                      plan(PinSource::Release, pin_family::kCudaSpeechRuntime, kId, kCudaRuntimeArchive));
  VX_ASSIGN_OR_RETURN(const PlannedDownload cublas,
                      plan(PinSource::PackageIndex, pin_family::kCudaSpeechRuntime, kId, kCublasWheel));
  VX_ASSIGN_OR_RETURN(const PlannedDownload cudnn,
                      plan(PinSource::PackageIndex, pin_family::kCudaSpeechRuntime, kId, kCudnnWheel));
  // The runtime's own voice-detector row, else the one every runtime shares.
  auto detector = plan(PinSource::Release, pin_family::kCudaSpeechRuntime, kId, kVoiceDetectorFile);
  // If both rows fail, the error reported is that of the shared row.
  if (!detector) detector = plan(PinSource::Release, pin_family::kSpeechDetector, "silero-vad", kVoiceDetectorFile);
  if (!detector) return fail(detector.error());

  const std::uint64_t total =
      saturating_add(saturating_add(archive.bytes, cublas.bytes), saturating_add(cudnn.bytes, detector->bytes));
  report(in.progress, 0, total);
  // Bytes of the parts already finished. fetch changes it through its reference capture, so the
  // fetch calls must run one after another.
  std::uint64_t done = 0;
  const auto fetch = [&](const PlannedDownload& part, const fs::path& staged) -> Result<> {
    VX_RETURN_IF_ERROR(download_gpu_model_file(
        in.endpoints, part.url, staged, part.bytes, part.sha256, in.cancel, [&](std::uint64_t received, std::uint64_t) {
          // Received bytes are held to the part's pin before being added to the finished parts.
          // With parts of 100, 50, 30 and 20, 10 bytes into the second reports 110 of 200.
          report(in.progress, std::min(saturating_add(std::min(received, part.bytes), done), total), total);
        }));
    // Moves on by the pinned size and only after success, so the next part starts exactly where
    // this one ended.
    done = saturating_add(done, part.bytes);
    report(in.progress, std::min(done, total), total);
    return {};
  };

  VX_RETURN_IF_ERROR(fetch(archive, in.staging / kCudaRuntimeArchive));
  // whole_tree stays false, so only libraries below a "lib" folder are written, and the byte limit
  // follows the archive's pin instead of a fixed constant.
  const ArchiveRules rules{
      .opened = "The GPU runtime package could not be opened: {}",
      .read = "The GPU runtime package could not be read: {}",
      .more_files = "The GPU runtime package contains more files than expected.",
      .unreadable_path = "The GPU runtime package contains an unreadable path.",
      .unsafe_path = "The GPU runtime package contains an unsafe path. Nothing was installed.",
      .layout = "The GPU runtime package did not match its pinned layout.",
      .unpack = "Cannot unpack the GPU speech runtime: {}",
      .top_folder = names::kCudaSpeechRuntimeArchiveFolder,
      .max_entries = kCudaRuntimeArchiveEntries,
      .max_file_bytes = expansion_limit(archive.bytes),
      .larger = "The GPU runtime package unpacks to more than its pinned size allows. Nothing was installed.",
      .cancel = &in.cancel,
  };
  VX_RETURN_IF_ERROR(unpack_runtime_archive(in.staging / kCudaRuntimeArchive, in.staging, rules));
  VX_RETURN_IF_ERROR(fetch(cublas, in.staging / kCublasWheel));
  VX_RETURN_IF_ERROR(extract_nvidia_wheel(in.staging / kCublasWheel, in.staging, names::kCublasWheelPrefix, in.cancel,
                                          expansion_limit(cublas.bytes)));
  VX_RETURN_IF_ERROR(fetch(cudnn, in.staging / kCudnnWheel));
  VX_RETURN_IF_ERROR(extract_nvidia_wheel(in.staging / kCudnnWheel, in.staging, names::kCudnnWheelPrefix, in.cancel,
                                          expansion_limit(cudnn.bytes)));

  const fs::path runtime = in.staging / "runtime";
  VX_RETURN_IF_ERROR(create_one_folder(runtime, "Cannot prepare the GPU speech runtime: {}"));
  // This list holds only libraries to copy; the detector has its own pin and is checked separately
  // below.
  for (const PinnedFile& file : in.pins.cuda_speech_runtime) {
    VX_RETURN_IF_ERROR(copy_into(cuda_library_source(in.staging, file.name), runtime, file.name));
  }
  // Progress reaches the total with this fetch, before the checks and the swap, so only the
  // returned result tells that the runtime is installed.
  VX_RETURN_IF_ERROR(fetch(*detector, runtime / kVoiceDetectorFile));

  for (const PinnedFile& file : in.pins.cuda_speech_runtime) {
    // An error while hashing counts as a mismatch.
    const Result<bool> same = matches(runtime / file.name, file);
    if (!same || !*same) return fail(checksum_text(file.name));
  }
  // Unlike in the loop above, an error while hashing the detector is returned with its own text.
  VX_ASSIGN_OR_RETURN(const bool detector_same, matches(runtime / kVoiceDetectorFile, in.pins.cuda_voice_detector));
  if (!detector_same) return fail(checksum_text(kVoiceDetectorFile));

  return activate_staged_folder(in.models_root, runtime, in.target, kCudaLabel);
}

}  // namespace vx::models

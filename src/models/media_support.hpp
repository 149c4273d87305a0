#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "models/downloads.hpp"
#include "models/pin_table.hpp"

// Media support: the pinned FFmpeg build fetched into the data directory's "tools" folder,
// unpacked under strict entry rules, proven to run and to call itself FFmpeg, recorded with its
// source in "PROVENANCE.txt", and saved as the converter in "converter.json".
namespace vx::models {

class ResourceManager;

// The package's row in the pin table, and the id of its download gate.
inline constexpr std::string_view kMediaPinModel = "ffmpeg";
inline constexpr std::string_view kMediaPinFile = "package.zip";
inline constexpr std::string_view kMediaLicenceId = "ffmpeg";
// Our own release-download host, which the package's address may redirect to.
inline constexpr std::string_view kMakerReleaseHost = "downloads.voxtane.app";

inline constexpr std::size_t kMaxMediaEntries = 2'000;
inline constexpr std::uint64_t kMaxMediaBytes = 536'870'912;
inline constexpr std::chrono::milliseconds kConverterProbeDeadline{20'000};

inline constexpr std::string_view kMediaAlreadyInstalling = "Media support is already being installed.";
inline constexpr std::string_view kConverterFile = "converter.json";
inline constexpr std::string_view kMediaProvenanceFile = "PROVENANCE.txt";

// The pinned package this build installs.
struct MediaPackage {
  std::string url;
  std::string sha256;  // lower case
  std::uint64_t bytes = 0;
  // B: the release asset's name without ".zip", the archive's one top folder.
  std::string build_name;
  // The build scripts' project page.
  std::string build_scripts_url;
};

// The release asset the table pins as media-support/ffmpeg/package.zip; "The media support download
// is unavailable: its pinned checksum is not recorded." when there is none (this build's own table
// pins only the Windows build) or its asset is not one plain ".zip" name.
[[nodiscard]] Result<MediaPackage> media_package(const PinTable& table, const DownloadEndpoints& endpoints);

// The package's redirect rule: an https target on GitHub's web host, our release host or a
// user-content host, while fewer than five addresses have been requested.
bool media_redirect_policy(const DownloadEndpoints& endpoints, const ParsedUrl& target, std::size_t requested);

// An entry's stored name as its path parts ("\" read as "/", "." and empty parts dropped), or none
// when it is unsafe: empty, a NUL, "..", a root or drive, a character below 32 or one of <>:"|?*,
// a part ending in a space or ".", a reserved device name (CON, AUX, COM1, …) before its first ".".
std::optional<std::vector<std::string>> media_entry_parts(std::string_view stored_name);

// Unpacks the ZIP archive into `staging`: every entry below the top folder `build_name`, at most
// 2,000 entries and 512 MiB declared, no links, each file written with its mode masked by 0755.
[[nodiscard]] Result<> unpack_media_package(const std::filesystem::path& archive,
                                            const std::filesystem::path& staging, std::string_view build_name);

// P/bin/ffmpeg.
std::filesystem::path media_converter_program(const std::filesystem::path& package);

// The program, the three shared libraries in "lib" and a licence text at the top.
[[nodiscard]] Result<> check_media_files(const std::filesystem::path& package);

// Runs the program with "-version" and insists on exit code 0 within the deadline and
// "ffmpeg version" in the first 8,192 bytes of its output.
[[nodiscard]] Result<> probe_converter_version(const std::filesystem::path& program,
                                               std::chrono::milliseconds deadline = kConverterProbeDeadline);

// Writes P/"PROVENANCE.txt", seven lines ended by line feeds.
[[nodiscard]] Result<> write_media_provenance(const std::filesystem::path& package, const MediaPackage& source);

// Renames `staged` to tools/name unless anything is there; the new folder's path.
[[nodiscard]] Result<std::filesystem::path> activate_media_folder(const std::filesystem::path& tools,
                                                                  const std::filesystem::path& staged,
                                                                  std::string_view name);

// What the installer needs of the application.
struct MediaInstallHost {
  // Canonical.
  std::filesystem::path data_dir;
  DownloadEndpoints endpoints;
  // production_pin_table() when null.
  const PinTable* pins = nullptr;
  std::chrono::milliseconds probe_deadline = kConverterProbeDeadline;
  // Runs `work` holding the Runtime's command lock; the lock's own text when it cannot be taken.
  std::function<Result<>(const std::function<Result<>()>& work)> with_command_lock;
  // Refuses while a meeting records or a dictation runs, read from a fresh snapshot.
  std::function<Result<>()> ensure_locate_allowed;
};

// Under the command lock and after the recording check, D/"converter.json" becomes the program's
// path as one compact JSON string; the program's path.
[[nodiscard]] Result<std::filesystem::path> save_converter_path(const MediaInstallHost& host,
                                                                const std::filesystem::path& program);

// The checked installation already there (tools/B, or the repaired folder "converter.json" names),
// else the package downloaded, unpacked, checked, recorded, probed and activated; then saved as the
// converter. The staging folder never outlives the call.
[[nodiscard]] Result<std::filesystem::path> install_media_package(const MediaInstallHost& host);

struct MediaSupportHost {
  MediaInstallHost install;
  // The licence gate for the id "ffmpeg".
  std::function<Result<>()> download_gate;
  // resource_manager() when null.
  ResourceManager* resources = nullptr;
};

// Gate, media-kind tracked operation, the install lock (only tried), the recording check, then the
// installer with media_install_running() set; the lock and the operation are released on return.
[[nodiscard]] Result<std::filesystem::path> install_media_support_task(const MediaSupportHost& host);

// True while an installer runs in this process.
bool media_install_running();

// At start-up, before any install can run: the ".media-install-" staging folders that an
// installer ended by a crash left in the data directory's tools folder are removed.
void sweep_media_leftovers(const std::filesystem::path& data_dir);

}  // namespace vx::models

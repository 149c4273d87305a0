#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "models/pin_table.hpp"

// The one way a model, runtime or tool file arrives from the network: a fixed HTTPS address,
// redirects only to the caller's trusted hosts, the body held to the exact pinned size, and the
// SHA-256 taken while the bytes arrive. It leaves a complete, verified file at the staged path
// or returns one sentence; it never activates anything and never deletes the staged file. The
// digest is remembered by the stored file's stamp, so later checks of that unchanged file answer
// without reading it again. Every variant with a cancel flag looks at it while it connects and
// waits as well, so a cancel ends it within the client's poll interval.
namespace vx::models {

// Hosts a redirect may lead to: names that must match exactly, and domains (".example.org") that
// a host may end with; compared byte for byte.
struct HostSet {
  std::vector<std::string> exact;
  std::vector<std::string> suffixes;

  bool contains(std::string_view host) const;
  // Both sets' names.
  HostSet joined(const HostSet& other) const;
};

// The model hosting service: its main host and that host's subdomains, subdomains of its short
// domain, the storage bridge host ("cas-bridge." + storage domain) and the storage domain's subdomains.
HostSet hub_host_set(std::string_view main_host, std::string_view short_domain, std::string_view storage_domain);
// The code host exactly and subdomains of its user-content domain (where release assets are served).
HostSet github_host_set(std::string_view web_host, std::string_view user_content_domain);

struct DownloadLimits {
  std::chrono::milliseconds connect{30'000};
  // Nothing received for this long, while waiting for the response or within the body, ends the
  // transfer: a stalled server is noticed at once instead of after the whole-transfer limit.
  std::chrono::milliseconds response{60'000};
  // The whole body, counted from the response, for a file that arrives at `min_rate` within it.
  std::chrono::milliseconds deadline{3'600'000};
  // Bytes per second (1 Mbit/s) a transfer may fall to and still finish: a file too large to
  // arrive at that rate within `deadline` gets the time it needs at that rate. 0: `deadline` alone.
  std::uint64_t min_rate = 125'000;
};

// The body's time limit for a file of `pinned_bytes`: `deadline`, or the time the file takes at
// `min_rate` when that is longer.
std::chrono::milliseconds body_time_limit(const DownloadLimits& limits, std::uint64_t pinned_bytes);

// Where installers fetch from, handed to every installer: the hosts per service, their trusted
// redirect sets, and the client's settings (CA file, connect-to entries).
struct DownloadEndpoints {
  std::string hub_host;
  std::string github_host;
  std::string package_index_host;
  std::string moonshine_host;
  HostSet hub;
  HostSet github;
  HostSet package_index;
  HostSet moonshine;
  HttpSettings http;
  DownloadLimits limits;
};

// Our production hosts, with VOXTANE_TEST_CA_FILE and VOXTANE_TEST_CONNECT_TO applied where the
// test seam is compiled in (the addresses and certificate names stay these).
DownloadEndpoints production_download_endpoints();

// Where a row's file is published.
enum class PinSource { Hub, Release, PackageIndex, Moonshine };

// One pinned file an install fetches.
struct PlannedDownload {
  std::string url;
  std::string name;    // relative to the installed folder
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t bytes = 0;
};

// The address and pin of one file of the table, checked before any network work: Hub
// "/{repository}/resolve/{revision}/{remote_path}", release
// "/{repository}/releases/download/{revision}/{remote_path}", package index "/{remote_path}",
// Moonshine "/model/{repository}/{revision}/{remote_path}"; a missing or incomplete row gives
// "The {label} download is unavailable: its pinned checksum is not recorded.".
[[nodiscard]] Result<PlannedDownload> planned_download(const PinTable& table, const DownloadEndpoints& endpoints,
                                                       PinSource source, std::string_view family,
                                                       std::string_view model_id, std::string_view local_name,
                                                       std::string_view label);

// The value of a Content-Length header as a byte count when it is visible ASCII (or tab) that
// reads as an unsigned 64-bit decimal with at most one leading "+"; none otherwise.
std::optional<std::uint64_t> announced_download_size(std::string_view header);

// The redirect rule of every download: an https target with a host in `trusted`, while fewer than
// 8 addresses have been requested.
bool follow_trusted_redirect(const HostSet& trusted, const ParsedUrl& target, std::size_t requested);

// The SHA-256 of a staged download read back in 64 KiB pieces: "The download could not be read: {}",
// "The download could not be read completely.", "The download grew while it was being checked." or
// "The download is incomplete ({} of {} bytes). Try again.".
[[nodiscard]] Result<std::string> hash_staged_download(const std::filesystem::path& staged_path,
                                                       std::uint64_t pinned_bytes);
// The same in the installs' form: 256 KiB pieces, "Install cancelled." before any read once the
// flag is raised, and "The download could not be read completely." for every reading failure.
[[nodiscard]] Result<std::string> hash_model_download(const std::filesystem::path& staged_path,
                                                      std::uint64_t pinned_bytes, const std::atomic<bool>& cancel);

// (bytes received so far, pinned bytes).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t pinned)>;

// Installs driven by the model manager: cancel through check_install_cancelled (entry, while
// connecting and waiting, every read, after the body); progress and the verifying status into the
// install state of `install_id`, the figure held below `progress_total`.
[[nodiscard]] Result<> download_model_file(const DownloadEndpoints& endpoints, std::string_view url,
                                           const std::filesystem::path& staged_path, std::uint64_t pinned_bytes,
                                           std::string_view pinned_sha256, bool github_source, std::string_view label,
                                           std::uint64_t progress_base, std::uint64_t progress_total,
                                           std::string_view install_id, const std::atomic<bool>& cancel);

// CPU Whisper and llama.cpp speech files from the Hub ("speech model"; "Transcription cancelled.").
[[nodiscard]] Result<> download_pinned_file(const DownloadEndpoints& endpoints, std::string_view url,
                                            const std::filesystem::path& staged_path, std::uint64_t pinned_bytes,
                                            std::string_view pinned_sha256, const std::atomic<bool>& cancel,
                                            const DownloadProgress& progress);

// The CUDA runtime and CUDA model files ("GPU model"; the Hub set when the URL's host is a Hub
// host, else the GitHub and package index sets).
[[nodiscard]] Result<> download_gpu_model_file(const DownloadEndpoints& endpoints, std::string_view url,
                                               const std::filesystem::path& staged_path, std::uint64_t pinned_bytes,
                                               std::string_view pinned_sha256, const std::atomic<bool>& cancel,
                                               const DownloadProgress& progress);

// The shared CPU runtime, punctuation packages and optional speech models ("Install cancelled.").
[[nodiscard]] Result<> download_optional_asr_file(const DownloadEndpoints& endpoints, std::string_view url,
                                                  const std::filesystem::path& staged_path, std::uint64_t pinned_bytes,
                                                  std::string_view pinned_sha256, bool github_source,
                                                  std::string_view label, const std::atomic<bool>& cancel,
                                                  const DownloadProgress& progress);

// The text-model installer's copy ("text model"): no progress, and no cancel but the end of the
// task it runs in ("Install cancelled." once `stop` is requested).
[[nodiscard]] Result<> download_text_model_file(const DownloadEndpoints& endpoints, std::string_view url,
                                                const std::filesystem::path& staged_path, std::uint64_t pinned_bytes,
                                                std::string_view pinned_sha256, std::stop_token stop = {});

// The media support package ("media support"): at most 900 seconds for the response, each read and
// the body; no Accept header; `redirects` decides every redirect; no cancel and no progress. Its
// own texts for an unexpected announced size, an overlong or short body and a digest mismatch.
[[nodiscard]] Result<> download_media_package(const DownloadEndpoints& endpoints, const RedirectPolicy& redirects,
                                              std::string_view url, const std::filesystem::path& staged_path,
                                              std::uint64_t pinned_bytes, std::string_view pinned_sha256);

}  // namespace vx::models

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "reports/update_view.hpp"
#include "reports/updater.hpp"

// The download of a found update: the package streamed into a file of the data folder's
// "updates" folder, held to its announced size, and ready only once its minisign signature
// verifies and its signed comment names the version the manifest offers.
namespace vx::reports {

inline constexpr std::string_view kUpdatesFolderName = "updates";
// The most a package without an announced size may have.
inline constexpr std::uint64_t kUnsizedPackageLimit = 1ull << 30;

// Called for every piece of the body: its length, and the answer's Content-Length when it gave one.
using DownloadChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;

// The whole percent of a download, at most 99; none without a non-zero length.
std::optional<std::uint8_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> content_length);

// GET of the package (Accept "application/octet-stream", the update's time limit, https
// redirects), 2xx only, into a new 0600 file in `folder`: more bytes than `size` (or 1 GiB without
// one), or fewer than `size` at the end, fail. Then the signature against the settings' key, whose
// trusted comment must hold "version:{update.version}". The file's path; on failure no file is
// left. The error describes what failed, for the log.
[[nodiscard]] Result<std::filesystem::path> download_update_package(const UpdaterSettings& settings,
                                                                    const FoundUpdate& update,
                                                                    std::optional<std::uint64_t> size,
                                                                    const std::filesystem::path& folder,
                                                                    const DownloadChunkCallback& on_chunk,
                                                                    const CancelCheck& cancelled = {});

// What a download needs of the application.
struct UpdateDownloadHost {
  Guarded<UpdateStatus>* status = nullptr;
  UpdaterSettings updater;
  // The data folder's "updates" folder.
  std::filesystem::path folder;
  // Publishes the application state; never called holding the update lock.
  std::function<void()> publish;
  // Writes "update-download-failed" to the diagnostics log.
  std::function<void()> record_failure;
  CancelCheck cancelled;
};

// The download task: "downloading" with a percent published once per change, then "ready" with
// the package kept as the downloaded update, or "error" with "The update could not be downloaded.
// Check for updates to try again." and the failure recorded. Publishes in every case.
void run_update_download(UpdateDownloadHost& host, FoundUpdate update);

// Removes what earlier runs left in the updates folder.
void sweep_update_downloads(const std::filesystem::path& folder);

}  // namespace vx::reports

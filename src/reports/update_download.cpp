/*
 * Fetches a found update's package into a randomly named file, checks it and hands it to the
 * update section as ready to install. run_update_download drives the task: it passes a progress
 * callback to download_update_package, which streams the body to disk, closes the file and then
 * verifies signature and version from the stored bytes. A failure after the file was created
 * removes it again. The section's lock is held just to store the result, not during the transfer.
 */
#include "reports/update_download.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "reports/minisign.hpp"
#include "reports/update_checks.hpp"
#include "reports/update_state.hpp"

namespace vx::reports {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit 5 passes
    // and gives the largest 64-bit number, while 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string random_name() {
  std::array<std::byte, 16> bytes;
  platform::fill_random(bytes);
  std::string out = "package-";
  for (std::byte b : bytes) out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
  return out + ".tar.gz";
}

// Whether one blank-separated word of the signed comment is "version:{version}".
bool comment_names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t start = 0;
  while (start <= comment.size()) {
    // Without a further blank the end is the comment's size, and the next start lies past it,
    // which ends the loop. Whole words are compared, so "version:1.2.0" does not pass for version
    // 1.2.
    const std::size_t end = std::min(comment.find_first_of(" \t", start), comment.size());
    if (comment.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

Result<> stream_body(HttpResponse& response, const platform::File& file, std::uint64_t limit,
                     std::optional<std::uint64_t> size, std::optional<std::uint64_t> content_length,
                     const DownloadChunkCallback& on_chunk) {
  std::vector<std::byte> buffer(kReadPiece);
  std::uint64_t received = 0;
  for (;;) {
    auto got = response.read(buffer);
    if (!got) return fail("the transfer broke off: " + got.error().text);
    if (*got == 0) break;
    // Counted before the write, so the piece that crosses the limit does not reach the file. The
    // saturating sum cannot wrap round to a small number and slip under the limit.
    received = saturating_add(received, *got);
    if (received > limit) return fail(fmt::format("the package is larger than {} bytes", limit));
    if (auto written = file.write_all(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got)); !written) {
      return fail("cannot store the package: " + written.error().text());
    }
    if (on_chunk) on_chunk(*got, content_length);
  }
  // With an announced size the limit is that same size, so a longer body has already failed above
  // and this catches a shorter one.
  if (size && received != *size) return fail(fmt::format("the package has {} of its {} bytes", received, *size));
  if (auto synced = file.sync(); !synced) return fail("cannot store the package: " + synced.error().text());
  return {};
}

}  // namespace

std::optional<std::uint8_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> content_length) {
  if (!content_length || *content_length == 0) return std::nullopt;
  // received × 100 ÷ length without overflow: GCC's 128-bit arithmetic.
  __extension__ using Wide = unsigned __int128;
  // The cap keeps 100 from showing while the signature is still to be checked: 250 of 1,000 bytes
  // give 25, 1,000 of 1,000 give 99. It also covers a body longer than its stated length.
  const Wide percent = static_cast<Wide>(received) * 100 / *content_length;
  return static_cast<std::uint8_t>(percent > 99 ? 99 : percent);
}

Result<fs::path> download_update_package(const UpdaterSettings& settings, const FoundUpdate& update,
                                         std::optional<std::uint64_t> size, const fs::path& folder,
                                         const DownloadChunkCallback& on_chunk, const CancelCheck& cancelled) {
  HttpSettings http = settings.http;
  const auto timeout = update.download_timeout.count() > 0 ? update.download_timeout : kUpdateDownloadTimeout;
  http.deadline = HttpClock::now() + timeout;
  HttpRequest request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  auto response = http_send(http, request, follow_update_redirect, cancelled);
  if (!response) return fail("the download failed: " + response.error().text);
  if (response->status() < 200 || response->status() > 299) return fail(response->status_text());
  // Used for the progress display and not as a limit. A missing or malformed header leaves the
  // percent empty and the download goes on.
  std::optional<std::uint64_t> content_length;
  if (auto header = response->header("Content-Length")) content_length = decimal(*header);

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("cannot make the updates folder: " + error.message());
  ::chmod(folder.c_str(), 0700);
  const fs::path path = folder / random_name();
  auto file = platform::File::create_new(path);
  if (!file) return fail("cannot store the package: " + file.error().text());
  // For failures from here on, when the file exists; the returns above have nothing to remove.
  const auto abandon = [&path](std::string reason) -> Result<fs::path> {
    (void)platform::remove_file(path);
    return fail(std::move(reason));
  };
  if (auto streamed = stream_body(*response, *file, size.value_or(kUnsizedPackageLimit), size, content_length, on_chunk);
      !streamed) {
    return abandon(streamed.error());
  }
  // Closed before the verification, which opens the file by its path and so judges the bytes that
  // were stored.
  if (auto closed = file->close(); !closed) return abandon("cannot store the package: " + closed.error().text());

  auto verified = verify_minisign_file(settings.public_key, update.signature, path);
  if (!verified) return abandon("the package's signature: " + verified.error());
  // The manifest's version is not signed; the signed comment is, so an older signed package cannot
  // be offered as a newer one.
  if (!comment_names_version(verified->trusted_comment, update.version)) {
    return abandon("the signed comment \"" + verified->trusted_comment + "\" does not name version " + update.version);
  }
  return path;
}

void run_update_download(UpdateDownloadHost& host, FoundUpdate update) {
  // Taken before the update is moved into the section below. Its size comes from the manifest and
  // becomes the limit of the download.
  const AvailableUpdate offered = update_available_state(update);
  UpdateReady ready{offered.state.version, offered.state.notes};
  std::uint64_t received = 0;
  const auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
    // Summed here because the callback receives the length of a single piece. Publishing depends
    // on the result of set_update_state, so pieces that leave the percent unchanged cause no
    // publish.
    received = saturating_add(received, chunk);
    if (set_update_state(*host.status, UpdateDownloading{download_percent(received, content_length)})) host.publish();
  };
  auto downloaded = download_update_package(host.updater, update, offered.state.size, host.folder, on_chunk,
                                            host.cancelled);
  bool stored = false;
  if (downloaded) {
    // The lock ends with this if statement, ahead of the publish at the end. An earlier package is
    // deleted before its record is overwritten, since nothing in the section would name its file
    // afterwards.
    if (auto status = host.status->lock()) {
      if ((*status)->downloaded) {
        std::error_code ignored;
        fs::remove((*status)->downloaded->package_file, ignored);
      }
      (*status)->downloaded = DownloadedUpdate{std::move(update), *downloaded};
      (*status)->phase = std::move(ready);
      stored = true;
    } else {
      // The section cannot take the package, so the verified file is deleted and the task reports
      // a failure as for a broken download.
      std::error_code ignored;
      fs::remove(*downloaded, ignored);
    }
  }
  if (!stored) {
    std::fprintf(stderr, "Voxtane could not download the update: %s\n",
                 downloaded ? "the update section was interrupted" : downloaded.error().c_str());
    set_update_error(*host.status, kUpdateDownloadFailed);
    if (host.record_failure) host.record_failure();
  }
  host.publish();
}

// Deletes everything in the folder, whatever its name, so it must not run while a download is
// writing there or a finished package waits for its install. A missing folder sets the error and
// the loop does not start.
void sweep_update_downloads(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace vx::reports

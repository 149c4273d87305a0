/*
 * Fetches pinned files over HTTPS into a staging path and accepts them only when both size and
 * SHA-256 match the pins. Five entry points each fill a Variant with their texts, trusted hosts,
 * cancel points and callbacks, then hand it to run_download, which does the transfer. That
 * function hashes the body while writing it and records the digest against the stamp of the closed
 * file. The remaining functions build the URL from a pin row, decide which redirects may be
 * followed, work out the time limit and re-hash a staged file on request.
 */
#include "models/downloads.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/saturating.hpp"
#include "common/unicode.hpp"
#include "common/version.hpp"
#include "models/file_stamp.hpp"
#include "models/install_state.hpp"
#include "platform/files.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

// 256 KiB, used for the network body and for the installs' read-back; the other read-back works in
// the 64 KiB chunks of kCheckBuffer.
constexpr std::size_t kReadBuffer = 262'144;
constexpr std::size_t kCheckBuffer = 65'536;
// Addresses one chain may request; the eighth redirect is not followed.
constexpr std::size_t kMaxAddresses = 8;

constexpr std::string_view kRedirected =
    "The download was redirected to a host Voxtane does not trust. Nothing was installed.";
constexpr std::string_view kUnexpectedSize = "The server offered an unexpected download size. Nothing was installed.";
constexpr std::string_view kUnreadable = "The download could not be read completely.";
constexpr std::string_view kTranscriptionCancelled = "Transcription cancelled.";

// Where a variant looks at its cancel flag.
enum CancelPoint : unsigned {
  // The values are single bits so that a variant can combine several with | and run_download can
  // test one with &.
  kAtEntry = 1u << 0,
  kAfterStartReport = 1u << 1,
  kBeforeRead = 1u << 2,
  kAfterChunk = 1u << 3,
  kBeforeSizeCheck = 1u << 4,
  kAfterSizeCheck = 1u << 5,
};

// What the five entry points differ in.
struct Variant {
  std::string label;
  std::string checksum_label;
  std::string time_limit_text;
  // Consulted for redirect targets when the variant brings no redirect policy of its own.
  HostSet trusted;
  // Borrowed, not owned: the flag must outlive the download. When it is set, the stop token below
  // is not looked at.
  const std::atomic<bool>* cancel = nullptr;
  // The end of the task the download runs in, for a variant without a flag of its own.
  std::stop_token stop;
  std::string cancel_text;
  // Governs just the explicit checks in run_download. With a flag set, the HTTP client polls it
  // whatever these bits say.
  unsigned cancel_points = 0;
  // Reports (0, size) before the body, then once per chunk.
  bool report_start = false;
  // Gets the running byte count, not the size of the latest chunk. May be empty, so it is tested
  // before each call.
  std::function<void(std::uint64_t received)> progress;
  // Runs after the size has been accepted and before the digest is compared.
  std::function<void()> before_digest;
  // What the media package does its own way; empty members keep the shared behaviour.
  bool accept_octet_stream = true;
  RedirectPolicy redirects;
  // When set, replaces the limits of the endpoints as a whole, not member by member.
  std::optional<DownloadLimits> limits;
  std::string unexpected_size_text;
  std::string larger_text;
  std::string incomplete_text;
  std::string checksum_text;
};

// The staged file, created or emptied; a link in its place is refused rather than written through.
Result<platform::File> create_staged_file(const fs::path& path) {
  // Tries an existing file first and creates one only when none is found. Exclusive creation then
  // makes the call fail, rather than take over a file, if something appears at the path between
  // the two attempts.
  auto file = platform::File::open(path, platform::OpenOptions{.write = true, .no_follow = true});
  if (file) {
    // Without this, a longer leftover from an earlier attempt would keep its tail behind the new
    // body, and the stored size would no longer equal the pinned one.
    if (auto emptied = file->truncate(0); !emptied) {
      return fail(fmt::format("Cannot stage the download: {}", emptied.error().text()));
    }
  } else if (file.error().not_found()) {
    file = platform::File::open(path, platform::OpenOptions{.write = true, .create_exclusive = true, .no_follow = true});
  }
  if (!file) return fail(fmt::format("Cannot stage the download: {}", file.error().text()));
  return std::move(*file);
}

// Accepts upper and lower case. A full commit hash passes, while a branch name such as main or a
// shortened hash does not.
bool is_hex40(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A trusted CA the client cannot read would only fail later, as if the server were at fault.
Result<> check_client(const HttpSettings& settings) {
  // With no certificate file configured there is nothing to test. Otherwise the file is merely
  // opened and let go; its content is not examined here.
  if (!settings.ca_file) return {};
  auto file = platform::File::open_read(*settings.ca_file);
  if (!file) {
    return fail(fmt::format("Cannot prepare the download: cannot read the certificate file {}: {}",
                            settings.ca_file->string(), file.error().text()));
  }
  return {};
}

// The stored file read back through `buffer`: in the installs' form (chunks of the whole buffer,
// a cancel check before each, every failure one sentence) or the others' (64 KiB, the system's
// text when it cannot be opened, a file that grows stopped at once).
Result<std::string> read_back(const fs::path& staged_path, std::uint64_t pinned_bytes, std::span<char> buffer,
                              const std::atomic<bool>* install_cancel) {
  // The pointer doubles as the mode switch: hash_model_download passes a flag and gets the
  // installs' form, hash_staged_download passes null.
  const bool install = install_cancel != nullptr;
  auto file = VerifiedFile::open(staged_path);
  if (!file) {
    if (install) return fail(std::string(kUnreadable));
    return fail(fmt::format("The download could not be read: {}", file.error().text()));
  }
  const std::span<char> chunk = install ? buffer : buffer.first(std::min(buffer.size(), kCheckBuffer));
  Sha256 digest;
  std::uint64_t total = 0;
  while (true) {
    if (install) VX_RETURN_IF_ERROR(check_install_cancelled(*install_cancel));
    auto got = file->read(chunk);
    if (!got) return fail(std::string(kUnreadable));
    if (*got == 0) break;
    // Saturating, so the count cannot wrap around to a value that happens to equal the pinned
    // size.
    total = saturating_add(total, *got);
    if (!install && total > pinned_bytes) return fail("The download grew while it was being checked.");
    digest.update(std::as_bytes(chunk.first(*got)));
  }
  // In the installs' form a file that is too long also ends here, because the early stop above
  // applies to the other form alone.
  if (total != pinned_bytes) {
    return fail(fmt::format("The download is incomplete ({} of {} bytes). Try again.", total, pinned_bytes));
  }
  return digest.finish_hex();
}

// Carries out one download in a fixed order: send the request, judge the status and announced
// size, stage the file, stream and hash the body, then check length, stored size and digest.
// Success is returned only after the last comparison. A failure in mid-body leaves the partial
// file in place; a later attempt at the same path empties it first.
Result<> run_download(const DownloadEndpoints& endpoints, const Variant& v, std::string_view url,
                      const fs::path& staged_path, std::uint64_t pinned_bytes, std::string_view pinned_sha256) {
  // True only if the variant asked for this point, has a flag and the flag is raised, so the calls
  // below can stand unconditionally in the shared flow.
  auto cancelled = [&v](unsigned point) { return (v.cancel_points & point) != 0 && v.cancel != nullptr && v.cancel->load(); };
  if (cancelled(kAtEntry)) return fail(v.cancel_text);

  // A copy, so the user agent and time limits set here do not leak into the endpoints shared with
  // other downloads.
  HttpSettings settings = endpoints.http;
  settings.user_agent = fmt::format("Voxtane/{}", kAppVersion);
  const DownloadLimits limits = v.limits.value_or(endpoints.limits);
  settings.connect_timeout = limits.connect;
  settings.response_timeout = limits.response;
  // The body's time limit is not known to the request; until the head has arrived, the connect and
  // response limits apply. The body deadline is set further down.
  settings.deadline.reset();
  VX_RETURN_IF_ERROR(check_client(settings));

  HttpRequest request;
  request.url = std::string(url);
  if (v.accept_octet_stream) request.headers.emplace_back("Accept", "application/octet-stream");
  const HostSet& trusted = v.trusted;
  RedirectPolicy policy = v.redirects;
  if (!policy) {
    // Captures the host set by reference, which is sound because the variant outlives the request
    // that uses this policy.
    policy = [&trusted](const ParsedUrl& target, std::size_t requested) {
      return follow_trusted_redirect(trusted, target, requested);
    };
  }
  // The client looks at the flag while it connects, waits for the head and waits within the body,
  // so a cancel never waits for a server that holds its answer back.
  CancelCheck client_cancel;
  if (v.cancel != nullptr) {
    client_cancel = [&v] { return v.cancel->load(); };
  } else if (v.stop.stop_possible()) {
    client_cancel = [&v] { return v.stop.stop_requested(); };
  }

  auto response = http_send(settings, request, policy, client_cancel);
  if (!response) {
    // A cancel is told apart from a network failure so that the user reads the variant's cancel
    // sentence instead of a connection error.
    if (response.error().kind == HttpFailure::Cancelled) return fail(v.cancel_text);
    return fail(fmt::format("The {} download could not start: {}", v.label, response.error().text));
  }
  const int status = response->status();
  if (status >= 400 && status <= 599) {
    return fail(fmt::format("The {} download was refused: {}", v.label, response->status_text()));
  }
  // A redirect status that is still in the response was not followed, so there is no file body to
  // read.
  if (status >= 300 && status <= 399) return fail(std::string(kRedirected));
  if (auto length = response->header("Content-Length")) {
    // A missing or unreadable length is passed over, since the count of received bytes decides in
    // the end. A readable one that differs from the pin saves the whole transfer.
    if (auto announced = announced_download_size(*length); announced && *announced != pinned_bytes) {
      return fail(v.unexpected_size_text.empty() ? std::string(kUnexpectedSize) : v.unexpected_size_text);
    }
  }

  // Staging waits until the head has been accepted, so a refused or wrongly sized answer leaves
  // whatever was at the path untouched.
  VX_ASSIGN_OR_RETURN(platform::File file, create_staged_file(staged_path));
  std::vector<char> buffer(kReadBuffer);
  // Starts counting here, so time spent connecting and waiting for the head does not shorten the
  // time for the body.
  const auto deadline = HttpClock::now() + body_time_limit(limits, pinned_bytes);
  response->set_deadline(deadline);
  response->set_cancel_check(client_cancel);
  std::uint64_t received = 0;
  // Hashed as it arrives: the file is never read back, and the stamp it has once closed stands
  // for the digest in every later check.
  Sha256 streamed;

  if (v.report_start && v.progress) v.progress(0);
  if (cancelled(kAfterStartReport)) return fail(v.cancel_text);

  while (true) {
    if (cancelled(kBeforeRead)) return fail(v.cancel_text);
    // The clock is looked at between chunks in addition to the deadline the response was given for
    // its own reads.
    if (HttpClock::now() >= deadline) return fail(v.time_limit_text);
    auto got = response->read(std::as_writable_bytes(std::span<char>(buffer)));
    if (!got) {
      switch (got.error().kind) {
        case HttpFailure::Cancelled: return fail(v.cancel_text);
        case HttpFailure::DeadlinePassed: return fail(v.time_limit_text);
        default: return fail(fmt::format("The {} download was interrupted: {}", v.label, got.error().text));
      }
    }
    if (*got == 0) break;
    received = saturating_add(received, *got);
    // Tested before the write, so no byte beyond the pin reaches the disk: with 1000 pinned and
    // 900 received, a chunk of 200 makes 1100 and fails while the file still holds 900.
    if (received > pinned_bytes) {
      if (!v.larger_text.empty()) return fail(v.larger_text);
      return fail(fmt::format("The {} download was larger than the pinned file.", v.label));
    }
    // The count already includes this chunk, so its length is taken off again to get the offset:
    // after chunks of 1000 and 500 the count is 1500 and the second is written at 1000.
    if (auto written = file.write_all_at(received - *got, std::as_bytes(std::span<char>(buffer).first(*got)));
        !written) {
      return fail(fmt::format("Cannot save the download: {}", written.error().text()));
    }
    // Must see exactly the bytes just written, in the same order, because this digest later stands
    // for the stored file.
    streamed.update(std::as_bytes(std::span<char>(buffer).first(*got)));
    if (v.progress) v.progress(received);
    if (cancelled(kAfterChunk)) return fail(v.cancel_text);
  }
  // Closed explicitly so that an error on closing is reported, and so that the stamp taken below
  // describes the finished file.
  if (auto closed = file.close(); !closed) return fail(fmt::format("Cannot save the download: {}", closed.error().text()));

  if (cancelled(kBeforeSizeCheck)) return fail(v.cancel_text);
  // Too many bytes were already refused in the loop, so a difference here means the body ended
  // early.
  if (received != pinned_bytes) {
    if (!v.incomplete_text.empty()) return fail(v.incomplete_text);
    return fail(fmt::format("The download is incomplete ({} of {} bytes). Try again.", received, pinned_bytes));
  }
  if (cancelled(kAfterSizeCheck)) return fail(v.cancel_text);

  if (v.before_digest) v.before_digest();
  const std::string digest = streamed.finish_hex();
  // What the disk holds now is what was hashed: the size checked once more on the stored file.
  const std::optional<ReceiptStamp> stamp = file_identity(staged_path);
  if (!stamp) return fail(std::string(kUnreadable));
  if (stamp->bytes != pinned_bytes) {
    return fail(fmt::format("The download is incomplete ({} of {} bytes). Try again.", stamp->bytes, pinned_bytes));
  }
  // Recorded before the comparison, so a wrong file is remembered too. The entry says what the
  // file hashes to, not that it matches a pin.
  remember_streamed_digest(*stamp, digest);
  // Letter case is ignored because the caller's checksum may use upper-case hexadecimal digits.
  if (!text::equals_ascii_ci(digest, pinned_sha256)) {
    if (!v.checksum_text.empty()) return fail(v.checksum_text);
    return fail(fmt::format("The downloaded {} file did not match its pinned checksum. Nothing was installed.",
                            v.checksum_label));
  }
  return {};
}

std::string time_limit_for(std::string_view label) {
  return fmt::format("The {} download exceeded the time limit. Check the connection and try again.", label);
}

// The slash after the host is part of the match, so a longer host name that merely begins with
// this one does not count, and neither does a URL with a port.
bool url_on_host(std::string_view url, std::string_view host) {
  return url.starts_with(fmt::format("https://{}/", host));
}

}  // namespace

// Gives large files more time: the result is the fixed deadline or the time the file takes at the
// minimum rate, whichever is longer. With a rate of 3 bytes a second and 10 bytes, that is 3 whole
// seconds plus one byte, 3334 ms after rounding up.
std::chrono::milliseconds body_time_limit(const DownloadLimits& limits, std::uint64_t pinned_bytes) {
  // A rate of zero switches the size-based limit off and also keeps the divisions below from
  // dividing by zero.
  if (limits.min_rate == 0) return limits.deadline;
  // Far beyond any real file, and still a time the clock can add.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 366);
  const std::uint64_t seconds = pinned_bytes / limits.min_rate;
  // Compares whole seconds with 366 days, 31,622,400 seconds, before anything is multiplied by
  // 1000, so the product below cannot overflow.
  if (seconds >= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kLongest).count())) {
    return std::max(limits.deadline, kLongest);
  }
  const std::uint64_t rest = pinned_bytes % limits.min_rate;
  // Adding the rate less one before dividing rounds the last part up, so the limit is never a
  // fraction of a millisecond short.
  const std::uint64_t at_rate = seconds * 1000 + (rest * 1000 + limits.min_rate - 1) / limits.min_rate;
  return std::max(limits.deadline, std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(at_rate)));
}

// Passing null instead of a flag selects the form that cannot be cancelled and that stops as soon
// as the file exceeds its pinned size.
Result<std::string> hash_staged_download(const fs::path& staged_path, std::uint64_t pinned_bytes) {
  std::vector<char> buffer(kCheckBuffer);
  return read_back(staged_path, pinned_bytes, buffer, nullptr);
}

// The flag is checked before every chunk, so a cancel takes effect within one buffer of reading,
// even for a large model.
Result<std::string> hash_model_download(const fs::path& staged_path, std::uint64_t pinned_bytes,
                                        const std::atomic<bool>& cancel) {
  std::vector<char> buffer(kReadBuffer);
  return read_back(staged_path, pinned_bytes, buffer, &cancel);
}

bool HostSet::contains(std::string_view host) const {
  if (std::find(exact.begin(), exact.end(), host) != exact.end()) return true;
  return std::any_of(suffixes.begin(), suffixes.end(), [host](const std::string& suffix) {
    return host.size() > suffix.size() && host.ends_with(suffix);
  });
}

// Leaves both operands unchanged. A host found in both sets appears twice in the result, which
// does not alter what contains answers.
HostSet HostSet::joined(const HostSet& other) const {
  HostSet out = *this;
  out.exact.insert(out.exact.end(), other.exact.begin(), other.exact.end());
  out.suffixes.insert(out.suffixes.end(), other.suffixes.begin(), other.suffixes.end());
  return out;
}

// The main host is trusted itself and with its subdomains, while the short and storage domains are
// trusted through their subdomains only.
HostSet hub_host_set(std::string_view main_host, std::string_view short_domain, std::string_view storage_domain) {
  return HostSet{{std::string(main_host), fmt::format("cas-bridge.{}", storage_domain)},
                 {fmt::format(".{}", main_host), fmt::format(".{}", short_domain), fmt::format(".{}", storage_domain)}};
}

HostSet github_host_set(std::string_view web_host, std::string_view user_content_domain) {
  return HostSet{{std::string(web_host)}, {fmt::format(".{}", user_content_domain)}};
}

DownloadEndpoints production_download_endpoints() {
  DownloadEndpoints e;
  e.hub_host = "huggingface.co";
  e.github_host = "github.com";
  e.package_index_host = "files.pythonhosted.org";
  e.moonshine_host = "download.moonshine.ai";
  // The sets are built from the host names assigned above, so those assignments have to come
  // first.
  e.hub = hub_host_set(e.hub_host, "hf.co", "xethub.hf.co");
  e.github = github_host_set(e.github_host, "githubusercontent.com");
  e.package_index = HostSet{{e.package_index_host}, {}};
  e.moonshine = HostSet{{e.moonshine_host}, {}};
  e.http = with_test_seam(HttpSettings{});
  return e;
}

// Turns a pin row into a URL plus the name, checksum and size to verify against. Missing data of
// any kind gives the same sentence, so a download without a recorded size and checksum is never
// planned.
Result<PlannedDownload> planned_download(const PinTable& table, const DownloadEndpoints& endpoints, PinSource source,
                                         std::string_view family, std::string_view model_id,
                                         std::string_view local_name, std::string_view label) {
  const auto unavailable = [label] {
    return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", label));
  };
  const PinRow* row = table.find(family, model_id, local_name);
  if (row == nullptr || !row->bytes || !row->sha256 || row->remote_path.empty()) return unavailable();
  // Whether the row names both a repository and a revision; three of the four sources need them to
  // form a path.
  const bool located = !row->repository.empty() && !row->revision.empty();
  std::string url;
  switch (source) {
    case PinSource::Hub:
      // Demands a full commit hash, because a branch name could point to other content later. For
      // repository org/model and file a.bin the path becomes org/model/resolve/, the hash, then
      // /a.bin.
      if (!located || !is_hex40(row->revision)) return unavailable();
      url = fmt::format("https://{}/{}/resolve/{}/{}", endpoints.hub_host, row->repository, row->revision,
                        row->remote_path);
      break;
    case PinSource::Release:
      // Here the revision is the release tag in the path, so it need not be hexadecimal.
      if (!located) return unavailable();
      url = fmt::format("https://{}/{}/releases/download/{}/{}", endpoints.github_host, row->repository, row->revision,
                        row->remote_path);
      break;
    // The remote path alone locates the file, so repository and revision may be empty.
    case PinSource::PackageIndex:
      url = fmt::format("https://{}/{}", endpoints.package_index_host, row->remote_path);
      break;
    case PinSource::Moonshine:
      if (!located) return unavailable();
      url = fmt::format("https://{}/model/{}/{}/{}", endpoints.moonshine_host, row->repository, row->revision,
                        row->remote_path);
      break;
  }
  return PlannedDownload{std::move(url), row->local_name, text::ascii_lower(*row->sha256), *row->bytes};
}

// Reads the length strictly and returns nothing when in doubt: +42 gives 42, while an empty text,
// a lone plus sign or 42 followed by a space gives no value.
std::optional<std::uint64_t> announced_download_size(std::string_view header) {
  if (!std::all_of(header.begin(), header.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) {
    return std::nullopt;
  }
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: at 1844674407370955161 a further digit 5 still
    // fits, giving the largest 64-bit value, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// All conditions must hold, so a redirect to plain http is declined even on a trusted host, and a
// long chain is cut off even between trusted ones.
bool follow_trusted_redirect(const HostSet& trusted, const ParsedUrl& target, std::size_t requested) {
  return target.scheme == "https" && !target.host.empty() && trusted.contains(target.host) &&
         requested < kMaxAddresses;
}

// The entry for installs that report to the install state under an id. Progress is given as a
// position within a larger total, so several files can share one bar: progress_base is what counts
// as done before this file.
Result<> download_model_file(const DownloadEndpoints& endpoints, std::string_view url, const fs::path& staged_path,
                             std::uint64_t pinned_bytes, std::string_view pinned_sha256, bool github_source,
                             std::string_view label, std::uint64_t progress_base, std::uint64_t progress_total,
                             std::string_view install_id, const std::atomic<bool>& cancel) {
  Variant v;
  v.label = std::string(label);
  v.checksum_label = v.label;
  v.time_limit_text = "The download exceeded the time limit. Check the connection and try again.";
  // The source flag wins; otherwise the host in the URL picks the set, and a host that matches
  // neither name is treated as a Hub download.
  if (github_source) {
    v.trusted = endpoints.github;
  } else if (url_on_host(url, endpoints.moonshine_host)) {
    v.trusted = endpoints.moonshine;
  } else if (url_on_host(url, endpoints.package_index_host)) {
    v.trusted = endpoints.package_index;
  } else {
    v.trusted = endpoints.hub;
  }
  v.cancel = &cancel;
  v.cancel_text = std::string(kInstallCancelled);
  v.cancel_points = kAtEntry | kBeforeRead | kBeforeSizeCheck;
  const std::string id(install_id);
  // The figure stays below the total until the installer reports the end itself.
  const std::uint64_t cap = progress_total == 0 ? 0 : progress_total - 1;
  // The id is held as an owned string, since install_id is just a view. With a total of 1000 and a
  // base of 900, receiving 100 bytes reports 999, not 1000.
  v.progress = [id, progress_base, progress_total, cap](std::uint64_t received) {
    set_install_progress(id, std::min(saturating_add(progress_base, received), cap), progress_total);
  };
  v.before_digest = [id] { set_install_status(id, InstallStatus::Verifying); };
  return run_download(endpoints, v, url, staged_path, pinned_bytes, pinned_sha256);
}

namespace {

// Shared by the speech model and GPU downloads. It looks at the flag after the start report, after
// each chunk and after the size check; a cancel before the body is left to the client's polling.
Variant transcription_variant(std::string label, std::string checksum_label, HostSet trusted,
                              const std::atomic<bool>& cancel, const DownloadProgress& progress,
                              std::uint64_t pinned_bytes) {
  Variant v;
  // Must come before the next line, which moves the label away.
  v.time_limit_text = time_limit_for(label);
  v.label = std::move(label);
  v.checksum_label = std::move(checksum_label);
  v.trusted = std::move(trusted);
  v.cancel = &cancel;
  v.cancel_text = std::string(kTranscriptionCancelled);
  v.cancel_points = kAfterStartReport | kAfterChunk | kAfterSizeCheck;
  v.report_start = true;
  // The wrapper adds the fixed total to each report. An empty callback is not wrapped, because
  // calling it would throw; v.progress then stays empty and is skipped.
  if (progress) v.progress = [progress, pinned_bytes](std::uint64_t received) { progress(received, pinned_bytes); };
  return v;
}

}  // namespace

Result<> download_pinned_file(const DownloadEndpoints& endpoints, std::string_view url, const fs::path& staged_path,
                              std::uint64_t pinned_bytes, std::string_view pinned_sha256,
                              const std::atomic<bool>& cancel, const DownloadProgress& progress) {
  const Variant v =
      transcription_variant("speech model", "speech model", endpoints.hub, cancel, progress, pinned_bytes);
  return run_download(endpoints, v, url, staged_path, pinned_bytes, pinned_sha256);
}

Result<> download_gpu_model_file(const DownloadEndpoints& endpoints, std::string_view url,
                                 const fs::path& staged_path, std::uint64_t pinned_bytes,
                                 std::string_view pinned_sha256, const std::atomic<bool>& cancel,
                                 const DownloadProgress& progress) {
  // Decided by the host the URL names, not by the Hub's name occurring somewhere in its text.
  const auto parsed = parse_url(url);
  // A URL that cannot be parsed counts as not being on the Hub and gets the joined GitHub and
  // package index set.
  const bool hub = parsed && endpoints.hub.contains(parsed->host);
  const Variant v = transcription_variant("GPU model", "GPU file",
                                          hub ? endpoints.hub : endpoints.github.joined(endpoints.package_index),
                                          cancel, progress, pinned_bytes);
  return run_download(endpoints, v, url, staged_path, pinned_bytes, pinned_sha256);
}

Result<> download_optional_asr_file(const DownloadEndpoints& endpoints, std::string_view url,
                                    const fs::path& staged_path, std::uint64_t pinned_bytes,
                                    std::string_view pinned_sha256, bool github_source, std::string_view label,
                                    const std::atomic<bool>& cancel, const DownloadProgress& progress) {
  // Unlike the transcription variants, this one also checks the flag at entry, before any request
  // is made, and uses the install sentence for a cancel.
  Variant v;
  v.label = std::string(label);
  v.checksum_label = v.label;
  v.time_limit_text = time_limit_for(label);
  v.trusted = github_source ? endpoints.github : endpoints.hub;
  v.cancel = &cancel;
  v.cancel_text = std::string(kInstallCancelled);
  v.cancel_points = kAtEntry | kAfterStartReport | kAfterChunk | kBeforeSizeCheck;
  v.report_start = true;
  if (progress) v.progress = [progress, pinned_bytes](std::uint64_t received) { progress(received, pinned_bytes); };
  return run_download(endpoints, v, url, staged_path, pinned_bytes, pinned_sha256);
}

Result<> download_text_model_file(const DownloadEndpoints& endpoints, std::string_view url,
                                  const fs::path& staged_path, std::uint64_t pinned_bytes,
                                  std::string_view pinned_sha256, std::stop_token stop) {
  // Has no flag, so the cancel points stay empty and the explicit checks do nothing. Cancelling
  // works through the stop token, which the client polls while connecting and reading.
  Variant v;
  v.label = "text model";
  v.stop = std::move(stop);
  v.cancel_text = std::string(kInstallCancelled);
  v.checksum_label = v.label;
  v.time_limit_text = time_limit_for(v.label);
  v.trusted = endpoints.hub;
  return run_download(endpoints, v, url, staged_path, pinned_bytes, pinned_sha256);
}

Result<> download_media_package(const DownloadEndpoints& endpoints, const RedirectPolicy& redirects,
                                std::string_view url, const fs::path& staged_path, std::uint64_t pinned_bytes,
                                std::string_view pinned_sha256) {
  // 900,000 ms is 15 minutes, applied below as the upper bound for both the response limit and the
  // fixed deadline.
  constexpr std::chrono::milliseconds kMediaLimit{900'000};
  Variant v;
  v.label = "media support";
  v.checksum_label = v.label;
  v.time_limit_text = time_limit_for(v.label);
  v.accept_octet_stream = false;
  // The trusted set of this variant is left empty, so with an empty policy the fallback would
  // follow no redirect at all.
  v.redirects = redirects;
  // A caller's shorter limits stand (tests); none is ever longer than the package's own.
  v.limits = DownloadLimits{endpoints.limits.connect, std::min(endpoints.limits.response, kMediaLimit),
                            std::min(endpoints.limits.deadline, kMediaLimit), endpoints.limits.min_rate};
  v.unexpected_size_text = "The server offered an unexpected download size. Check the pinned package details.";
  v.larger_text = "The media support download was larger than the pinned package.";
  v.incomplete_text = "The media support download was incomplete. Try again.";
  v.checksum_text = "The downloaded media package did not match its pinned checksum. Nothing was installed; try again.";
  return run_download(endpoints, v, url, staged_path, pinned_bytes, pinned_sha256);
}

}  // namespace vx::models

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/version.hpp"
#include "reports/update_view.hpp"

// The updater's check: the release feed's manifest fetched over the one HTTP client, read
// strictly and tested before an update counts as found.
namespace vx::reports {

// The request for the manifest must end within this.
inline constexpr std::chrono::seconds kUpdateCheckTimeout{30};
// The time a found update's download is given.
inline constexpr std::chrono::seconds kUpdateDownloadTimeout{900};
// A manifest larger than this is refused.
inline constexpr std::size_t kManifestLimit = 1'048'576;
// Redirects of the manifest request that are followed, https only.
inline constexpr std::size_t kMaxManifestRedirects = 5;

// Where the release feed is and the key that signs its packages.
struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;
  HttpSettings http;
};

// The build's release feed and key (the VOXTANE_UPDATE_ENDPOINT and VOXTANE_UPDATE_PUBLIC_KEY build
// settings), each replaced by VOXTANE_TEST_UPDATE_ENDPOINT or VOXTANE_TEST_UPDATE_PUBLIC_KEY where
// the test seam has it, with the test seam's HTTP settings; none unless both are there.
std::optional<UpdaterSettings> updater_settings();

// Follows https targets only, and at most kMaxManifestRedirects of them.
bool follow_update_redirect(const ParsedUrl& target, std::size_t requested);

// Reads the manifest text: `version` (a semantic version), optional `notes` and `pub_date`,
// `platforms` (an object). None when its version is not newer than `current_version`; otherwise
// the update, once its linux-x86_64 entry has an https download address without a user name or
// password and a signature that is not blank. The error describes what failed, for the log.
[[nodiscard]] Result<std::optional<FoundUpdate>> read_update_manifest(std::string_view text,
                                                                      std::string_view current_version);

// GET of the endpoint (30 s in all, redirects as follow_update_redirect, at most 1 MiB), read as
// read_update_manifest reads it; a 204 answer means there is no newer release. The error
// describes what failed, for the log: users only ever see "Updates are unavailable. Try again
// later.".
[[nodiscard]] Result<std::optional<FoundUpdate>> check_with_updater(const UpdaterSettings& settings,
                                                                    std::string_view current_version = kAppVersion);

}  // namespace vx::reports

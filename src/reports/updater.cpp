/*
 * Asks the release feed whether a newer version exists and turns its answer into a FoundUpdate.
 * The settings come first, and without both an endpoint and a key there are none to check with.
 * The check then sends one request under a fixed deadline, reads the body up to a size limit and
 * passes the text to the manifest reader. An empty optional means that nothing newer is offered,
 * while an error means that the feed or its manifest could not be used. No state is kept between
 * calls.
 */
#include "reports/updater.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "platform/names.hpp"
#include "reports/semantic_version.hpp"

// The build's own release feed and key; both stay empty until a signing key exists.
#ifndef VX_UPDATE_ENDPOINT
#define VX_UPDATE_ENDPOINT ""
#endif
#ifndef VX_UPDATE_PUBLIC_KEY
#define VX_UPDATE_PUBLIC_KEY ""
#endif

namespace vx::reports {

namespace {

constexpr std::string_view kBuildEndpoint = VX_UPDATE_ENDPOINT;
constexpr std::string_view kBuildPublicKey = VX_UPDATE_PUBLIC_KEY;
constexpr std::size_t kReadPiece = 64 * 1024;

// A value from the test seam replaces the built-in one whole; the two are not combined.
std::string setting(std::string_view seam_variable, std::string_view built_in) {
  if (auto value = test_seam_value(seam_variable)) return *value;
  return std::string(built_in);
}

// The body, refused as soon as it passes the limit.
Result<std::string> read_manifest_body(HttpResponse& response) {
  std::string body;
  std::vector<std::byte> buffer(kReadPiece);
  while (true) {
    auto got = response.read(buffer);
    if (!got) return fail(fmt::format("The release feed's answer was interrupted: {}", got.error().text));
    // A read of zero bytes marks the end of the body. An empty body is therefore returned as a
    // success here and refused later, when it fails to parse as JSON.
    if (*got == 0) return body;
    // Comparing with the room left keeps the body from ever passing the limit, so the subtraction
    // cannot wrap. With 1,048,000 bytes held, a piece of 576 still fits and one of 577 is refused
    // before it is appended.
    if (*got > kManifestLimit - body.size()) return fail("The release feed's answer is larger than 1 MiB.");
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// A missing key is not an error and gives none; a key that is present must still convert, or the
// whole manifest is refused.
Result<std::optional<std::string>> optional_text(const json::RecordReader& record, std::string_view key) {
  const json::Value* value = record.find(key);
  if (value == nullptr) return std::optional<std::string>();
  return json::to_optional_string(*value, key);
}

}  // namespace

std::optional<UpdaterSettings> updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = setting("VOXTANE_TEST_UPDATE_ENDPOINT", kBuildEndpoint);
  settings.public_key = setting("VOXTANE_TEST_UPDATE_PUBLIC_KEY", kBuildPublicKey);
  if (settings.endpoint.empty() || settings.public_key.empty()) return std::nullopt;
  settings.http = with_test_seam(HttpSettings{});
  return settings;
}

// Passed to http_send as its redirect rule. The limit is inclusive: a count of 5 is followed and 6
// is not.
bool follow_update_redirect(const ParsedUrl& target, std::size_t requested) {
  return target.scheme == "https" && !target.host.empty() && requested <= kMaxManifestRedirects;
}

Result<std::optional<FoundUpdate>> read_update_manifest(std::string_view text, std::string_view current_version) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(fmt::format("The release feed's manifest is not valid JSON: {}", parsed.error().describe()));
  static constexpr std::array<std::string_view, 4> kKeys = {"version", "notes", "pub_date", "platforms"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader manifest,
                      json::RecordReader::open(*parsed, "update manifest", kKeys, false));
  VX_ASSIGN_OR_RETURN(const json::Value* version_value, manifest.require("version"));
  VX_ASSIGN_OR_RETURN(std::string version, json::to_string(*version_value, "version"));
  VX_ASSIGN_OR_RETURN(std::optional<std::string> notes, optional_text(manifest, "notes"));
  VX_ASSIGN_OR_RETURN(std::optional<std::string> date, optional_text(manifest, "pub_date"));
  VX_ASSIGN_OR_RETURN(const json::Value* platforms, manifest.require("platforms"));
  if (!platforms->is_object()) return fail("The release feed's manifest has no `platforms` object.");

  const auto offered = parse_semantic_version(version);
  if (!offered) return fail(fmt::format("The release feed offers an invalid version \"{}\".", version));
  const auto running = parse_semantic_version(current_version);
  if (!running) return fail(fmt::format("The running version \"{}\" is not a semantic version.", current_version));
  // Decided before the platform entry is looked at, so a feed with nothing newer gives none even
  // if it lists no package for this platform. Running 1.4.0, an offer of 1.4.0 or 1.3.9 ends here
  // and 1.5.0 goes on.
  if (compare_versions(*offered, *running) != std::strong_ordering::greater) return std::optional<FoundUpdate>();

  const std::string target(platform::names::kUpdatePlatform);
  const auto entry = platforms->find(target);
  if (entry == platforms->end()) return fail(fmt::format("The release feed lists no {} package.", target));
  static constexpr std::array<std::string_view, 3> kEntryKeys = {"url", "signature", "size"};
  auto package = json::RecordReader::open(*entry, "platform entry", kEntryKeys, false);
  // A failed open leaves both pointers null, so an entry of the wrong shape, a missing member and
  // a member that is not a string all end in the same message below.
  const json::Value* url_value = package ? package->find("url") : nullptr;
  const json::Value* signature_value = package ? package->find("signature") : nullptr;
  if (url_value == nullptr || signature_value == nullptr || !url_value->is_string() || !signature_value->is_string()) {
    return fail(fmt::format("The release feed's {} package has no download address and signature.", target));
  }
  std::string url = url_value->get<std::string>();
  std::string signature = signature_value->get<std::string>();

  const auto address = parse_url(url);
  if (!address) return fail(fmt::format("The update's download address is not valid: {}", address.error().text));
  if (address->scheme != "https") return fail("The update's download address is not an https address.");
  if (address->credentials) return fail("The update's download address holds a user name or password.");
  // Trimming serves only this test; the signature is passed on exactly as the feed sent it.
  if (text::trim(signature).empty()) return fail("The update's signature is blank.");

  return FoundUpdate{std::move(version),   std::move(notes),     std::move(date), std::move(url),
                     std::move(signature), std::string(text), kUpdateDownloadTimeout};
}

Result<std::optional<FoundUpdate>> check_with_updater(const UpdaterSettings& settings,
                                                      std::string_view current_version) {
  const auto endpoint = parse_url(settings.endpoint);
  // The redirect rule judges redirect targets, so the configured address needs its own https test.
  if (!endpoint || endpoint->scheme != "https") return fail("The update endpoint is not an https address.");
  // Changed on a copy, which leaves the caller's settings as they were. The deadline is a point in
  // time worked out at each check, not a duration stored in the settings.
  HttpSettings http = settings.http;
  http.user_agent = fmt::format("Voxtane/{}", kAppVersion);
  http.deadline = HttpClock::now() + kUpdateCheckTimeout;
  HttpRequest request;
  request.url = settings.endpoint;
  request.headers.emplace_back("Accept", "application/json");
  auto response = http_send(http, request, follow_update_redirect);
  if (!response) return fail(fmt::format("The release feed could not be reached: {}", response.error().text));
  // The release service's way of saying that nothing newer exists.
  if (response->status() == 204) return std::optional<FoundUpdate>();
  // Status 204 lies within this accepted range and has to be handled before it; its empty body
  // would otherwise fail as invalid JSON.
  if (response->status() < 200 || response->status() > 299) {
    return fail(fmt::format("The release feed answered {}", response->status_text()));
  }
  VX_ASSIGN_OR_RETURN(const std::string body, read_manifest_body(*response));
  return read_update_manifest(body, current_version);
}

}  // namespace vx::reports

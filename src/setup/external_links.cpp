/*
 * Resolves a name handed over by a page to a web address and starts the browser on it. The legal,
 * model and download links each check their own name first, then share open_external_link, which
 * runs open_web_address on the task pool and waits for its outcome. The address rule is applied
 * there, directly before the browser starts, so it holds whichever way an address arrived. The
 * model licence catalog is parsed once and passed by reference to model_license_address.
 */
#include "setup/external_links.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "common/json.hpp"
#include "common/task_pool.hpp"
#include "platform/web_browser.hpp"
#include "setup/download_consent.hpp"
#include "setup/parsed_once.hpp"

namespace vx::setup {
namespace {

constexpr std::string_view kCatalogName = "setup/model-licenses.json";

bool acceptable_address(std::string_view address) {
  const std::optional<platform::WebAddressParts> parts = platform::parse_web_address(address);
  return parts && parts->scheme == "https" && !parts->host.empty() && parts->user.empty() && !parts->has_password;
}

// Empty text counts as blank, since all_of holds on an empty range. The range from '\t' to '\r'
// takes in tab, line feed, vertical tab, form feed and carriage return.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The first field that is missing or has the wrong type ends the row with its error. The value of
// `kind` is not judged here; model_license_address filters on it.
Result<ModelLicense> read_row(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"catalogIds", "kind", "license", "licenseUrl"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(value, "struct Component", kKeys, false));
  ModelLicense row;
  VX_ASSIGN_OR_RETURN(const json::Value* ids, record.require("catalogIds"));
  VX_ASSIGN_OR_RETURN(row.catalogIds, json::to_string_list(*ids, "catalogIds"));
  VX_ASSIGN_OR_RETURN(const json::Value* kind, record.require("kind"));
  VX_ASSIGN_OR_RETURN(row.kind, json::to_string(*kind, "kind"));
  VX_ASSIGN_OR_RETURN(const json::Value* license, record.require("license"));
  VX_ASSIGN_OR_RETURN(row.license, json::to_string(*license, "license"));
  VX_ASSIGN_OR_RETURN(const json::Value* url, record.require("licenseUrl"));
  VX_ASSIGN_OR_RETURN(row.licenseUrl, json::to_string(*url, "licenseUrl"));
  return row;
}

// One bad row fails the whole catalog, so a partial list is not returned. The errors are bare;
// parse_model_licenses puts its prefix in front of them.
Result<std::vector<ModelLicense>> read_catalog(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().describe());
  static constexpr std::array<std::string_view, 1> kKeys = {"components"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(*parsed, "struct Catalog", kKeys, false));
  VX_ASSIGN_OR_RETURN(const json::Value* components, record.require("components"));
  if (!components->is_array()) return fail("invalid type for `components`: expected a sequence");
  std::vector<ModelLicense> rows;
  for (const json::Value& item : *components) {
    VX_ASSIGN_OR_RETURN(ModelLicense row, read_row(item));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<> open_web_address(std::string_view address, std::string_view label) {
  if (!acceptable_address(address)) return fail(std::string(kInvalidWebAddress));
  if (auto started = platform::start_web_browser(std::string(address)); !started) {
    return fail(fmt::format("Cannot open the {}: {}", label, started.error()));
  }
  return {};
}

Result<> open_external_link(TaskPool& pool, std::string_view address, std::string_view label) {
  // Holds a failure until the task overwrites it, so a task that did not run cannot be taken for
  // success.
  Result<> opened = fail(std::string(kPoolShuttingDown));
  // The task writes to this frame's `opened` and reads the caller's views, which relies on the
  // call returning only once the task is finished with them.
  VX_RETURN_IF_ERROR(pool.run_and_wait("open-external-link", [&opened, address, label](std::stop_token) {
    opened = open_web_address(address, label);
  }));
  return opened;
}

Result<> open_legal_link(TaskPool& pool, std::string_view url) {
  // The text must match exactly; the same address with a slash added at the end is refused.
  if (url != kTrademarkPage && url != kPrivacyPage) return fail("Unknown legal link.");
  return open_external_link(pool, url, "legal page");
}

Result<std::vector<ModelLicense>> parse_model_licenses(std::string_view text) {
  auto rows = read_catalog(text);
  if (!rows) return fail(fmt::format("Cannot read the model license catalog: {}", rows.error()));
  return rows;
}

const Result<std::vector<ModelLicense>>& model_license_catalog() {
  static ParsedOnce<std::vector<ModelLicense>> catalog([]() -> Result<std::vector<ModelLicense>> {
    const std::optional<std::string_view> text = embedded_document(kCatalogName);
    // This sentence carries the catalog prefix itself, because it does not pass through
    // parse_model_licenses.
    if (!text) return fail("Cannot read the model license catalog: the catalog is not part of this build");
    return parse_model_licenses(*text);
  });
  return catalog.get();
}

Result<std::string> model_license_address(std::string_view id, const Result<std::vector<ModelLicense>>& catalog) {
  // The punctuation packages are ours, under one licence; their catalog rows are never consulted.
  if (id == "voxtane-punct-v1" || id == "voxtane-punct-v2") return std::string(kShareAlikeLegalCode);
  if (!catalog) return fail(catalog.error());
  for (const ModelLicense& row : *catalog) {
    if (row.kind != "model") continue;
    // The first "model" row that lists the id decides: if its name or address fails the check
    // below, later rows are not tried.
    if (std::find(row.catalogIds.begin(), row.catalogIds.end(), id) == row.catalogIds.end()) continue;
    if (blank(row.license) || !acceptable_address(row.licenseUrl)) return fail("Invalid model license URL.");
    return row.licenseUrl;
  }
  return fail("Unknown model license.");
}

Result<> open_model_license(TaskPool& pool, std::string_view id) {
  VX_ASSIGN_OR_RETURN(std::string address, model_license_address(id, model_license_catalog()));
  return open_external_link(pool, address, "model license");
}

Result<> open_download_license(TaskPool& pool, std::string_view group, std::uint64_t index) {
  VX_ASSIGN_OR_RETURN(std::span<const LicenseGroup> groups, download_license_groups());
  const auto found = std::find_if(groups.begin(), groups.end(), [group](const LicenseGroup& g) { return g.id == group; });
  // The index is compared before it is narrowed to size_t. With two links, 0 and 1 are accepted
  // and 2 is refused.
  if (found == groups.end() || index >= found->links.size()) return fail("Unknown license link.");
  return open_external_link(pool, found->links[static_cast<std::size_t>(index)].url, "license");
}

}  // namespace vx::setup

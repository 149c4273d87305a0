/*
 * Decides which license groups a user must still acknowledge before given models are downloaded,
 * and records the acknowledgments. The groups come from a JSON document embedded in the build,
 * read strictly into one shared list. The download guard and the list of requirements both pass
 * that list through the same filter, so they agree on what is outstanding. Recording stores a
 * group's version under its id in the settings, and the filter later compares that stored version
 * with the document's.
 */
#include "setup/download_consent.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "models/install_state.hpp"
#include "platform/names.hpp"
#include "setup/parsed_once.hpp"

namespace vx::setup {
namespace {

constexpr std::string_view kDocumentName = "setup/download-licenses.json";
// The platform whose groups apply in this build.
constexpr std::string_view kHere = platform::names::kLicensePlatform;

Result<std::string> text_member(const json::RecordReader& record, std::string_view key) {
  VX_ASSIGN_OR_RETURN(const json::Value* value, record.require(key));
  return json::to_string(*value, key);
}

// The array member, each element read by `read`.
template <typename T, typename Read>
Result<std::vector<T>> list_member(const json::RecordReader& record, std::string_view key, Read read) {
  VX_ASSIGN_OR_RETURN(const json::Value* value, record.require(key));
  if (!value->is_array()) return fail(fmt::format("invalid type for `{}`: expected a sequence", key));
  std::vector<T> items;
  for (const json::Value& item : *value) {
    // The first element that cannot be read fails the whole list, so a caller does not get a
    // shortened one. An empty array is valid and gives an empty vector.
    VX_ASSIGN_OR_RETURN(T read_item, read(item));
    items.push_back(std::move(read_item));
  }
  return items;
}

// A record of two required texts, `first` and `second`.
Result<std::pair<std::string, std::string>> read_text_pair(const json::Value& value, std::string_view record_name,
                                                           std::string_view first, std::string_view second) {
  // The pair follows the order of the arguments, not the order of the members in the JSON, and the
  // callers below rely on this when they fill their structs by position.
  const std::array<std::string_view, 2> keys = {first, second};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(value, record_name, keys, false));
  VX_ASSIGN_OR_RETURN(std::string first_text, text_member(record, first));
  VX_ASSIGN_OR_RETURN(std::string second_text, text_member(record, second));
  return std::pair(std::move(first_text), std::move(second_text));
}

Result<LicenseComponent> read_component(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(auto pair, read_text_pair(value, "struct Component", "name", "version"));
  return LicenseComponent{std::move(pair.first), std::move(pair.second)};
}

Result<LicenseLink> read_link(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(auto pair, read_text_pair(value, "struct Link", "label", "url"));
  return LicenseLink{std::move(pair.first), std::move(pair.second)};
}

// All nine members are required, the lists included, though a list may be empty. One faulty group
// fails the whole document, because list_member stops at the first error.
Result<LicenseGroup> read_group(const json::Value& value) {
  static constexpr std::array<std::string_view, 9> kKeys = {"id",       "version",  "models",     "platform", "title",
                                                            "summary", "checkbox", "components", "links"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(value, "struct Group", kKeys, false));
  LicenseGroup group;
  VX_ASSIGN_OR_RETURN(group.id, text_member(record, "id"));
  VX_ASSIGN_OR_RETURN(group.version, text_member(record, "version"));
  VX_ASSIGN_OR_RETURN(const json::Value* models, record.require("models"));
  VX_ASSIGN_OR_RETURN(group.models, json::to_string_list(*models, "models"));
  VX_ASSIGN_OR_RETURN(group.platform, text_member(record, "platform"));
  VX_ASSIGN_OR_RETURN(group.title, text_member(record, "title"));
  VX_ASSIGN_OR_RETURN(group.summary, text_member(record, "summary"));
  VX_ASSIGN_OR_RETURN(group.checkbox, text_member(record, "checkbox"));
  VX_ASSIGN_OR_RETURN(group.components, list_member<LicenseComponent>(record, "components", read_component));
  VX_ASSIGN_OR_RETURN(group.links, list_member<LicenseLink>(record, "links", read_link));
  return group;
}

Result<std::vector<LicenseGroup>> read_document(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().describe());
  static constexpr std::array<std::string_view, 2> kKeys = {"schemaVersion", "groups"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(*parsed, "struct Catalog", kKeys, false));
  return list_member<LicenseGroup>(record, "groups", read_group);
}

bool applies_on(const LicenseGroup& group, std::string_view platform) {
  return group.platform == "all" || group.platform == platform;
}

}  // namespace

Result<std::vector<LicenseGroup>> parse_download_licenses(std::string_view text) {
  auto groups = read_document(text);
  if (!groups) return fail(fmt::format("Cannot read download license information: {}", groups.error()));
  return groups;
}

// The returned span views the list held by the function's static document, not a copy. That
// storage outlives the call, which lets the filter hand out pointers into it.
Result<std::span<const LicenseGroup>> download_license_groups() {
  static ParsedOnce<std::vector<LicenseGroup>> document([]() -> Result<std::vector<LicenseGroup>> {
    const std::optional<std::string_view> text = embedded_document(kDocumentName);
    if (!text) return fail("Cannot read download license information: the document is not part of this build");
    return parse_download_licenses(*text);
  });
  const Result<std::vector<LicenseGroup>>& outcome = document.get();
  if (!outcome) return fail(outcome.error());
  return std::span<const LicenseGroup>(*outcome);
}

// The pointers refer to elements of `groups`, so the storage behind that span must outlive the
// result. The result keeps the order of `groups`, not of `ids`, and a group appears once even when
// several of the ids belong to it.
std::vector<const LicenseGroup*> groups_needing_acknowledgment(std::span<const LicenseGroup> groups,
                                                               std::span<const std::string> ids,
                                                               std::string_view platform,
                                                               const store::Settings& settings) {
  std::vector<const LicenseGroup*> needed;
  for (const LicenseGroup& group : groups) {
    if (!applies_on(group, platform)) continue;
    // One shared id is enough to bring the group in. With no ids nothing is covered, and the
    // result is empty.
    const bool covered = std::any_of(ids.begin(), ids.end(), [&group](const std::string& id) {
      return std::find(group.models.begin(), group.models.end(), id) != group.models.end();
    });
    if (!covered) continue;
    const auto entry = settings.componentAcknowledgments.find(group.id);
    // Only the exact version counts. If the settings hold "1" for a group that the document now
    // lists as "2", the group is needed again.
    if (entry != settings.componentAcknowledgments.end() && entry->second == group.version) continue;
    needed.push_back(&group);
  }
  return needed;
}

Result<> ensure_download_licenses_acknowledged(const ConsentContext& context, std::span<const std::string> ids) {
  // The order of the checks decides which refusal the user sees: a paused runtime download first,
  // then the general terms, then the license groups. Each id is tested before the settings are
  // read.
  for (const std::string& id : ids) VX_RETURN_IF_ERROR(models::cuda_runtime_download_paused(context.models_dir, id));
  VX_ASSIGN_OR_RETURN(store::Settings settings, context.snapshot_settings());
  VX_RETURN_IF_ERROR(store::require_terms(settings));
  VX_ASSIGN_OR_RETURN(std::span<const LicenseGroup> groups, download_license_groups());
  const std::vector<const LicenseGroup*> needed = groups_needing_acknowledgment(groups, ids, kHere, settings);
  if (needed.empty()) return {};
  // Only the first outstanding group is named. With two outstanding, acknowledging the first makes
  // the next attempt name the second.
  return fail(fmt::format("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review {} in Models before downloading.",
                          needed.front()->title));
}

Result<std::vector<LicenseGroup>> download_requirements(const store::Settings& settings,
                                                        std::span<const std::string> ids) {
  VX_ASSIGN_OR_RETURN(std::span<const LicenseGroup> groups, download_license_groups());
  // Whole groups are copied, so the caller's result does not depend on the shared document.
  std::vector<LicenseGroup> copies;
  for (const LicenseGroup* group : groups_needing_acknowledgment(groups, ids, kHere, settings)) {
    copies.push_back(*group);
  }
  return copies;
}

// Works on its own copy of the settings and returns it only when all entries pass, so a refused
// entry discards those accepted before it. Nothing is saved here; the caller has to store the
// result. With no entries the settings come back unchanged and the document is not consulted.
Result<store::Settings> record_acknowledgments(store::Settings settings, std::span<const Acknowledgment> entries) {
  for (const Acknowledgment& entry : entries) {
    VX_ASSIGN_OR_RETURN(std::span<const LicenseGroup> groups, download_license_groups());
    // Id and version must both match, so an acknowledgment of version "1" is refused with the
    // changed-terms text once the document carries "2".
    const auto group = std::find_if(groups.begin(), groups.end(), [&entry](const LicenseGroup& candidate) {
      return candidate.id == entry.id && candidate.version == entry.version;
    });
    if (group == groups.end()) return fail(std::string(kTermsChangedText));
    // Tested after the lookup, so a group that exists but belongs to another platform gets its own
    // message instead of the changed-terms one.
    if (!applies_on(*group, kHere)) return fail(std::string(kOtherPlatformText));
    // Overwrites an older version stored under the same id, so the settings hold one version for
    // each group.
    settings.componentAcknowledgments[entry.id] = entry.version;
  }
  return settings;
}

// Expects a list whose shape has already been checked: `at` and `get` throw on a missing member or
// one that is not a string, instead of returning an error as the readers above do. Whether the ids
// and versions exist in the document is left to record_acknowledgments.
std::vector<Acknowledgment> acknowledgments_from_value(const json::Value& list) {
  std::vector<Acknowledgment> entries;
  for (const json::Value& item : list) {
    entries.push_back({item.at("id").get<std::string>(), item.at("version").get<std::string>()});
  }
  return entries;
}

}  // namespace vx::setup
